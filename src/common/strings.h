// Text helpers that print exactly what the Go-era programs printed: %q
// quoting, the short duration form, RFC 3339 instants, lower-case hex, and the
// small string functions the rest of the code leans on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tavo {

// ---- UTF-8 ----------------------------------------------------------------

// One decoded rune and the bytes it took. An invalid or truncated encoding
// (overlong forms and surrogates included) gives {0xFFFD, 1}; an empty input
// gives {0xFFFD, 0}. A valid U+FFFD gives {0xFFFD, 3}.
struct DecodedRune {
  char32_t rune;
  std::size_t size;
};
DecodedRune DecodeRune(std::string_view s);

// Appends the UTF-8 encoding of r; invalid runes (surrogates, > U+10FFFF)
// become U+FFFD.
void AppendRune(std::string& out, char32_t r);

// Whether the rune is printable as Go's unicode.IsPrint defines it: letters,
// marks, numbers, punctuation and symbols of Unicode 15.0, and the ASCII space.
bool IsPrint(char32_t r);

// ---- Go formatting --------------------------------------------------------

// Go's strconv.Quote (the %q verb on a string).
std::string Quote(std::string_view s);
// A text as it may reach a terminal or the log: every rune Quote escapes,
// escaped the same way (line feeds, escape sequences, invalid UTF-8, line
// separators, direction overrides), and everything else unchanged, quotes and
// backslashes included, so that escaping twice changes nothing more.
std::string EscapeUnprintable(std::string_view s);

// Go's time.Duration.String(): "0s", "1.5µs", "1m30s", "6h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// A time as its UTC calendar fields (proleptic Gregorian), without any use of
// the machine's time zone.
struct CivilTime {
  std::int64_t year;
  int month;   // 1..12
  int day;     // 1..31
  int hour;    // 0..23
  int minute;  // 0..59
  int second;  // 0..59
  int nanosecond;
};
CivilTime ToCivilUTC(std::chrono::system_clock::time_point t);

// RFC 3339 in UTC with the fraction trimmed of trailing zeros and left out
// when zero (Go's time.RFC3339Nano): "2025-01-31T14:25:01.5Z".
std::string FormatRFC3339(std::chrono::system_clock::time_point t);
// RFC 3339 in UTC to the second (Go's time.RFC3339): "2025-01-31T14:25:01Z".
std::string FormatRFC3339Seconds(std::chrono::system_clock::time_point t);
// Reads "YYYY-MM-DDThh:mm:ss[.fraction](Z|±hh:mm)" strictly, as Go's
// time.Parse(time.RFC3339, s) does for well-formed input; digits of the
// fraction past the ninth are ignored.
Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s);

// Lower-case hexadecimal (Go's %x, hex.EncodeToString).
std::string Hex(std::span<const unsigned char> bytes);
std::string Hex(std::string_view bytes);
// Go's hex.DecodeString: either case; errors "encoding/hex: odd length hex
// string" and "encoding/hex: invalid byte: U+0067 'g'".
Result<std::string> Unhex(std::string_view s);

// ---- Small string functions -----------------------------------------------

// Go's strings.TrimSpace: removes leading and trailing white space, ASCII
// (" \t\n\v\f\r") and Unicode (U+0085, U+00A0, U+2028, U+3000, ...).
std::string TrimSpace(std::string_view s);
// ASCII case mapping; other bytes are left as they are.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// ASCII case-insensitive equality.
bool EqualFold(std::string_view a, std::string_view b);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
// Go's strings.Split: Split("", ",") is {""}; an empty separator splits after
// each UTF-8 sequence (each invalid byte alone), and Split("", "") is {}.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(std::span<const std::string> elems, std::string_view sep);

}  // namespace tavo
