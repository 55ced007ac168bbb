// The agent's self-update: the release manifest fetched over HTTPS, the
// newest release for this platform picked from it, its Ed25519 signature
// checked against the release key built into the program, the installer
// downloaded with size and SHA-256 checks, the attempt recorded so that a
// failed update is not retried for a day, and the installer started
// detached, so that it outlives the service it replaces.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/http.h"

namespace tavo::update {

using Time = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

// Check found nothing to do: no release for this platform, or none newer.
inline const Error ErrNoNewerVersion = Error::New("no newer version");

// One release of the manifest (a JSON array of these).
struct Entry {
  std::string File;     // "file": the installer's name, fetched next to the manifest
  std::string Product;  // "product": product and platform
  std::string Version;  // "version": major.minor.patch, optionally with a leading v
  std::string Sha256;   // "sha256": of the file, hexadecimal in either case
  std::int64_t Size = 0;  // "size": of the file, in bytes
  std::string Sig;      // "sig": standard Base64 of the Ed25519 signature of SignedMessage

  friend bool operator==(const Entry&, const Entry&) = default;
};

// The record reader behind the manifest's decoding, found by the JSON helpers.
Error DecodeJSON(const nlohmann::json& j, Entry& e);

// What this build looks for in the manifest.
struct Target {
  std::string Product;
  std::string Ext;  // the installer's extension, lower case
};

// How an installer is started: the downloaded file and its entry.
using InstallFunc = std::function<Error(const std::string& installerPath, const Entry& entry)>;

struct Updater {
  // The running program's version ("dev" finds nothing newer).
  std::string Current;
  // The manifest's address; empty means the built-in default.
  std::string ManifestURL;
  // The working folder: attempt.json and the downloads.
  std::string Dir;
  // PlatformTarget when empty.
  std::function<Result<::tavo::update::Target>()> Target;
  InstallFunc Install;
  // The HTTPS client of the manifest and the download.
  std::shared_ptr<http::Client> Client;
  // The clock of the attempt record; the system clock when empty.
  std::function<Time()> now;

  // One check: the version handed to the installer, ErrNoNewerVersion when
  // there is nothing to do, or why the update failed. Never run twice at once.
  Result<std::string> Check(const Context& ctx) const;

  // Checks after `first`, then every `period`, each wait lengthened by a
  // random extra below `spread`, until `ctx` ends. Outcomes are logged.
  void Loop(const Context& ctx, Duration first, Duration period, Duration spread) const;
};

// The entry to install among `entries`: this product's, with the extension,
// of a valid version; the newest, the first listed among equals. None when
// no entry qualifies.
std::optional<Entry> Pick(const std::vector<Entry>& entries, std::string_view product,
                          std::string_view ext);

// True when both are versions and `a` is strictly the higher.
bool Newer(std::string_view a, std::string_view b);

// The bytes the release key signs for an entry.
std::string SignedMessage(const Entry& e);

// Nothing when the entry's signature is the release key's over SignedMessage.
Error Verify(const Entry& e);

// Decodes the release key built into the program. The program refuses to
// start when it fails: a build without a usable key could never update.
Error LoadReleaseKey();

// The manifest address this build uses when agent.json names none.
std::string DefaultManifestURL();

// The client of the updater: the system's trust roots (or those SSL_CERT_FILE
// names), proxies from the environment, at most 600 seconds per request.
Result<std::shared_ptr<http::Client>> DefaultClient();

// What this platform's build installs from ("tavo-agent-linux", ".deb").
::tavo::update::Target PlatformTarget();

// Hands the installer to the system's package tool without waiting for it,
// detached from the service so that the service's restart does not end it;
// if that start fails, once more without detaching.
Error PlatformInstall(const std::string& installerPath, const Entry& entry);

}  // namespace tavo::update
