// Windows host name and route lookups for the install verb, through Winsock.
#include <winsock2.h>
#include <ws2tcpip.h>
// After Winsock's headers, so that the old winsock.h stays out.
#include <windows.h>

#include <mutex>
#include <string>

#include "backup/cli/cli_internal.h"
#include "common/utf16.h"

namespace tavo::cli::internal {

namespace {

bool winsockStarted() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    WSADATA data;
    ok = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return ok;
}

// The local address of a UDP socket connected to `ai`; empty on failure.
std::string localAddressTowards(const addrinfo& ai) {
  const SOCKET s = ::socket(ai.ai_family, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return {};
  std::string text;
  sockaddr_storage local{};
  int len = sizeof local;
  if (::connect(s, ai.ai_addr, static_cast<int>(ai.ai_addrlen)) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* addr = nullptr;
    if (local.ss_family == AF_INET) {
      addr = &reinterpret_cast<const sockaddr_in*>(&local)->sin_addr;
    } else if (local.ss_family == AF_INET6) {
      addr = &reinterpret_cast<const sockaddr_in6*>(&local)->sin6_addr;
    }
    if (addr && ::inet_ntop(local.ss_family, addr, buf, sizeof buf)) text = buf;
  }
  ::closesocket(s);
  return text;
}

}  // namespace

std::string udpLocalAddress(const std::string& host, const std::string& port) {
  if (!winsockStarted()) return {};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) return {};
  std::string text;
  for (const addrinfo* ai = list; ai && text.empty(); ai = ai->ai_next) {
    text = localAddressTowards(*ai);
  }
  ::freeaddrinfo(list);
  return text;
}

std::string machineHostname() {
  // The host name part of the machine's DNS name, as the system reports it.
  DWORD n = 0;
  ::GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &n);
  if (n == 0) return {};
  std::wstring name(n, L'\0');
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &n)) return {};
  name.resize(n);
  return win::Narrow(name);
}

}  // namespace tavo::cli::internal
