/*
 * An HTTP/1.1 client over libcurl's multi interface, built on OpenSSL. Client::Do takes a Lane (a
 * multi handle plus one easy handle, pooled with its kept-alive connections) from Client::Shared
 * and wraps it in a Transfer. Start configures the Transfer, and WaitHead pumps libcurl on the
 * calling thread until the final response head arrives. The Response then pulls body bytes through
 * Transfer::Read, which pumps again as needed. setupTLS prepares each new connection and installs
 * pinning and client-certificate callbacks that record failures on the lane. Close hands the lane
 * to release, which pools it only while its generation is current and there is room.
 */
#include "common/http.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <mutex>

#include "common/os.h"
#include "common/strings.h"
#include "common/sync.h"

namespace tavo::http {

namespace {

// libcurl's global state is set up once, before the first client, and torn
// down after the last static that could hold one; pairing the two keeps leak
// checkers quiet at exit.
class CurlGlobal {
 public:
  // curl_global_init's result is kept so cleanup runs only after a successful init, and so every
  // later Client::New sees the same failure.
  CurlGlobal() : rc_(curl_global_init(CURL_GLOBAL_DEFAULT)) {}
  ~CurlGlobal() {
    if (rc_ == CURLE_OK) curl_global_cleanup();
  }
  CURLcode rc() const { return rc_; }

 private:
  CURLcode rc_;
};

CURLcode curlGlobalInit() {
  // A function-local static, initialised thread-safely on first call and destroyed at exit.
  static CurlGlobal global;
  return global.rc();
}

struct SlistFree {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

// How a transport error names the request: "Get", "Post", ...
std::string opName(std::string_view method) {
  // Lower-cases the method, then shifts only the first letter up: "POST" gives "Post", and an
  // empty method gives "Get". If the first character is not a letter the shift lands outside A–Z
  // and the method is used unchanged.
  std::string op = ToLower(method.empty() ? "GET" : method);
  op[0] = static_cast<char>(op[0] - 'a' + 'A');
  if (op[0] < 'A' || op[0] > 'Z') op = std::string(method);
  return op;
}

// Kept in the pool while idle: a multi handle, whose connection cache holds
// the kept-alive connections, and the one easy handle that runs on it.
struct Lane {
  // Points at Client::Shared::opts; the Transfer holding this lane also holds the Shared pointer,
  // and idle lanes live inside Shared.
  const Options* opts = nullptr;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // The Shared generation read when the lane was created; release pools the lane only while this
  // still matches.
  std::uint64_t generation = 0;
  // What a TLS callback of the running handshake reported; read when the
  // transfer fails.
  Error tlsErr;

  Lane() = default;
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;
  ~Lane() {
    // The easy handle is never left in the multi; the multi's cleanup closes
    // the cached connections.
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

// ---- TLS callbacks ---------------------------------------------------------

int verifyServer(X509_STORE_CTX* sctx, void* arg) {
  // Takes over OpenSSL's chain check. The leaf is DER-encoded and its SHA-256 hex compared with
  // the pin first, and a missing leaf or mismatch fails with ErrPinMismatch recorded on the lane.
  // Normal chain verification runs only after the pin matches, and not at all under kNone.
  auto* lane = static_cast<Lane*>(arg);
  const TLSConfig& tls = lane->opts->tls;
  X509* leaf = X509_STORE_CTX_get0_cert(sctx);
  std::string der;
  if (leaf != nullptr) {
    unsigned char* out = nullptr;
    // i2d_X509 allocates the buffer itself when out is null; it is freed whether or not a positive
    // length came back.
    const int len = i2d_X509(leaf, &out);
    if (len > 0) der.assign(reinterpret_cast<const char*>(out), static_cast<std::size_t>(len));
    OPENSSL_free(out);
  }
  if (der.empty() || crypto::SHA256Hex(der) != tls.pinSHA256) {
    lane->tlsErr = ErrPinMismatch;
    X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  if (tls.trust == Trust::kNone) return 1;
  return X509_verify_cert(sctx);
}

int presentCertificate(SSL* ssl, void* arg) {
  // Runs when a handshake selects the certificate. clientCert() is called every time, so the pair
  // is loaded fresh per handshake. Any failure, including a thrown exception, is stored in tlsErr,
  // and returning 0 aborts the handshake.
  auto* lane = static_cast<Lane*>(arg);
  try {
    Result<crypto::KeyPair> pair = lane->opts->tls.clientCert();
    if (!pair) {
      lane->tlsErr = pair.error();
      return 0;
    }
    if (SSL_use_certificate(ssl, pair->Leaf().get()) != 1 ||
        SSL_use_PrivateKey(ssl, pair->key.get()) != 1) {
      lane->tlsErr =
          Error::New(fmt::format("using the client certificate: {}", crypto::OpenSSLReason()));
      return 0;
    }
    // Every entry after the first is added as an extra chain certificate; the add1 form takes its
    // own reference, so the pair may be destroyed afterwards.
    for (std::size_t i = 1; i < pair->chain.size(); ++i) {
      if (SSL_add1_chain_cert(ssl, pair->chain[i].get()) != 1) {
        lane->tlsErr = Error::New(
            fmt::format("using the client certificate chain: {}", crypto::OpenSSLReason()));
        return 0;
      }
    }
    return 1;
  } catch (const std::exception& e) {
    lane->tlsErr = Error::New(fmt::format("client certificate: {}", e.what()));
    return 0;
  }
}

// Called by libcurl for every new connection, after it has applied its own
// settings to the context.
CURLcode setupTLS(CURL*, void* sslctx, void* arg) {
  // Runs on libcurl's SSL_CTX before a new connection's handshake; arg is the lane given as
  // CURLOPT_SSL_CTX_DATA in Start.
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  auto* lane = static_cast<Lane*>(arg);
  const TLSConfig& tls = lane->opts->tls;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A connection lives on after the request that opened it; renegotiation
  // would run the callbacks below outside any request.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  // kPool replaces the store with one built only from the configured roots; SSL_CTX_set_cert_store
  // takes ownership, hence release().
  if (tls.trust == Trust::kPool) {
    crypto::StorePtr store = crypto::NewTrustStore(tls.roots);
    if (!store) return CURLE_OUT_OF_MEMORY;
    SSL_CTX_set_cert_store(ctx, store.release());
  }
  if (!tls.pinSHA256.empty()) {
    // The pin must fail the handshake even when nothing else is verified.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // The lane is the callback argument, so a pin failure lands in the tlsErr of the lane whose
    // request opened this connection.
    SSL_CTX_set_cert_verify_callback(ctx, verifyServer, lane);
  }
  // Installed only when a client-certificate source is configured; otherwise no certificate is
  // offered.
  if (tls.clientCert) SSL_CTX_set_cert_cb(ctx, presentCertificate, lane);
  return CURLE_OK;
}

// Once this much unread body is buffered, onWrite pauses the transfer until Read has drained the
// buffer.
constexpr std::size_t kHighWater = 64 * 1024;

}  // namespace

// ---- Client state ----------------------------------------------------------

struct Client::Shared {
  // Copied once in Client::New; every lane points at this copy.
  Options opts;
  Mutex mu;
  // Bumped by closeIdle; lanes created under an older value are destroyed on release instead of
  // pooled.
  std::uint64_t generation TAVO_GUARDED_BY(mu) = 0;
  std::vector<std::unique_ptr<Lane>> idle TAVO_GUARDED_BY(mu);

  // Reuses the most recently released idle lane, or builds a new one outside the lock. The
  // generation is read under the lock first, so a closeIdle racing with creation makes the new
  // lane stale and it is dropped on release.
  Result<std::unique_ptr<Lane>> acquire() {
    std::uint64_t gen;
    {
      MutexLock l(mu);
      if (!idle.empty()) {
        auto lane = std::move(idle.back());
        idle.pop_back();
        return lane;
      }
      gen = generation;
    }
    auto lane = std::make_unique<Lane>();
    lane->opts = &opts;
    lane->generation = gen;
    lane->multi = curl_multi_init();
    lane->easy = curl_easy_init();
    // On failure the half-built lane is destroyed here, and its destructor cleans up whichever
    // handle was created.
    if (lane->multi == nullptr || lane->easy == nullptr) return Error::New("curl: out of memory");
    return lane;
  }

  void release(std::unique_ptr<Lane> lane) {
    MutexLock l(mu);
    // Kept only when no closeIdle has happened since the lane was made and the pool is below
    // maxIdle; a maxIdle of 0 pools nothing.
    if (lane->generation == generation && idle.size() < opts.maxIdle) {
      idle.push_back(std::move(lane));
      return;
    }
    // Destroyed here, closing its connection; the lock only guards the list,
    // but closing is quick and keeps the code simple.
  }

  // The list is swapped out under the lock, and old is destroyed after unlocking, so closing
  // connections never holds mu. Lanes in use at that moment are discarded later by release because
  // of the bumped generation.
  void closeIdle() {
    std::vector<std::unique_ptr<Lane>> old;
    {
      MutexLock l(mu);
      ++generation;
      old.swap(idle);
    }
  }
};

// ---- One transfer ----------------------------------------------------------

class Transfer {
 public:
  // Owns the lane for the request's lifetime and shares ownership of Shared, so release still
  // works after the Client itself is gone.
  Transfer(std::shared_ptr<Client::Shared> shared, std::unique_ptr<Lane> lane, const Context& ctx,
           const std::string& method, std::string url)
      : shared_(std::move(shared)),
        lane_(std::move(lane)),
        ctx_(ctx),
        op_(opName(method)),
        url_(std::move(url)) {
    // libcurl writes errbuf_ only on failure; an empty first byte tells transportError to fall
    // back to curl_easy_strerror.
    errbuf_[0] = '\0';
  }

  ~Transfer() { Close(); }

  Error Start(Request& req);
  Error WaitHead();
  Result<std::size_t> Read(char* buf, std::size_t max);
  void Close();

  int code() const { return code_; }
  const std::string& status() const { return status_; }
  const Headers& headers() const { return headers_; }
  const std::string& peer() const { return peer_; }

 private:
  static std::size_t onHeader(char* p, std::size_t size, std::size_t n, void* ud);
  static std::size_t onWrite(char* p, std::size_t size, std::size_t n, void* ud);

  template <class Ready>
  void pump(Ready ready);
  void drain();
  void finish(CURLcode rc);
  void abort(Error err);
  Error transportError(CURLcode rc);
  // Produces "Get \"url\": inner" and wraps inner, so Is still finds ErrCanceled, ErrPinMismatch
  // or a context error below it.
  Error wrapErr(const Error& inner) const { return Errorf("{} {}: {}", op_, Quote(url_), inner); }
  void headEnded();
  // Bytes appended by onWrite that Read has not yet copied out.
  std::size_t buffered() const { return buf_.size() - pos_; }

  std::shared_ptr<Client::Shared> shared_;
  std::unique_ptr<Lane> lane_;
  Context ctx_;
  std::string op_;
  std::string url_;
  // CURLOPT_POSTFIELDS stores only the pointer, so the body must live here for the whole transfer.
  std::string body_;
  // CURLOPT_HTTPHEADER likewise keeps the list pointer; it is freed with the Transfer, after Close
  // has reset the handle.
  SlistPtr headerList_;
  char errbuf_[CURL_ERROR_SIZE];

  // Set by the cancellation callback, possibly from another thread, hence atomic; pump checks it
  // between libcurl calls.
  std::atomic<bool> canceled_{false};
  // While engaged, cancelling ctx_ runs the callback set in Start; Close resets it before touching
  // the lane.
  std::optional<OnCancel> onCancel_;
  // True while the easy handle sits in the multi; finish and abort remove it exactly once.
  bool added_ = false;

  int code_ = 0;
  std::string status_;
  Headers headers_;
  // Set only for the final head, never for a 1xx answer or a redirect that libcurl follows.
  bool headDone_ = false;
  std::string peer_;

  std::string buf_;
  // How far Read has consumed buf_; the buffer is cleared only once fully consumed.
  std::size_t pos_ = 0;
  // Set when onWrite returned CURL_WRITEFUNC_PAUSE; pump unpauses only after Read has emptied the
  // buffer.
  bool paused_ = false;

  // Set by finish or abort; err_ then holds the failure and stays empty after a clean finish.
  bool done_ = false;
  Error err_;
};

// libcurl passes one header line per call, including each head's status line and the blank line
// that ends it. A status line resets the collected state, and continuation lines extend the
// previous header. Other lines split at the first colon, and lines without one are ignored. For
// "HTTP/1.1 404 Not Found", status_ becomes "404 Not Found" and code_ 404.
std::size_t Transfer::onHeader(char* p, std::size_t size, std::size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const std::size_t total = size * n;
  try {
    std::string_view line(p, total);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new head: an interim 1xx answer or a redirect may come before the final one.
      t->headers_.clear();
      t->code_ = 0;
      t->status_.clear();
      const std::size_t sp = line.find(' ');
      if (sp != line.npos) {
        std::string_view rest = line.substr(sp + 1);
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        t->status_ = std::string(rest);
        // Parses at most three digits; if they are not digits code_ stays 0, which headEnded
        // treats like an interim answer.
        std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(rest.size(), 3), t->code_);
      }
    } else if (line.empty()) {
      t->headEnded();
    } else if (line.front() == ' ' || line.front() == '\t') {
      if (!t->headers_.empty()) t->headers_.back().value += " " + TrimSpace(line);
    } else if (const std::size_t colon = line.find(':'); colon != line.npos) {
      t->headers_.push_back(
          {std::string(line.substr(0, colon)), TrimSpace(line.substr(colon + 1))});
    }
    return total;
  } catch (...) {
    // Any count other than total makes libcurl fail the transfer, and no exception may cross into
    // C code.
    return 0;  // fails the transfer
  }
}

void Transfer::headEnded() {
  if (code_ < 200) return;  // interim answer
  // With redirects enabled, a 301/302/303/307/308 head carrying Location is skipped because a new
  // head follows; without Location, or with redirects off, the 3xx is the final answer.
  if (lane_->opts->maxRedirects > 0) {
    const bool redirect =
        code_ == 301 || code_ == 302 || code_ == 303 || code_ == 307 || code_ == 308;
    bool hasLocation = false;
    for (const auto& h : headers_) hasLocation = hasLocation || EqualFold(h.name, "Location");
    if (redirect && hasLocation) return;  // libcurl follows it
  }
  headDone_ = true;
  // The peer certificate is captured as DER while the connection's SSL object is reachable; peer_
  // stays empty for plain HTTP or a non-OpenSSL backend.
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(lane_->easy, CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK && info != nullptr &&
      info->backend == CURLSSLBACKEND_OPENSSL && info->internals != nullptr) {
    X509* leaf = SSL_get0_peer_certificate(static_cast<SSL*>(info->internals));
    if (leaf != nullptr) {
      unsigned char* out = nullptr;
      const int len = i2d_X509(leaf, &out);
      if (len > 0) peer_.assign(reinterpret_cast<const char*>(out), static_cast<std::size_t>(len));
      OPENSSL_free(out);
    }
  }
}

std::size_t Transfer::onWrite(char* p, std::size_t size, std::size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const std::size_t total = size * n;
  // Backpressure: at kHighWater the chunk is refused with a pause instead of growing the buffer
  // without bound.
  if (t->buffered() >= kHighWater) {
    // libcurl keeps this chunk and hands it over again once unpaused.
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  try {
    // Reset only after everything was read, so nothing is copied; after a partial read the
    // consumed prefix stays until then.
    if (t->pos_ > 0 && t->pos_ == t->buf_.size()) {
      t->buf_.clear();
      t->pos_ = 0;
    }
    t->buf_.append(p, total);
    return total;
  } catch (...) {
    return 0;
  }
}

Error Transfer::Start(Request& req) {
  // A context that is already done fails before any handle work.
  if (Error e = ctx_.Err()) return wrapErr(e);
  CURL* easy = lane_->easy;
  // Clears a TLS error left by the lane's previous request, since transportError prefers it over
  // libcurl's message.
  lane_->tlsErr = {};
  // Drops every option of the previous request; connections cached in the multi survive the reset.
  curl_easy_reset(easy);
  const Options& o = *lane_->opts;

  // Headers: the caller's, and none of libcurl's own defaults.
  bool hasContentType = false;
  bool hasAccept = false;
  curl_slist* list = nullptr;
  // On append failure the list built so far stays in list, so headerList_ still frees it.
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  };
  bool ok = true;
  for (const auto& h : req.header) {
    hasContentType = hasContentType || EqualFold(h.name, "Content-Type");
    hasAccept = hasAccept || EqualFold(h.name, "Accept");
    // "Name;" is libcurl's spelling of a header with an empty value.
    ok = ok && add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // A header with nothing after the colon removes libcurl's default header of that name.
  if (!hasAccept) ok = ok && add("Accept:");
  // Suppresses libcurl's wait for a 100-continue before sending larger bodies.
  ok = ok && add("Expect:");
  // libcurl would label every POST as a form.
  if (!hasContentType) ok = ok && add("Content-Type:");
  headerList_.reset(list);
  if (!ok) return wrapErr(Error::New("out of memory"));

  CURLcode rc = CURLE_OK;
  // Stops at the first failing option and leaves rc holding its code.
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, opt, value);
  };
  set(CURLOPT_URL, url_.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, errbuf_);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // A timeout of zero or less leaves libcurl with no overall limit.
  if (o.timeout.count() > 0) set(CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout.count()));
  // An empty proxy string turns proxies off, including any from environment variables.
  if (o.proxy == Proxy::kNone) set(CURLOPT_PROXY, "");
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  switch (o.tls.trust) {
    case Trust::kNone:
      set(CURLOPT_SSL_VERIFYPEER, 0L);
      set(CURLOPT_SSL_VERIFYHOST, 0L);
      break;
    case Trust::kPool:
      // Nothing from the system is loaded; setupTLS installs the pool.
      set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
      set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
      set(CURLOPT_SSL_VERIFYPEER, 1L);
      set(CURLOPT_SSL_VERIFYHOST, 2L);
      break;
    case Trust::kSystem: {
#ifdef _WIN32
      // The system's roots are those of the Windows certificate store.
      set(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#else
      // Where the system's roots are: as OpenSSL's own tools read them, the
      // environment may name another bundle or folder.
      const std::string file = os::Getenv("SSL_CERT_FILE");
      const std::string dir = os::Getenv("SSL_CERT_DIR");
      // Set only when non-empty, so libcurl otherwise keeps its default locations.
      if (!file.empty()) set(CURLOPT_CAINFO, file.c_str());
      if (!dir.empty()) set(CURLOPT_CAPATH, dir.c_str());
#endif
      set(CURLOPT_SSL_VERIFYPEER, 1L);
      set(CURLOPT_SSL_VERIFYHOST, 2L);
      break;
    }
  }
  set(CURLOPT_SSL_CTX_FUNCTION, &setupTLS);
  set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(lane_.get()));
  // A resumed session skips the client certificate; every new connection
  // must present the one on disk now.
  if (o.tls.clientCert) set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
  set(CURLOPT_HTTPHEADER, headerList_.get());

  // The method is upper-cased, and an empty method means GET.
  const std::string method = ToUpper(req.method.empty() ? "GET" : req.method);
  if (req.body) {
    // The body is moved out of req, so the caller's Request no longer holds it; libcurl reads
    // body_ in place.
    body_ = std::move(*req.body);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    set(CURLOPT_POSTFIELDS, body_.c_str());
    // POSTFIELDS makes libcurl send a POST; for any other method with a body, only the verb on the
    // request line is replaced.
    if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    set(CURLOPT_POSTFIELDS, "");
  } else {
    set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (o.maxRedirects > 0) {
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, static_cast<long>(o.maxRedirects));
  }
  set(CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(this));
  set(CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
  set(CURLOPT_WRITEDATA, static_cast<void*>(this));
  // rc holds the first option that failed; none after it were applied.
  if (rc != CURLE_OK) return wrapErr(Error::New(curl_easy_strerror(rc)));

  // If adding fails, added_ stays false and the destructor's Close still hands the lane back
  // through release.
  if (curl_multi_add_handle(lane_->multi, easy) != CURLM_OK) {
    return wrapErr(Error::New("curl: cannot start the transfer"));
  }
  added_ = true;
  CURLM* multi = lane_->multi;
  // Registered only after the handle is in the multi. The callback merely sets a flag and wakes
  // curl_multi_poll, and the pumping thread does the cleanup.
  onCancel_.emplace(ctx_, [this, multi] {
    canceled_ = true;
    curl_multi_wakeup(multi);
  });
  return {};
}

template <class Ready>
void Transfer::pump(Ready ready) {
  // Drives libcurl on the calling thread until ready() holds or the transfer is done. Each pass
  // honours cancellation, resumes a paused transfer once Read has emptied the buffer, runs
  // curl_multi_perform and collects completions. Only when nothing changed does it wait up to one
  // second in curl_multi_poll, which curl_multi_wakeup interrupts.
  while (!done_ && !ready()) {
    if (canceled_) {
      Error why = ctx_.Err();
      // ctx_.Err() says why; a wakeup with no context error is reported as ErrCanceled.
      abort(wrapErr(why ? why : ErrCanceled));
      return;
    }
    if (paused_ && buffered() == 0) {
      paused_ = false;
      curl_easy_pause(lane_->easy, CURLPAUSE_CONT);
      // Loops straight back to perform so the refused chunk is delivered again.
      continue;
    }
    int running = 0;
    const CURLMcode mc = curl_multi_perform(lane_->multi, &running);
    if (mc != CURLM_OK) {
      abort(wrapErr(Error::New(curl_multi_strerror(mc))));
      return;
    }
    drain();
    if (done_ || ready() || canceled_) continue;
    curl_multi_poll(lane_->multi, nullptr, 0, 1000, nullptr);
  }
}

void Transfer::drain() {
  // Reads every queued message; a done message for this handle finishes the transfer with
  // libcurl's result.
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(lane_->multi, &left)) {
    if (m->msg == CURLMSG_DONE && m->easy_handle == lane_->easy) finish(m->data.result);
  }
}

void Transfer::finish(CURLcode rc) {
  if (added_) {
    curl_multi_remove_handle(lane_->multi, lane_->easy);
    added_ = false;
  }
  done_ = true;
  // A clean finish leaves err_ empty, which Read reports as the end of the body.
  if (rc != CURLE_OK) err_ = transportError(rc);
}

void Transfer::abort(Error err) {
  // Removing an unfinished transfer closes its connection.
  if (added_) {
    curl_multi_remove_handle(lane_->multi, lane_->easy);
    added_ = false;
  }
  done_ = true;
  err_ = std::move(err);
}

Error Transfer::transportError(CURLcode rc) {
  // A failure recorded by a TLS callback explains the aborted handshake better than libcurl's
  // generic message, so it wins.
  if (lane_->tlsErr) return wrapErr(lane_->tlsErr);
  std::string detail = errbuf_[0] != '\0' ? std::string(errbuf_) : curl_easy_strerror(rc);
  const std::string text = fmt::format("{} {}: {}", op_, Quote(url_), detail);
  // Timeouts wrap ErrTimeout so callers can test for them with Is; other transport failures carry
  // only text.
  if (rc == CURLE_OPERATION_TIMEDOUT) return Error::Wrap(text, {ErrTimeout});
  return Error::New(text);
}

Error Transfer::WaitHead() {
  // Returns once the final head is parsed. If the transfer ended first, it returns the recorded
  // error, or a generic one when libcurl finished cleanly without a final head.
  pump([this] { return headDone_; });
  if (headDone_) return {};
  if (err_) return err_;
  return wrapErr(Error::New("the transfer ended without an answer"));
}

Result<std::size_t> Transfer::Read(char* buf, std::size_t max) {
  // A zero-size read returns at once without driving the transfer.
  if (max == 0) return std::size_t{0};
  // Buffered data is served before any error, so bytes received before a failure are still
  // delivered; err_ surfaces only once the buffer is empty, and 0 means a clean end.
  pump([this] { return buffered() > 0; });
  if (buffered() > 0) {
    const std::size_t n = std::min(max, buffered());
    std::memcpy(buf, buf_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  if (err_) return err_;
  return std::size_t{0};
}

void Transfer::Close() {
  // A second Close, or the destructor after Close, finds lane_ moved out and does nothing.
  if (!lane_) return;
  // First, so that no cancellation touches the lane from now on.
  onCancel_.reset();
  if (!done_ && headDone_ && !paused_) {
    // The body may just have ended; one more look lets the connection be kept.
    int running = 0;
    if (curl_multi_perform(lane_->multi, &running) == CURLM_OK) drain();
  }
  // A transfer that libcurl finished left its connection reusable; any other
  // is cut off here, which closes its connection.
  if (!done_) abort(Error::New("closed"));
  // Nothing of this transfer (buffers, header list) may stay referenced.
  curl_easy_reset(lane_->easy);
  // shared_ is moved into a local so the Transfer stops holding Shared; release then pools the
  // lane or destroys it.
  auto shared = std::move(shared_);
  shared->release(std::move(lane_));
}

// ---- Response --------------------------------------------------------------

Response::Response(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

int Response::StatusCode() const { return t_->code(); }
const std::string& Response::Status() const { return t_->status(); }
const Headers& Response::Header() const { return t_->headers(); }
const std::string& Response::PeerCertificate() const { return t_->peer(); }

// Case-insensitive and the first match wins; a missing header and an empty value both give "".
std::string Response::HeaderValue(std::string_view name) const {
  for (const auto& h : t_->headers()) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return {};
}

Result<std::size_t> Response::Read(char* buf, std::size_t max) { return t_->Read(buf, max); }

// Reads in 16 KiB chunks until the body ends or limit bytes were appended; a limit of 20000 reads
// 16384 then 3616. Reaching the limit is not an error and leaves the rest unread, and data read
// before a failure stays in out.
Error Response::ReadInto(std::string& out, std::size_t limit) {
  char chunk[16 * 1024];
  std::size_t got = 0;
  while (got < limit) {
    auto n = t_->Read(chunk, std::min(sizeof chunk, limit - got));
    if (!n) return n.error();
    if (*n == 0) break;
    out.append(chunk, *n);
    got += *n;
  }
  return {};
}

Result<std::string> Response::ReadAll(std::size_t limit) {
  std::string out;
  // Unlike ReadInto, partial data is discarded when an error occurs.
  if (Error e = ReadInto(out, limit)) return e;
  return out;
}

void Response::Close() { t_->Close(); }

// ---- Client ----------------------------------------------------------------

Result<Client> Client::New(Options opts) {
  // Global init runs once per process, and a failure is reported by every later New.
  if (CURLcode rc = curlGlobalInit(); rc != CURLE_OK) {
    return Error::New(fmt::format("curl: {}", curl_easy_strerror(rc)));
  }
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // The TLS callbacks treat libcurl's context as OpenSSL types, so any other TLS backend is
  // refused here.
  if (info == nullptr || info->ssl_version == nullptr ||
      std::string_view(info->ssl_version).find("OpenSSL") == std::string_view::npos) {
    return Error::New("curl: libcurl is not built with OpenSSL");
  }
  auto s = std::make_shared<Shared>();
  s->opts = std::move(opts);
  return Client(std::move(s));
}

Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<Response> Client::Do(const Context& ctx, Request req) {
  // Each call holds one lane until its Response is closed or destroyed; when Start or WaitHead
  // fails, the Transfer is destroyed and its Close returns the lane.
  auto lane = s_->acquire();
  if (!lane) return lane.error();
  auto t = std::make_unique<Transfer>(s_, std::move(*lane), ctx, req.method, req.url);
  if (Error e = t->Start(req)) return e;
  if (Error e = t->WaitHead()) return e;
  return Response(std::move(t));
}

// Only idle lanes close now; lanes in use are discarded when released.
void Client::CloseIdleConnections() { s_->closeIdle(); }

}  // namespace tavo::http
