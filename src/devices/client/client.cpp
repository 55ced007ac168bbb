/*
 * Runs one agent connection to the management server and its tunnels. `connect` dials TLS with no
 * certificate authority, opens the WebSocket and sends the ServerID and the agent's nonce. It then
 * feeds every incoming message to `Session::onMessage`, which proves the server against
 * `ExpectedServerID` before it sends the node's signature and auth info, and before any JSON is
 * acted on. After that, `onControlJSON` answers pings and sysinfo requests and starts each tunnel
 * request as a task in the process-wide `tunnelTasks` registry. `openTunnel` dials the relay at
 * the control channel's own address, requires the same certificate hash the handshake bound, and
 * runs the tunnel; `EndTunnels` cancels the shared context and then joins or detaches the tasks.
 */
#include "devices/client/client.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>
#include <condition_variable>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/strings.h"
#include "common/sync.h"
#include "common/tls.h"
#include "devices/client/client_internal.h"
#include "devices/identity/identity.h"
#include "devices/wsclient/wsclient.h"

namespace tavo::devices::client {

namespace {

// How much of an unknown server message the log shows.
constexpr std::size_t kShownJSON = 120;

// Formats the line only inside the check, so a missing `Config::Log` costs no formatting.
template <typename... Args>
void logf(const Config& cfg, fmt::format_string<Args...> format, Args&&... args) {
  if (cfg.Log) cfg.Log(fmt::format(format, std::forward<Args>(args)...));
}

// Deleter for the `unique_ptr` that holds `EVP_PKEY_CTX`, so every early return in signing and
// verifying frees the context.
struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
};

// The longest the relay's TCP, TLS and WebSocket set-up may take together.
constexpr std::chrono::milliseconds kRelaySetup{30000};

// The relay connection as the tunnel sees it: one WebSocket message a frame.
class tunnelConn final : public tunnel::Conn {
 public:
  // Keeps the TLS connection next to the WebSocket so that `Close` can also shut the socket under
  // it.
  tunnelConn(std::shared_ptr<wsclient::Conn> c, std::shared_ptr<tls::Conn> raw)
      : c_(std::move(c)), raw_(std::move(raw)) {}

  // The raw close runs even when the WebSocket close fails; only the WebSocket's error is
  // returned.
  Error Close() override {
    Error err = c_->Close();
    (void)raw_->Close();
    return err;
  }
  // A text opcode gives a frame flagged as text; every other opcode gives a frame flagged as not
  // text.
  tavo::Result<tunnel::Frame> Read() override {
    auto m = c_->Read();
    if (!m) return m.error();
    return tunnel::Frame{m->opcode == wsclient::kText, std::move(m->payload)};
  }
  Error WriteBinary(std::string_view data) override { return c_->WriteBinary(data); }
  Error WriteText(std::string_view data) override { return c_->WriteText(data); }

 private:
  std::shared_ptr<wsclient::Conn> c_;
  std::shared_ptr<tls::Conn> raw_;
};

// The tunnel tasks of the process. A task moves its own thread to
// `finished` as its last step; the next task's start (or EndTunnels) joins
// it, so no thread is left to run on its own while the program exits.
class tunnelTasks {
 public:
  // `renew` gives `cancel_` a real cancel function before the first `end` can take it.
  tunnelTasks() {
    MutexLock lock(mu_);
    renew();
  }

  // The context of the task on this thread, bound when it was started;
  // the current one elsewhere.
  Context context() {
    // `own_` is thread_local and set only on task threads, so a task keeps the context copied at
    // its start even after `end` has renewed `ctx_`.
    if (own_ != nullptr) return *own_;
    MutexLock lock(mu_);
    return ctx_;
  }

  std::size_t running() {
    MutexLock lock(mu_);
    return running_.size();
  }

  // Finished threads are swapped out under the lock and joined after it is released, so no other
  // caller of `mu_` waits on a join.
  void start(std::function<void()> task) {
    std::vector<std::thread> done;
    {
      MutexLock lock(mu_);
      done.swap(finished_);
      const std::uint64_t id = next_++;
      // Made under the lock: the task's last step waits for its entry, and
      // the task is bound to the context an EndTunnels after this one ends.
      running_.emplace(id, std::thread([this, id, ctx = ctx_, task = std::move(task)] {
                         // Points at the lambda's own captured copy, which lives as long as the
                         // thread's callable.
                         own_ = &ctx;
                         task();
                         own_ = nullptr;
                         MutexLock lock(mu_);
                         auto it = running_.find(id);
                         if (it == running_.end()) return;  // given up on, detached
                         // A thread cannot join itself, so it hands its own `std::thread` over for
                         // the next `start` or `end` to join.
                         finished_.push_back(std::move(it->second));
                         running_.erase(it);
                         // Wakes `end`, which waits for `running_` to become empty.
                         cv_.notify_all();
                       }));
    }
    for (auto& t : done) t.join();
  }

  // Takes the cancel function and renews the context in one locked step, so tasks started
  // afterwards get a fresh context that this cancel does not touch. Tasks still running when
  // `limit` expires are detached and forgotten; their last step then finds no entry and returns.
  // The result is true only when all of them finished in time.
  bool end(std::chrono::milliseconds limit) {
    CancelFunc cancel;
    {
      MutexLock lock(mu_);
      cancel = std::move(cancel_);
      renew();
    }
    cancel();  // closes every relay connection made in the old context
    std::vector<std::thread> done;
    bool all = false;
    {
      MutexLock lock(mu_);
      // With a predicate, the wait returns that predicate's value when it ends, so a timeout with
      // tasks left gives false.
      all = lock.WaitUntil(cv_, SteadyClock::now() + limit,
                           [this]() TAVO_REQUIRES(mu_) { return running_.empty(); });
      done.swap(finished_);
      for (auto& entry : running_) entry.second.detach();
      running_.clear();
    }
    for (auto& t : done) t.join();
    return all;
  }

 private:
  // The old cancel function must already have been moved out (by `end`), or it would be dropped
  // here without being called.
  void renew() TAVO_REQUIRES(mu_) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }

  static thread_local const Context* own_;

  Mutex mu_;
  std::condition_variable_any cv_;
  Context ctx_ TAVO_GUARDED_BY(mu_) = Context::Background();
  CancelFunc cancel_ TAVO_GUARDED_BY(mu_);
  std::uint64_t next_ TAVO_GUARDED_BY(mu_) = 0;
  std::map<std::uint64_t, std::thread> running_ TAVO_GUARDED_BY(mu_);
  std::vector<std::thread> finished_ TAVO_GUARDED_BY(mu_);
};

thread_local const Context* tunnelTasks::own_ = nullptr;

// Never destroyed: a task given up on may still reach it after main.
tunnelTasks& tasks() {
  static tunnelTasks* t = new tunnelTasks();
  return *t;
}

// The host of "host:port" (brackets removed); the whole text without a port.
std::string hostOf(std::string_view addr) {
  if (auto hp = tls::SplitHostPort(addr)) return hp->first;
  return std::string(addr);
}

}  // namespace

namespace internal {

// ---- Signatures ---------------------------------------------------------------

tavo::Result<std::string> signDigest(const crypto::PrivateKey& key, std::string_view digest) {
  // Signs a digest that has already been computed: OpenSSL wraps it in a PKCS#1 v1.5 DigestInfo
  // for SHA-384. The first `EVP_PKEY_sign`, with a null output, only reports the largest signature
  // size.
  std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  std::size_t len = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha384()) <= 0 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &len,
                    reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) <= 0) {
    return Error::New("client: firma: " + crypto::OpenSSLReason());
  }
  // The buffer is sized by the first call; the second call writes the signature and sets `len` to
  // its real length.
  std::string sig(len, '\0');
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                    reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) <= 0) {
    return Error::New("client: firma: " + crypto::OpenSSLReason());
  }
  // Trims the buffer to the length the second call reported.
  sig.resize(len);
  return sig;
}

// Checks in order: the certificate parses, its key is RSA, the key's hash equals the expected
// ServerID, and the RSA signature covers SHA-384 of h, the agent's nonce, then the server's nonce.
// Because h is the hash of this TLS connection's leaf certificate, the proof is tied to this
// connection and to both nonces.
Error verifyServer(std::string_view certDER, std::string_view signature,
                   std::string_view expectedServerID, std::string_view h, std::string_view na,
                   std::string_view ns) {
  auto cert = crypto::Certificate::ParseDER(certDER);
  if (!cert) return Errorf("client: certificato del server illeggibile: {}", cert.error());
  EVP_PKEY* pub = X509_get0_pubkey(cert->get());
  if (pub == nullptr || EVP_PKEY_get_base_id(pub) != EVP_PKEY_RSA) {
    return Error::New("client: il server non usa una chiave RSA");
  }
  auto hash = identity::PublicKeyHash(pub);
  // The sizes are compared first because `CRYPTO_memcmp` compares a fixed length in constant time;
  // a hash that cannot be computed is refused too.
  if (!hash || hash->size() != expectedServerID.size() ||
      CRYPTO_memcmp(hash->data(), expectedServerID.data(), hash->size()) != 0) {
    return Error::New("client: ServerID diverso da quello atteso — non è la nostra appliance");
  }
  // The order h, agent nonce, server nonce must match what the server signs; the agent's own
  // signature uses the other order.
  const std::string digest = crypto::SHA384(std::string(h) + std::string(na) + std::string(ns));
  std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree> ctx(EVP_PKEY_CTX_new(pub, nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha384()) <= 0) {
    return Errorf("client: firma del server non valida: {}",
                  Error::New(crypto::OpenSSLReason()));
  }
  // `EVP_PKEY_verify` returns 1 only for a valid signature; 0 and negative results are both
  // refused.
  if (EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                      signature.size(), reinterpret_cast<const unsigned char*>(digest.data()),
                      digest.size()) != 1) {
    return Errorf("client: firma del server non valida: {}",
                  Error::New("rsa: " + crypto::OpenSSLReason()));
  }
  return {};
}

// ---- Tunnel tasks -----------------------------------------------------------------

void startTunnelTask(std::function<void()> task) { tasks().start(std::move(task)); }

// `openTunnel` dials with this context, so `EndTunnels` closes relay connections that are still
// being set up.
Context tunnelContext() { return tasks().context(); }

std::size_t runningTunnelTasks() { return tasks().running(); }

// ---- JSON from the server -------------------------------------------------------

Error DecodeJSON(const nlohmann::json& j, tunnelCommand& c) {
  FieldReader r(j);
  r.Read("action", c.Action)
      .Read("type", c.Type)
      .Read("value", c.Value)
      .Read("consent", c.Consent)
      .Read("username", c.Username)
      .Read("realname", c.Realname)
      .Read("sessionid", c.Session)
      .Read("soptions", c.SOptions);
  return r.Err();
}

// Any message that does not unmarshal into `tunnelCommand` fails here, and the caller drops it.
tavo::Result<tunnelCommand> decodeCommand(std::string_view msg) {
  tunnelCommand c;
  if (Error err = UnmarshalJSON(msg, c)) return err;
  return c;
}

// Sends coreinfo, then netinfo, each only if its function is set. A netinfo collection error ends
// the announcement after coreinfo has gone out. It runs at every accepted CoreOk, so a later
// CoreOk announces again.
void announce(const Channel& ch) {
  const Config& cfg = ch.cfg;
  if (!cfg.Report) return;
  if (cfg.Report->CoreInfo) {
    if (Error err = ch.send(cfg.Report->CoreInfo())) {
      logf(cfg, "coreinfo non inviato: {}", err);
    } else {
      logf(cfg, "inviato coreinfo");
    }
  }
  if (cfg.Report->NetInfo) {
    auto net = cfg.Report->NetInfo();
    if (!net) {
      logf(cfg, "netinfo non raccolto: {}", net.error());
      return;
    }
    if (Error err = ch.send(*net)) {
      logf(cfg, "netinfo non inviato: {}", err);
    } else {
      logf(cfg, "inviato netinfo");
    }
  }
}

void answerSysInfo(const Channel& ch) {
  const Config& cfg = ch.cfg;
  // Without a reporter or a sysinfo function, the request is only logged and nothing is sent.
  if (!cfg.Report || !cfg.Report->SysInfo) {
    logf(cfg, "richiesta di sysinfo senza nulla da rispondere");
    return;
  }
  if (Error err = ch.send(cfg.Report->SysInfo())) {
    logf(cfg, "sysinfo non inviato: {}", err);
  } else {
    logf(cfg, "inviato sysinfo");
  }
}

// Only called once the server is verified. It dispatches on "action". A tunnel needs `Tunnels`
// with a shell or file backend. Anything else is logged, cut to `kShownJSON` bytes: a 5 MiB
// message shows its first 120 bytes followed by "…".
void onControlJSON(const Channel& ch, std::string_view msg) {
  const Config& cfg = ch.cfg;
  auto cmd = decodeCommand(msg);
  if (!cmd) return;  // not a command of ours: dropped without a word
  if (cmd->Action == "ping") {
    if (Error err = ch.send(nlohmann::json{{"action", "pong"}})) {
      logf(cfg, "pong non inviato: {}", err);
    }
    return;
  }
  if (cmd->Action == "sysinfo") {
    answerSysInfo(ch);
    return;
  }
  if (cmd->Action == "msg" && cmd->Type == "tunnel") {
    if (!cfg.Tunnels || (!cfg.Tunnels->Shell && !cfg.Tunnels->Files)) {
      logf(cfg, "richiesta di tunnel ignorata: nessun backend configurato");
      return;
    }
    logf(cfg, "richiesta di tunnel, sessione {}, consent 0x{:02x}", cmd->Session, cmd->Consent);
    // The task owns copies of all it needs: the channel may end first.
    startTunnelTask([cfg = cfg, cmd = std::move(*cmd), h = ch.h, open = ch.openTunnel] {
      // A channel built with no tunnel function still logs an end for the request instead of
      // failing silently.
      const Error err = open ? open(cfg, cmd, h) : Error::New("client: nessun tunnel");
      if (err) logf(cfg, "tunnel terminato: {}", err);
    });
    return;
  }
  std::string shown(msg.substr(0, kShownJSON));
  if (msg.size() > kShownJSON) shown += "…";
  logf(cfg, "JSON dal server: {}", shown);
}

// ---- The relay path -------------------------------------------------------------

bool sameHost(std::string_view a, std::string_view b) {
  // Ports are ignored and the case is folded: "Relay.Example:443" and "relay.example:8443" count
  // as the same host. A bare "[::1]" loses its brackets so that it compares equal to "::1".
  const auto hostPart = [](std::string_view s) {
    if (auto hp = tls::SplitHostPort(s)) return hp->first;
    if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
    return std::string(s);
  };
  return EqualFold(hostPart(a), hostPart(b));
}

tavo::Result<std::string> relayPathFrom(std::string_view addr, std::string_view value) {
  if (value.size() >= 2 && HasPrefix(value, "*/")) {
    return "/" + std::string(value.substr(2));
  }
  auto u = parseURL(value);
  if (!u) return Errorf("client: URL del relay illeggibile {}: {}", Quote(value), u.error());
  if (!u->Host.empty() && !sameHost(u->Host, addr)) {
    return Error::New(fmt::format("client: il relay punta a {} invece che a {}", u->Host, addr));
  }
  std::string path = u->EscapedPath();
  if (!u->RawQuery.empty()) path += "?" + u->RawQuery;
  return path;
}

Error openTunnel(const Config& cfg, const tunnelCommand& cmd, const std::string& h) {
  auto path = relayPathFrom(cfg.Addr, cmd.Value);
  if (!path) return path.error();

  // Always the control channel's own address, whatever host the URL names;
  // no authority vouches for the relay: its certificate must be the one the
  // control channel has bound to the proven server.
  tls::Config tcfg;
  // With no chain check, the hash comparison below is the only thing that identifies the relay.
  tcfg.verify = tls::Verify::kNone;
  tcfg.timeout = kRelaySetup;
  auto dialed = tls::Conn::Dial(tunnelContext(), cfg.Addr, tcfg);
  if (!dialed) return Errorf("client: TLS verso il relay: {}", dialed.error());
  std::shared_ptr<tls::Conn> raw = std::move(*dialed);
  const std::string& leaf = raw->PeerCertificate();
  // An empty leaf gives an empty hash, which the next check refuses; the sizes are compared before
  // the constant-time compare.
  const std::string got = leaf.empty() ? std::string() : crypto::SHA384(leaf);
  if (h.size() != got.size() || got.empty() ||
      CRYPTO_memcmp(got.data(), h.data(), h.size()) != 0) {
    (void)raw->Close();
    return Error::New(
        "client: il relay presenta un certificato diverso da quello del canale di controllo");
  }

  // The upgrade has the setup's time limit too; the session itself has none.
  raw->SetDeadline(SteadyClock::now() + kRelaySetup);
  std::shared_ptr<wsclient::Conn> ws = wsclient::Conn::New(raw);
  if (Error err = ws->Handshake(hostOf(cfg.Addr), *path)) {
    (void)raw->Close();
    return err;
  }
  // Clears the deadline so an idle session is not cut off.
  raw->SetDeadline(std::nullopt);
  logf(cfg, "relay aperto su {}", *path);

  tunnel::Config tc;
  tc.Conn = std::make_shared<tunnelConn>(std::move(ws), std::move(raw));
  // The request's bits and the local bits are ORed: 0x02 | 0x10 gives 0x12.
  tc.Consent = cmd.Consent | (cfg.Tunnels ? cfg.Tunnels->LocalConsent : 0);
  tc.SOptions = cmd.SOptions;
  tc.Username = cmd.Username;
  tc.Realname = cmd.Realname;
  // Without `Tunnels`, the backends stay empty; `onControlJSON` never starts a tunnel in that
  // case, but `openTunnel` can also be called directly.
  if (cfg.Tunnels) {
    tc.Allowed = cfg.Tunnels->Allowed;
    tc.Shell = cfg.Tunnels->Shell;
    tc.Files = cfg.Tunnels->Files;
    tc.Ask = cfg.Tunnels->Ask;
    tc.Notify = cfg.Tunnels->Notify;
  }
  tc.Log = cfg.Log;
  // Blocks for the whole session; its error becomes the task's "tunnel terminato" log line.
  return tunnel::Run(std::move(tc));
}

// ---- One connection ---------------------------------------------------------------

std::pair<std::optional<Result>, Error> connect(const Context& ctx, Config cfg,
                                                TunnelFunc tunnel) {
  // Configuration is checked before any network I/O, so these errors come with no Result.
  if (cfg.ExpectedServerID.size() != protocol::kIDSize) {
    return {std::nullopt, Error::New("client: ExpectedServerID deve essere 48 byte")};
  }
  if (!cfg.Key || cfg.CertDER.empty()) {
    return {std::nullopt, Error::New("client: manca l'identità del nodo")};
  }
  if (cfg.Info.MeshID.size() != protocol::kIDSize) {
    return {std::nullopt, Error::New("client: MeshID deve essere 48 byte")};
  }
  // A zero or negative Timeout falls back to `kDefaultTimeout`.
  const auto timeout = cfg.Timeout > std::chrono::nanoseconds::zero()
                           ? std::chrono::duration_cast<SteadyClock::duration>(cfg.Timeout)
                           : std::chrono::duration_cast<SteadyClock::duration>(kDefaultTimeout);

  // The handshake's time limit counts from the start: a server that takes
  // the connection and never answers must not hold the agent for ever.
  tls::Config tcfg;
  tcfg.verify = tls::Verify::kNone;  // the handshake below proves the server
  tcfg.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  // The deadline is taken before dialling, so one fixed instant bounds both the TLS set-up and the
  // handshake that follows.
  const auto deadline = SteadyClock::now() + timeout;
  auto dialed = tls::Conn::Dial(ctx, cfg.Addr, tcfg);
  if (!dialed) return {std::nullopt, Errorf("client: TLS verso {}: {}", cfg.Addr, dialed.error())};
  std::shared_ptr<tls::Conn> conn = std::move(*dialed);
  // Closes the TLS connection on every return, including the one that happens when `onMessage`
  // ends the run.
  struct Closer {
    std::shared_ptr<tls::Conn> c;
    ~Closer() { (void)c->Close(); }
  } closer{conn};

  // Bounds every read until CoreOk clears the deadline through the session's `clearDeadline`
  // callback.
  conn->SetDeadline(deadline);
  const std::string& leaf = conn->PeerCertificate();
  if (leaf.empty()) {
    return {std::nullopt, Error::New("client: il server non ha presentato alcun certificato")};
  }
  // This hash binds the authRequest and both signatures to this connection; relay tunnels must
  // later present a certificate with the same hash.
  const std::string h = crypto::SHA384(leaf);
  logf(cfg, "TLS stabilita, hash del certificato del server {}…", Hex(h.substr(0, 8)));

  auto ws = wsclient::Conn::New(conn);
  const std::string path = cfg.Path.empty() ? std::string(kDefaultPath) : cfg.Path;
  if (Error err = ws->Handshake(hostOf(cfg.Addr), path)) return {std::nullopt, err};
  logf(cfg, "WebSocket su {} aperta", path);

  // The agent's nonce: `kIDSize` random bytes, new for each connection.
  std::array<unsigned char, protocol::kIDSize> naBytes{};
  if (Error err = crypto::RandomBytes(naBytes)) return {std::nullopt, err};
  const std::string na(reinterpret_cast<const char*>(naBytes.data()), naBytes.size());

  // ServerID and authRequest go out before anything is read; the node's identity waits until the
  // server has proven itself.
  auto serverID = protocol::BuildServerID(cfg.ExpectedServerID);
  if (!serverID) return {std::nullopt, serverID.error()};
  if (Error err = ws->WriteBinary(*serverID)) return {std::nullopt, err};
  auto authRequest = protocol::BuildAuthRequest(h, na);
  if (!authRequest) return {std::nullopt, authRequest.error()};
  if (Error err = ws->WriteBinary(*authRequest)) return {std::nullopt, err};
  logf(cfg, "inviati serverId e authRequest");

  auto nodeID = identity::NodeIDFromPublicKey(*cfg.Key);
  if (!nodeID) return {std::nullopt, nodeID.error()};
  // The callbacks capture `ws` and `conn` by reference; both outlive `session`, since all three
  // are locals of this function.
  Session session(cfg, h, na, std::move(tunnel),
                  [&ws](std::string_view msg) { return ws->WriteBinary(msg); },
                  [&conn] { conn->SetDeadline(std::nullopt); });
  session.res.NodeID = *nodeID;

  // A read error after CoreOk is the normal end and returns no error; before CoreOk it ends the
  // run with the wrapped error.
  for (;;) {
    auto m = ws->Read();
    if (!m) {
      if (session.res.CoreOk) return {session.res, {}};
      return {session.res, Errorf("client: lettura interrotta prima della fine: {}", m.error())};
    }
    // The Error from `onMessage` may be empty, as at the first CoreOk when no tunnels are
    // configured: the run then ends with success.
    if (auto end = session.onMessage(m->opcode, m->payload)) return {session.res, *end};
  }
}

// ---- The messages of one connection ---------------------------------------------

Session::Session(const Config& cfg, std::string h, std::string na, TunnelFunc tunnel,
                 SendBytes send, std::function<void()> clearDeadline)
    : cfg_(cfg),
      h_(std::move(h)),
      na_(std::move(na)),
      send_(std::move(send)),
      clearDeadline_(std::move(clearDeadline)),
      ch_{cfg_, [this](const nlohmann::json& v) { return send_(EncodeCompact(v)); }, h_,
          std::move(tunnel)} {}

std::optional<Error> Session::onMessage(std::uint8_t opcode, std::string_view msg) {
  // JSON that arrives before verification is dropped, so nothing is answered to a server that is
  // not yet proven.
  if (protocol::IsJSONFrame(opcode, msg)) {
    if (res.ServerVerified) onControlJSON(ch_, msg);
    return std::nullopt;
  }
  const auto number = protocol::CommandOf(msg);
  if (!number) return std::nullopt;  // fewer than 2 bytes

  switch (*number) {
    case protocol::kAuthRequest: {
      auto got = protocol::ParseAuthRequest(msg);
      if (!got) return Error::New("client: authRequest del server troppo corta");
      // A later authRequest replaces the stored nonce.
      ns_ = std::move(*got);
      logf(cfg_, "ricevuto il nonce del server");
      break;
    }
    case protocol::kAuthVerify: {
      auto v = protocol::ParseAuthVerify(msg);
      if (!v) return Error::New("client: authVerify del server troppo corta");
      // Without the server's nonce, the proof could not be checked.
      if (!ns_) return Error::New("client: authVerify prima di authRequest");
      if (Error err = verifyServer(v->Cert, v->Signature, cfg_.ExpectedServerID, h_, na_, *ns_)) {
        return err;
      }
      res.ServerVerified = true;
      logf(cfg_, "server verificato: il ServerID atteso è provato");
      break;
    }
    case protocol::kCoreHash: {
      // Answered whether or not the server is verified yet, with the sentinel hash in place of a
      // core.
      auto reply = protocol::BuildHashReply(protocol::kCoreHash, protocol::Sentinel);
      if (!reply) return reply.error();
      if (Error err = send_(*reply)) return err;
      logf(cfg_, "risposto con il sentinella a 48 zeri: nessun core da spingere");
      break;
    }
    case protocol::kCoreOk: {
      // A CoreOk from a server that is not yet verified is ignored, and the handshake goes on.
      if (!res.ServerVerified) break;
      if (!res.CoreOk) {
        res.CoreOk = true;
        logf(cfg_, "il server ha detto CoreOk: handshake completo");
        // Authenticate only: the run ends here, well.
        if (!cfg_.Tunnels) return Error();
      }
      // Clears the handshake deadline and announces at every accepted CoreOk, not only the first.
      if (clearDeadline_) clearDeadline_();
      logf(cfg_, "in ascolto sul canale di controllo, NodeID {}", res.NodeID);
      announce(ch_);
      break;
    }
    default:
      break;
  }

  // An authVerify without a nonce is refused, so this fires right after the server's proof is
  // accepted; `identitySent_` keeps it to a single time.
  if (!identitySent_ && ns_ && res.ServerVerified) {
    // Signed over H, the server's nonce, then ours: the server's proof
    // signs the nonces the other way round.
    auto sig = signDigest(*cfg_.Key, crypto::SHA384(h_ + *ns_ + na_));
    if (!sig) return sig.error();
    auto verify = protocol::BuildAuthVerify(cfg_.CertDER, *sig);
    if (!verify) return verify.error();
    if (Error err = send_(*verify)) return err;
    auto info = protocol::BuildAuthInfo(cfg_.Info);
    if (!info) return info.error();
    if (Error err = send_(*info)) return err;
    logf(cfg_, "inviati authVerify e authInfo, NodeID {}", res.NodeID);
    identitySent_ = true;
  }
  return std::nullopt;
}

}  // namespace internal

std::pair<std::optional<Result>, Error> Connect(Config cfg) {
  // The public entry point uses a context that is never cancelled, together with the real relay
  // opener.
  return internal::connect(Context::Background(), std::move(cfg), internal::openTunnel);
}

// Joins or detaches the tunnel tasks through the shared registry; see `tunnelTasks::end`.
bool EndTunnels(std::chrono::milliseconds limit) { return tasks().end(limit); }

}  // namespace tavo::devices::client
