// The relay URL of a tunnel request, taken apart: scheme, host with port,
// path (unescaped, and in its escaped form) and raw query. The rules are the
// usual ones of a URL reader: control characters refused, "%" escapes checked,
// the port made of digits, a scheme-less first segment without a colon.
#include <algorithm>
#include <cctype>

#include "common/strings.h"
#include "devices/client/client_internal.h"

namespace tavo::devices::client::internal {

namespace {

// -1 marks a byte that is not a hex digit; unescape treats it as a bad escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// Whether a byte of a path must be escaped.
bool escapeInPath(unsigned char c) {
  if (unreserved(c)) return false;
  switch (c) {
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return false;
    default:
      return true;
  }
}

// A path that may stand as it is: only bytes a path may hold unescaped, and
// "%" (whose escapes are checked on their own).
bool validEncodedPath(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const unsigned char c = static_cast<unsigned char>(ch);
    return std::string_view("!$&'()*+,;=:@[]%").find(ch) != std::string_view::npos ||
           !escapeInPath(c);
  });
}

// Writes each escaped byte as "%" and two uppercase hex digits. For example, a space, 0x20, gives
// 0x20 >> 4 = 2 and 0x20 & 15 = 0, so "%20".
std::string escapePath(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (escapeInPath(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// Every "%" needs two hex digits after it. The error quotes at most three bytes from the "%"
// onward, so "%zz" is quoted whole and a trailing "%4" as "%4". For example, "%2F" gives 2*16 + 15
// = 47, which is "/".
tavo::Result<std::string> unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
      const std::string_view bad = s.substr(i, std::min<std::size_t>(3, s.size() - i));
      return Error::New("invalid URL escape " + Quote(bad));
    }
    out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
    i += 2;
  }
  return out;
}

// An empty port part is allowed. Otherwise it must start with ":" and hold only digits, so a bare
// ":" passes but ":x" is refused.
bool validPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  if (colonPort.front() != ':') return false;
  return std::all_of(colonPort.begin() + 1, colonPort.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// For a bracketed IPv6 host, the port is looked for after the last "]". For any other host, it is
// looked for after the last ":".
Error checkHost(std::string_view host) {
  if (HasPrefix(host, "[")) {
    const auto end = host.rfind(']');
    if (end == std::string_view::npos) return Error::New("missing ']' in host");
    if (!validPort(host.substr(end + 1))) {
      return Error::New("invalid port " + Quote(host.substr(end + 1)) + " after host");
    }
    return {};
  }
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validPort(host.substr(colon))) {
      return Error::New("invalid port " + Quote(host.substr(colon)) + " after host");
    }
  }
  return {};
}

}  // namespace

// The sent form is returned only if it is a valid encoded path and unescapes to exactly Path. That
// keeps "%2F" as sent. Otherwise the path is escaped again.
std::string URL::EscapedPath() const {
  if (!RawPath.empty() && validEncodedPath(RawPath)) {
    if (auto p = unescape(RawPath); p && *p == Path) return RawPath;
  }
  if (Path == "*") return "*";
  return escapePath(Path);
}

tavo::Result<URL> parseURL(std::string_view raw) {
  const auto fail = [raw](const Error& why) {
    return Errorf("parse {}: {}", Quote(raw), why);
  };
  // Control bytes are refused before anything else, which is how "\r\n" in a relay value fails.
  if (std::any_of(raw.begin(), raw.end(),
                  [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    return fail(Error::New("invalid control character in URL"));
  }
  URL u;
  // A fragment is never used, so everything from "#" onward is dropped.
  std::string_view rest = raw.substr(0, raw.find('#'));

  // The scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(rest[i]);
    if (std::isalpha(c)) continue;
    if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail(Error::New("missing protocol scheme"));
      u.Scheme = ToLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }

  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  // With a scheme but no leading "/", the rest is kept as Opaque. Without a scheme, a ":" in the
  // first segment is refused, while "a/b:c" passes because its colon is in the second segment.
  if (!HasPrefix(rest, "/")) {
    if (!u.Scheme.empty()) {
      u.Opaque = std::string(rest);
      return u;
    }
    if (const auto seg = rest.substr(0, rest.find('/'));
        seg.find(':') != std::string_view::npos) {
      return fail(Error::New("first path segment in URL cannot contain colon"));
    }
  }

  if ((!u.Scheme.empty() || !HasPrefix(rest, "///")) && HasPrefix(rest, "//")) {
    std::string_view authority = rest.substr(2);
    const auto slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    std::string_view host = authority;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) host = authority.substr(at + 1);
    if (Error err = checkHost(host)) return fail(err);
    auto h = unescape(host);
    if (!h) return fail(h.error());
    u.Host = std::move(*h);
  }

  auto path = unescape(rest);
  if (!path) return fail(path.error());
  u.Path = std::move(*path);
  // The sent path is kept as RawPath only when escaping the decoded path would change it. For
  // example, "/a%2Fb" decodes to "/a/b" and escapes back as "/a/b", so RawPath keeps "/a%2Fb".
  if (escapePath(u.Path) != rest) u.RawPath = std::string(rest);
  return u;
}

}  // namespace tavo::devices::client::internal
