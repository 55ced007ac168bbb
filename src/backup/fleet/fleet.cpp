/*
 * Checks, repairs and stores the device agent's settings, and builds the plan used to launch it.
 * Server addresses are split by splitHostPort and judged by isLoopback, which parses IPv4 and IPv6
 * literals itself. When the server points at the local machine, RepairLoopback swaps in a host
 * taken from the enrolled repository or server URL by ApplianceHost and urlHostname. Read and
 * SaveSettings tie this to devices.json, and both pass every result through Settings::Validate.
 */
#include "backup/fleet/fleet.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

#include "backup/fleet/fleet_internal.h"
#include "platform/secfile/secfile.h"
#include "common/json.h"
#include "common/os.h"
#include "common/strings.h"

namespace tavo::fleet {

using internal::Encode;
using internal::ExePath;
using internal::LogPath;
using internal::StateDir;
using internal::isLoopback;
using internal::SettingsPath;
using internal::validHash;

namespace {

// Length of ServerID and MeshID in hexadecimal digits.
constexpr std::size_t kHashLength = 96;

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port" or "[v6host]:port", refused as the network library of the
// earlier agents refused it: no colon, stray brackets, or a colon too many.
std::optional<HostPort> splitHostPort(std::string_view s) {
  // An empty string has no colon, so it returns here before s.front() is read. For "[::1]:4433"
  // the last colon is at index 5, and that is the one that splits off the port.
  const auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::size_t j = 0, k = 0;
  std::string_view host;
  if (s.front() == '[') {
    const auto end = s.find(']');
    // The host's closing bracket must come right before the last colon.
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = s.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = s.substr(0, colon);
    // An unbracketed IPv6 address such as "::1:4433" leaves a colon in the host and is refused.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  // Inside brackets the search starts after the opening '[', and for ']' after the closing one.
  // Any other bracket anywhere refuses the input.
  if (s.find('[', j) != std::string_view::npos) return std::nullopt;
  if (s.find(']', k) != std::string_view::npos) return std::nullopt;
  return HostPort{std::string(host), std::string(s.substr(colon + 1))};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  // A host with a colon can only be IPv6, so it is bracketed to keep the port separable again by
  // splitHostPort.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string_view trimBrackets(std::string_view s) {
  const auto first = s.find_first_not_of("[]");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of("[]");
  return s.substr(first, last - first + 1);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Dotted decimal, four fields of 0 to 255 without leading zeros.
std::optional<std::array<std::uint8_t, 4>> parseIPv4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  std::size_t field = 0, i = 0;
  while (field < 4) {
    std::size_t start = i;
    int v = 0;
    while (i < s.size() && isDigit(s[i]) && i - start < 3) v = v * 10 + (s[i++] - '0');
    const std::size_t len = i - start;
    // "00" or "01" is rejected by the leading-zero rule, while a lone "0" is allowed.
    if (len == 0 || v > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
    out[field++] = static_cast<std::uint8_t>(v);
    if (field < 4) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
  }
  // Text left after the fourth field, such as "1.2.3.4.5", makes the address invalid.
  if (i != s.size()) return std::nullopt;
  return out;
}

// Groups of one to four hexadecimal digits, at most one "::", and an IPv4
// tail in the last 32 bits. No zone.
std::optional<std::array<std::uint8_t, 16>> parseIPv6(std::string_view s) {
  std::array<std::uint8_t, 16> out{};
  int ellipsis = -1;  // where "::" stands, in bytes
  std::size_t n = 0;  // bytes filled
  std::size_t i = 0;
  if (s.starts_with("::")) {
    ellipsis = 0;
    i = 2;
    // "::" alone is the all-zero address, which out already holds.
    if (i == s.size()) return out;
  }
  while (n < 16) {
    std::size_t start = i;
    int v = 0;
    while (i < s.size() && i - start < 4 && hexValue(s[i]) >= 0) v = v * 16 + hexValue(s[i++]);
    if (i == start) return std::nullopt;
    // Digits followed by a dot: the IPv4 tail.
    if (i < s.size() && s[i] == '.') {
      // Without "::" the IPv4 tail must begin exactly at byte 12, after six groups.
      if (ellipsis < 0 && n != 12) return std::nullopt;
      if (n + 4 > 16) return std::nullopt;
      // Parsing restarts at the start of this group, so the digits already read as hex are reread
      // as the first dotted field.
      auto v4 = parseIPv4(s.substr(start));
      if (!v4) return std::nullopt;
      std::copy(v4->begin(), v4->end(), out.begin() + static_cast<std::ptrdiff_t>(n));
      n += 4;
      i = s.size();
      break;
    }
    if (i < s.size() && hexValue(s[i]) >= 0) return std::nullopt;  // a fifth digit
    // Each group fills two bytes, high byte first.
    out[n++] = static_cast<std::uint8_t>(v >> 8);
    out[n++] = static_cast<std::uint8_t>(v & 0xff);
    if (i == s.size()) break;
    // A trailing single colon, as in "1:", is refused here, so only a "::" may end the address.
    if (s[i] != ':' || i + 1 == s.size()) return std::nullopt;
    ++i;
    if (s[i] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = static_cast<int>(n);
      ++i;
      // "1::" ends right after the ellipsis, and the gap is filled below.
      if (i == s.size()) break;
    }
  }
  // Catches text left after a full 16 bytes, such as a ninth group, and stray characters like
  // "%eth0".
  if (i != s.size()) return std::nullopt;
  if (n < 16) {
    if (ellipsis < 0) return std::nullopt;
    // Move what came after "::" to the end and zero the gap.
    const std::size_t after = n - static_cast<std::size_t>(ellipsis);
    std::copy_backward(out.begin() + ellipsis, out.begin() + static_cast<std::ptrdiff_t>(n),
                       out.end());
    std::fill(out.begin() + ellipsis, out.end() - static_cast<std::ptrdiff_t>(after), 0);
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return out;
}

bool loopbackIP(std::string_view s) {
  if (auto v4 = parseIPv4(s)) return (*v4)[0] == 127;
  auto v6 = parseIPv6(s);
  if (!v6) return false;
  const auto& b = *v6;
  const bool zeroPrefix = std::all_of(b.begin(), b.begin() + 10, [](auto x) { return x == 0; });
  // An IPv4 address written the IPv6 way is judged as IPv4.
  if (zeroPrefix && b[10] == 0xff && b[11] == 0xff) return b[12] == 127;
  // Otherwise only ::1 itself: "::" and "::2" are not.
  return zeroPrefix && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0 &&
         b[15] == 1;
}

bool validOptionalPort(std::string_view p) {
  // Empty, or a colon followed by digits only, so a bare ":" passes as an empty port.
  if (p.empty()) return true;
  if (p.front() != ':') return false;
  return std::all_of(p.begin() + 1, p.end(), isDigit);
}

// Characters that may stand unescaped in a URL's host.
bool hostChar(unsigned char c) {
  if (c >= 0x80) return true;
  if (std::isalnum(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// The host of an address that has an authority ("scheme://host:port/..."),
// port and brackets removed, percent escapes decoded; nullopt when the
// address does not parse, empty when it has no host.
std::optional<std::string> urlHostname(std::string_view raw) {
  // Any control byte or DEL makes the address unparsable.
  if (std::any_of(raw.begin(), raw.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    return std::nullopt;
  }
  raw = raw.substr(0, raw.find('#'));
  std::string_view rest = raw;
  // Scans a possible scheme. Letters continue it, and a digit, '+', '-' or '.' continues it but
  // may not start it. A colon ends it, and any other character means the text has no scheme.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    if (std::isalpha(c)) continue;
    if (isDigit(static_cast<char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      // "appliance.example:8000" is read with scheme "appliance.example", so rest is "8000" and
      // the function yields an empty host.
      rest = raw.substr(i + 1);
    }
    break;
  }
  rest = rest.substr(0, rest.find('?'));
  // Without "//" the address has no authority, as in "/srv/repo", and the result is an empty host
  // rather than a failure.
  if (!rest.starts_with("//")) return std::string();
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find('/'));
  // User information is cut at the last '@', so a password containing '@' does not leak into the
  // host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  if (host.starts_with('[')) {
    const auto end = host.rfind(']');
    // After a bracketed host only an optional port may follow. For an unbracketed host the last
    // colon must begin a valid port, so ":80x" makes the whole address fail.
    if (end == std::string_view::npos || !validOptionalPort(host.substr(end + 1))) {
      return std::nullopt;
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return std::nullopt;
  }
  // Decode: escapes only of bytes beyond ASCII, or of "%" itself.
  std::string decoded;
  for (std::size_t i = 0; i < host.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(host[i]);
    if (c == '%') {
      if (i + 2 >= host.size()) return std::nullopt;
      const int hi = hexValue(host[i + 1]), lo = hexValue(host[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // Escapes of ASCII bytes, whose high digit is below 8, are refused except "%25", which
      // decodes to '%'.
      if (hi < 8 && host.substr(i, 3) != "%25") return std::nullopt;
      decoded += static_cast<char>(hi * 16 + lo);
      i += 2;
      continue;
    }
    // A blank or '/' among the host characters makes the address fail, as in "backup example".
    if (!hostChar(c)) return std::nullopt;
    decoded += static_cast<char>(c);
  }
  // Hostname: the port goes, then the brackets.
  std::string_view name = decoded;
  // "[fd00::5]:8000" loses ":8000" here. "[::1]" keeps its text because ":1]" is no valid port,
  // and then only its brackets go.
  if (auto colon = name.rfind(':');
      colon != std::string_view::npos && validOptionalPort(name.substr(colon))) {
    name = name.substr(0, colon);
  }
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  return std::string(name);
}

}  // namespace

Error internal::validHash(std::string_view name, std::string_view value) {
  // The length is checked before decoding, so a short value reports its character count rather
  // than a decoder error.
  if (value.size() != kHashLength) {
    return Errorf("invalid {}: {} characters instead of {}", name, value.size(), kHashLength);
  }
  if (auto decoded = Unhex(value); !decoded) {
    // The decoder's error is wrapped, so callers can still reach its own text.
    return Errorf("{} is not hexadecimal: {}", name, decoded.error());
  }
  return {};
}

Error Settings::Validate() const {
  // Blanks around Server are ignored for the check, but the error quotes Server exactly as stored.
  auto hp = splitHostPort(TrimSpace(Server));
  if (!hp || hp->host.empty() || hp->port.empty()) {
    return Errorf("invalid server {}: host:port required", Quote(Server));
  }
  // The checks run in this order, so only the first failure is reported: server, then serverId,
  // then meshId.
  if (Error err = validHash("serverId", ServerID)) return err;
  return validHash("meshId", MeshID);
}

bool internal::isLoopback(std::string_view host) {
  // Case and surrounding blanks are ignored, so " LOCALHOST " matches.
  const std::string h = ToLower(TrimSpace(host));
  const std::string_view bare = trimBrackets(h);
  if (bare == "localhost" || bare == "localhost.localdomain") return true;
  return loopbackIP(bare);
}

std::pair<Settings, bool> Settings::RepairLoopback(std::string_view applianceHost) const {
  auto hp = splitHostPort(TrimSpace(Server));
  // Returned unchanged when the server does not parse, when it is not loopback, or when the
  // replacement is empty or itself loopback.
  if (!hp || !isLoopback(hp->host) || applianceHost.empty() || isLoopback(applianceHost)) {
    return {*this, false};
  }
  Settings repaired = *this;
  // The bare host is bracketed again only if it contains a colon. Worked example: "[fd00::5]" with
  // port 4433 gives "[fd00::5]:4433".
  repaired.Server = joinHostPort(trimBrackets(applianceHost), hp->port);
  // An Error converts to true when set, so a repair that does not validate keeps the original
  // settings. For instance "bytesDone[fd00::5]" becomes "[bytesDone[fd00::5]:4433", and
  // splitHostPort refuses it for its stray '['.
  if (repaired.Validate()) return {*this, false};
  return {repaired, true};
}

std::string ApplianceHost(std::string_view repoURL, std::string_view serverURL) {
  std::string repo = TrimSpace(repoURL);
  // Only a lower-case "rest:" is stripped, and it is stripped after trimming.
  if (HasPrefix(repo, "rest:")) repo.erase(0, 5);
  for (const std::string& candidate : {repo, TrimSpace(serverURL)}) {
    auto host = urlHostname(candidate);
    // The repository's host wins when it is usable. A failed parse, an empty host or a loopback
    // host moves on to the server URL.
    if (host && !host->empty() && !isLoopback(*host)) return *host;
  }
  return {};
}

std::vector<std::string> Settings::Args() const {
  return {"-addr", Server, "-serverid", ServerID, "-meshid", MeshID};
}

std::vector<std::string> Plan::Args() const {
  std::vector<std::string> args = Settings.Args();
  // -state and -log always come after the settings' three pairs.
  args.insert(args.end(), {"-state", StateFolder, "-log", LogFile});
  return args;
}

std::string internal::Encode(const Settings& s) {
  // ordered_json keeps insertion order, so the file always lists server, serverId and meshId in
  // that order.
  nlohmann::ordered_json j;
  j["server"] = s.Server;
  j["serverId"] = s.ServerID;
  j["meshId"] = s.MeshID;
  return EncodeIndented(j);
}

Error DecodeJSON(const nlohmann::json& j, Settings& s) {
  FieldReader r(j);
  // Keys not read here are ignored, and missing keys leave the fields as they were.
  r.Read("server", s.Server).Read("serverId", s.ServerID).Read("meshId", s.MeshID);
  return r.Err();
}

namespace internal {

std::string ExePath(std::string_view installDir) { return os::JoinPath(installDir, kProgramName); }
std::string SettingsPath(std::string_view baseDir) { return os::JoinPath(baseDir, "devices.json"); }
std::string StateDir(std::string_view baseDir) { return os::JoinPath(baseDir, "devices"); }
std::string LogPath(std::string_view baseDir) { return os::JoinPath(baseDir, "tavo-devices.log"); }

}  // namespace internal

Result<Plan> Read(const std::string& installDir, const std::string& baseDir) {
  // The three paths are fixed before anything is checked, so an error message can name the program
  // path.
  Plan plan{ExePath(installDir), StateDir(baseDir), LogPath(baseDir), {}};
  // Whatever keeps the program from being seen counts as its absence.
  if (!os::Exists(plan.Program)) {
    return Errorf("{}: {} is missing", ErrNotConfigured, plan.Program);
  }
  auto data = os::ReadFile(SettingsPath(baseDir));
  // Only the program and file-read failures carry ErrNotConfigured. Parse and validation failures
  // are real errors.
  if (!data) return Errorf("{}: {}", ErrNotConfigured, data.error().Text());
  if (Error err = UnmarshalJSON(*data, plan.Settings)) {
    return Errorf("unreadable settings: {}", err);
  }
  if (Error err = plan.Settings.Validate()) return err;
  return plan;
}

Error SaveSettings(const std::string& baseDir, std::string server, std::string serverID,
                   std::string meshID) {
  const Settings s{std::move(server), std::move(serverID), std::move(meshID)};
  // Validation comes first, so invalid settings never create or replace the file.
  if (Error err = s.Validate()) return err;
  // The file is written with mode 0600, readable and writable only by its owner.
  return secfile::WriteFile(SettingsPath(baseDir), Encode(s), 0600);
}

}  // namespace tavo::fleet
