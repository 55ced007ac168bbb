/*
 * Finds, checks, fetches and hands over agent updates. Check reads the JSON manifest over HTTPS,
 * and Pick chooses the newest entry for the platform's product and file extension. That entry's
 * Ed25519 signature over SignedMessage is checked against the release key built in at compile
 * time. download then streams the file under a ".part" name while hashing it, and moves it onto
 * its own name only when size and SHA-256 match the entry. An attempt record in Dir holds a
 * version back for kRetryAfter once it has gone to Install, and Loop repeats Check until the
 * context ends.
 */
#include "backup/update/update.h"
#include "backup/update/update_internal.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <random>

#include "common/crypto.h"
#include "common/json.h"
#include "common/log.h"
#include "common/os.h"
#include "common/strings.h"
#include "platform/secfile/secfile.h"
#include "platform/winfs/winfs.h"

#ifndef TAVO_UPDATE_RELEASE_KEY
#error "TAVO_UPDATE_RELEASE_KEY (the release key, standard Base64) is a build setting"
#endif
#ifndef TAVO_UPDATE_MANIFEST_URL
#error "TAVO_UPDATE_MANIFEST_URL (the default manifest address) is a build setting"
#endif

namespace tavo::update {

using namespace internal;

namespace {

// verifyWith returns these fixed errors: the first for a signature that does not decode to 64
// bytes, the second for one that fails verification.
const Error ErrMalformedSignature = Error::New("unsigned or malformed signature");
const Error ErrSignatureMismatch = Error::New("signature does not match the release key");

struct MDCtxFree {
  void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};
using MDCtxPtr = std::unique_ptr<EVP_MD_CTX, MDCtxFree>;

// SHA-256 fed piece by piece: an installer is never held in memory whole.
class Hasher {
 public:
  // ok_ records any failed OpenSSL step. Once it is false, Write does nothing and Hex returns an
  // empty string.
  Hasher() : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
  }
  void Write(std::string_view data) {
    if (ok_) ok_ = EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) == 1;
  }
  // Lower-case hexadecimal; empty when OpenSSL failed on the way.
  std::string Hex() {
    // EVP_MAX_MD_SIZE fits any digest; n is set to the digest's real length, 32 bytes for SHA-256.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), md, &n) != 1) {
      // Clears OpenSSL's per-thread error queue so this failure does not show up in an unrelated
      // later call.
      ERR_clear_error();
      return {};
    }
    return tavo::Hex(std::string_view(reinterpret_cast<const char*>(md), n));
  }

 private:
  MDCtxPtr ctx_;
  bool ok_ = false;
};

// Only status 200 counts. On any other status the response is closed and the error carries the
// status line. On success the caller must close the response.
Result<http::Response> get(const Context& ctx, http::Client& client, const std::string& url) {
  http::Request req;
  req.url = url;
  auto resp = client.Do(ctx, std::move(req));
  if (!resp) return resp.error();
  if (resp->StatusCode() != 200) {
    std::string status = resp->Status();
    resp->Close();
    return Errorf("GET {}: {}", url, status);
  }
  return resp;
}

// Removes what a failed download left under its ".part" name.
void removePart(const std::string& part) {
  // A failed removal is only logged, so the caller sees the download's own error.
  if (Error err = os::RemoveAll(part)) Logf("update: {}", err.Text());
}

}  // namespace

Error DecodeJSON(const nlohmann::json& j, Entry& e) {
  FieldReader r(j);
  // Reads each field in turn; the reader's Err afterwards reports any failure among them.
  r.Read("file", e.File)
      .Read("product", e.Product)
      .Read("version", e.Version)
      .Read("sha256", e.Sha256)
      .Read("size", e.Size)
      .Read("sig", e.Sig);
  return r.Err();
}

// ---- Versions ------------------------------------------------------------------

std::optional<std::array<std::int64_t, 3>> internal::parseVersion(std::string_view text) {
  // Accepts exactly three dot-separated runs of digits after trimming and an optional leading "v".
  // For example, "v1.10.0" gives {1,10,0}, while "1.2", "1.2.3-rc1" and "1..3" give nothing.
  std::string v = TrimSpace(text);
  if (HasPrefix(v, "v")) v.erase(0, 1);
  const std::vector<std::string> parts = Split(v, ".");
  if (parts.size() != 3) return std::nullopt;
  std::array<std::int64_t, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string& p = parts[i];
    if (p.empty()) return std::nullopt;
    std::int64_t n = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return std::nullopt;
      // Refuses the digit before it can pass INT64_MAX: n*10 + d fits only while n ≤ (INT64_MAX −
      // d)/10.
      if (n > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
      n = n * 10 + (c - '0');
    }
    out[i] = n;
  }
  return out;
}

bool Newer(std::string_view a, std::string_view b) {
  const auto va = parseVersion(a);
  const auto vb = parseVersion(b);
  if (!va || !vb) return false;
  // std::array compares element by element, so 1.10.0 is newer than 1.9.9. An unreadable version
  // on either side is never newer.
  return *va > *vb;
}

std::optional<Entry> Pick(const std::vector<Entry>& entries, std::string_view product,
                          std::string_view ext) {
  std::optional<Entry> best;
  for (const Entry& e : entries) {
    if (e.Product != product) continue;
    // The file name is lower-cased before the suffix test, so ext must already be lower-case to
    // match.
    if (!HasSuffix(ToLower(e.File), ext)) continue;
    if (!parseVersion(e.Version)) continue;
    // Newer is strict, so among entries with equal versions the first one seen stays.
    if (!best || Newer(e.Version, best->Version)) best = e;
  }
  return best;
}

// ---- Signature -----------------------------------------------------------------

std::string SignedMessage(const Entry& e) {
  // A fixed first line, then product, version, file and lower-cased hash, each ending in a line
  // feed. A hash written in upper case therefore signs the same message.
  return fmt::format("tavo-agent-update\n{}\n{}\n{}\n{}\n", e.Product, e.Version, e.File,
                     ToLower(e.Sha256));
}

Error internal::verifyWith(const Entry& e, std::string_view publicKey) {
  auto sig = crypto::Base64Decode(e.Sig);
  if (!sig || sig->size() != 64) return ErrMalformedSignature;
  // A key of the wrong length leaves key null, which makes ok false, so such a key verifies no
  // signature.
  crypto::PKeyPtr key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.data()),
      publicKey.size()));
  MDCtxPtr ctx(EVP_MD_CTX_new());
  const std::string msg = SignedMessage(e);
  // Plain Ed25519: no digest of its own, no context.
  const bool ok =
      key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                       reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  // Cleared on both outcomes, since a failed verification leaves entries in OpenSSL's error queue.
  ERR_clear_error();
  if (!ok) return ErrSignatureMismatch;
  return {};
}

Result<std::string> internal::decodeKey(std::string_view text) {
  auto key = crypto::Base64Decode(text);
  // Both checks are needed: the bytes must be 32, and the trimmed text exactly 44 characters, the
  // standard Base64 length of 32 bytes with one "=" of padding.
  if (!key || key->size() != 32 || TrimSpace(text).size() != 44) {
    return Errorf("release key {}: not 32 bytes in standard Base64", Quote(text));
  }
  // The key is built once only to confirm that OpenSSL accepts it as Ed25519; the raw bytes are
  // what is returned.
  crypto::PKeyPtr pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key->data()), key->size()));
  if (!pkey) {
    return Errorf("release key {}: not an Ed25519 key: {}", Quote(text), crypto::OpenSSLReason());
  }
  return key;
}

namespace {

const Result<std::string>& builtInKey() {
  // Decoded from the build setting on first use; the result, an error included, is kept for the
  // life of the process.
  static const Result<std::string> key = decodeKey(TAVO_UPDATE_RELEASE_KEY);
  return key;
}

}  // namespace

const std::string& internal::releaseKey() {
  static const std::string none;
  // When the built-in key is bad, verification gets an empty key and refuses every signature.
  // LoadReleaseKey reports why.
  return builtInKey() ? *builtInKey() : none;
}

Error LoadReleaseKey() { return builtInKey().err(); }

Error Verify(const Entry& e) { return verifyWith(e, releaseKey()); }

std::string DefaultManifestURL() { return TAVO_UPDATE_MANIFEST_URL; }

Result<std::shared_ptr<http::Client>> DefaultClient() {
  http::Options o;
  // Server certificates are checked against the system's store, and the proxy is taken from the
  // environment.
  o.tls.trust = http::Trust::kSystem;
  o.proxy = http::Proxy::kEnvironment;
  o.timeout = kRequestLimit;
  // A download host may send its files elsewhere; what arrives is checked
  // against the signed entry wherever it came from.
  o.maxRedirects = 10;
  auto c = http::Client::New(std::move(o));
  if (!c) return c.error();
  return std::make_shared<http::Client>(std::move(*c));
}

// ---- Manifest ------------------------------------------------------------------

Result<std::vector<Entry>> internal::parseManifest(std::string_view body) {
  std::vector<Entry> entries;
  if (Error err = UnmarshalJSON(body, entries)) return Errorf("manifest: {}", err);
  return entries;
}

Result<std::vector<Entry>> internal::manifest(const Context& ctx, http::Client& client,
                                              const std::string& url) {
  auto resp = get(ctx, client, url);
  if (!resp) return resp.error();
  // The body is read up to kManifestLimit, and the response is closed whether or not the read
  // succeeded.
  auto body = resp->ReadAll(kManifestLimit);
  resp->Close();
  if (!body) return Errorf("manifest: {}", body.error());
  return parseManifest(*body);
}

// ---- Download ------------------------------------------------------------------

Error internal::checkFileName(std::string_view name) {
  // Its own last element on every platform: no folder in either separator, no
  // drive (nor, on Windows, a stream after a colon).
  const bool unsafe = name.empty() || name == "." || name == ".." ||
                      name.find_first_of("/\\:") != std::string_view::npos;
  // For example, "a/b.exe", "C:x" and ".." are refused, while "agent-1.2.3.msi" passes.
  if (unsafe) return Errorf("unsafe file name {}", Quote(name));
  return {};
}

std::string internal::fileURL(std::string_view manifestURL, std::string_view file) {
  const std::size_t slash = manifestURL.rfind('/');
  const std::string_view folder =
      slash == std::string_view::npos ? std::string_view() : manifestURL.substr(0, slash + 1);
  return std::string(folder) + std::string(file);
}

Result<std::string> internal::download(const Context& ctx, http::Client& client,
                                       const std::string& manifestURL, const std::string& dir,
                                       const Entry& e) {
  if (Error err = checkFileName(e.File)) return err;
  // The name and the announced size are checked before any request, so a bad entry costs no
  // traffic.
  if (e.Size < 1 || e.Size > kMaxSize) return Errorf("{}: implausible size {}", e.File, e.Size);
  const std::string url = fileURL(manifestURL, e.File);
  if (Error err = makeDir(dir)) return err;
  const std::string target = os::JoinPath(dir, e.File);
  const std::string part = target + ".part";

  auto resp = get(ctx, client, url);
  if (!resp) return resp.error();
  auto file = secfile::Create(part, 0700);
  if (!file) return file.error();

  // One byte more than announced is enough to tell a longer file.
  const auto limit = static_cast<std::uint64_t>(e.Size) + 1;
  std::uint64_t copied = 0;
  Hasher hash;
  Error copyErr;
  std::string buf(64 << 10, '\0');
  // Reads at most limit bytes in 64 KiB pieces. A read or write error ends the loop with copyErr
  // set, and a zero-byte read marks the end of the body. For example, Size 100 gives limit 101, so
  // a 150-byte body stops at 101 copied and fails the size check below.
  while (copied < limit) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), limit - copied));
    auto n = resp->Read(buf.data(), want);
    if (!n) {
      copyErr = n.error();
      break;
    }
    if (*n == 0) break;
    const std::string_view piece(buf.data(), *n);
    if (copyErr = file->Write(piece); copyErr) break;
    hash.Write(piece);
    copied += *n;
  }
  // Both are closed before anything is checked. A close error counts only when the copy itself
  // succeeded.
  resp->Close();
  Error closeErr = file->Close();
  if (!copyErr) copyErr = closeErr;
  if (copyErr) {
    removePart(part);
    return Errorf("download {}: {}", e.File, copyErr);
  }
  // The hash is compared without regard to case, matching the lower-casing in SignedMessage.
  if (copied != static_cast<std::uint64_t>(e.Size) || !EqualFold(hash.Hex(), e.Sha256)) {
    removePart(part);
    return Errorf("download {}: size or SHA-256 does not match the signed entry", e.File);
  }

  // Onto its name through its own handle, replacing an older download.
  auto folder = winfs::OpenPath(dir);
  if (!folder) return folder.error();
  auto obj = winfs::Open(*folder, e.File + ".part");
  if (!obj) return obj.error();
  if (Error err = winfs::Replace(obj->H, *folder, e.File)) return err;
  return target;
}

// ---- Attempt record ------------------------------------------------------------

std::string internal::encodeAttempt(const Attempt& a) {
  // ordered_json keeps "version" before "at" in the written text.
  nlohmann::ordered_json j;
  j["version"] = a.Version;
  j["at"] = FormatRFC3339(a.At);
  return EncodeCompact(j);
}

// A missing record gives no attempt, as does one that fails to decode, so nothing is held back.
std::optional<Attempt> internal::readAttempt(const std::string& dir) {
  auto text = os::ReadFile(os::JoinPath(dir, "attempt.json"));
  if (!text) return std::nullopt;
  return decodeAttempt(*text);
}

// Both fields are required, and "at" must parse as RFC 3339; any failure drops the whole record.
std::optional<Attempt> internal::decodeAttempt(std::string_view text) {
  auto doc = ParseJSON(text);
  if (!doc) return std::nullopt;
  Attempt a;
  std::string at;
  FieldReader r(*doc);
  r.Read("version", a.Version).Read("at", at);
  if (r.Err()) return std::nullopt;
  auto t = ParseRFC3339(at);
  if (!t) return std::nullopt;
  a.At = *t;
  return a;
}

// Rounds to the nearest multiple of m, with halves going up. For example, with m = 60 s, d = 90 s
// leaves r = 30 s; r+r is not below m, so the result is 120 s, while 89 s gives 60 s. A negative d
// is rounded by its size and then negated. A non-positive m returns d unchanged.
Duration internal::roundDuration(Duration d, Duration m) {
  if (m <= Duration::zero()) return d;
  if (d < Duration::zero()) return -roundDuration(-d, m);
  const Duration r = d % m;
  if (r + r < m) return d - r;
  return d + (m - r);
}

// Only the same version is held, and only until kRetryAfter has passed since the recorded time. A
// recorded time in the future gives a negative since, which also holds.
Error internal::retryHold(const Attempt& a, const std::string& version, Time now) {
  if (a.Version != version) return {};
  const auto since = std::chrono::duration_cast<Duration>(now - a.At);
  if (since >= kRetryAfter) return {};
  return Errorf("version {} was installed {} ago and is not running: not retried before {}",
                version, FormatDuration(roundDuration(since, std::chrono::minutes(1))),
                FormatDuration(kRetryAfter));
}

// Uniform over [0, max) in Duration ticks, from a generator seeded once per thread. A zero or
// negative max gives zero.
Duration internal::spread(Duration max) {
  if (max <= Duration::zero()) return Duration::zero();
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::uniform_int_distribution<Duration::rep> pick(0, max.count() - 1);
  return Duration(pick(gen));
}

// ---- Check and loop ------------------------------------------------------------

Result<std::string> Updater::Check(const Context& ctx) const {
  // A Target hook, when set, replaces the platform's own product and extension.
  auto target = Target ? Target() : Result<::tavo::update::Target>(PlatformTarget());
  if (!target) return target.error();
  if (!Client) return Error::New("no HTTPS client for the update");
  const std::string url = ManifestURL.empty() ? DefaultManifestURL() : ManifestURL;
  auto entries = manifest(ctx, *Client, url);
  if (!entries) return entries.error();
  const std::optional<Entry> e = Pick(*entries, target->Product, target->Ext);
  // An empty manifest, or one with no matching entry, also ends here with ErrNoNewerVersion.
  if (!e || !Newer(e->Version, Current)) return ErrNoNewerVersion;

  const Time t = now ? now() : std::chrono::system_clock::now();
  // The hold is checked before the signature and the download, so a held version is not fetched
  // again.
  if (auto last = readAttempt(Dir)) {
    if (Error hold = retryHold(*last, e->Version, t)) return hold;
  }
  // The signature is checked before the download, so an entry that fails it fetches nothing.
  if (Error err = Verify(*e)) return Errorf("{} {}: {}", e->File, e->Version, err);
  auto installer = download(ctx, *Client, url, Dir, *e);
  if (!installer) return installer.error();

  // Recorded before the installer starts: one that runs but leaves the old
  // program in place blocks this version for a day, not a newer one.
  const Attempt record{e->Version, now ? now() : std::chrono::system_clock::now()};
  // A failed write is only logged, and the install still goes ahead.
  if (Error err =
          secfile::WriteFile(os::JoinPath(Dir, "attempt.json"), encodeAttempt(record), 0600)) {
    Logf("update: cannot record the attempt: {}", err.Text());
  }
  if (!Install) return Errorf("install {}: no install step", e->Version);
  if (Error err = Install(*installer, *e)) return Errorf("install {}: {}", e->Version, err);
  return e->Version;
}

// The first sleep uses first and every later one uses period, each plus a random spread below
// spreadMax. The loop ends when Sleep returns false.
void Updater::Loop(const Context& ctx, Duration first, Duration period, Duration spreadMax) const {
  Duration wait = first;
  for (;;) {
    const auto pause = std::chrono::duration_cast<SteadyClock::duration>(wait + spread(spreadMax));
    if (!Sleep(ctx, pause)) return;
    auto version = Check(ctx);
    if (version) {
      Logf("update: version {} handed to the installer; the agent restarts on it", *version);
    } else if (!Is(version.error(), ErrNoNewerVersion) && !ctx.Done()) {
      // A check cut short by the agent's stop is no failure worth a line.
      Logf("update: {}", version.error().Text());
    }
    wait = period;
  }
}

// ---- Starting the installer ------------------------------------------------------

std::pair<Launch, Launch> internal::installLaunches(const std::string& dpkg,
                                                    const std::string& systemdRun,
                                                    const std::string& path) {
  // Non-interactive: no question about configuration files, no front end.
  const std::vector<std::string> install = {dpkg, "--force-confdef", "--force-confold", "-i", "--",
                                            path};
  const std::vector<std::string> env = {"DEBIAN_FRONTEND=noninteractive"};
  Launch plain{install, env, false, false};
  // Without systemd-run, the first launch is dpkg in a new session and the second the same dpkg
  // without one.
  if (systemdRun.empty()) {
    Launch detached = plain;
    detached.newSession = true;
    return {detached, plain};
  }
  // A transient unit of its own: the package's restart of the service
  // stops the service's whole cgroup, which would take dpkg with it.
  std::vector<std::string> argv = {systemdRun,
                                   "--collect",
                                   "--no-block",
                                   "--quiet",
                                   "--description=tavo-agent update",
                                   "--setenv=DEBIAN_FRONTEND=noninteractive",
                                   "--"};
  // The whole dpkg command follows "--", so systemd-run does not read its options as its own. The
  // environment travels by --setenv, so this launch's own environment is empty.
  argv.insert(argv.end(), install.begin(), install.end());
  return {Launch{argv, {}, true, false}, plain};
}

// The second launch is tried only when the first fails to start. Its error is then the result, and
// the first launch's error is dropped.
Error internal::startEither(const Launch& first, const Launch& second) {
  if (!start(first)) return {};
  return start(second);
}

}  // namespace tavo::update
