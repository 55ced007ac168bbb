/*
 * Checks WindowsCommandLine against a table of programs and arguments, each paired with the exact
 * command line that the C runtime's parser must split back into the same words. Arguments without
 * blanks or quotes stay bare, and backslashes are doubled only where a quote follows them,
 * including the closing quote that wraps an argument.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/process.h"

namespace tavo::detail {
namespace {

// The command line of a Windows child: each argument must come back whole
// from the C runtime's parser, whatever it holds.
TEST(WindowsCommandLine, QuotesWhatTheParserWouldSplit) {
  const struct {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"plain words stay bare", R"(C:\t\p.exe)", {"backup", "--json"}, R"(C:\t\p.exe backup --json)"},
      {"a program path with a space", R"(C:\Program Files\Tavo\restic.exe)", {"x"},
       R"("C:\Program Files\Tavo\restic.exe" x)"},
      {"an empty argument", "p", {""}, R"(p "")"},
      {"blanks", "p", {"a b", "tab\there", "new\nline"}, "p \"a b\" \"tab\there\" \"new\nline\""},
      {"backslashes before no quote stay single", "p", {R"(x\y)", R"(\\server\share)"},
       R"(p x\y \\server\share)"},
      {"a trailing backslash inside quotes is doubled", "p", {R"(C:\Program Files\)"},
       R"(p "C:\Program Files\\")"},
      {"a quote is escaped", "p", {R"(say "hi")"}, R"(p "say \"hi\"")"},
      {"backslashes before a quote are doubled", "p", {R"(a\"b)", R"(a\\"b)"},
       R"(p "a\\\"b" "a\\\\\"b")"},
      {"a text that tries to close the quote stays one argument", "p", {R"(x" /S "y)"},
       R"(p "x\" /S \"y")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For a\"b the one backslash precedes a quote, so appendWindowsArg writes 2*1+1 = 3
    // backslashes and then the quote, giving a\\\"b inside the outer quotes. The parser reads back
    // one literal backslash and a literal quote.
    EXPECT_EQ(WindowsCommandLine(c.program, c.args), c.want);
  }
}

}  // namespace
}  // namespace tavo::detail
