// A small HTTPS client on libcurl with OpenSSL as its TLS engine, shared by
// every HTTP conversation of the agents: the write-server, enrolment, restic
// and update downloads.
//
// One Client serves any number of threads. It keeps connections alive and
// reuses them; each connection belongs to one "lane" (a curl multi handle with
// its own easy handle), and a request takes an idle lane for as long as its
// answer is open. TLS settings are the client's: whom to trust, an optional
// pin of the server's certificate, and a client certificate fetched anew at
// every handshake that asks for one.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/crypto.h"
#include "common/error.h"

namespace tavo::http {

// Wrapped by the transport error of a handshake whose server presented a
// certificate other than the pinned one.
inline const Error ErrPinMismatch = Error::New("server certificate fingerprint mismatch");
// Wrapped by the transport error of a request that ran past the client's
// time limit.
inline const Error ErrTimeout = Error::New("request time limit exceeded");

// Whom a client trusts.
enum class Trust {
  kSystem,  // the system's roots (SSL_CERT_FILE and SSL_CERT_DIR name others)
  kPool,    // only TLSConfig::roots; the system's roots are not used
  kNone,    // any certificate, any name (the server is still recorded)
};

// The certificate a client presents; called at every handshake in which the
// server asks for one. An error fails that handshake and becomes the
// request's error (wrapped).
using ClientCertFunc = std::function<Result<crypto::KeyPair>()>;

struct TLSConfig {
  Trust trust = Trust::kSystem;
  std::vector<crypto::Certificate> roots;  // for Trust::kPool
  // When set, the handshake fails (ErrPinMismatch) unless the SHA-256 of the
  // server's first certificate, as 64 lower-case hex digits, equals this text
  // exactly. Checked in addition to `trust`.
  std::string pinSHA256;
  ClientCertFunc clientCert;
};

enum class Proxy {
  kNone,         // always connect directly
  kEnvironment,  // https_proxy, http_proxy, no_proxy and friends
};

struct Options {
  TLSConfig tls;
  Proxy proxy = Proxy::kNone;
  // The longest a request may take, from connecting to the last byte of the
  // answer; zero means no limit.
  std::chrono::milliseconds timeout{0};
  // Redirects followed before the answer is returned; zero returns 3xx answers.
  int maxRedirects = 0;
  // Idle connections (lanes) kept for reuse.
  std::size_t maxIdle = 8;
};

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};
using Headers = std::vector<Header>;

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in this order. Only these headers, Host, Content-Length and the
  // transfer's own framing are sent; a body without a Content-Type here goes
  // without one.
  Headers header;
  std::optional<std::string> body;
};

class Transfer;

// An answer whose head has arrived. The body is read with Read or ReadAll;
// the connection returns to the pool once the body has been read to its end
// and the answer is closed, or is dropped when the body is left unread.
// Destroying the answer closes it.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  int StatusCode() const;
  // The code and the reason phrase as received, such as "409 Conflict".
  const std::string& Status() const;
  const Headers& Header() const;
  // The first value of the header `name` (any case), empty when absent.
  std::string HeaderValue(std::string_view name) const;
  // The DER of the first certificate the server presented on this
  // connection; empty over plain HTTP.
  const std::string& PeerCertificate() const;

  // Up to `max` bytes of the body; 0 at its end.
  Result<std::size_t> Read(char* buf, std::size_t max);
  // Appends the body to `out` until its end or until `limit` bytes were
  // appended; what was read stays in `out` when an error ends the reading.
  Error ReadInto(std::string& out, std::size_t limit);
  Result<std::string> ReadAll(std::size_t limit);

  // Ends the transfer and gives the connection back; idempotent.
  void Close();

 private:
  friend class Client;
  explicit Response(std::unique_ptr<Transfer> t);
  std::unique_ptr<Transfer> t_;
};

class Client {
 public:
  static Result<Client> New(Options opts);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Sends the request and waits for the head of the answer. Errors are
  // transport errors, "<Method> "<url>": <reason>"; they wrap the context's
  // error on cancellation, ErrTimeout after the time limit, ErrPinMismatch on
  // a pin mismatch and the ClientCertFunc's error when it failed. The context
  // keeps governing the body until the answer is closed.
  Result<Response> Do(const Context& ctx, Request req);

  // Closes every idle connection. Requests in flight go on, but their
  // connections are not reused after them, so every later request opens a
  // new connection (and handshake).
  void CloseIdleConnections();

  struct Shared;

 private:
  explicit Client(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  std::shared_ptr<Shared> s_;
};

}  // namespace tavo::http
