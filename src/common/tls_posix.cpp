// POSIX sockets under the TLS stream.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "common/tls_platform.h"

namespace tavo::tls::platform {

namespace {

// Reads errno as it stands, so it must be called before any other call that may change errno; the
// generic category keeps the number comparable with std::errc values.
std::error_code lastError() { return std::error_code(errno, std::generic_category()); }

// The system's text for an error number, lower-cased as Go prints it.
std::string reason(int err) {
  // For ECONNREFUSED strerror gives "Connection refused" and the result is "connection refused",
  // the text DialFailures expects after "connect: ".
  std::string r = std::strerror(err);
  if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z') r[0] = static_cast<char>(r[0] - 'A' + 'a');
  return r;
}

std::string addressText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
  inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, ntohs(in->sin_port));
}

}  // namespace

Result<std::vector<Address>> Resolve(std::string_view host, std::string_view port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_ADDRCONFIG;
  // A literal host is parsed as an address with no name lookup; this flag replaces AI_ADDRCONFIG
  // rather than adding to it.
  if (IsIPLiteral(host)) hints.ai_flags = AI_NUMERICHOST;
  addrinfo* list = nullptr;
  const std::string h(host), p(port);
  const int rc = getaddrinfo(h.c_str(), p.c_str(), &hints, &list);
  if (rc != 0) {
    // EAI_SYSTEM means the cause is in errno rather than in the return code, so gai_strerror alone
    // would only say that a system error happened.
    const std::string why = rc == EAI_SYSTEM ? reason(errno) : std::string(gai_strerror(rc));
    return Error::New(fmt::format("lookup {}: {}", h, why));
  }
  std::vector<Address> out;
  // Only IPv4 and IPv6 entries are kept; each one's socket address is copied as bytes because the
  // list is freed right after the loop.
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    Address a;
    a.family = ai->ai_family;
    a.sockaddr.assign(reinterpret_cast<const char*>(ai->ai_addr), ai->ai_addrlen);
    a.text = addressText(ai->ai_addr);
    out.push_back(std::move(a));
  }
  freeaddrinfo(list);
  // A lookup that succeeded but yielded only other families still fails here, so a caller never
  // gets an empty list.
  if (out.empty()) return Error::New(fmt::format("lookup {}: no address", h));
  return out;
}

Result<Socket> OpenSocket(const Address& addr) {
  // Non-blocking from the start, so even connect never blocks and every wait goes through Wait.
  const int fd = ::socket(addr.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return Error::FromCode(fmt::format("socket: {}", reason(errno)), lastError());
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return static_cast<Socket>(fd);
}

Result<bool> StartConnect(Socket s, const Address& addr) {
  const int rc =
      ::connect(static_cast<int>(s), reinterpret_cast<const sockaddr*>(addr.sockaddr.data()),
                static_cast<socklen_t>(addr.sockaddr.size()));
  if (rc == 0) return true;
  // A connect interrupted by a signal goes on in the background like one in progress, so both
  // mean: wait for writability, then ask ConnectResult.
  if (errno == EINPROGRESS || errno == EINTR) return false;
  return Error::FromCode(fmt::format("connect: {}", reason(errno)), lastError());
}

Error ConnectResult(Socket s) {
  int err = 0;
  socklen_t len = sizeof err;
  // Reading SO_ERROR also clears the pending error; if getsockopt itself fails, its own errno
  // becomes the outcome.
  if (::getsockopt(static_cast<int>(s), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err == 0) {
    // A socket shut down while connecting reports no error but is not connected.
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    if (::getpeername(static_cast<int>(s), reinterpret_cast<sockaddr*>(&peer), &plen) == 0)
      return {};
    // ENOTCONN becomes ECONNABORTED, so a shutdown during the connect reads as an aborted
    // connection.
    err = errno == ENOTCONN ? ECONNABORTED : errno;
  }
  return Error::FromCode(fmt::format("connect: {}", reason(err)),
                         std::error_code(err, std::generic_category()));
}

Result<bool> Wait(Socket s, Want want, std::optional<SteadyClock::time_point> deadline) {
  pollfd p{};
  p.fd = static_cast<int>(s);
  p.events = want == Want::kRead ? POLLIN : POLLOUT;
  // After EINTR or a poll that timed out, the loop recomputes the time left from the deadline, so
  // interruptions never stretch the wait; with no deadline, -1 waits without limit.
  for (;;) {
    int timeout = -1;
    if (deadline) {
      const auto left = *deadline - SteadyClock::now();
      if (left <= SteadyClock::duration::zero()) return false;
      // Rounded up, so the deadline has really passed when poll says so.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeout = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
    const int rc = ::poll(&p, 1, timeout);
    if (rc > 0) return true;  // ready, or an error or hang-up the next call reports
    if (rc < 0 && errno != EINTR) {
      return Error::FromCode(fmt::format("poll: {}", reason(errno)), lastError());
    }
  }
}

IO Send(Socket s, const char* data, std::size_t len) {
  IO io;
  for (;;) {
    // MSG_NOSIGNAL makes a send on a connection the peer reset fail with EPIPE instead of raising
    // SIGPIPE.
    const ssize_t n = ::send(static_cast<int>(s), data, len, MSG_NOSIGNAL);
    if (n >= 0) {
      io.n = static_cast<std::size_t>(n);
      return io;
    }
    if (errno == EINTR) continue;
    // Both names are checked because POSIX lets them be distinct values.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      io.wouldBlock = true;
    } else {
      io.err = lastError();
    }
    return io;
  }
}

IO Receive(Socket s, char* data, std::size_t len) {
  IO io;
  for (;;) {
    const ssize_t n = ::recv(static_cast<int>(s), data, len, 0);
    if (n > 0) {
      io.n = static_cast<std::size_t>(n);
      return io;
    }
    // Zero bytes from recv means the peer closed its sending side in order.
    if (n == 0) {
      io.eof = true;
      return io;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      io.wouldBlock = true;
    } else {
      io.err = lastError();
    }
    return io;
  }
}

void Shutdown(Socket s) { (void)::shutdown(static_cast<int>(s), SHUT_RDWR); }

// Once closed, the number may be handed to the next socket or file the process opens, so no thread
// may still be using it.
void CloseSocket(Socket s) { (void)::close(static_cast<int>(s)); }

bool IsIPLiteral(std::string_view host) {
  const std::string h(host);
  // An in6_addr is large enough for either result, 4 bytes for IPv4 or 16 for IPv6; a host still
  // in brackets is not accepted.
  in6_addr buf{};
  return inet_pton(AF_INET, h.c_str(), &buf) == 1 || inet_pton(AF_INET6, h.c_str(), &buf) == 1;
}

}  // namespace tavo::tls::platform
