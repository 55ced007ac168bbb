/*
 * Checks the tavo string helpers against fixed expected outputs that match Go's behaviour: quoting
 * and escaping, UTF-8 decoding, durations, RFC 3339 formatting and parsing, hex, trimming,
 * splitting, joining and ASCII case. Most tests are tables of named cases run in a loop, with
 * SCOPED_TRACE tagging any failure with the case name. No test depends on another or shares state.
 */
#include "common/strings.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <limits>
#include <string>
#include <vector>

namespace tavo {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// Builds an instant from seconds and nanoseconds since the Unix epoch, converted with
// duration_cast to the clock's own tick. Nanoseconds may be negative: unixTime(0, -500'000'000) is
// half a second before the epoch.
system_clock::time_point unixTime(std::int64_t secs, std::int64_t nanos = 0) {
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(nanos)));
}

TEST(QuoteTest, MatchesGo) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Cases that need \x bytes are written as ordinary literals, because raw strings cannot hold
  // escapes.
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"plain", "hello world", R"("hello world")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"windows path", "C:\\Users\\Jos\xc3\xa9", "\"C:\\\\Users\\\\Jos\xc3\xa9\""},
      {"named escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"nul", std::string("a\0b", 3), R"("a\x00b")"},
      {"escape char", "\x1b[0m", R"("\x1b[0m")"},
      {"delete", "\x7f", R"("\x7f")"},
      {"e acute kept", "\xc3\xa9", "\"\xc3\xa9\""},
      {"emoji kept", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"unicode 15 symbol kept", "\xf0\x9f\x9b\x9c", "\"\xf0\x9f\x9b\x9c\""},
      {"valid U+FFFD kept", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"NEL", "\xc2\x85", R"("\u0085")"},
      {"no-break space", "\xc2\xa0", R"("\u00a0")"},
      {"soft hyphen", "\xc2\xad", R"("\u00ad")"},
      {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
      {"zero width joiner",
       "a\xe2\x80\x8d"
       "b",
       R"("a\u200db")"},
      {"byte order mark", "\xef\xbb\xbf", R"("\ufeff")"},
      {"private use", "\xee\x80\x80", R"("\ue000")"},
      {"language tag", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"last code point", "\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"invalid byte", "\xff", R"("\xff")"},
      {"invalid inside text",
       "a\xfe"
       "b",
       R"("a\xfeb")"},
      {"truncated sequence", "\xe2\x82", R"("\xe2\x82")"},
      {"truncated at end after text", "ok\xf0\x9f\x98", R"("ok\xf0\x9f\x98")"},
      {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
      {"overlong three bytes", "\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
      {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"lone continuation",
       "\x80"
       "a",
       R"("\x80a")"},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE adds the case name to any failure in this pass of the loop.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

// Printable text passes unchanged; what could break a line, move the cursor
// or turn the text around comes out as Quote's escapes.
TEST(EscapeUnprintableTest, EscapesOnlyWhatQuoteEscapes) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"plain", "0.1.0-test (build 7)", "0.1.0-test (build 7)"},
      {"quote and backslash kept", R"(a"b\c)", R"(a"b\c)"},
      {"line feed and return", "1.0\nTLS\r", R"(1.0\nTLS\r)"},
      {"escape sequence", "\x1b[1A\x1b[2K", R"(\x1b[1A\x1b[2K)"},
      {"tab", "a\tb", R"(a\tb)"},
      {"nul", std::string("a\0b", 3), R"(a\x00b)"},
      {"NEL",
       "a\xc2\x85"
       "b",
       R"(a\u0085b)"},
      {"line separator",
       "a\xe2\x80\xa8"
       "b",
       R"(a\u2028b)"},
      {"right-to-left override",
       "a\xe2\x80\xae"
       "b",
       R"(a\u202eb)"},
      {"invalid byte", "a\xff", R"(a\xff)"},
      {"e acute kept", "Jos\xc3\xa9", "Jos\xc3\xa9"},
      {"ellipsis kept", "Enrolling\xe2\x80\xa6", "Enrolling\xe2\x80\xa6"},
  };
  // Every escape produced is plain printable ASCII, so a second pass keeps it unchanged: ESC
  // becomes the four characters backslash, x, 1, b, and none of them is escaped again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeUnprintable(c.in), c.want);
    EXPECT_EQ(EscapeUnprintable(EscapeUnprintable(c.in)), c.want) << "escaping twice";
  }
}

// U+D7FF is the last code point before the surrogate range D800 to DFFF. Overlong forms and a lead
// byte followed by a non-continuation byte give size 1, so a caller moves past exactly one bad
// byte.
TEST(DecodeRuneTest, Boundaries) {
  struct Case {
    const char* name;
    std::string in;
    char32_t rune;
    std::size_t size;
  };
  const Case cases[] = {
      {"empty", "", 0xFFFD, 0},
      {"ascii", "a", 'a', 1},
      {"two bytes", "\xc2\x80", 0x80, 2},
      {"three bytes", "\xe0\xa0\x80", 0x800, 3},
      {"last before surrogates", "\xed\x9f\xbf", 0xD7FF, 3},
      {"four bytes", "\xf0\x90\x80\x80", 0x10000, 4},
      {"valid replacement", "\xef\xbf\xbd", 0xFFFD, 3},
      {"bad second byte", "\xc3(", 0xFFFD, 1},
      {"overlong two bytes", "\xc1\xbf", 0xFFFD, 1},
      {"overlong four bytes", "\xf0\x8f\xbf\xbf", 0xFFFD, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune);
    EXPECT_EQ(d.size, c.size);
  }
}

// Below 1µs the unit is ns, below 1ms it is µs (bytes C2 B5), and below 1s it is ms. Larger values
// are written as h, m and s, and a higher unit appears only if it is nonzero. Trailing zeros of
// the fraction are trimmed. For the int64 extremes, 2562047h is 9223369200s, plus 47m gives
// 9223372020s, plus 16s gives 9223372036s. The min case has magnitude 9223372036854775808ns, which
// does not fit in int64, so it checks the formatter for overflow.
TEST(FormatDurationTest, MatchesGo) {
  struct Case {
    const char* name;
    nanoseconds in;
    std::string want;
  };
  const Case cases[] = {
      {"zero", nanoseconds(0), "0s"},
      {"one nanosecond", nanoseconds(1), "1ns"},
      {"minus one nanosecond", nanoseconds(-1), "-1ns"},
      {"just below a microsecond", nanoseconds(999), "999ns"},
      {"one microsecond", microseconds(1), "1\xc2\xb5s"},
      {"fractional microseconds", nanoseconds(1500), "1.5\xc2\xb5s"},
      {"fractional milliseconds", microseconds(2200), "2.2ms"},
      {"half a second", milliseconds(500), "500ms"},
      {"just below a second", nanoseconds(999'999'999), "999.999999ms"},
      {"one and a half seconds", milliseconds(1500), "1.5s"},
      {"thirty seconds", seconds(30), "30s"},
      {"minute and a half", seconds(90), "1m30s"},
      {"six hours", hours(6), "6h0m0s"},
      {"minus a minute", minutes(-1), "-1m0s"},
      {"hours with half a second", hours(2) + minutes(45) + milliseconds(500), "2h45m0.5s"},
      {"nanosecond past an hour", hours(1) + nanoseconds(1), "1h0m0.000000001s"},
      {"hundred hours", hours(100), "100h0m0s"},
      {"max", nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {"min", nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatDuration(c.in), c.want);
  }
}

// 1738333501 is 2025-01-31T14:25:01Z. The leap-year cases cover both rules: 2000 is divisible by
// 400 and has February 29, while 2100 is divisible by 100 but not 400 and ends February on the
// 28th. The pre-epoch case needs flooring: -0.5s lies in second -1 with fraction .5. The seconds
// form drops the fraction without rounding.
TEST(RFC3339Test, Format) {
  struct Case {
    const char* name;
    system_clock::time_point in;
    std::string nano;
    std::string secs;
  };
  const Case cases[] = {
      {"epoch", unixTime(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {"whole second", unixTime(1738333501), "2025-01-31T14:25:01Z", "2025-01-31T14:25:01Z"},
      {"half second", unixTime(1738333501, 500'000'000), "2025-01-31T14:25:01.5Z",
       "2025-01-31T14:25:01Z"},
      {"all nine digits", unixTime(1738333501, 123'456'789), "2025-01-31T14:25:01.123456789Z",
       "2025-01-31T14:25:01Z"},
      {"one nanosecond", unixTime(1738333501, 1), "2025-01-31T14:25:01.000000001Z",
       "2025-01-31T14:25:01Z"},
      {"leap day", unixTime(1709164800), "2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"after a century leap day", unixTime(951868800), "2000-03-01T00:00:00Z",
       "2000-03-01T00:00:00Z"},
      {"no leap day in 2100", unixTime(4107542399), "2100-02-28T23:59:59Z", "2100-02-28T23:59:59Z"},
      {"half a second before the epoch", unixTime(0, -500'000'000), "1969-12-31T23:59:59.5Z",
       "1969-12-31T23:59:59Z"},
      {"latest instant", system_clock::time_point(nanoseconds::max()),
       "2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatRFC3339(c.in), c.nano);
    EXPECT_EQ(FormatRFC3339Seconds(c.in), c.secs);
  }
}

// An offset is subtracted to reach UTC: 16:25:01+02:00 becomes 14:25:01Z, and 08:55:01.25-05:30
// plus 5h30m becomes 14:25:01.25Z. The one-digit hour 4 is ten hours before 14, so the expected
// value is 1738333501 - 36000 = 1738297501. The last two cases are the clock's end points,
// nanoseconds::max and nanoseconds::min.
TEST(RFC3339Test, ParseAccepts) {
  struct Case {
    const char* name;
    std::string in;
    system_clock::time_point want;
  };
  const Case cases[] = {
      {"utc", "2025-01-31T14:25:01Z", unixTime(1738333501)},
      {"fraction", "2025-01-31T14:25:01.5Z", unixTime(1738333501, 500'000'000)},
      {"nine digits", "2025-01-31T14:25:01.123456789Z", unixTime(1738333501, 123'456'789)},
      {"digits past nanoseconds ignored", "2025-01-31T14:25:01.1234567899Z",
       unixTime(1738333501, 123'456'789)},
      {"offset east", "2025-01-31T16:25:01+02:00", unixTime(1738333501)},
      {"offset west with fraction", "2025-01-31T08:55:01.25-05:30",
       unixTime(1738333501, 250'000'000)},
      {"leap day", "2024-02-29T00:00:00Z", unixTime(1709164800)},
      {"one-digit hour, as Go takes it", "2025-01-31T4:25:01Z", unixTime(1738297501)},
      {"comma before the fraction", "2025-01-31T14:25:01,5Z", unixTime(1738333501, 500'000'000)},
      {"before the epoch", "1969-12-31T23:59:59.5Z", unixTime(0, -500'000'000)},
      {"latest instant", "2262-04-11T23:47:16.854775807Z",
       system_clock::time_point(nanoseconds::max())},
      {"earliest instant", "1677-09-21T00:12:43.145224192Z",
       system_clock::time_point(nanoseconds::min())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseRFC3339(c.in);
    // ASSERT ends the test on failure, so *got is never read from an error result.
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

// An empty want only checks that parsing fails. Layout mismatches quote the input, the layout, the
// unparsed rest and the layout element. Range errors give only the input and the field. Year 0001
// and any instant past .854775807 in 2262 fall outside nanoseconds since the epoch, so both are
// rejected even though they are well formed.
TEST(RFC3339Test, ParseRejects) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // the whole error text when not empty
  };
  const Case cases[] = {
      {"empty", "", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"garbage", "garbage",
       R"(parsing time "garbage" as "2006-01-02T15:04:05Z07:00": cannot parse "garbage" as "2006")"},
      {"month 13", "2025-13-01T00:00:00Z",
       R"(parsing time "2025-13-01T00:00:00Z": month out of range)"},
      {"february 29 of a common year", "2023-02-29T00:00:00Z",
       R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"trailing text", "2025-01-31T14:25:01Zjunk",
       R"(parsing time "2025-01-31T14:25:01Zjunk": extra text: "junk")"},
      {"no zone", "2025-01-31T14:25:01",
       R"(parsing time "2025-01-31T14:25:01" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"space for T", "2025-01-31 14:25:01Z", ""},
      {"hour 24", "2025-01-31T24:00:00Z", ""},
      {"second 60", "2025-01-31T14:25:60Z", ""},
      {"offset without colon", "2025-01-31T14:25:01+0200", ""},
      {"offset hour 25", "2025-01-31T14:25:01+25:00",
       R"(parsing time "2025-01-31T14:25:01+25:00": time zone offset hour out of range)"},
      {"three-digit year, rest as Go reports it", "226-04-11T23:47:16Z",
       R"(parsing time "226-04-11T23:47:16Z" as "2006-01-02T15:04:05Z07:00": cannot parse "04-11T23:47:16Z" as "2006")"},
      {"non-ASCII quoted as bytes", "2025-01-31T14:25:01Z\xc3\xa9",
       R"(parsing time "2025-01-31T14:25:01Z\xc3\xa9": extra text: "\xc3\xa9")"},
      {"day 32", "2025-01-32T00:00:00Z",
       R"(parsing time "2025-01-32T00:00:00Z": day out of range)"},
      {"day 00", "2025-01-00T00:00:00Z",
       R"(parsing time "2025-01-00T00:00:00Z": day out of range)"},
      {"point without digits", "2025-01-31T14:25:01.Z", ""},
      {"lower-case z", "2025-01-31T14:25:01z", ""},
      {"one-digit month", "2025-1-31T14:25:01Z", ""},
      {"Go's zero time is beyond the clock", "0001-01-01T00:00:00Z",
       R"(parsing time "0001-01-01T00:00:00Z": outside the range of the system clock)"},
      {"one nanosecond too late", "2262-04-11T23:47:16.854775808Z", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseRFC3339(c.in);
    // The error is read only after failure has been asserted.
    ASSERT_FALSE(got.has_value());
    if (!c.want.empty()) {
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
}

// Formatting and then parsing must give back the same instant. The cases include -86400 * 365
// seconds (1969-01-01) with 999999999ns, where the fraction of a pre-epoch time must survive, and
// a single nanosecond in 2100.
TEST(RFC3339Test, RoundTrip) {
  const system_clock::time_point times[] = {unixTime(0), unixTime(1738333501, 120'000'000),
                                            unixTime(-86400 * 365, 999'999'999),
                                            unixTime(4107542399, 1)};
  for (const auto& t : times) {
    SCOPED_TRACE(FormatRFC3339(t));
    auto back = ParseRFC3339(FormatRFC3339(t));
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(*back, t);
  }
}

// Both overloads treat each char or unsigned char as one byte and write two lower-case digits for
// it.
TEST(HexTest, Encode) {
  const std::array<unsigned char, 4> bytes = {0x00, 0xff, 0x10, 0xab};
  EXPECT_EQ(Hex(bytes), "00ff10ab");
  // The literal is split because a \x escape takes every following hex digit: "\x01ab" would be
  // one out-of-range escape, not the three bytes 01 61 62.
  EXPECT_EQ(Hex(std::string_view("\x01"
                                 "ab")),
            "016162");
  EXPECT_EQ(Hex(std::string_view()), "");
}

// Each pair of characters becomes one byte, in either case. The "abg" case shows that an invalid
// character is reported before an odd length. The bad byte is shown as U+00XX, followed by its
// quoted rune only if that rune is printable. So 0x85 (NEL) appears bare, and 0xFF appears with ÿ,
// encoded as C3 BF.
TEST(HexTest, Decode) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
    std::string err;
  };
  const Case cases[] = {
      {"empty", "", "", ""},
      {"either case", "00FFab10", std::string("\x00\xff\xab\x10", 4), ""},
      {"odd length", "abc", "", "encoding/hex: odd length hex string"},
      {"invalid letter", "zz", "", "encoding/hex: invalid byte: U+007A 'z'"},
      {"invalid last char beats odd length", "abg", "", "encoding/hex: invalid byte: U+0067 'g'"},
      {"unprintable byte", "a\x85", "", "encoding/hex: invalid byte: U+0085"},
      {"latin-1 byte shown as its rune",
       "\xff"
       "0",
       "", "encoding/hex: invalid byte: U+00FF '\xc3\xbf'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Unhex(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
}

// Unicode white space such as U+00A0, U+3000, U+0085 and U+2028 is trimmed from both ends. U+200B
// is not white space and stays. An invalid byte ends the trimming and is kept.
TEST(TrimSpaceTest, MatchesGo) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"only spaces", " \t\n\v\f\r ", ""},
      {"inner space kept", "  a b  ", "a b"},
      {"crlf", "value\r\n", "value"},
      {"unicode spaces", "\xc2\xa0x\xe3\x80\x80", "x"},
      {"NEL and line separator", "\xc2\x85x\xe2\x80\xa8", "x"},
      {"zero width space is not space", "\xe2\x80\x8bx", "\xe2\x80\x8bx"},
      {"invalid byte kept", " x\xff ", "x\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

// n separators give n+1 fields, so a leading or trailing separator yields an empty field. With an
// empty separator, each UTF-8 sequence becomes a field, and so does each invalid byte alone.
TEST(SplitTest, MatchesGo) {
  struct Case {
    const char* name;
    std::string s, sep;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"empty text", "", ",", {""}},
      {"no separator", "a", ",", {"a"}},
      {"empty fields", "a,b,,c", ",", {"a", "b", "", "c"}},
      {"only separator", ",", ",", {"", ""}},
      {"long separator", "a--b--", "--", {"a", "b", ""}},
      {"empty separator", "abc", "", {"a", "b", "c"}},
      {"empty separator on empty text", "", "", {}},
      {"empty separator keeps runes whole", "\xc3\xa9\xff", "", {"\xc3\xa9", "\xff"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Split(c.s, c.sep), c.want);
  }
}

// Join puts the separator only between elements, so empty elements still show as ", , ". The
// mappings change only ASCII letters, so À (C3 80) passes through ToLower unchanged. Strings of
// different length are never equal under EqualFold, and HasSuffix compares case-sensitively.
TEST(SmallStringsTest, JoinCaseAndAffixes) {
  EXPECT_EQ(Join(std::vector<std::string>{}, ", "), "");
  EXPECT_EQ(Join(std::vector<std::string>{"a"}, ", "), "a");
  EXPECT_EQ(Join(std::vector<std::string>{"a", "", "b"}, ", "), "a, , b");
  EXPECT_EQ(ToLower("Agent.LOG \xc3\x80"), "agent.log \xc3\x80");
  EXPECT_EQ(ToUpper("tavo-devices.log"), "TAVO-DEVICES.LOG");
  EXPECT_TRUE(EqualFold("Agent.Json", "AGENT.json"));
  EXPECT_FALSE(EqualFold("agent.json", "agent.jso"));
  EXPECT_FALSE(EqualFold("a[", "a{"));  // 0x5b and 0x7b differ by the case bit but are not letters
  EXPECT_TRUE(HasPrefix("agent.json.tmp-1-2", "agent.json.tmp-"));
  EXPECT_FALSE(HasSuffix("x.key", ".KEY"));
}

}  // namespace
}  // namespace tavo
