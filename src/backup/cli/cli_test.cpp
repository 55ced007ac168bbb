/*
 * Tests the command line's core without a terminal: Main's dispatch and exit statuses, flag
 * parsing, the answer helpers, secret spans and their hiding, and JSON output. textSource feeds
 * input a few bytes per read, so LineReader must join lines across reads. run drives Main with
 * string streams for both outputs. Most tests are tables, each case traced through one call.
 */
#include "backup/cli/cli.h"
#include "backup/cli/cli_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "common/version.h"
#include "support/matchers.h"

namespace tavo::cli {
namespace {

using namespace internal;

using testsupport::IsOk;

// A byte source that hands out its text in chunks of at most `chunk` bytes,
// like a pipe would.
LineReader::Source textSource(std::string text, std::size_t chunk = 3) {
  // The position lives behind a shared pointer, so every copy of the std::function reads on from
  // the same place.
  auto pos = std::make_shared<std::size_t>(0);
  return [text = std::move(text), pos, chunk](char* buf, std::size_t n) -> Result<std::size_t> {
    // Each read gives at most chunk bytes, and 0 once everything is given, which LineReader takes
    // as the end of input: "user\n" comes as "use", "r\n", then 0.
    std::size_t take = std::min({n, chunk, text.size() - *pos});
    std::memcpy(buf, text.data() + *pos, take);
    *pos += take;
    return take;
  };
}

struct Outcome {
  int status;
  std::string out, err;
};

// Input defaults to empty, so a verb that asks anything meets the end of input.
Outcome run(std::vector<std::string> args, std::string input = "") {
  LineReader in(textSource(std::move(input)));
  std::ostringstream out, err;
  IO io{in, out, err};
  int status = Main(args, io);
  return {status, out.str(), err.str()};
}

TEST(Main, DispatchAndExitStatus) {
  const std::string usage =
      "usage: tavo-agent {install|run|status|identity|leave|uninstall|update|version}\n"
      "       tavo-agent devices-{configure|status|forget}\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"tavo-agent"}, 2, "", usage},
      {{"tavo-agent", "help"}, 2, "", usage},
      {{"tavo-agent", "Version"}, 2, "", usage},
      {{"tavo-agent", "version"}, 0, "tavo-agent 1.5.0\n", ""},
      {{"tavo-agent", "--version"}, 0, "tavo-agent 1.5.0\n", ""},
      {{"tavo-agent", "-v", "extra", "--flag"}, 0, "tavo-agent 1.5.0\n", ""},
  };
  // The compiled version is expected to be "1.5.0". Extra words after "-v" are ignored, and "help"
  // and "Version" are no verbs.
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(PublishedVersion(), "1.5.0");
}

TEST(ParseFlags, Table) {
  struct Case {
    std::vector<std::string> args;
    Flags want;
  } cases[] = {
      {{"--server", "a.example", "--yes", "--paths=C:\\Users"},
       {{"server", "a.example"}, {"yes", "true"}, {"paths", "C:\\Users"}}},
      {{"--a", "--b", "x"}, {{"a", "true"}, {"b", "x"}}},
      {{"--a="}, {{"a", ""}}},
      {{"x", "--a"}, {{"a", "true"}}},
      {{"--a=b=c"}, {{"a", "b=c"}}},
      {{"-a", "x"}, {}},
      {{"--"}, {{"", "true"}}},
      {{"--x=1", "--x", "2"}, {{"x", "2"}}},
      {{"--force", "now"}, {{"force", "now"}}},
      {{"--p=--odd"}, {{"p", "--odd"}}},
      {{}, {}},
  };
  // "--" alone gives an empty name, and "-a x" gives nothing because both words are skipped.
  // "--x=1 --x 2" keeps 2, and "--p=--odd" shows that a dashed value passes only after "=".
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    EXPECT_EQ(parseFlags(c.args), c.want);
  }
  EXPECT_EQ(flag(parseFlags({"--a", "1"}), "b"), "");
}

TEST(Truthy, Table) {
  // Case and surrounding blanks, tabs and line feeds included, are ignored.
  for (const char* yes : {"1", "y", "on", "yes", "true", " YES ", "\tTrue\n", "Y"}) {
    SCOPED_TRACE(yes);
    EXPECT_TRUE(truthy(yes));
  }
  // Only whole words count: "t", "enabled" and "yes please" are false.
  for (const char* no : {"", "no", "0", "enabled", "yes please", "t", " "}) {
    SCOPED_TRACE(no);
    EXPECT_FALSE(truthy(no));
  }
}

TEST(Helpers, FirstNonEmptyAndSplitPaths) {
  // Blank entries are passed over and the first other one comes back trimmed.
  EXPECT_EQ(firstNonEmpty({"", "  ", " b ", "c"}), "b");
  EXPECT_EQ(firstNonEmpty({"", " "}), "");
  EXPECT_EQ(firstNonEmpty({}), "");

  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {" , ", {}},
      {"C:\\Data, ,D:\\Work", {"C:\\Data", "D:\\Work"}},
      {" /srv/a ,/srv/b,", {"/srv/a", "/srv/b"}},
  };
  // Blank pieces and a trailing comma add no path.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(splitPaths(c.in), c.want);
  }
}

TEST(Prompt, ReadsLinesOneAfterAnother) {
  // Read 3 bytes at a time, each line spans several reads; the trailing "\r" and blanks of the
  // first line are trimmed off.
  LineReader in(textSource("  first answer \r\nsecond\nlast-without-newline"));
  std::ostringstream out, err;
  IO io{in, out, err};
  EXPECT_EQ(prompt(io, "Q1? "), "first answer");
  EXPECT_EQ(prompt(io, "Q2? "), "second");
  EXPECT_EQ(prompt(io, "Q3? "), "last-without-newline");
  EXPECT_EQ(prompt(io, "Q4? "), "");  // end of input gives an empty answer
  // Prompts end no line, and answers are not copied to out.
  EXPECT_EQ(out.str(), "Q1? Q2? Q3? Q4? ");
}

TEST(ReadSecret, PipedInputAndEndOfInput) {
  LineReader in(textSource("user\n s3cret \n"));
  std::ostringstream out, err;
  IO io{in, out, err};
  // prompt and readSecret share one reader, so the secret is the second line.
  EXPECT_EQ(prompt(io, "User: "), "user");
  auto secret = readSecret(io, "Password: ");
  ASSERT_THAT(secret, IsOk());
  EXPECT_EQ(*secret, "s3cret");
  // With the input used up and nothing read, readSecret fails instead of returning an empty
  // secret.
  auto none = readSecret(io, "Again: ");
  EXPECT_FALSE(none);
  // A line end follows each secret question, the failed one too.
  EXPECT_EQ(out.str(), "User: Password: \nAgain: \n");
}

// A read that fails is not the end of the input: its error is the answer.
TEST(ReadSecret, ReadFailureIsReported) {
  const Error eio = Error::New("read /dev/stdin: input/output error");
  struct Case {
    std::string name;
    std::string before;  // what the source gives before it fails
    std::string wantErr;
  } cases[] = {
      {"nothing read", "", eio.Text()},
      {"part of a line read", "s3c", eio.Text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto given = std::make_shared<bool>(false);
    // The source gives `before` once, then fails; with nothing before, its first read fails.
    LineReader in([&, given](char* buf, std::size_t n) -> Result<std::size_t> {
      if (*given || c.before.empty()) return eio;
      *given = true;
      const std::size_t take = std::min(n, c.before.size());
      std::memcpy(buf, c.before.data(), take);
      return take;
    });
    std::ostringstream out, err;
    IO io{in, out, err};
    auto secret = readSecret(io, "Password: ");
    // The part "s3c" already read is dropped: the error is the answer.
    ASSERT_FALSE(secret) << *secret;
    EXPECT_EQ(secret.error().Text(), c.wantErr);
    EXPECT_EQ(out.str(), "Password: \n");
  }
}

// The values of --password, wherever parseFlags would find them after the
// verb, and nothing else.
TEST(SecretSpans, Table) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<ArgSpan> want;
  } cases[] = {
      {"value after the flag",
       {"tavo-agent", "install", "--yes", "--password", "pw", "--paths", "/a"},
       {{4, 0}}},
      {"value after =", {"tavo-agent", "install", "--password=p=w"}, {{2, 11}}},
      {"every occurrence",
       {"tavo-agent", "init", "--password", "a", "--password=b"},
       {{3, 0}, {4, 11}}},
      {"a bare flag has no value", {"tavo-agent", "install", "--password", "--yes"}, {}},
      {"an empty value", {"tavo-agent", "install", "--password="}, {}},
      {"a flag that only looks alike", {"tavo-agent", "install", "--passwords", "x"}, {}},
      {"consumed as another flag's value",
       {"tavo-agent", "install", "--username", "--password"},
       {}},
      {"the verb itself is no flag", {"tavo-agent", "--password", "x"}, {}},
      {"after any verb", {"tavo-agent", "status", "--password", "pw"}, {{3, 0}}},
  };
  // A value after "=" starts 11 bytes in, past "--password="; a value read as the next word has
  // offset 0. "--username --password" gives no span because both flags are bare. Scanning starts
  // after the verb, so "tavo-agent --password x" gives none.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(secretSpans(c.args), c.want);
  }
}

TEST(HideSecretArguments, OverwritesTheValuesInPlace) {
  // argv points into these writable strings, which HideSecretArguments changes in place.
  std::string storage[] = {"tavo-agent", "install", "--password",      "s3cret",
                           "--username", "admin",   "--password=other"};
  std::vector<char*> argv;
  for (auto& a : storage) argv.push_back(a.data());
  HideSecretArguments(static_cast<int>(argv.size()), argv.data());
  // Each value keeps its length, six x's for "s3cret" and five for "other"; flag names and the
  // username are untouched.
  const std::vector<std::string> want = {"tavo-agent", "install", "--password",      "xxxxxx",
                                         "--username", "admin",   "--password=xxxxx"};
  std::vector<std::string> got(argv.begin(), argv.end());
  EXPECT_EQ(got, want);
}

TEST(PrintJSON, IndentedWithLineEnd) {
  LineReader in(textSource(""));
  std::ostringstream out, err;
  IO io{in, out, err};
  // ordered_json keeps insertion order, so zeta is written before alpha.
  nlohmann::ordered_json v = {{"zeta", 1}, {"alpha", {{"list", {1, 2}}}}, {"html", "<a&b>"}};
  EXPECT_FALSE(printJSON(io, v));
  EXPECT_EQ(out.str(),
            "{\n  \"zeta\": 1,\n  \"alpha\": {\n    \"list\": [\n      1,\n      2\n    ]\n  },\n"
            "  \"html\": \"\\u003ca\\u0026b\\u003e\"\n}\n");
}

}  // namespace
}  // namespace tavo::cli
