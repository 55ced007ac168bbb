#include "common/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <atomic>

#include "common/sync.h"
#include "common/tls_platform.h"

namespace tavo::tls {

namespace {

using platform::kNoSocket;
using platform::Socket;
using platform::Want;

struct CtxFree {
  void operator()(SSL_CTX* p) const noexcept { SSL_CTX_free(p); }
};
struct SSLFree {
  void operator()(SSL* p) const noexcept { SSL_free(p); }
};

// ---- The BIO between OpenSSL and our socket ---------------------------------
//
// Our own BIO rather than OpenSSL's socket BIO, so that the platform file does
// the socket calls (and a send on a closed connection never raises SIGPIPE).
// It only runs inside SSL_* calls, so the connection's SSL lock guards it.

struct BioState {
  Socket sock = kNoSocket;
  bool eof = false;
  std::error_code err;  // of the last failed send or receive
};

int bioWrite(BIO* b, const char* data, int len) {
  auto* st = static_cast<BioState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (len <= 0) return 0;
  const platform::IO io = platform::Send(st->sock, data, static_cast<std::size_t>(len));
  if (io.wouldBlock) {
    BIO_set_retry_write(b);
    return -1;
  }
  if (io.err) {
    st->err = io.err;
    return -1;
  }
  return static_cast<int>(io.n);
}

int bioRead(BIO* b, char* data, int len) {
  auto* st = static_cast<BioState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (len <= 0) return 0;
  const platform::IO io = platform::Receive(st->sock, data, static_cast<std::size_t>(len));
  if (io.wouldBlock) {
    BIO_set_retry_read(b);
    return -1;
  }
  if (io.eof) {
    st->eof = true;
    return 0;
  }
  if (io.err) {
    st->err = io.err;
    return -1;
  }
  return static_cast<int>(io.n);
}

long bioCtrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;  // nothing is held back
    case BIO_CTRL_EOF:
      return static_cast<BioState*>(BIO_get_data(b))->eof ? 1 : 0;
    default:
      return 0;
  }
}

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* bioMethod() {
  // Made once and kept for the life of the process.
  static BIO_METHOD* m = [] {
    BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tavo socket");
    if (method == nullptr) return method;
    BIO_meth_set_write(method, bioWrite);
    BIO_meth_set_read(method, bioRead);
    BIO_meth_set_ctrl(method, bioCtrl);
    BIO_meth_set_create(method, bioCreate);
    return method;
  }();
  return m;
}

// The reason of a failed SSL call, read on the calling thread right after it.
std::string sslFailure(SSL* ssl, int code, const BioState& bio) {
  if (code == SSL_ERROR_SSL) {
    const unsigned long e = ERR_peek_error();
    if (ERR_GET_REASON(e) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
      const long v = SSL_get_verify_result(ssl);
      ERR_clear_error();
      return fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(v));
    }
    return crypto::OpenSSLReason();
  }
  ERR_clear_error();
  if (bio.err) {
    std::string r = bio.err.message();
    if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z') r[0] = static_cast<char>(r[0] - 'A' + 'a');
    return r;
  }
  return "unexpected EOF";
}

}  // namespace

// ---- Connection state ---------------------------------------------------------

struct Conn::Impl {
  std::string remote;  // the address connected to
  std::string peerDER;

  // Every SSL_* call, and so the BIO state, happens under this lock. Nobody
  // waits for the socket while holding it.
  Mutex sslMu;
  BioState bio TAVO_GUARDED_BY(sslMu);
  std::unique_ptr<SSL_CTX, CtxFree> ctx;  // made and set up by the dial alone
  std::unique_ptr<SSL, SSLFree> ssl TAVO_GUARDED_BY(sslMu);
  bool established TAVO_GUARDED_BY(sslMu) = false;

  // One whole Write at a time. A write that failed part-way ends writing:
  // the rest of its bytes must never go out after another write's.
  Mutex writeMu;
  Error writeBroken TAVO_GUARDED_BY(writeMu);

  // The socket being dialled or connected, so that ending the connection
  // wakes whoever waits on it, and why the connection was ended by Close or
  // by its context.
  Mutex endMu;
  Socket sock TAVO_GUARDED_BY(endMu) = kNoSocket;
  Error endCause TAVO_GUARDED_BY(endMu);
  std::atomic<bool> ended{false};
  // The connected socket, fixed once the dial has connected: the waits for
  // it need no lock.
  Socket fd = kNoSocket;

  Synchronized<std::optional<SteadyClock::time_point>> deadline;

  // Last member: removed first, before anything it touches goes.
  std::optional<OnCancel> onCancel;

  ~Impl() {
    onCancel.reset();
    ssl.reset();
    if (sock != kNoSocket) platform::CloseSocket(sock);
  }

  Error cause() {
    MutexLock l(endMu);
    return endCause;
  }

  // Ends the connection; false when it had already ended.
  bool end(const Error& why) {
    {
      MutexLock l(endMu);
      if (ended.load()) return false;
      endCause = why;
      ended.store(true);
    }
    // The closing alert is a courtesy: sent only when no write is under way,
    // so a writer stuck on a full socket buffer cannot hold this up.
    if (writeMu.try_lock()) {
      {
        MutexLock s(sslMu);
        if (established && !writeBroken) {
          ERR_clear_error();
          (void)SSL_shutdown(ssl.get());
          ERR_clear_error();
        }
      }
      writeMu.unlock();
    }
    MutexLock l(endMu);
    if (sock != kNoSocket) platform::Shutdown(sock);
    return true;
  }

  // Publishes the socket being connected, so that ending the connection
  // wakes the dial too; false (and the socket closed) when it has ended.
  bool publish(Socket s) {
    MutexLock l(endMu);
    if (ended.load()) {
      platform::CloseSocket(s);
      return false;
    }
    sock = s;
    return true;
  }

  void unpublish() {
    MutexLock l(endMu);
    if (sock != kNoSocket) platform::CloseSocket(sock);
    sock = kNoSocket;
  }

  Error connect(const std::string& addr, const std::string& host, const std::string& port,
                std::optional<SteadyClock::time_point> limit);
  Error handshake(const Config& cfg, const std::string& host,
                  std::optional<SteadyClock::time_point> limit);
};

Error Conn::Impl::connect(const std::string& addr, const std::string& host, const std::string& port,
                          std::optional<SteadyClock::time_point> limit) {
  auto addrs = platform::Resolve(host, port);
  if (!addrs) return Errorf("dial tcp {}: {}", addr, addrs.error());
  Error last;
  for (const platform::Address& a : *addrs) {
    if (ended.load()) return Errorf("dial tcp {}: {}", a.text, cause());
    auto s = platform::OpenSocket(a);
    if (!s) return Errorf("dial tcp {}: {}", a.text, s.error());
    if (!publish(*s)) return Errorf("dial tcp {}: {}", a.text, cause());
    Error err;
    auto started = platform::StartConnect(*s, a);
    if (!started) {
      err = started.error();
    } else if (!*started) {
      auto ready = platform::Wait(*s, Want::kWrite, limit);
      if (!ready) {
        err = ready.error();
      } else if (!*ready) {
        err = ErrTimeout;
      } else {
        err = platform::ConnectResult(*s);
      }
    }
    if (!err) {
      remote = a.text;
      fd = *s;
      return {};
    }
    unpublish();
    if (ended.load()) return Errorf("dial tcp {}: {}", a.text, cause());
    last = Errorf("dial tcp {}: {}", a.text, err);
    if (Is(err, ErrTimeout)) break;  // the time is spent for every address
  }
  return last;
}

Error Conn::Impl::handshake(const Config& cfg, const std::string& host,
                            std::optional<SteadyClock::time_point> limit) {
  const std::string name = cfg.serverName.value_or(host);
  const bool nameIsIP = platform::IsIPLiteral(name);
  if (cfg.verify == Verify::kPool && name.empty()) {
    return Error::New("tls: a verified connection needs the server's name or address");
  }
  auto fail = [&](std::string_view why) {
    return Error::New(fmt::format("tls: handshake with {}: {}", remote, why));
  };

  {
    ctx.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return fail(crypto::OpenSSLReason());
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    // A long-lived connection: renegotiation would run a handshake in the
    // middle of the stream, under whichever thread happens to read.
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
    // A write goes out record by record; retries pass the rest of the buffer.
    SSL_CTX_set_mode(ctx.get(),
                     SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (cfg.verify == Verify::kPool) {
      crypto::StorePtr store = crypto::NewTrustStore(cfg.roots);
      if (!store) return fail(crypto::OpenSSLReason());
      SSL_CTX_set_cert_store(ctx.get(), store.release());
      SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    } else {
      SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    }

    // Nothing else runs yet; the lock is taken for the analysis's sake.
    MutexLock setup(sslMu);
    bio.sock = fd;
    ssl.reset(SSL_new(ctx.get()));
    BIO* b = bioMethod() != nullptr ? BIO_new(bioMethod()) : nullptr;
    if (!ssl || b == nullptr) {
      BIO_free(b);
      return fail(crypto::OpenSSLReason());
    }
    BIO_set_data(b, &bio);
    SSL_set_bio(ssl.get(), b, b);
    if (!name.empty() && !nameIsIP) {
      if (SSL_set_tlsext_host_name(ssl.get(), name.c_str()) != 1)
        return fail(crypto::OpenSSLReason());
    }
    if (cfg.verify == Verify::kPool) {
      const int ok = nameIsIP
                         ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), name.c_str())
                         : SSL_set1_host(ssl.get(), name.c_str());
      if (ok != 1) return fail(crypto::OpenSSLReason());
    }
  }

  for (;;) {
    int code = 0;
    std::string why;
    {
      MutexLock l(sslMu);
      ERR_clear_error();
      const int rc = SSL_connect(ssl.get());
      if (rc == 1) break;
      code = SSL_get_error(ssl.get(), rc);
      if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) {
        why = sslFailure(ssl.get(), code, bio);
      }
    }
    if (ended.load()) return Errorf("tls: handshake with {}: {}", remote, cause());
    if (!why.empty()) return fail(why);
    auto ready =
        platform::Wait(fd, code == SSL_ERROR_WANT_READ ? Want::kRead : Want::kWrite, limit);
    if (!ready) return Errorf("tls: handshake with {}: {}", remote, ready.error());
    if (!*ready) return Errorf("tls: handshake with {}: {}", remote, ErrTimeout);
  }

  MutexLock l(sslMu);
  X509* leaf = SSL_get0_peer_certificate(ssl.get());
  if (leaf != nullptr) {
    unsigned char* out = nullptr;
    const int len = i2d_X509(leaf, &out);
    if (len > 0) peerDER.assign(reinterpret_cast<const char*>(out), static_cast<std::size_t>(len));
    OPENSSL_free(out);
  }
  established = true;
  return {};
}

// ---- Conn -----------------------------------------------------------------------

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::~Conn() = default;

Result<std::unique_ptr<Conn>> Conn::Dial(const Context& ctx, std::string_view addr,
                                         const Config& cfg) {
  auto hp = SplitHostPort(addr);
  if (!hp) return Errorf("dial tcp {}: {}", addr, hp.error());
  const auto& [host, port] = *hp;

  auto impl = std::make_unique<Impl>();
  Impl* raw = impl.get();
  impl->onCancel.emplace(ctx, [raw, ctx] { raw->end(ctx.Err()); });

  std::optional<SteadyClock::time_point> limit;
  if (cfg.timeout > std::chrono::milliseconds::zero()) limit = SteadyClock::now() + cfg.timeout;

  if (Error err = impl->connect(std::string(addr), host, port, limit)) return err;
  if (Error err = impl->handshake(cfg, host, limit)) return err;
  return std::unique_ptr<Conn>(new Conn(std::move(impl)));
}

Result<std::size_t> Conn::Read(std::span<char> buf) {
  Impl& c = *impl_;
  if (buf.empty()) return std::size_t{0};
  for (;;) {
    if (c.ended.load()) return Errorf("read {}: {}", c.remote, c.cause());
    int code = 0;
    std::string why;
    Error eof;
    {
      MutexLock l(c.sslMu);
      ERR_clear_error();
      std::size_t got = 0;
      if (SSL_read_ex(c.ssl.get(), buf.data(), buf.size(), &got) == 1) return got;
      code = SSL_get_error(c.ssl.get(), 0);
      if (code == SSL_ERROR_ZERO_RETURN) {
        eof = ErrEOF;
      } else if (code == SSL_ERROR_SSL &&
                 ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        eof = ErrUnexpectedEOF;
      } else if (code == SSL_ERROR_SYSCALL && !c.bio.err) {
        eof = ErrUnexpectedEOF;
      } else if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) {
        why = sslFailure(c.ssl.get(), code, c.bio);
      }
      ERR_clear_error();
    }
    // Our own Close shows as an end of stream: report it as what it is.
    if (c.ended.load()) return Errorf("read {}: {}", c.remote, c.cause());
    if (eof == ErrEOF) return ErrEOF;
    if (eof) return ErrUnexpectedEOF;
    if (!why.empty()) return Error::New(fmt::format("read {}: {}", c.remote, why));
    auto ready = platform::Wait(c.fd, code == SSL_ERROR_WANT_WRITE ? Want::kWrite : Want::kRead,
                                c.deadline.Get());
    if (!ready) return Errorf("read {}: {}", c.remote, ready.error());
    if (!*ready) return Errorf("read {}: {}", c.remote, ErrTimeout);
  }
}

Error Conn::Write(std::string_view data) {
  Impl& c = *impl_;
  MutexLock w(c.writeMu);
  if (c.writeBroken) return c.writeBroken;
  std::size_t off = 0;
  while (off < data.size()) {
    if (c.ended.load()) return c.writeBroken = Errorf("write {}: {}", c.remote, c.cause());
    int code = 0;
    std::string why;
    {
      MutexLock l(c.sslMu);
      ERR_clear_error();
      std::size_t n = 0;
      if (SSL_write_ex(c.ssl.get(), data.data() + off, data.size() - off, &n) == 1) {
        off += n;
        continue;
      }
      code = SSL_get_error(c.ssl.get(), 0);
      if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) {
        why = sslFailure(c.ssl.get(), code, c.bio);
      }
    }
    if (c.ended.load()) return c.writeBroken = Errorf("write {}: {}", c.remote, c.cause());
    if (!why.empty()) return c.writeBroken = Error::New(fmt::format("write {}: {}", c.remote, why));
    auto ready = platform::Wait(c.fd, code == SSL_ERROR_WANT_READ ? Want::kRead : Want::kWrite,
                                c.deadline.Get());
    if (!ready) return c.writeBroken = Errorf("write {}: {}", c.remote, ready.error());
    if (!*ready) return c.writeBroken = Errorf("write {}: {}", c.remote, ErrTimeout);
  }
  return {};
}

Error Conn::Close() {
  if (impl_->end(ErrClosed)) return {};
  return Errorf("close {}: {}", impl_->remote, ErrClosed);
}

void Conn::SetDeadline(std::optional<SteadyClock::time_point> t) { impl_->deadline.Set(t); }

const std::string& Conn::PeerCertificate() const { return impl_->peerDER; }

const std::string& Conn::RemoteAddr() const { return impl_->remote; }

// ---- Addresses ------------------------------------------------------------------

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  auto bad = [&](std::string_view why) {
    return Error::New(fmt::format("address {}: {}", addr, why));
  };
  const std::size_t i = addr.rfind(':');
  if (i == std::string_view::npos) return bad("missing port in address");
  std::string_view host;
  if (!addr.empty() && addr[0] == '[') {
    const std::size_t end = addr.find(']');
    if (end == std::string_view::npos) return bad("missing ']' in address");
    if (end + 1 == addr.size()) return bad("missing port in address");
    if (end + 1 != i)
      return bad(addr[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = addr.substr(1, end - 1);
    if (host.find('[') != std::string_view::npos) return bad("unexpected '[' in address");
  } else {
    host = addr.substr(0, i);
    if (host.find(':') != std::string_view::npos) return bad("too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos) return bad("unexpected '[' in address");
  }
  const std::string_view port = addr.substr(i + 1);
  if (port.find_first_of("[]") != std::string_view::npos) return bad("unexpected ']' in address");
  return std::pair<std::string, std::string>(std::string(host), std::string(port));
}

bool IsIPLiteral(std::string_view host) { return platform::IsIPLiteral(host); }

}  // namespace tavo::tls
