#include "common/utf16.h"

#include <gtest/gtest.h>

#include <string>

namespace tavo::win {
namespace {

TEST(Utf16, RoundTrips) {
  const struct {
    const char* name;
    std::string utf8;
    std::wstring utf16;
  } cases[] = {
      {"empty", "", L""},
      {"ascii", "C:\\ProgramData\\Tavo", L"C:\\ProgramData\\Tavo"},
      {"two-byte", "caff\xc3\xa8", L"caff\u00e8"},
      {"three-byte", "\xe2\x82\xac", L"\u20ac"},
      {"beyond the basic plane: a surrogate pair", "\xf0\x9f\x98\x80", std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}},
      {"an embedded NUL stays", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Widen(c.utf8);
    ASSERT_TRUE(w) << w.error().Text();
    EXPECT_EQ(*w, c.utf16);
    EXPECT_EQ(Narrow(c.utf16), c.utf8);
  }
}

// Bytes that are not UTF-8 must not turn into some other name or argument.
TEST(Utf16, InvalidUtf8IsRefused) {
  const struct {
    const char* name;
    std::string in;
  } cases[] = {
      {"a lone continuation byte", "a\x80z"},
      {"a cut sequence", "caff\xc3"},
      {"an over-long slash", "\xc0\xaf"},
      {"an encoded surrogate", "\xed\xa0\x80"},
      {"a byte never used", "\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Widen(c.in);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Text(), "invalid UTF-8");
  }
}

TEST(Utf16, LoneSurrogateBecomesReplacementCharacter) {
  EXPECT_EQ(Narrow(std::wstring{L'a', wchar_t(0xD800), L'b'}), "a\xef\xbf\xbd" "b");
}

}  // namespace
}  // namespace tavo::win
