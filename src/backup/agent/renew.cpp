// Certificate renewal: a check two minutes after start and then every six
// hours; once a third of the certificate's lifetime or less is left, a new
// key and request, the write-server's signature, the checks of its answer,
// and new identity files.
//
// The identity files (the combined file, the key, the certificate and the
// CA) are replaced so that none is left holding a certificate next to
// another certificate's key: every new file is written and flushed under a
// temporary name first, then a record of the whole renewal is written in one
// step, and only then are the files swapped in, each in one step, the
// combined file (which the write-server client and restic read) first. A
// failure before the record changes nothing; from the record on, the renewal
// is finished: at once, or, should the process die, by the repair at the
// next check or start, which keeps the identity that holds a certificate
// with its own key and is valid longest.
#include <algorithm>
#include <charconv>

#include "backup/agent/agent.h"
#include "backup/agent/agent_internal.h"
#include "backup/enroll/enroll.h"
#include "common/json.h"
#include "common/log.h"
#include "common/os.h"
#include "common/strings.h"
#include "platform/winfs/winfs.h"

namespace tavo::agent {

using namespace internal;

namespace {

// Key files hold what only the agent may read; certificates are public.
constexpr unsigned kKeyPerm = 0600;
constexpr unsigned kCertPerm = 0644;
// What a certificate without a positive lifetime has left when it is renewed.
constexpr auto kNoLifetimeLeft = std::chrono::hours(24 * 30);
// The longest check period the variable may ask for: the usual one.
constexpr std::int64_t kMaxCheckSeconds = 6 * 60 * 60;

constexpr std::string_view kFromPending = "the unfinished renewal";

// Nanoseconds since the epoch, in a type wide enough for the difference of
// any two instants (a certificate may name year 9999).
using Wide = __int128;
Wide nanos(Time t) {
  using P = Time::period;
  return Wide(t.time_since_epoch().count()) * P::num * 1'000'000'000 / P::den;
}

std::string until(const crypto::Certificate& c) { return FormatRFC3339Seconds(c.NotAfter()); }

// A certificate with its own key, as one of the places that keep one holds it.
struct ClientPair {
  std::string certPEM;  // what the certificate file gets
  std::string keyPEM;   // what the key file gets
  std::string caPEM;    // the server's CA; only a renewal brings one
  crypto::Certificate cert;
  std::string source;  // where it was found, for the log
};

// The record of a renewal that is being installed; an enrolment's also
// carries the agent.json that goes with the new identity.
struct PendingRecord {
  std::string CertPem;
  std::string KeyPem;
  std::string CaPem;
  std::string Config;
};

Error DecodeJSON(const nlohmann::json& j, PendingRecord& r) {
  FieldReader f(j);
  f.Read("certPem", r.CertPem).Read("keyPem", r.KeyPem).Read("caPem", r.CaPem).Read("config", r.Config);
  return f.Err();
}

std::string encodePending(const ClientPair& p, const std::string& config = {}) {
  nlohmann::ordered_json j;
  j["certPem"] = p.certPEM;
  j["keyPem"] = p.keyPEM;
  j["caPem"] = p.caPEM;
  if (!config.empty()) j["config"] = config;
  return EncodeCompact(j);
}

// The combined file: the certificate followed by its key. A certificate
// text without a final line end gets one, or the key's block would not be
// found after it.
std::string combined(std::string_view certPEM, std::string_view keyPEM) {
  std::string out(certPEM);
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += keyPEM;
  return out;
}

// The pair in these texts (which may be one), in the form the files get:
// every certificate block, then the first key block, each encoded anew.
Result<ClientPair> pairOf(std::string_view certText, std::string_view keyText,
                          std::string source) {
  auto kp = crypto::X509KeyPair(certText, keyText);
  if (!kp) return kp.error();
  ClientPair p{"", "", "", kp->Leaf(), std::move(source)};
  for (const crypto::PEMBlock& b : crypto::DecodeAllPEM(certText)) {
    if (b.type == "CERTIFICATE") p.certPEM += crypto::EncodePEM(b);
  }
  for (const crypto::PEMBlock& b : crypto::DecodeAllPEM(keyText)) {
    if (b.type == "PRIVATE KEY" || b.type.ends_with(" PRIVATE KEY")) {
      p.keyPEM = crypto::EncodePEM(b);
      break;
    }
  }
  return p;
}

bool sameCertificate(const crypto::Certificate& a, const crypto::Certificate& b) {
  return a.DER() == b.DER();
}

// Whether the combined file's text holds this certificate with its key.
bool combinedHolds(std::string_view text, const crypto::Certificate& cert) {
  auto kp = crypto::X509KeyPair(text, text);
  return kp && sameCertificate(kp->Leaf(), cert);
}

// Whether the certificate file's text begins with this certificate.
bool certificateHolds(std::string_view text, const crypto::Certificate& cert) {
  auto block = crypto::DecodePEM(text);
  if (!block || block->type != "CERTIFICATE") return false;
  auto c = crypto::Certificate::ParseDER(block->bytes);
  return c && sameCertificate(*c, cert);
}

// Whether the key file's text holds the key of this certificate.
bool keyHolds(std::string_view text, const ClientPair& p) {
  return bool(crypto::X509KeyPair(p.certPEM, text));
}


// The identity files that do not hold `keep` yet, in the order they are
// swapped in: the combined file (which the write-server client and restic
// read), the key, the certificate, and the CA when `keep` brings one that
// differs from the file (or the file cannot be read).
std::vector<IdentityFile> outdated(const config::Config& cfg, const ClientPair& keep) {
  std::vector<IdentityFile> out;
  auto text = [](const std::string& path) { return os::ReadFile(path); };
  if (!cfg.TLSClientPath.empty()) {
    auto t = text(cfg.TLSClientPath);
    if (!t || !combinedHolds(*t, keep.cert)) {
      out.push_back({cfg.TLSClientPath, combined(keep.certPEM, keep.keyPEM), kKeyPerm});
    }
  }
  if (!cfg.KeyPath.empty()) {
    if (auto t = text(cfg.KeyPath); !t || !keyHolds(*t, keep)) {
      out.push_back({cfg.KeyPath, keep.keyPEM, kKeyPerm});
    }
  }
  if (!cfg.CertPath.empty()) {
    if (auto t = text(cfg.CertPath); !t || !certificateHolds(*t, keep.cert)) {
      out.push_back({cfg.CertPath, keep.certPEM, kCertPerm});
    }
  }
  if (!keep.caPEM.empty() && !cfg.CAPath.empty() &&
      !crypto::ParseCertificates(keep.caPEM).empty()) {
    if (auto t = text(cfg.CAPath); !t || *t != keep.caPEM) {
      out.push_back({cfg.CAPath, keep.caPEM, kCertPerm});
    }
  }
  return out;
}

// Refuses files the agent could not read back as this certificate with its
// key: a certificate text whose blocks hide the key's, or that carries a
// key of its own.
Error readsBack(const std::vector<IdentityFile>& files, const config::Config& cfg,
                const ClientPair& keep) {
  for (const IdentityFile& f : files) {
    bool ok = true;
    if (f.path == cfg.TLSClientPath) {
      ok = combinedHolds(f.content, keep.cert);
    } else if (f.path == cfg.CertPath) {
      ok = certificateHolds(f.content, keep.cert) &&
           bool(crypto::X509KeyPair(f.content, keep.keyPEM));
    } else if (f.path == cfg.KeyPath) {
      ok = keyHolds(f.content, keep);
    }
    if (!ok) {
      return Errorf("{} would not hold the certificate valid until {} with its key", f.path,
                    until(keep.cert));
    }
  }
  return {};
}

// What a replacement got to.
struct Replaced {
  Error err;
  bool recorded = false;  // `record` ran without error before the failure
};

// Stages every file, runs `record`, then swaps the files in, in order. The
// first failure stops it; the staged files not swapped in are removed.
Replaced replace(const std::vector<IdentityFile>& files, IdentityWriter& w,
                 const std::function<Error()>& record) {
  std::vector<secfile::File> staged;
  const auto drop = [&] {
    for (secfile::File& f : staged) secfile::Discard(f);
  };
  for (const IdentityFile& f : files) {
    auto s = w.stage(f.path, f.content, f.perm);
    if (!s) {
      drop();
      return {s.error(), false};
    }
    staged.push_back(std::move(*s));
  }
  if (record) {
    if (Error err = record()) {
      drop();
      return {err, false};
    }
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (Error err = w.swap(staged[i], files[i].path)) {
      drop();
      return {err, true};
    }
  }
  drop();
  return {Error{}, true};
}

// What the identity files hold now.
struct Survey {
  std::optional<ClientPair> keep;  // the pair valid longest
  bool pending = false;            // a renewal record is there
  bool pendingKept = false;        // ... and holds the certificate of `keep`
  Error pendingErr;                // ... and cannot be read
  std::string pendingConfig;       // ... the agent.json of an enrolment it carries
};

Survey survey(const config::Config& cfg) {
  Survey s;
  std::vector<ClientPair> found;
  const std::string pending = pendingPath(cfg);
  std::string pendingDER;
  if (!pending.empty()) {
    auto t = os::ReadFile(pending);
    if (t) {
      s.pending = true;
      PendingRecord r;
      if (Error err = UnmarshalJSON(*t, r)) {
        s.pendingErr = err;
      } else if (auto p = pairOf(r.CertPem, r.KeyPem, std::string(kFromPending)); !p) {
        s.pendingErr = p.error();
      } else {
        // The texts as the server sent them, as the renewal would have written them.
        p->certPEM = r.CertPem;
        p->keyPEM = r.KeyPem;
        p->caPEM = r.CaPem;
        pendingDER = p->cert.DER();
        s.pendingConfig = r.Config;
        found.push_back(std::move(*p));
      }
    } else if (!IsNotExist(t.error())) {
      s.pending = true;
      s.pendingErr = t.error();
    }
  }
  if (!cfg.TLSClientPath.empty()) {
    if (auto t = os::ReadFile(cfg.TLSClientPath)) {
      if (auto p = pairOf(*t, *t, cfg.TLSClientPath)) found.push_back(std::move(*p));
    }
  }
  if (!cfg.CertPath.empty() && !cfg.KeyPath.empty()) {
    auto c = os::ReadFile(cfg.CertPath);
    auto k = os::ReadFile(cfg.KeyPath);
    if (c && k) {
      if (auto p = pairOf(*c, *k, cfg.CertPath + " and " + cfg.KeyPath)) {
        found.push_back(std::move(*p));
      }
    }
  }
  // The first of those valid longest: the record wins a tie, since it
  // carries the server's CA as well.
  for (ClientPair& p : found) {
    if (!s.keep || p.cert.NotAfter() > s.keep->cert.NotAfter()) s.keep = std::move(p);
  }
  s.pendingKept = s.keep && !pendingDER.empty() && s.keep->cert.DER() == pendingDER;
  return s;
}

}  // namespace

// ---- Due rule and checks ------------------------------------------------------

bool RenewDue(Time notBefore, Time notAfter, Time now) {
  const Wide remaining = nanos(notAfter) - nanos(now);
  const Wide lifetime = nanos(notAfter) - nanos(notBefore);
  if (lifetime > 0) return remaining <= lifetime / 3;
  return remaining <= Wide(std::chrono::nanoseconds(kNoLifetimeLeft).count());
}

namespace internal {

Result<crypto::Certificate> readCertificate(const std::string& path) {
  auto text = os::ReadFile(path);
  if (!text) return text.error();
  auto block = crypto::DecodePEM(*text);
  if (!block || block->type != "CERTIFICATE") {
    return Error::New(fmt::format("{} holds no certificate", path));
  }
  return crypto::Certificate::ParseDER(block->bytes);
}

Result<crypto::Certificate> checkRenewed(std::string_view certPEM, std::string_view keyPEM,
                                         const crypto::Certificate& current) {
  auto block = crypto::DecodePEM(certPEM);
  if (!block || block->type != "CERTIFICATE") {
    return Error::New("the server answered no certificate");
  }
  auto cert = crypto::Certificate::ParseDER(block->bytes);
  if (!cert) return Errorf("the server's certificate cannot be read: {}", cert.error());

  auto keyBlock = crypto::DecodePEM(keyPEM);
  if (!keyBlock) return Error::New("the new key cannot be read");
  // PKCS #1 only: the key must read as an RSA key and encode to the same bytes.
  auto key = crypto::PrivateKey::ParseDER(keyBlock->bytes);
  if (!key) return key.error();
  auto pkcs1 = crypto::MarshalPKCS1PrivateKey(*key);
  if (!pkcs1 || *pkcs1 != keyBlock->bytes) {
    return Error::New("the new key is not a PKCS #1 RSA private key");
  }

  // The key made for the request is RSA: a certificate whose public key is
  // another, or of another kind, does not pair with it.
  const std::string certOnly = crypto::EncodePEM({"CERTIFICATE", {}, block->bytes});
  const std::string keyOnly = crypto::EncodePEM({"RSA PRIVATE KEY", {}, keyBlock->bytes});
  if (!crypto::X509KeyPair(certOnly, keyOnly)) {
    return Error::New("the server's certificate is not for the key made for it");
  }

  if (!(cert->NotAfter() > current.NotAfter())) {
    return Errorf("the server's certificate (until {}) does not outlast the current one",
                  until(*cert));
  }
  return cert;
}

std::string pendingPath(const config::Config& cfg) {
  return cfg.KeyPath.empty() ? std::string() : cfg.KeyPath + ".renewal";
}

// ---- Writing the identity files ------------------------------------------------

Result<secfile::File> IdentityWriter::stage(const std::string& path, std::string_view data,
                                            unsigned perm) {
  return secfile::Stage(path, data, perm);
}

Error IdentityWriter::swap(secfile::File& f, const std::string& path) {
  return secfile::Commit(f, path);
}

Error IdentityWriter::write(const std::string& path, std::string_view data) {
  return secfile::WriteFile(path, data, kKeyPerm);
}

Error IdentityWriter::remove(const std::string& path) {
  const auto [dir, base] = winfs::SplitPath(path);
  auto folder = winfs::OpenPath(dir);
  if (!folder) return IsNotExist(folder.error()) ? Error{} : folder.error();
  auto o = winfs::Open(*folder, base);
  if (!o) return IsNotExist(o.error()) ? Error{} : o.error();
  return winfs::Remove(o->H);
}

Error installEnrolment(const config::Config& cfg, std::string_view keyPEM,
                       std::string_view certPEM, std::string_view caPEM,
                       const std::vector<IdentityFile>& files, IdentityWriter& w,
                       config::StagedConfig& staged) {
  auto cert = crypto::Certificate::ParsePEM(certPEM);
  if (cfg.KeyPath.empty() || !cert) {
    secfile::Discard(staged.file);
    if (!cert) return Errorf("the enrolment's certificate cannot be read: {}", cert.error());
    return Error::New("the configuration names no key file");
  }
  const ClientPair keep{std::string(certPEM), std::string(keyPEM), std::string(caPEM), *cert,
                        "the enrolment"};
  const std::string pending = pendingPath(cfg);
  const Replaced r = replace(files, w, [&] {
    return w.write(pending, encodePending(keep, staged.text));
  });
  Error err = r.err;
  if (!err) err = config::CommitSave(staged);
  secfile::Discard(staged.file);
  if (err) {
    if (!r.recorded) return err;
    // From the record on the enrolment is finished: now, or by the repair
    // at the next start.
    Logf("enrolment: {}", err.Text());
    if (Error repaired = repairIdentity(cfg, w, nullptr, staged.path)) return err;
    return {};
  }
  if (Error rm = w.remove(pending)) {
    Logf("client identity: cannot remove {}: {}", pending, rm.Text());
  }
  return {};
}

bool identityNeedsRepair(const config::Config& cfg) {
  const Survey s = survey(cfg);
  return s.pending || (s.keep && !outdated(cfg, *s.keep).empty());
}

Error repairIdentity(const config::Config& cfg, IdentityWriter& w, bool* configRewritten,
                     const std::string& configPath) {
  const Survey s = survey(cfg);
  const std::string pending = pendingPath(cfg);
  if (!s.keep) {
    bool any = false;
    for (const std::string* p : {&cfg.TLSClientPath, &cfg.CertPath, &cfg.KeyPath}) {
      any = any || (!p->empty() && os::ReadFile(*p));
    }
    if (any) Log("client identity: no file holds a certificate with its own key; nothing repaired");
  } else {
    const std::vector<IdentityFile> files = outdated(cfg, *s.keep);
    if (!files.empty()) {
      Error err = readsBack(files, cfg, *s.keep);
      if (!err) err = replace(files, w, nullptr).err;
      if (err) {
        Logf("client identity: cannot repair it from {}: {}", s.keep->source, err.Text());
        return err;
      }
      std::vector<std::string> paths;
      for (const IdentityFile& f : files) paths.push_back(f.path);
      Logf("client identity repaired from {}: {} rewritten (certificate valid until {})",
           s.keep->source, Join(paths, ", "), until(s.keep->cert));
    }
  }
  if (!s.pending) return {};
  // An enrolment cut short after its record: its agent.json goes with the
  // identity just put in place.
  if (s.pendingKept && !s.pendingConfig.empty()) {
    const std::string path = configPath.empty() ? config::ConfigFile() : configPath;
    if (auto t = os::ReadFile(path); !t || *t != s.pendingConfig) {
      if (Error err = w.write(path, s.pendingConfig)) {
        Logf("client identity: cannot write {} of the unfinished enrolment: {}", path, err.Text());
        return err;
      }
      Logf("client identity: {} of the unfinished enrolment written", path);
      if (configRewritten != nullptr) *configRewritten = true;
    }
  }
  if (s.pendingErr) {
    Logf("client identity: the unfinished renewal {} cannot be read ({}): discarded", pending,
         s.pendingErr.Text());
  } else if (!s.pendingKept) {
    Logf("client identity: the unfinished renewal {} is not newer than the identity in use: "
         "discarded",
         pending);
  }
  if (Error err = w.remove(pending)) {
    Logf("client identity: cannot remove {}: {}", pending, err.Text());
    return err;
  }
  return {};
}

Result<Timing> withRenewCheck(Timing t, std::string_view value) {
  std::int64_t seconds = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (value.empty() || value.front() == '-' || ec != std::errc() ||
      end != value.data() + value.size() || seconds < 1 || seconds > kMaxCheckSeconds) {
    return Error::New(
        fmt::format("{} is not a number of seconds from 1 to {}", Quote(value), kMaxCheckSeconds));
  }
  t.RenewPeriod = std::chrono::seconds(seconds);
  t.RenewFirstWait = std::min(t.RenewFirstWait, t.RenewPeriod);
  return t;
}

}  // namespace internal

// ---- The loop ---------------------------------------------------------------------

void Agent::renewLoop(const Context& ctx) {
  Duration wait = timing.RenewFirstWait;
  while (Sleep(ctx, wait)) {
    if (Error err = renewIfDue(ctx); err && !ctx.Done()) {
      Logf("certificate renewal: {}", err.Text());
    }
    wait = timing.RenewPeriod;
  }
}

Error Agent::renewIfDue(const Context& ctx) {
  // What an earlier renewal left unfinished is put right first.
  if (identityNeedsRepair(cfg)) {
    MutexLock l(mu);
    (void)repairIdentity(cfg, *identityWriter);
  }

  auto current = readCertificate(cfg.CertPath);
  if (!current) return Errorf("cannot read the client certificate: {}", current.error());
  if (!RenewDue(current->NotBefore(), current->NotAfter(), clock())) return {};

  // No job, estimate or restore uses the identity files while they change.
  MutexLock l(mu);
  auto csr = enroll::GenerateCSR(cfg.Hostname);
  if (!csr) return csr.error();
  auto renewed = api->Renew(ctx, csr->RequestPEM);
  if (!renewed) {
    if (Is(renewed.error(), server::ErrRenewUnsupported)) {
      return Error::Wrap(
          fmt::format("the server cannot renew certificates yet (update it); this one expires {}",
                      until(*current)),
          {renewed.error()});
    }
    return renewed.error();
  }
  auto cert = checkRenewed(renewed->CertPem, csr->KeyPEM, *current);
  if (!cert) return cert.error();
  if (Error err = installCertificate(csr->KeyPEM, renewed->CertPem, renewed->CaPem)) return err;
  api->ResetConnections();
  Logf("certificate renewed: valid until {}", until(*cert));
  return {};
}

Error Agent::installCertificate(const std::string& keyPEM, const std::string& certPEM,
                                const std::string& caPEM) {
  if (cfg.KeyPath.empty() || cfg.CertPath.empty()) {
    return Error::New("the configuration names no key file or no certificate file");
  }
  auto block = crypto::DecodePEM(certPEM);
  if (!block || block->type != "CERTIFICATE") return Error::New("the server answered no certificate");
  auto cert = crypto::Certificate::ParseDER(block->bytes);
  if (!cert) return Errorf("the server's certificate cannot be read: {}", cert.error());
  const ClientPair keep{certPEM, keyPEM, caPEM, *cert, std::string(kFromPending)};

  const std::vector<IdentityFile> files = outdated(cfg, keep);
  if (Error err = readsBack(files, cfg, keep)) return err;
  if (!caPEM.empty() && !cfg.CAPath.empty() && crypto::ParseCertificates(caPEM).empty()) {
    Logf("certificate renewal: the server's CA holds no certificate; {} is kept", cfg.CAPath);
  }

  const std::string pending = pendingPath(cfg);
  const Replaced r =
      replace(files, *identityWriter, [&] { return identityWriter->write(pending, encodePending(keep)); });
  if (r.err) {
    // Before the record nothing changed. After it the renewal is finished
    // from the record: now, or else by the repair at the next check or start.
    if (!r.recorded) return r.err;
    Logf("certificate renewal: {}", r.err.Text());
    if (Error err = repairIdentity(cfg, *identityWriter)) return r.err;
    return {};
  }
  if (Error err = identityWriter->remove(pending)) {
    // Harmless: the record holds what the files hold, and the next repair drops it.
    Logf("client identity: cannot remove {}: {}", pending, err.Text());
  }
  return {};
}

}  // namespace tavo::agent
