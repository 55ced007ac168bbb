/*
 * Runs the install verb and the helpers it relies on. cmdInstall builds the server address, checks
 * the server's identity and has the operator trust its fingerprint, gathers credentials and a CSR,
 * and enrols. It then builds the configuration from the answer, records remote assistance, locates
 * restic, saves the enrolment, and registers the service unless --no-service is set. checkBundle
 * is the gate: identityConfig refuses any answer it rejects. sourceTarget and sourceIP turn the
 * base address into the host and port whose route gives the allowed source address.
 */
#include "backup/cli/cli_internal.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "backup/agent/agent_internal.h"
#include "backup/config/seal.h"
#include "backup/fleet/fleet.h"
#include "backup/restic/restic.h"
#include "platform/secfile/secfile.h"
#include "backup/service/service.h"
#include "common/context.h"
#include "common/crypto.h"
#include "common/os.h"
#include "common/strings.h"

namespace tavo::cli::internal {

std::string serverText(IO& io, const Flags& flags) {
  std::string text = TrimSpace(flag(flags, "server"));
  if (!text.empty()) return text;
  std::string host = flag(flags, "ip");
  if (host.empty()) host = prompt(io, "Server name (e.g. backup.example.com): ");
  text = firstNonEmpty({flag(flags, "proto"), "https"}) + "://" + host;
  if (std::string port = flag(flags, "port"); !port.empty()) text += ":" + port;
  return text;
}

// client.pem is the certificate followed by the key, the same text checkBundle loads. The two
// files holding the key get 0600 and the certificates 0644.
std::vector<IdentityFile> identityFiles(std::string_view keyPEM, const enroll::Bundle& bundle) {
  return {
      {"client.key", std::string(keyPEM), 0600},
      {"client.crt", bundle.CertPem, 0644},
      {"tavo-mtls-ca.crt", bundle.CaPem, 0644},
      {"client.pem", bundle.CertPem + std::string(keyPEM), 0600},
  };
}

// Checks run in order and the first failure is returned: the certificate parses, the pair loads,
// the CA parses, then the repository URL.
Error checkBundle(std::string_view keyPEM, const enroll::Bundle& bundle) {
  if (crypto::ParseCertificates(bundle.CertPem).empty()) {
    return Error::New("enroll: unusable answer: no certificate in certPem");
  }
  // client.pem as the write-server client will load it: the certificate
  // must be the one for the key made here, and nothing in it may come first.
  const std::string clientPEM = bundle.CertPem + std::string(keyPEM);
  // Both arguments are the combined text, so the pair must load from client.pem alone.
  if (auto pair = crypto::X509KeyPair(clientPEM, clientPEM); !pair) {
    return Errorf("enroll: unusable answer: certPem: {}", pair.error());
  }
  if (crypto::ParseCertificates(bundle.CaPem).empty()) {
    return Error::New("enroll: unusable answer: no certificate in caPem");
  }
  // The repository password travels over this address: TLS, and a host.
  if (!HasPrefix(bundle.RepoURL, "rest:https://") ||
      !sourceTarget(config::WriteBaseFromRepoURL(bundle.RepoURL))) {
    // The write base taken from the repository URL must also parse through sourceTarget, so an
    // address without a host is refused.
    return Errorf("enroll: unusable answer: repoUrl {} is not a rest:https:// address",
                  Quote(bundle.RepoURL));
  }
  return {};
}

// Builds the configuration but saves nothing. EnsureStateDir is its only effect on disk, and it
// runs only after checkBundle accepts the answer.
Result<config::Config> identityConfig(std::string_view base, std::string_view fingerprint,
                                     std::string_view hostname, std::string_view keyPEM,
                                     const enroll::Bundle& bundle,
                                     const std::vector<std::string>& paths) {
  // Nothing is written for an answer the agent could never work with.
  if (Error err = checkBundle(keyPEM, bundle)) return err;
  // All four paths use the same folder and the same names that identityFiles produces.
  const std::string& state = config::StateFolder();
  if (Error err = config::EnsureStateDir()) return Errorf("cannot secure {}: {}", state, err);
  config::Config cfg;
  cfg.ServerURL = base;
  cfg.ServerFingerprint = fingerprint;
  cfg.RepoURL = bundle.RepoURL;
  cfg.WriteBaseURL = config::WriteBaseFromRepoURL(bundle.RepoURL);
  cfg.ClientID = bundle.ClientID;
  cfg.Hostname = hostname;
  cfg.CAPath = os::JoinPath(state, "tavo-mtls-ca.crt");
  cfg.CertPath = os::JoinPath(state, "client.crt");
  cfg.KeyPath = os::JoinPath(state, "client.key");
  cfg.TLSClientPath = os::JoinPath(state, "client.pem");
  cfg.BackupPaths = paths;
  return cfg;
}

namespace {

bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

std::optional<DialTarget> sourceTarget(std::string_view base) {
  // scheme "://" authority [path]; the scheme is a letter, then letters,
  // digits, "+", "-" or ".".
  const auto sep = base.find("://");
  if (sep == std::string_view::npos || sep == 0 ||
      !std::isalpha(static_cast<unsigned char>(base[0]))) {
    return std::nullopt;
  }
  for (unsigned char c : base.substr(0, sep)) {
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  std::string_view authority = base.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (!allDigits(port) || host.empty()) return std::nullopt;
  return DialTarget{std::string(host), port.empty() ? "443" : std::string(port)};
}

// When the base does not parse, the route to the public address is used instead. The result is
// empty when udpLocalAddress finds no route.
std::string sourceIP(std::string_view base) {
  DialTarget target{std::string(kPublicAddress), std::string(kPublicPort)};
  if (auto t = sourceTarget(base)) target = *t;
  return udpLocalAddress(target.host, target.port);
}

namespace {

// The identity files and agent.json, as one change that a kill cannot
// leave half made: the next start finishes it.
Error saveEnrolment(const config::Config& cfg, std::string_view keyPEM,
                    const enroll::Bundle& bundle) {
  // Each name from identityFiles becomes a full path inside the state folder.
  std::vector<agent::internal::IdentityFile> files;
  for (const IdentityFile& f : identityFiles(keyPEM, bundle)) {
    files.push_back({os::JoinPath(config::StateFolder(), f.name), f.content, f.perm});
  }
  // If staging agent.json fails, the function returns before any identity file is handed to
  // installEnrolment.
  auto staged = config::StageSave(cfg);
  if (!staged) return staged.error();
  agent::internal::IdentityWriter w;
  return agent::internal::installEnrolment(cfg, keyPEM, bundle.CertPem, bundle.CaPem, files, w,
                                           *staged);
}

// Records the appliance's remote-assistance settings, its loopback server
// address repaired first. A failure only warns: backups work without it.
void configureRemoteAssistance(IO& io, const enroll::Bundle& bundle, std::string_view base) {
  // Without Devices in the answer only a notice is printed and no settings are saved.
  if (!bundle.Devices) {
    say(io, "Remote assistance: not offered by this appliance\n");
    return;
  }
  const fleet::Settings given{bundle.Devices->Server, bundle.Devices->ServerID,
                              bundle.Devices->MeshID};
  // The appliance host is derived from the repository URL and the base. The repaired flag only
  // controls the extra notice.
  const auto [settings, repaired] =
      given.RepairLoopback(fleet::ApplianceHost(bundle.RepoURL, base));
  if (repaired) {
    say(io, fmt::format("Remote assistance: the appliance gave {}, using {}\n", given.Server,
                        settings.Server));
  }
  if (Error err = fleet::SaveSettings(config::BaseDir(), settings.Server, settings.ServerID,
                                      settings.MeshID)) {
    warn(io, fmt::format("remote assistance not configured: {}", err.Text()));
    return;
  }
  say(io, fmt::format("Remote assistance: {}\n", settings.Server));
}

}  // namespace

Error cmdInstall(IO& io, const std::vector<std::string>& rest) {
  const Flags flags = parseFlags(rest);
  // A service would run this program as root: refused before anything is
  // asked, sent or written when others could change it.
  if (!truthy(flag(flags, "no-service"))) {
    if (Error err = service::CheckProgramPlace()) return err;
  }

  const std::string base = enroll::ServerBase(serverText(io, flags));
  if (base.empty()) return Error::New("a server name is required");
  auto identity = enroll::FetchIdentity(base);
  if (!identity) return Errorf("cannot reach server {}: {}", base, identity.error());
  // Any other product ends the install before credentials are asked for.
  if (identity->Product != kProduct) {
    return Errorf("not an TAVO Kalix server (product={})", Quote(identity->Product));
  }
  say(io, fmt::format("Server: TAVO Kalix {}\n", identity->Version));
  say(io, fmt::format("TLS certificate fingerprint (SHA-256): {}\n", identity->Fingerprint));
  // --yes skips the question. Only "y", in any case, goes on; "yes" or an empty answer aborts.
  if (!truthy(flag(flags, "yes")) && ToLower(prompt(io, "Trust this server? [y/N]: ")) != "y") {
    return Error::New("aborted by operator");
  }

  std::string username = flag(flags, "username");
  if (username.empty()) username = prompt(io, "Admin username: ");
  std::string password = flag(flags, "password");
  if (!password.empty()) {
    // main hid it from the process list at once; it was there until then and
    // stays in the shell's history.
    warn(io, fmt::format("--password is visible to other accounts of this machine (process list, "
                         "shell history); use the environment variable {} instead",
                         kPasswordVariable));
  }
  // The password comes from the flag first, then the environment variable, then a hidden prompt.
  if (password.empty()) password = os::Getenv(std::string(kPasswordVariable));
  // Whatever the source, no process started from here on inherits it.
  os::Unsetenv(std::string(kPasswordVariable));
  if (password.empty()) {
    auto secret = readSecret(io, "Admin password: ");
    if (!secret) return secret.error();
    password = std::move(*secret);
  }
  // The prompts can return empty text, so both values are checked again here.
  if (username.empty() || password.empty()) {
    return Error::New("admin username and password are required");
  }

  const std::string hostname = machineHostname();
  // An empty address is passed to Enroll as it is.
  const std::string allowedIP = sourceIP(base);
  auto csr = enroll::GenerateCSR(hostname);
  if (!csr) return csr.error();
  // kDefaultPaths is used when --paths is empty. The same list goes to the server and into the
  // configuration.
  const std::vector<std::string> paths =
      splitPaths(firstNonEmpty({flag(flags, "paths"), kDefaultPaths}));

  say(io, "Enrolling…\n");
  auto bundle = enroll::Enroll(base, identity->Fingerprint, username, password, hostname, allowedIP,
                               csr->RequestPEM, paths);
  if (!bundle) return bundle.error();
  auto cfg = identityConfig(base, identity->Fingerprint, hostname, csr->KeyPEM, *bundle, paths);
  if (!cfg) return cfg.error();

  // Runs before restic is located. A failure here only warns and never stops the install.
  configureRemoteAssistance(io, *bundle, base);

  say(io, "Locating restic…\n");
  // If restic cannot be found, the function returns before saveEnrolment, so neither the identity
  // files nor agent.json are saved.
  auto restic = restic::Ensure(Context::Background(), "");
  if (!restic) return restic.error();
  cfg->ResticPath = *restic;
  if (Error err = saveEnrolment(*cfg, csr->KeyPEM, *bundle)) return err;

  // Without a service the administrator runs the agent under a supervisor
  // of their own.
  if (truthy(flag(flags, "no-service"))) {
    // If the executable path is unknown, the hint names "tavo-agent" instead.
    auto exe = os::Executable();
    say(io, fmt::format("Enrolled as client {} ({}). Agent installed; no service registered.\n",
                        bundle->ClientID, hostname));
    say(io, fmt::format("Run it in the foreground under your own supervisor: {} run\n",
                        exe ? *exe : std::string("tavo-agent")));
    return {};
  }
  say(io, "Installing service…\n");
  // A service failure is returned even though the enrolment is already saved.
  if (Error err = service::Install()) return err;
  say(io, fmt::format("Enrolled as client {} ({}). Agent installed and started.\n",
                      bundle->ClientID, hostname));
  return {};
}

}  // namespace tavo::cli::internal
