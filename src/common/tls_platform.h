// The socket calls under the TLS stream, one implementation per platform
// (tls_posix.cpp now, a Winsock one later). Only tls.cpp includes this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace tavo::tls::platform {

using Socket = std::intptr_t;
inline constexpr Socket kNoSocket = -1;

// One resolved address to try.
struct Address {
  int family = 0;
  std::string sockaddr;  // the platform's socket address, as bytes
  std::string text;      // "127.0.0.1:443", "[::1]:443"
};

// Every address of the host for TCP, in the resolver's order.
Result<std::vector<Address>> Resolve(std::string_view host, std::string_view port);

// A new non-blocking TCP socket for the address family (close-on-exec, no
// Nagle delay: frames are written whole and should leave at once).
Result<Socket> OpenSocket(const Address& addr);
// Starts connecting; true when the connection is already made.
Result<bool> StartConnect(Socket s, const Address& addr);
// The outcome of a connection attempt that was waited for.
Error ConnectResult(Socket s);

enum class Want { kRead, kWrite };
// Waits until the socket is ready for `want` (or has an error or hang-up to
// report); false when the deadline passed first.
Result<bool> Wait(Socket s, Want want, std::optional<SteadyClock::time_point> deadline);

// A send or receive that did not block.
struct IO {
  std::size_t n = 0;
  bool wouldBlock = false;
  bool eof = false;  // receive only: the peer ended the stream
  std::error_code err;
};
// Never raises SIGPIPE (or its equivalent) on a closed connection.
IO Send(Socket s, const char* data, std::size_t len);
IO Receive(Socket s, char* data, std::size_t len);

// Ends both directions; wakes every thread waiting on the socket.
void Shutdown(Socket s);
void CloseSocket(Socket s);

bool IsIPLiteral(std::string_view host);

}  // namespace tavo::tls::platform
