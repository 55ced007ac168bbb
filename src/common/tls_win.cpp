// Windows sockets (Winsock 2) under the TLS stream.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>
#include <mutex>

#include "common/tls_platform.h"

namespace tavo::tls::platform {

namespace {

// Winsock codes are Windows error numbers, so they use the system category, whose message() gives
// the Windows text.
std::error_code codeOf(int err) { return {err, std::system_category()}; }

// The system's text for a Winsock error, without the trailing period and
// line break Windows adds, lower-cased at the start as Go prints it.
std::string reason(int err) {
  std::string r = codeOf(err).message();
  while (!r.empty() && (r.back() == '\n' || r.back() == '\r' || r.back() == '.' || r.back() == ' ')) r.pop_back();
  if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z') r[0] = static_cast<char>(r[0] - 'A' + 'a');
  return r;
}

// Winsock must be started once per process before any other call.
Error startup() {
  // call_once makes concurrent first calls start Winsock exactly once; rc is static so every later
  // call sees that first outcome, and a failed start is never retried.
  static std::once_flag once;
  static int rc = 0;
  std::call_once(once, [] {
    WSADATA data;
    rc = ::WSAStartup(MAKEWORD(2, 2), &data);
  });
  // Resolve and OpenSocket check this first; the other calls take a socket from OpenSocket, so
  // Winsock is already started by then.
  if (rc != 0) return Error::FromCode(fmt::format("WSAStartup: {}", reason(rc)), codeOf(rc));
  return {};
}

std::string addressText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
  ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, ntohs(in->sin_port));
}

// Socket is intptr_t so it can hold a SOCKET, a pointer-sized handle; kNoSocket (-1) converts to
// INVALID_SOCKET.
SOCKET sock(Socket s) { return static_cast<SOCKET>(s); }

}  // namespace

Result<std::vector<Address>> Resolve(std::string_view host, std::string_view port) {
  if (Error e = startup()) return e;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_ADDRCONFIG;
  if (IsIPLiteral(host)) hints.ai_flags = AI_NUMERICHOST;
  addrinfo* list = nullptr;
  const std::string h(host), p(port);
  const int rc = ::getaddrinfo(h.c_str(), p.c_str(), &hints, &list);
  // getaddrinfo on Windows returns a Winsock error code itself, so reason(rc) gives its text with
  // no errno-style branch.
  if (rc != 0) return Error::New(fmt::format("lookup {}: {}", h, reason(rc)));
  std::vector<Address> out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    Address a;
    a.family = ai->ai_family;
    // Copied as bytes because the list is freed right after the loop.
    a.sockaddr.assign(reinterpret_cast<const char*>(ai->ai_addr), ai->ai_addrlen);
    a.text = addressText(ai->ai_addr);
    out.push_back(std::move(a));
  }
  ::freeaddrinfo(list);
  if (out.empty()) return Error::New(fmt::format("lookup {}: no address", h));
  return out;
}

Result<Socket> OpenSocket(const Address& addr) {
  if (Error e = startup()) return e;
  // Not inherited by children, like close-on-exec.
  const SOCKET s = ::WSASocketW(addr.family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    const int err = ::WSAGetLastError();
    return Error::FromCode(fmt::format("socket: {}", reason(err)), codeOf(err));
  }
  // The socket is made non-blocking after creation; on failure it is closed here, since the caller
  // never receives it.
  u_long nonBlocking = 1;
  if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    const int err = ::WSAGetLastError();
    ::closesocket(s);
    return Error::FromCode(fmt::format("socket: {}", reason(err)), codeOf(err));
  }
  // A failure to set TCP_NODELAY is ignored, as on POSIX.
  const BOOL one = TRUE;
  (void)::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return static_cast<Socket>(s);
}

Result<bool> StartConnect(Socket s, const Address& addr) {
  const int rc = ::connect(sock(s), reinterpret_cast<const sockaddr*>(addr.sockaddr.data()),
                           static_cast<int>(addr.sockaddr.size()));
  if (rc == 0) return true;
  const int err = ::WSAGetLastError();
  // A non-blocking connect normally reports WSAEWOULDBLOCK; both codes mean the attempt goes on
  // and is finished through Wait and ConnectResult.
  if (err == WSAEWOULDBLOCK || err == WSAEINPROGRESS) return false;
  return Error::FromCode(fmt::format("connect: {}", reason(err)), codeOf(err));
}

Error ConnectResult(Socket s) {
  int err = 0;
  int len = sizeof err;
  // SO_ERROR holds the deferred outcome of the connect; if getsockopt itself fails, its own error
  // is reported.
  if (::getsockopt(sock(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) {
    err = ::WSAGetLastError();
  }
  if (err == 0) {
    // A socket shut down while connecting reports no error but is not connected.
    sockaddr_storage peer{};
    int plen = sizeof peer;
    if (::getpeername(sock(s), reinterpret_cast<sockaddr*>(&peer), &plen) == 0) return {};
    err = ::WSAGetLastError();
    // A socket shut down mid-connect has no error but no peer either; WSAENOTCONN becomes
    // WSAECONNABORTED to read as an aborted connection.
    if (err == WSAENOTCONN) err = WSAECONNABORTED;
  }
  return Error::FromCode(fmt::format("connect: {}", reason(err)), codeOf(err));
}

Result<bool> Wait(Socket s, Want want, std::optional<SteadyClock::time_point> deadline) {
  WSAPOLLFD p{};
  p.fd = sock(s);
  // POLLRDNORM and POLLWRNORM are the normal-data flags WSAPoll takes for reading and writing.
  p.events = want == Want::kRead ? POLLRDNORM : POLLWRNORM;
  for (;;) {
    int timeout = -1;
    if (deadline) {
      const auto left = *deadline - SteadyClock::now();
      if (left <= SteadyClock::duration::zero()) return false;
      // Rounded up, so the deadline has really passed when the poll says so.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeout = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
    // As on POSIX, a pass that times out loops, and the recomputed time left then returns false.
    const int rc = ::WSAPoll(&p, 1, timeout);
    if (rc > 0) return true;  // ready, or an error or hang-up the next call reports
    if (rc < 0) {
      const int err = ::WSAGetLastError();
      return Error::FromCode(fmt::format("poll: {}", reason(err)), codeOf(err));
    }
  }
}

IO Send(Socket s, const char* data, std::size_t len) {
  IO io;
  // send takes an int length, so a buffer over INT_MAX bytes is offered in part and io.n tells how
  // much was taken.
  const int n = ::send(sock(s), data, static_cast<int>(len > INT_MAX ? INT_MAX : len), 0);
  if (n >= 0) {
    io.n = static_cast<std::size_t>(n);
    return io;
  }
  const int err = ::WSAGetLastError();
  if (err == WSAEWOULDBLOCK) {
    io.wouldBlock = true;
  } else {
    io.err = codeOf(err);
  }
  return io;
}

IO Receive(Socket s, char* data, std::size_t len) {
  IO io;
  // Clamped for the same int length; a read of fewer bytes than asked is normal.
  const int n = ::recv(sock(s), data, static_cast<int>(len > INT_MAX ? INT_MAX : len), 0);
  if (n > 0) {
    io.n = static_cast<std::size_t>(n);
    return io;
  }
  // Zero bytes means the peer closed its sending side in order.
  if (n == 0) {
    io.eof = true;
    return io;
  }
  const int err = ::WSAGetLastError();
  if (err == WSAEWOULDBLOCK) {
    io.wouldBlock = true;
  } else {
    io.err = codeOf(err);
  }
  return io;
}

// SD_BOTH ends sending and receiving, so a thread blocked in WSAPoll on this socket sees it ready
// and its next call reports the end.
void Shutdown(Socket s) { (void)::shutdown(sock(s), SD_BOTH); }

// closesocket releases the handle, after which no thread may still wait on it.
void CloseSocket(Socket s) { (void)::closesocket(sock(s)); }

bool IsIPLiteral(std::string_view host) {
  const std::string h(host);
  // in6_addr holds either result: 4 bytes for IPv4, 16 for IPv6.
  in6_addr buf{};
  return ::inet_pton(AF_INET, h.c_str(), &buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), &buf) == 1;
}

}  // namespace tavo::tls::platform
