/*
 * Parses and writes JSON text so that it matches Go's encoding/json, on top of nlohmann::json.
 * ParseJSON first rewrites the input with goLenientText, turning invalid UTF-8 and unpaired
 * surrogate escapes into U+FFFD. It then parses with a callback that aborts past kMaxDepth
 * nesting, and turns any exception into an Error with a short message. The encoders walk either
 * json or ordered_json with the encode template, compact or indented by two spaces, and use
 * appendString, appendFloat and appendBase64 to produce Go's text for strings, floats and binary.
 * FindField and the detail helpers serve decoding: key lookup, and error texts that name a path.
 */
#include "common/json.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <exception>

#include "common/strings.h"

namespace tavo {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr int kMaxDepth = 10000;  // Go's decoder limit

// Thrown from the parser callback to abandon the parse; ParseJSON catches it and reports the depth
// error.
struct TooDeep : std::exception {};

// Reads exactly four hex digits of either case starting at `at`. For example, "00e9" gives 0xE9.
// Returns false when fewer than four characters remain or one is not a hex digit, and leaves out
// untouched in that case.
bool hex4(std::string_view s, std::size_t at, char32_t& out) {
  if (at + 4 > s.size()) return false;
  char32_t v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = s[i];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<char32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<char32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<char32_t>(c - 'A' + 10);
    } else {
      return false;
    }
  }
  out = v;
  return true;
}

// Rewrites what Go's decoder reads as U+FFFD and nlohmann's parser refuses:
// invalid UTF-8 inside strings (each bad byte) and \u escapes of surrogates
// that are not a high one followed by a low one. Everything else is copied;
// malformed JSON stays malformed for the parser to report.
std::string goLenientText(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  // A small state machine: outside a string, bytes are copied verbatim, and only a quote switches
  // into string mode.
  bool inString = false;
  std::size_t i = 0;
  while (i < in.size()) {
    const char c = in[i];
    if (!inString) {
      inString = c == '"';
      out += c;
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      out += c;
      ++i;
      continue;
    }
    if (c == '\\') {
      char32_t r;
      if (i + 1 < in.size() && in[i + 1] == 'u' && hex4(in, i + 2, r) && r >= 0xD800 &&
          r <= 0xDFFF) {
        char32_t low;
        if (r <= 0xDBFF && i + 12 <= in.size() && in[i + 6] == '\\' && in[i + 7] == 'u' &&
            hex4(in, i + 8, low) && low >= 0xDC00 && low <= 0xDFFF) {
          out.append(in.substr(i, 12));
          i += 12;
        } else {
          out += "\\ufffd";
          i += 6;
        }
        continue;
      }
      // Any other escape is copied whole so that \" does not end the string.
      const std::size_t n = std::min<std::size_t>(2, in.size() - i);
      out.append(in.substr(i, n));
      i += n;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      out += c;
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(in.substr(i));
    // A one-byte result of U+FFFD is taken as an invalid byte. It is replaced by the three UTF-8
    // bytes of U+FFFD, and only that byte is consumed, so decoding resumes at the next byte.
    if (d.size == 1 && d.rune == 0xFFFD) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(in.substr(i, d.size));
      i += d.size;
    }
  }
  return out;
}

// Go's encodeState.string with HTML escaping on.
void appendString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '\\':
        case '"':
          out += '\\';
          out += static_cast<char>(b);
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (b < 0x20 || b == '<' || b == '>' || b == '&') {
            out += "\\u00";
            out += kHexDigits[b >> 4];
            out += kHexDigits[b & 0x0f];
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    if (d.size == 1 && d.rune == 0xFFFD) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  out += '"';
}

// Go's floatEncoder for float64: shortest digits that read back the same,
// fixed notation from 1e-6 up to 1e21, exponent notation outside.
void appendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    // Go refuses to encode these; without a way to fail here, null is the
    // least harmful text.
    out += "null";
    return;
  }
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const double abs = std::fabs(f);
  // Zero takes the fixed path: "0e+00" gives digits "0" and exponent 0, so the output is "0", or
  // "-0" for negative zero.
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    std::string e(sci);
    const std::size_t n = e.size();
    // Go writes e-07 as e-7.
    if (n >= 4 && e[n - 4] == 'e' && e[n - 3] == '-' && e[n - 2] == '0') e.erase(n - 2, 1);
    out += e;
    return;
  }
  // Rebuild fixed notation from the digits and the exponent.
  bool neg = false;
  if (!sci.empty() && sci[0] == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  const std::size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  // The '+' is skipped because std::from_chars does not accept a leading plus sign.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exp);
  if (neg) out += '-';
  if (exp >= 0) {
    const auto intLen = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= intLen) {
      out += digits;
      out.append(intLen - digits.size(), '0');
    } else {
      out.append(digits, 0, intLen);
      out += '.';
      out.append(digits, intLen);
    }
  } else {
    // A negative exponent puts -exp-1 zeros after "0.". For example, 0.001 is "1e-03", giving "0."
    // followed by two zeros and then "1".
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  }
}

// Standard base64 with '=' padding. Each three bytes give four characters. A leftover single byte
// gives two characters and "==", and two leftover bytes give three characters and "=". For
// example, 4 bytes give 8 characters.
void appendBase64(std::string& out, const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == bytes.size()) {
    const unsigned v = bytes[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
}

void newline(std::string& out, int indent, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(indent * depth), ' ');
}

// indent < 0 writes compact text.
template <class J>
void encode(std::string& out, const J& v, int indent, int depth) {
  using value_t = nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) newline(out, indent, depth + 1);
        appendString(out, it.key());
        out += indent >= 0 ? ": " : ":";
        encode(out, it.value(), indent, depth + 1);
      }
      if (indent >= 0) newline(out, indent, depth);
      out += '}';
      return;
    }
    case value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& elem : v) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) newline(out, indent, depth + 1);
        encode(out, elem, indent, depth + 1);
      }
      if (indent >= 0) newline(out, indent, depth);
      out += ']';
      return;
    }
    case value_t::string:
      appendString(out, v.template get_ref<const typename J::string_t&>());
      return;
    case value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case value_t::number_integer:
      // Signed and unsigned integers are written in full decimal, never as floats, so large 64-bit
      // values keep every digit.
      out += std::to_string(v.template get<std::int64_t>());
      return;
    case value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      return;
    case value_t::number_float:
      appendFloat(out, v.template get<double>());
      return;
    case value_t::binary:
      // Go writes a byte slice as standard base64 text.
      out += '"';
      appendBase64(out, v.get_binary());
      out += '"';
      return;
    case value_t::null:
    case value_t::discarded:
    default:
      out += "null";
      return;
  }
}

}  // namespace

// The depth callback throws at an opening bracket met at depth kMaxDepth or more. nlohmann's own
// errors are then reduced to their message, and any other exception is reported with its what().
Result<nlohmann::json> ParseJSON(std::string_view text) {
  const std::string lenient = goLenientText(text);
  nlohmann::json::parser_callback_t limitDepth = [](int depth, nlohmann::json::parse_event_t event,
                                                    nlohmann::json&) {
    if ((event == nlohmann::json::parse_event_t::object_start ||
         event == nlohmann::json::parse_event_t::array_start) &&
        depth >= kMaxDepth) {
      throw TooDeep();
    }
    return true;
  };
  try {
    return nlohmann::json::parse(lenient, limitDepth);
  } catch (const TooDeep&) {
    return Error::New("json: exceeded max depth");
  } catch (const nlohmann::json::exception& e) {
    // what() starts with "[json.exception.parse_error.101] ".
    std::string_view what = e.what();
    // Strips the bracketed exception id, leaving text such as "syntax error while parsing value
    // ...".
    if (const auto close = what.find("] "); what.starts_with('[') && close != what.npos) {
      what.remove_prefix(close + 2);
    }
    // The parser echoes the token it stopped at, which hostile input can make
    // as long as the whole document: keep error texts short enough to log.
    std::string msg(what);
    constexpr std::string_view kLastRead = "; last read: '";
    constexpr std::size_t kMaxToken = 40;
    // A token longer than 40 characters is cut to its first 40 and closed with "...'". For
    // example, a 5000-character token leaves an error of under 200 characters.
    if (auto at = msg.find(kLastRead); at != std::string::npos) {
      const std::size_t start = at + kLastRead.size();
      const std::size_t end = msg.rfind('\'');
      if (end != std::string::npos && end > start && end - start > kMaxToken) {
        msg = msg.substr(0, start + kMaxToken) + "...'";
      }
    }
    return Error::New(fmt::format("json: {}", msg));
  } catch (const std::exception& e) {
    return Error::New(fmt::format("json: {}", e.what()));
  }
}

std::string EncodeIndented(const nlohmann::ordered_json& value) {
  std::string out;
  encode(out, value, 2, 0);
  return out;
}

std::string EncodeIndented(const nlohmann::json& value) {
  std::string out;
  encode(out, value, 2, 0);
  return out;
}

std::string EncodeCompact(const nlohmann::ordered_json& value) {
  std::string out;
  encode(out, value, -1, 0);
  return out;
}

std::string EncodeCompact(const nlohmann::json& value) {
  std::string out;
  encode(out, value, -1, 0);
  return out;
}

// Names a value the way Go's decoder does. Null, and any type not listed, including binary, is
// reported as "null".
std::string_view JSONKind(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

// An exact key match is tried first. Otherwise the first key equal under EqualFold, in iteration
// order, is returned. Returns nullptr for a non-object or when no key matches.
const nlohmann::json* FindField(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

namespace detail {

// Builds a decoding path. ("a","b",false) gives a.b, ("a","0",true) gives a[0], and ("","b",false)
// gives b. An index on an empty path gives [0].
std::string jsonPath(std::string_view path, std::string_view child, bool index) {
  if (index) return fmt::format("{}[{}]", path, child);
  if (path.empty()) return std::string(child);
  return fmt::format("{}.{}", path, child);
}

Error jsonTypeError(std::string_view path, const nlohmann::json& got, std::string_view want) {
  // A number where an integer belongs is named with its text, as Go does.
  const std::string kind = got.is_number_float()
                               ? fmt::format("{} {}", JSONKind(got), EncodeCompact(got))
                               : std::string(JSONKind(got));
  if (path.empty()) return Error::New(fmt::format("json: got {}, want {}", kind, want));
  return Error::New(
      fmt::format("json: cannot decode {}: got {}, want {}", Quote(path), kind, want));
}

// The number is written back with EncodeCompact, so the message shows its Go-style text, quoted
// path first when there is one.
Error jsonRangeError(std::string_view path, const nlohmann::json& got) {
  if (path.empty())
    return Error::New(fmt::format("json: number {} out of range", EncodeCompact(got)));
  return Error::New(fmt::format("json: cannot decode {}: number {} out of range", Quote(path),
                                EncodeCompact(got)));
}

}  // namespace detail

}  // namespace tavo
