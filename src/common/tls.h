// A TLS client stream on OpenSSL for long-lived connections that one thread
// reads while several others write (the device agent's WebSocket channels).
//
// OpenSSL forbids concurrent calls on one SSL object, so every SSL_* call of
// a connection happens under one lock, on a non-blocking socket; waiting for
// the socket (poll) happens outside the lock, so a reader waiting for data
// never holds up a writer. A second lock keeps whole writes in order: a
// Write's bytes go out together, never mixed with another Write's. Close (or
// the end of the connection's context) shuts the socket down, which wakes a
// read or write blocked in another thread at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/crypto.h"
#include "common/error.h"
#include "common/stream.h"

namespace tavo::tls {

// Wrapped by a dial, handshake, read or write that ran past its time limit
// or deadline.
inline const Error ErrTimeout = Error::New("i/o timeout");

enum class Verify {
  kNone,  // any certificate, any name: the caller proves the server itself
  kPool,  // a chain to one of Config::roots, for the server's name or address
};

struct Config {
  Verify verify = Verify::kNone;
  std::vector<crypto::Certificate> roots;  // for Verify::kPool
  // The name sent as SNI and, with kPool, checked against the certificate.
  // nullopt: the host part of the address; an IP address is never sent as
  // SNI (it is checked against the certificate's IP entries instead).
  std::optional<std::string> serverName;
  // The longest the TCP connection and the TLS handshake may take together;
  // zero means no limit of its own (the context's deadline still applies).
  std::chrono::milliseconds timeout{0};
};

class Conn final : public Stream {
 public:
  // Connects to "host:port" ("[v6]:port" for IPv6 literals) and runs the
  // handshake. `ctx` governs the whole life of the connection: when it ends,
  // the connection is closed as by Close (a dial under way fails with an
  // error wrapping the context's error).
  static Result<std::unique_ptr<Conn>> Dial(const Context& ctx, std::string_view addr,
                                            const Config& cfg);

  // Releases the socket and the TLS session. No other thread may still be
  // inside a call on the connection.
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Result<std::size_t> Read(std::span<char> buf) override;
  Error Write(std::string_view data) override;
  // Sends the TLS closing alert when no write is under way (without waiting
  // for it to leave) and shuts the socket down.
  Error Close() override;

  // Reads and writes that are still waiting at `t` fail with an error
  // wrapping ErrTimeout; nullopt removes the deadline. A write that times out
  // part-way leaves the connection unusable for writing. The deadline counts
  // for calls that begin waiting after it was set.
  void SetDeadline(std::optional<SteadyClock::time_point> t);

  // The DER of the leaf certificate the server presented in the handshake.
  const std::string& PeerCertificate() const;
  // "host:port" of the server as connected to (an address, not a name).
  const std::string& RemoteAddr() const;

  struct Impl;

 private:
  explicit Conn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Splits "host:port", "[host]:port" into host and port, as Go's
// net.SplitHostPort does ("address x: missing port in address", ...).
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr);

// True for an IPv4 or IPv6 address literal (without brackets).
bool IsIPLiteral(std::string_view host);

}  // namespace tavo::tls
