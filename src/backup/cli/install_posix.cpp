// POSIX host name and route lookups for the install verb.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

#include "backup/cli/cli_internal.h"

namespace tavo::cli::internal {

namespace {

// The local address of a UDP socket connected to `ai`; empty on failure.
std::string localAddressTowards(const addrinfo& ai) {
  // SOCK_CLOEXEC keeps the descriptor out of any program started through exec. A failed socket
  // yields the empty string, and the caller's loop then moves on to the next address.
  const int fd = ::socket(ai.ai_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return {};
  std::string text;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  // Connecting a UDP socket sends no packet. It only makes the kernel pick a route and a source
  // address, which getsockname then reports. Both calls must succeed, or the text stays empty.
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    std::array<char, INET6_ADDRSTRLEN> buf{};
    const void* addr = nullptr;
    if (local.ss_family == AF_INET) {
      addr = &reinterpret_cast<const sockaddr_in*>(&local)->sin_addr;
    } else if (local.ss_family == AF_INET6) {
      addr = &reinterpret_cast<const sockaddr_in6*>(&local)->sin6_addr;
    }
    // A family other than IPv4 or IPv6 leaves addr null, so the result stays empty.
    if (addr && ::inet_ntop(local.ss_family, addr, buf.data(), buf.size())) text = buf.data();
  }
  ::close(fd);
  return text;
}

}  // namespace

std::string udpLocalAddress(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) return {};
  std::string text;
  // The first address that yields a local address ends the walk. For example, a name that resolves
  // to an unroutable IPv6 address and then an IPv4 one gives the IPv4 source.
  for (const addrinfo* ai = list; ai && text.empty(); ai = ai->ai_next) {
    text = localAddressTowards(*ai);
  }
  ::freeaddrinfo(list);
  return text;
}

std::string machineHostname() {
  std::array<char, 256> buf{};
  // Passing one byte less than the buffer keeps the last zero byte, so buf stays terminated even
  // when gethostname truncates without terminating.
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return {};
  return buf.data();
}

}  // namespace tavo::cli::internal
