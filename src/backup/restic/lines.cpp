// restic's --json lines read in place. A backup prints one status line after
// another; building a whole JSON document for each (a node and an allocation
// per key and value) costs far more than the few numbers the agent keeps. The
// scanner below walks the bytes once, checks that they are one well-formed
// JSON object by the same rules as ParseJSON (so that a line the parser would
// refuse is passed over here too), and keeps the last value of each top-level
// key it needs, as a parsed document would.
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "backup/restic/restic_internal.h"
#include "common/strings.h"

namespace tavo::restic::internal {

namespace {

// ParseJSON refuses a container opened inside this many open ones.
constexpr int kMaxDepth = 10000;

// The top-level keys read from a status or summary line.
enum Key : std::uint8_t {
  kMessageType,
  kFilesNew,
  kFilesChanged,
  kDataAdded,
  kTotalDuration,
  kSnapshotID,
  kPercentDone,
  kFilesDone,
  kTotalFiles,
  kBytesDone,
  kTotalBytes,
  kSecondsElapsed,
  kSecondsRemaining,
  kKeys,
  kNoKey = kKeys,
};

constexpr std::array<std::string_view, kKeys> kKeyNames = {
    "message_type", "files_new",   "files_changed", "data_added",      "total_duration",
    "snapshot_id",  "percent_done", "files_done",   "total_files",     "bytes_done",
    "total_bytes",  "seconds_elapsed", "seconds_remaining"};

Key keyOf(std::string_view name) {
  if (name.size() < 9 || name.size() > 17) return kNoKey;
  for (std::size_t i = 0; i < kKeys; ++i) {
    const std::string_view k = kKeyNames[i];
    if (k.size() == name.size() && k[0] == name[0] && k[5] == name[5] && k == name) {
      return static_cast<Key>(i);
    }
  }
  return kNoKey;
}

// The last value a key had: a number as the parser stores it (a signed
// integer when negative, an unsigned one otherwise, a double when it has a
// fraction or an exponent or does not fit 64 bits), a string (its bytes as
// they stand between the quotes), or anything else.
struct Value {
  enum Kind : std::uint8_t { kAbsent, kOther, kInt, kUint, kFloat, kString } kind;
  bool escaped;  // the string holds an escape or a byte above ASCII
  std::int64_t i;
  std::uint64_t u;
  double d;
  std::string_view raw;

  bool number() const { return kind == kInt || kind == kUint || kind == kFloat; }
  double real() const {
    switch (kind) {
      case kInt:
        return static_cast<double>(i);
      case kUint:
        return static_cast<double>(u);
      default:
        return d;
    }
  }
  // Truncated toward zero and held in range.
  std::int64_t integer() const {
    if (kind == kInt) return i;
    if (kind == kUint) {
      return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? std::numeric_limits<std::int64_t>::max()
                 : static_cast<std::int64_t>(u);
    }
    const double t = std::trunc(d);
    if (t >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (t <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(t);
  }
};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hexadecimal digits at p (which has at least four bytes), or -1.
long hex4(const char* p) {
  long v = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = hexDigit(p[k]);
    if (h < 0) return -1;
    v = (v << 4) | h;
  }
  return v;
}

// The text of a string whose bytes between the quotes were checked by the
// scanner: escapes decoded, each byte of invalid UTF-8 and each surrogate
// escape that is not a high one followed by a low one as U+FFFD.
std::string decoded(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  std::size_t k = 0;
  while (k < raw.size()) {
    const char c = raw[k];
    if (c == '\\') {
      const char e = raw[k + 1];
      if (e != 'u') {
        switch (e) {
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          default:  // '"', '\\', '/'
            out += e;
        }
        k += 2;
        continue;
      }
      const auto r = static_cast<char32_t>(hex4(raw.data() + k + 2));
      k += 6;
      if (r < 0xD800 || r > 0xDFFF) {
        AppendRune(out, r);
        continue;
      }
      if (r <= 0xDBFF && k + 6 <= raw.size() && raw[k] == '\\' && raw[k + 1] == 'u') {
        const long low = hex4(raw.data() + k + 2);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          AppendRune(out, 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00));
          k += 6;
          continue;
        }
      }
      AppendRune(out, 0xFFFD);
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      out += c;
      ++k;
      continue;
    }
    const DecodedRune d = DecodeRune(raw.substr(k));
    if (d.size == 1 && d.rune == 0xFFFD) {
      AppendRune(out, 0xFFFD);
      k += 1;
    } else {
      out.append(raw.substr(k, d.size));
      k += d.size;
    }
  }
  return out;
}

// Whether a string value is `want` (ASCII) once decoded.
bool textIs(const Value& v, std::string_view want) {
  if (v.kind != Value::kString) return false;
  if (!v.escaped) return v.raw == want;
  return decoded(v.raw) == want;
}

class Scanner {
 public:
  explicit Scanner(std::string_view text)
      : p_(text.data()), end_(text.data() + text.size()) {}

  // Reads the whole text; false unless it is exactly one JSON object (white
  // space around it aside).
  bool run();

  const Value& operator[](Key k) const {
    static constexpr Value kAbsent{};
    return (seen_ >> k) & 1 ? values_[k] : kAbsent;
  }

 private:
  void space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool string(Value* into);
  bool number(Value* into);
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }
  // A key of the outermost object met anew: its value is what follows.
  Value* slot(Key k) {
    seen_ |= static_cast<std::uint16_t>(1u << k);
    values_[k] = Value{};
    return &values_[k];
  }
  bool isObject(int depth) const { return (objects_[depth >> 6] >> (depth & 63)) & 1; }
  void setObject(int depth, bool object) {
    const auto word = static_cast<std::size_t>(depth >> 6);
    // Words are cleared as the depth first reaches them: most lines never
    // need more than the first.
    if (word >= objectWords_) objects_[objectWords_++] = 0;
    const std::uint64_t bit = std::uint64_t{1} << (depth & 63);
    objects_[word] = object ? objects_[word] | bit : objects_[word] & ~bit;
  }

  const char* p_;
  const char* end_;
  // The keys met (bit k), and their last values.
  std::uint16_t seen_ = 0;
  std::array<Value, kKeys> values_;
  // Bit d: whether the container at depth d (1 for the outermost) is an
  // object rather than an array. The first objectWords_ words are in use.
  std::size_t objectWords_ = 0;
  std::array<std::uint64_t, kMaxDepth / 64 + 2> objects_;
};

// p_ is at the opening quote. Checks the string as the parser would after
// the repair of invalid UTF-8 (which any byte above ASCII survives): no
// control character, only the escapes JSON has.
bool Scanner::string(Value* into) {
  const char* start = ++p_;
  bool escaped = false;
  for (;;) {
    // The common case: a run of plain printable ASCII, eight bytes at a time
    // while none of them is a quote, a backslash, a control character or a
    // byte above ASCII.
    constexpr std::uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
    while (end_ - p_ >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p_, 8);
      const std::uint64_t quote = w ^ (kOnes * '"'), slash = w ^ (kOnes * '\\');
      // Borrows mark the bytes below 0x20 and those equal to either
      // character; ASCII bytes keep their top bit clear through the masks.
      const std::uint64_t stop =
          (((w - kOnes * 0x20) | (quote - kOnes) | (slash - kOnes)) & ~w & ~quote & ~slash &
           kHigh) |
          (w & kHigh);
      if (stop != 0) break;
      p_ += 8;
    }
    while (p_ < end_ && static_cast<unsigned char>(*p_) >= 0x20 && *p_ != '"' && *p_ != '\\' &&
           static_cast<unsigned char>(*p_) < 0x80) {
      ++p_;
    }
    if (p_ >= end_) return false;
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') break;
    if (c < 0x20) return false;
    escaped = true;
    if (c >= 0x80) {
      ++p_;
      continue;
    }
    // A backslash.
    if (end_ - p_ < 2) return false;
    switch (p_[1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        p_ += 2;
        break;
      case 'u':
        if (end_ - p_ < 6 || hex4(p_ + 2) < 0) return false;
        p_ += 6;
        break;
      default:
        return false;
    }
  }
  if (into != nullptr) {
    into->kind = Value::kString;
    into->escaped = escaped;
    into->raw = std::string_view(start, static_cast<std::size_t>(p_ - start));
  }
  ++p_;
  return true;
}

// A number by JSON's grammar, stored as the parser stores it. A value too
// large for a double is refused, as the parser refuses it.
bool Scanner::number(Value* into) {
  const char* start = p_;
  const bool negative = *p_ == '-';
  if (negative) ++p_;
  if (p_ >= end_) return false;
  if (*p_ == '0') {
    ++p_;
  } else if (*p_ >= '1' && *p_ <= '9') {
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  } else {
    return false;
  }
  const char* intEnd = p_;
  bool integral = true;
  if (p_ < end_ && *p_ == '.') {
    integral = false;
    ++p_;
    const char* digits = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    if (p_ == digits) return false;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    integral = false;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    const char* digits = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    if (p_ == digits) return false;
  }
  Value v{};
  if (integral) {
    // Digits that fit 64 bits make an integer; more fall through to a double.
    const char* digits = negative ? start + 1 : start;
    const std::string_view text(digits, static_cast<std::size_t>(intEnd - digits));
    // Nineteen digits always fit; twenty up to 2^64 - 1.
    const bool fits = text.size() < 20 || (text.size() == 20 && text <= "18446744073709551615");
    std::uint64_t u = 0;
    for (const char* q = digits; fits && q < intEnd; ++q) {
      u = u * 10 + static_cast<std::uint64_t>(*q - '0');
    }
    if (fits && !negative) {
      v.kind = Value::kUint;
      v.u = u;
    } else if (fits && u <= std::uint64_t{1} << 63) {
      v.kind = Value::kInt;
      v.i = u == std::uint64_t{1} << 63 ? std::numeric_limits<std::int64_t>::min()
                                        : -static_cast<std::int64_t>(u);
    }
  }
  if (v.kind == Value::kAbsent) {
    double d = 0;
    const auto [ptr, ec] = std::from_chars(start, p_, d);
    if (ec == std::errc::result_out_of_range) {
      // Too small (read as zero or nearly) or too large (refused): strtod
      // tells which, as it does for the parser.
      const std::string token(start, p_);
      d = std::strtod(token.c_str(), nullptr);
    } else if (ec != std::errc() || ptr != p_) {
      return false;
    }
    if (!std::isfinite(d)) return false;
    v.kind = Value::kFloat;
    v.d = d;
  }
  if (into != nullptr) *into = v;
  return true;
}

bool Scanner::run() {
  int depth = 0;
  // Where the value being read goes: a key of the outermost object that is
  // read, or nowhere.
  Value* slot = nullptr;
  Value ignored{};

value:
  space();
  if (p_ >= end_) return false;
  switch (*p_) {
    case '{':
    case '[': {
      if (depth >= kMaxDepth) return false;
      const bool object = *p_ == '{';
      if (slot != nullptr) slot->kind = Value::kOther;
      slot = nullptr;
      ++p_;
      ++depth;
      setObject(depth, object);
      space();
      if (p_ < end_ && *p_ == (object ? '}' : ']')) {
        ++p_;
        --depth;
        goto after;
      }
      if (object) goto key;
      goto value;
    }
    case '"':
      if (!string(slot)) return false;
      goto after;
    case 't':
    case 'f':
    case 'n':
      if (!literal(*p_ == 't' ? "true" : *p_ == 'f' ? "false" : "null")) return false;
      if (slot != nullptr) slot->kind = Value::kOther;
      goto after;
    default:
      if (*p_ != '-' && (*p_ < '0' || *p_ > '9')) return false;
      if (!number(slot)) return false;
      goto after;
  }

key:
  space();
  if (p_ >= end_ || *p_ != '"') return false;
  if (!string(&ignored)) return false;
  slot = nullptr;
  if (depth == 1) {
    const Key k = ignored.escaped ? keyOf(decoded(ignored.raw)) : keyOf(ignored.raw);
    if (k != kNoKey) slot = this->slot(k);
  }
  space();
  if (p_ >= end_ || *p_ != ':') return false;
  ++p_;
  goto value;

after:
  slot = nullptr;
  space();
  // The parser takes a NUL byte for the end of its input.
  if (depth == 0) return p_ == end_ || *p_ == '\0';
  if (p_ >= end_) return false;
  if (*p_ == ',') {
    ++p_;
    if (isObject(depth)) goto key;
    goto value;
  }
  if (*p_ == (isObject(depth) ? '}' : ']')) {
    ++p_;
    --depth;
    goto after;
  }
  return false;
}

bool asciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void scanTrimmed(std::string_view text, Stats& stats,
                 const std::function<void(const Status&)>& onStatus) {
  if (text.empty() || text.front() != '{') return;
  Scanner scan(text);
  if (!scan.run()) return;
  const Value& type = scan[kMessageType];
  if (textIs(type, "summary")) {
    Stats s;
    if (scan[kFilesNew].number()) s.FilesNew = scan[kFilesNew].integer();
    if (scan[kFilesChanged].number()) s.FilesChanged = scan[kFilesChanged].integer();
    if (scan[kDataAdded].number()) s.BytesAdded = scan[kDataAdded].integer();
    if (scan[kTotalDuration].number()) s.Duration = scan[kTotalDuration].real();
    if (const Value& id = scan[kSnapshotID]; id.kind == Value::kString) {
      s.SnapshotID = id.escaped ? decoded(id.raw) : std::string(id.raw);
    }
    stats = std::move(s);
  } else if (onStatus && textIs(type, "status")) {
    auto count = [&](Key k) -> std::int64_t {
      return scan[k].number() ? std::max<std::int64_t>(0, scan[k].integer()) : 0;
    };
    auto real = [&](Key k, double otherwise) {
      return scan[k].number() ? scan[k].real() : otherwise;
    };
    Status s;
    s.Fraction = std::clamp(real(kPercentDone, 0), 0.0, 1.0);
    s.FilesDone = count(kFilesDone);
    s.FilesTotal = count(kTotalFiles);
    s.BytesDone = count(kBytesDone);
    s.BytesTotal = count(kTotalBytes);
    s.SecondsElapsed = std::max(0.0, real(kSecondsElapsed, 0));
    if (const double left = real(kSecondsRemaining, -1); left >= 0) s.SecondsRemaining = left;
    onStatus(s);
  }
}

}  // namespace

void scanLine(std::string_view line, Stats& stats,
              const std::function<void(const Status&)>& onStatus) {
  // restic's lines are bare objects: trimming ASCII white space finds the
  // same text as TrimSpace unless the ends hold other bytes.
  std::string_view text = line;
  while (!text.empty() && asciiSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && asciiSpace(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '{' && text.back() == '}') {
    scanTrimmed(text, stats, onStatus);
    return;
  }
  const std::string trimmed = TrimSpace(line);
  scanTrimmed(trimmed, stats, onStatus);
}

}  // namespace tavo::restic::internal
