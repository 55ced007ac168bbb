/*
 * Tests the restic runner in pieces, then as a whole. The pieces are version probing and its
 * per-binary caches, command lines and the filtered child environment, snapshot id checks,
 * exclusion escaping, cleanup of error text, and the conversion of summary and status JSON. Two
 * line readers must agree on every line. The whole is shell scripts run as restic, which print
 * fixed output or record their arguments. The script() helper writes an executable into the
 * temporary folder and path() names files there. versionOK must run before args or extraOptions
 * can show a version's extra options, because both read what the check cached for that binary
 * path.
 */
#include "backup/restic/restic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <thread>

#include "backup/restic/restic_internal.h"
#include "support/restic.h"
#include "common/json.h"
#include "common/strings.h"

namespace tavo::restic {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDirTest;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

using internal::childEnv;
using internal::ExcludeArgs;
using internal::excludeArgs;
using internal::extraOptions;
using internal::kWindows;
using internal::lastLines;
using internal::statusFromJSON;
using internal::summaryToStats;
using internal::trimSeparator;
using internal::versionOK;

// ---- Version check ----------------------------------------------------------

class ResticVersionTest : public TempDirTest {};

// Each case runs a script that prints output and exits with exitCode, then checks three things:
// versionOK, the cached Version, and the args line. The stuck-request timeout pair must sit after
// the TLS options and before the subcommand when wanted. From the cases, 0.17.x and 1.0.0 get the
// option while 0.16.4 and 0.11 do not. 0.10.0 fails the check but its version is still cached.
// Unparsable text, a leading "v" or a nonzero exit caches nothing, so Version returns "".
TEST_F(ResticVersionTest, VersionCheckAndCaches) {
  struct Case {
    std::string name;
    std::string output;
    int exitCode;
    bool wantOK;
    std::string wantVersion;  // "" when nothing may be cached
    // Whether args must carry "--stuck-request-timeout 15m" for this version.
    bool wantStuck;
  };
  const Case cases[] = {
      {"0.16.4 is usable without the option",
       "restic 0.16.4 compiled with go1.21.1 on linux/amd64\n", 0, true, "0.16.4", false},
      {"0.10.0 is too old but still read", "restic 0.10.0 compiled with go1.15 on linux/amd64\n", 0,
       false, "0.10.0", false},
      {"1.0.0 is usable with the option", "restic 1.0.0 compiled with go1.24 on linux/amd64\n", 0,
       true, "1.0.0", true},
      {"0.17.3 gets the option", "restic 0.17.3 compiled with go1.23.3 on windows/amd64\n", 0, true,
       "0.17.3", true},
      {"0.11 is the oldest usable", "restic 0.11", 0, true, "0.11", false},
      {"blank lines and a suffix", "\n\n  restic 0.17.0-dev (compiled manually)\n", 0, true,
       "0.17.0-dev", true},
      {"another first word", "Restic 0.17.3 compiled with go1.23\n", 0, false, "", false},
      {"one field only", "restic\n", 0, false, "", false},
      {"no minor number", "restic 17 compiled\n", 0, false, "", false},
      {"a letter before the number", "restic v0.17.3\n", 0, false, "", false},
      {"a number too large", "restic 0.99999999999999999999\n", 0, false, "", false},
      {"failing program", "restic 0.17.3 compiled with go1.23.3\n", 1, false, "", false},
      {"no output", "", 0, false, "", false},
  };
  // Each case gets its own script name, so its cache entry, keyed by path, starts empty and no
  // earlier case can answer for it.
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bin = script(fmt::format("restic-{}", i++),
                             fmt::format("printf '%s' '{}'\nexit {}", c.output, c.exitCode));
    EXPECT_EQ(versionOK(Context::Background(), bin), c.wantOK);
    EXPECT_EQ(Version(bin), c.wantVersion);
    // The Runner is built after the check so that args reads the entry versionOK just stored for
    // bin.
    Runner r{.Bin = bin, .Repo = "rest:https://h/r", .CACert = "ca.crt", .ClientCert = "c.pem"};
    std::vector<std::string> want{"-r",     "rest:https://h/r",  "--cacert",
                                  "ca.crt", "--tls-client-cert", "c.pem"};
    if (c.wantStuck) {
      want.push_back("--stuck-request-timeout");
      want.push_back("15m");
    }
    want.push_back("snapshots");
    EXPECT_EQ(r.args({"snapshots"}), want);
  }
}

// A path with no program behind it fails the check and leaves no cached version.
TEST_F(ResticVersionTest, MissingProgramIsNotUsable) {
  EXPECT_FALSE(versionOK(Context::Background(), path("absent")));
  EXPECT_EQ(Version(path("absent")), "");
}

// The same path is rewritten between checks. A passing check replaces the cached version and
// options: 1.0.0 adds the option, 0.16.4 drops it and 0.17.1 brings it back. The failing 0.9.0 run
// with exit 2 leaves 0.17.1 and its option as they were.
TEST_F(ResticVersionTest, LaterChecksUpdateOrKeepTheCaches) {
  std::string bin = path("restic");
  // Rewriting the script at the one path keeps the cache key the same across answers.
  auto answer = [&](std::string body) { script("restic", body); };

  answer("echo 'restic 1.0.0 compiled'");
  ASSERT_TRUE(versionOK(Context::Background(), bin));
  EXPECT_THAT(extraOptions(bin), ElementsAre("--stuck-request-timeout", "15m"));

  // An older program at the same path loses the option.
  answer("echo 'restic 0.16.4 compiled'");
  ASSERT_TRUE(versionOK(Context::Background(), bin));
  EXPECT_EQ(Version(bin), "0.16.4");
  EXPECT_TRUE(extraOptions(bin).empty());

  answer("echo 'restic 0.17.1 compiled'");
  ASSERT_TRUE(versionOK(Context::Background(), bin));

  // A failed check changes nothing that was cached.
  answer("echo 'restic 0.9.0 compiled'; exit 2");
  EXPECT_FALSE(versionOK(Context::Background(), bin));
  EXPECT_EQ(Version(bin), "0.17.1");
  EXPECT_THAT(extraOptions(bin), ElementsAre("--stuck-request-timeout", "15m"));
}

// The context is cancelled before the call, so the check fails and caches nothing, even though the
// script would print a usable version.
TEST_F(ResticVersionTest, CancelledContextIsNotUsable) {
  std::string bin = script("restic", "echo 'restic 0.17.3 compiled'");
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(versionOK(ctx, bin));
  EXPECT_EQ(Version(bin), "");
}

// ---- Command lines ------------------------------------------------------------

TEST(ResticCommandTest, PasswordOnlyInTheEnvironment) {
  // An inherited RESTIC_PASSWORD is set before cmd to show it is replaced, not kept beside the
  // runner's. It is unset right after so later tests do not see it.
  os::Setenv("RESTIC_PASSWORD", "inherited");
  Runner r{.Bin = "/opt/restic",
           .Repo = "rest:https://appliance:8443/repo",
           .CACert = "/state/tavo-mtls-ca.crt",
           .ClientCert = "/state/client.pem",
           .Password = "s3cret pass"};
  // cmd puts the repository and certificate options before the subcommand's arguments. It carries
  // a full environment, and the password appears only there, never in args.
  ProcessSpec spec = r.cmd({"backup", "--json"});
  os::Unsetenv("RESTIC_PASSWORD");

  EXPECT_EQ(spec.program, "/opt/restic");
  EXPECT_THAT(spec.args, ElementsAre("-r", "rest:https://appliance:8443/repo", "--cacert",
                                     "/state/tavo-mtls-ca.crt", "--tls-client-cert",
                                     "/state/client.pem", "backup", "--json"));
  ASSERT_TRUE(spec.env.has_value());
  // Counting the matches proves there is exactly one RESTIC_PASSWORD entry and that it holds the
  // runner's value.
  int found = 0;
  for (const auto& e : *spec.env) {
    if (HasPrefix(e, "RESTIC_PASSWORD=")) {
      ++found;
      EXPECT_EQ(e, "RESTIC_PASSWORD=s3cret pass");
    }
  }
  EXPECT_EQ(found, 1);
  // The rest of the environment is this process's.
  EXPECT_GT(spec.env->size(), 1u);
}

// restic takes a password command or file before RESTIC_PASSWORD, and its
// repository and certificates from other variables: none of them reaches it.
TEST(ResticCommandTest, EnvironmentCannotOverrideTheRunner) {
  struct Case {
    std::string entry;
    bool kept;
  };
  // Every RESTIC_ entry is dropped, including unknown names, the lower-case spelling and the bare
  // "RESTIC_" prefix. The exceptions are the cache, compression, pack size, read concurrency and
  // progress rate settings, which stay. Names that merely contain the prefix later, and entries
  // with no "=", pass through unchanged.
  const std::vector<Case> cases = {
      {"RESTIC_PASSWORD_COMMAND=touch /tmp/p", false},
      {"RESTIC_PASSWORD_FILE=/tmp/pw", false},
      {"RESTIC_PASSWORD=inherited", false},
      {"RESTIC_REPOSITORY=/tmp/repo", false},
      {"RESTIC_REPOSITORY_FILE=/tmp/repo-name", false},
      {"RESTIC_CACERT=/tmp/ca.pem", false},
      {"RESTIC_TLS_CLIENT_CERT=/tmp/client.pem", false},
      {"RESTIC_KEY_HINT=abc", false},
      {"RESTIC_FROM_PASSWORD_COMMAND=touch /tmp/p", false},
      {"RESTIC_SOME_FUTURE_SETTING=x", false},
      {"restic_password_command=touch /tmp/p", false},
      {"RESTIC_=x", false},
      {"RESTIC_CACHE_DIR=/var/cache/restic", true},
      {"RESTIC_COMPRESSION=max", true},
      {"RESTIC_PACK_SIZE=64", true},
      {"RESTIC_READ_CONCURRENCY=4", true},
      {"RESTIC_PROGRESS_FPS=0.1", true},
      {"PATH=/usr/bin:/bin", true},
      {"HOME=/root", true},
      {"XRESTIC_PASSWORD_COMMAND=x", true},
      {"NOEQUALS", true},
  };
  std::vector<std::string> env;
  for (const auto& c : cases) env.push_back(c.entry);
  // childEnv filters the given list and adds the password, so the result holds exactly one
  // RESTIC_PASSWORD entry with the runner's value.
  const std::vector<std::string> got = childEnv(env, "s3cret pass");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(std::count(got.begin(), got.end(), c.entry), c.kept ? 1 : 0);
  }
  EXPECT_EQ(std::count(got.begin(), got.end(), "RESTIC_PASSWORD=s3cret pass"), 1);

  // cmd takes this process's environment through the same filter.
  os::Setenv("RESTIC_PASSWORD_COMMAND", "touch /tmp/p");
  os::Setenv("RESTIC_CACHE_DIR", "/var/cache/restic");
  // cmd reads this process's environment when it is called, so the two variables must stay set
  // until after this line.
  const ProcessSpec spec = Runner{.Bin = "/opt/restic", .Password = "pw"}.cmd({"snapshots"});
  os::Unsetenv("RESTIC_PASSWORD_COMMAND");
  os::Unsetenv("RESTIC_CACHE_DIR");
  ASSERT_TRUE(spec.env.has_value());
  for (const auto& e : *spec.env) {
    // A prefix match rather than equality catches the variable under any value.
    EXPECT_FALSE(HasPrefix(e, "RESTIC_PASSWORD_COMMAND")) << e;
  }
  EXPECT_EQ(std::count(spec.env->begin(), spec.env->end(), "RESTIC_CACHE_DIR=/var/cache/restic"),
            1);
}

// From the cases, an id is accepted only as "latest" or as lower-case hex digits up to restic's
// full id length. Empty text, one digit too many, upper case, a dash, a space, a path suffix or a
// non-hex letter is refused, so an option-shaped text can never stand in the snapshot position.
TEST(ResticCommandTest, SnapshotIDs) {
  struct Case {
    std::string id;
    bool want;
  };
  const std::vector<Case> cases = {
      {"latest", true},
      {"a4116864", true},
      {"a4116864ae12ba93165417d11fed878cb2aead1cf220466238a13cb5f6c47c65", true},
      {"0", true},
      {"", false},
      {"a4116864ae12ba93165417d11fed878cb2aead1cf220466238a13cb5f6c47c650", false},
      {"A4116864", false},
      {"Latest", false},
      {"latest:/home", false},
      {"--password-command=touch /tmp/p", false},
      {"-a4116864", false},
      {"a4116864 ", false},
      {"a41168g4", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(ValidSnapshotID(c.id), c.want);
  }
}

// ---- Exclusions ---------------------------------------------------------------

TEST(ResticExcludeTest, Patterns) {
  struct Case {
    std::string name;
    std::vector<std::string> in;
    std::vector<std::string> wantWindows;
    std::vector<std::string> wantPOSIX;
  };
  const Case cases[] = {
      {"drive root stays", {"C:\\"}, {"--iexclude", "C:\\"}, {"--exclude", "C:\\\\"}},
      {"trailing separator dropped",
       {"C:\\Temp\\"},
       {"--iexclude", "C:\\Temp"},
       {"--exclude", "C:\\\\Temp"}},
      {"blank gives nothing", {"   ", ""}, {}, {}},
      {"wildcards made literal",
       {"C:\\data\\*.tmp"},
       {"--iexclude", "C:\\data\\[*].tmp"},
       {"--exclude", "C:\\\\data\\\\[*].tmp"}},
      {"question mark and bracket",
       {"/srv/a?[b]"},
       {"--iexclude", "/srv/a[?][[]b]"},
       {"--exclude", "/srv/a[?][[]b]"}},
      {"white space trimmed first, then separators",
       {"  /var/tmp//  "},
       {"--iexclude", "/var/tmp"},
       {"--exclude", "/var/tmp"}},
      {"order kept, blanks skipped",
       {"/a", " ", "/b/"},
       {"--iexclude", "/a", "--iexclude", "/b"},
       {"--exclude", "/a", "--exclude", "/b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With no backslashes in the input, the two forms differ only in the option name.
    EXPECT_EQ(excludeArgs(c.in, true), c.wantWindows);
    EXPECT_EQ(excludeArgs(c.in, false), c.wantPOSIX);
    EXPECT_EQ(ExcludeArgs(c.in), kWindows ? c.wantWindows : c.wantPOSIX);
  }
}

TEST(ResticExcludeTest, TrimSeparator) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"/", "/"},         {"//", "/"},  {"\\\\", "\\"},  {"C:\\", "C:\\"},      {"C:/", "C:/"},
      {"C:\\\\", "C:\\"}, {"C:", "C:"}, {"ab:/", "ab:"}, {"D:\\x\\/", "D:\\x"}, {"x", "x"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trimSeparator(c.in), c.want);
  }
}

// ---- Messages -----------------------------------------------------------------

TEST(ResticMessageTest, LastLines) {
  struct Case {
    std::string name;
    std::string in;
    std::size_t n;
    std::string want;
  };
  // lastLines drops complete ESC-[ sequences and control characters except tab. A lone ESC or an
  // unfinished sequence loses only the ESC: ESC]0;title then BEL then x gives "]0;titlex". The
  // whole text is trimmed before it is split on newlines, and a CR before LF goes with it. The
  // last n lines are joined with single spaces, and blank lines count toward n. For example, "
  // \n\n a \n b\n\n" trims to "a \n b", whose lines "a " and " b" join to "a   b".
  const Case cases[] = {
      {"colours removed, last three joined",
       "Fatal: first\n\x1b[31mError\x1b[0m: one\r\nline two\n\x1b[1;33mwarn\x1b[0m\nlast\n", 3,
       "line two warn last"},
      {"fewer lines than asked", "only\nthis", 3, "only this"},
      {"cursor controls", "\x1b[?25lhidden\x1b[2K\x1b[1A", 3, "hidden"},
      {"control characters dropped, tab kept",
       "a\x07"
       "b\x7f"
       "c\td\x1b",
       3, "abc\td"},
      {"not an escape sequence", "\x1b]0;title\x07x\x1b[12", 3, "]0;titlex[12"},
      {"trimmed before splitting", "  \n\n a \n b\n\n", 3, "a   b"},
      {"blank lines inside count", "a\n\nb", 2, " b"},
      {"nothing left", " \x1b[0m \n", 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lastLines(c.in, c.n), c.want);
  }
}

// ---- Statistics -----------------------------------------------------------------

TEST(ResticStatsTest, SummaryToStats) {
  // Only files_new, files_changed, data_added, total_duration and snapshot_id are read, and
  // files_unmodified is ignored. Counts are truncated toward zero, so 2.9 gives 2 and -1.9 gives
  // -1. Any other JSON type gives zero or an empty id. Values past int64 are held at its maximum.
  // 9007199254740993, which is 2^53+1 and has no exact double, must come through exactly.
  struct Case {
    std::string name;
    std::string summary;
    Stats want;
  };
  const Case cases[] = {
      {"restic's summary",
       R"({"message_type":"summary","files_new":3,"files_changed":1,"files_unmodified":7,)"
       R"("data_added":1048576,"total_duration":2.5,"snapshot_id":"5bde76cb"})",
       {.FilesNew = 3,
        .FilesChanged = 1,
        .BytesAdded = 1048576,
        .SnapshotID = "5bde76cb",
        .Duration = 2.5}},
      {"fractions truncated",
       R"({"files_new":2.9,"files_changed":-1.9,"data_added":1e3,"total_duration":1})",
       {.FilesNew = 2, .FilesChanged = -1, .BytesAdded = 1000, .Duration = 1}},
      {"other types count as zero",
       R"({"files_new":"3","files_changed":true,"data_added":null,"total_duration":"1.5",)"
       R"("snapshot_id":42})",
       {}},
      {"beyond 64 bits held at the limit",
       R"({"data_added":1e30})",
       {.BytesAdded = std::numeric_limits<std::int64_t>::max()}},
      {"large sizes exact", R"({"data_added":9007199254740993})", {.BytesAdded = 9007199254740993}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = ParseJSON(c.summary);
    ASSERT_TRUE(doc) << doc.error().Text();
    EXPECT_EQ(summaryToStats(*doc), c.want);
  }
}

// percent_done is held inside 0 to 1, so 7 gives 1 and -0.5 gives 0. Counts and seconds below zero
// read as 0, and values past int64 read as its maximum. Wrong JSON types read as zero.
// message_type is not needed here: the out-of-range line has none.
TEST(ResticStatusTest, FromStatusLines) {
  struct Case {
    std::string name;
    std::string line;
    Status want;
  } cases[] = {
      {"while scanning",
       R"({"message_type":"status","percent_done":0,"total_files":1,"total_bytes":50000000})",
       {.FilesTotal = 1, .BytesTotal = 50000000}},
      {"all fields",
       R"({"message_type":"status","seconds_elapsed":12,"seconds_remaining":30,)"
       R"("percent_done":0.42,"total_files":40,"files_done":17,"total_bytes":3000,)"
       R"("bytes_done":1260,"current_files":["/a","/b"]})",
       {.Fraction = 0.42,
        .FilesDone = 17,
        .FilesTotal = 40,
        .BytesDone = 1260,
        .BytesTotal = 3000,
        .SecondsElapsed = 12,
        .SecondsRemaining = 30}},
      {"out of range held in range",
       R"({"percent_done":7,"files_done":-3,"bytes_done":1e30,"seconds_elapsed":-1,)"
       R"("seconds_remaining":-5})",
       {.Fraction = 1, .BytesDone = std::numeric_limits<std::int64_t>::max()}},
      {"below zero", R"({"percent_done":-0.5})", {}},
      {"other types count as zero",
       R"({"percent_done":"0.5","total_bytes":true,"bytes_done":null,"seconds_remaining":"9"})",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = ParseJSON(c.line);
    ASSERT_TRUE(doc) << doc.error().Text();
    EXPECT_EQ(statusFromJSON(*doc), c.want);
  }
}

// Every line through both readers: the document parser and the scanner that
// reads the bytes in place must agree, on good lines and on broken ones.
TEST(ResticLineTest, ScannerAgreesWithTheParser) {
  // Odd starting values make any change visible. A line that must not touch the stats would
  // otherwise lose FilesNew -7 and Unreadable "kept". A summary must replace both.
  const Stats before{.FilesNew = -7, .Unreadable = "kept"};
  // 9999 nested empty arrays. Under one key they make the deepest line still read; wrapped in one
  // more array the line is too deep and is dropped.
  const std::string deep = std::string(9999, '[') + std::string(9999, ']');
  struct Case {
    std::string name;
    std::string line;
    std::optional<Stats> summary;  // nullopt: the stats are left as they were
    // What the callback must see, in order. It is empty for summaries and for dropped lines.
    std::vector<Status> statuses;
  };
  // Only the line's own top-level keys count, and the last of a repeated key wins even when its
  // value is a string or a container, which then reads as zero. The type must be exactly status or
  // summary after unescaping: a second message_type of summary turns the line into an empty
  // summary. Invalid UTF-8 bytes and unpaired surrogates each become U+FFFD. Any syntax fault,
  // too-deep nesting, a number beyond a double even under an unread key, a raw control character
  // or trailing text drops the whole line. A NUL ends the input.
  const Case cases[] = {
      {"status", R"({"message_type":"status","seconds_elapsed":3,"seconds_remaining":3,"percent_done":0.5,)"
       R"("total_files":4,"files_done":2,"total_bytes":200,"bytes_done":100,)"
       R"("current_files":["/a","/b"]})", std::nullopt,
       {{.Fraction = 0.5,
         .FilesDone = 2,
         .FilesTotal = 4,
         .BytesDone = 100,
         .BytesTotal = 200,
         .SecondsElapsed = 3,
         .SecondsRemaining = 3}}},
      {"summary replaces everything",
       R"({"message_type":"summary","files_new":1,"data_added":10,"total_duration":0.5,)"
       R"("snapshot_id":"aaaa1111"})",
       Stats{.FilesNew = 1, .BytesAdded = 10, .SnapshotID = "aaaa1111", .Duration = 0.5},
       {}},
      {"type after the fields, white space around",
       " \t{ \"files_done\" : 5 , \"message_type\" : \"status\" }\r\n",
       std::nullopt,
       {{.FilesDone = 5}}},
      {"Unicode spaces trimmed as before", "\u00a0{\"message_type\":\"status\"}\u3000",
       std::nullopt, {{}}},
      {"the last of a repeated key wins",
       R"({"message_type":"status","files_done":5,"files_done":"x","total_files":1,)"
       R"("total_files":9})",
       std::nullopt,
       {{.FilesTotal = 9}}},
      {"a repeated type", R"({"message_type":"status","message_type":"summary"})", Stats{}, {}},
      {"escaped keys and type",
       R"({"message\u005ftype":"s\u0075mmary","files\u005fnew":3,"snapshot\u005Fid":"a\/b"})",
       Stats{.FilesNew = 3, .SnapshotID = "a/b"},
       {}},
      {"nested keys are not the line's",
       R"({"message_type":"status","x":{"files_done":5,"message_type":"summary"},)"
       R"("y":[{"files_done":6}]})",
       std::nullopt,
       {{}}},
      {"a container under a key read",
       R"({"message_type":"summary","files_new":4,"files_new":[1],"snapshot_id":{"a":"b"}})",
       Stats{}, {}},
      {"numbers as the parser stores them",
       R"({"message_type":"summary","files_new":-0,"files_changed":18446744073709551615,)"
       R"("data_added":-9223372036854775809,"total_duration":-0.0e-400})",
       Stats{.FilesChanged = std::numeric_limits<std::int64_t>::max(),
             .BytesAdded = std::numeric_limits<std::int64_t>::min()},
       {}},
      {"beyond 64 bits", R"({"message_type":"summary","data_added":184467440737095516150})",
       Stats{.BytesAdded = std::numeric_limits<std::int64_t>::max()}, {}},
      {"exponent and fraction",
       R"({"message_type":"status","percent_done":25E-2,"bytes_done":1.5e3,)"
       R"("seconds_remaining":-0.5,"seconds_elapsed":1e-320})",
       std::nullopt,
       {{.Fraction = 0.25, .BytesDone = 1500, .SecondsElapsed = 1e-320}}},
      {"invalid UTF-8 and lone surrogates read as U+FFFD",
       "{\"message_type\":\"summary\",\"snapshot_id\":\"a\xff\xc3(\\ud800x\\udc00\\ud83d\\ude00\"}",
       Stats{.SnapshotID = "a\xef\xbf\xbd\xef\xbf\xbd(\xef\xbf\xbdx\xef\xbf\xbd\xf0\x9f\x98\x80"},
       {}},
      {"escapes decoded", R"({"message_type":"summary","snapshot_id":"\"\\\b\f\n\r\t\u00e9\u0000"})",
       Stats{.SnapshotID = std::string("\"\\\b\f\n\r\t\xc3\xa9\0", 10)}, {}},
      {"type with a byte above ASCII", "{\"message_type\":\"status\xc2\xa0\"}", std::nullopt, {}},
      {"type not a string", R"({"message_type":1,"files_done":3})", std::nullopt, {}},
      {"no type", R"({"files_done":3})", std::nullopt, {}},
      {"another type", R"({"message_type":"verbose_status","files_done":3})", std::nullopt, {}},
      {"deep but within the limit", R"({"message_type":"status","x":)" + deep + "}", std::nullopt,
       {{}}},
      // Broken lines are passed over whole.
      {"too deep", R"({"message_type":"status","x":[)" + deep + "]}", std::nullopt, {}},
      {"not an object", R"(["message_type","status"])", std::nullopt, {}},
      {"text after the object", R"({"message_type":"status"} x)", std::nullopt, {}},
      {"two objects", R"({"message_type":"status"}{})", std::nullopt, {}},
      {"trailing comma", R"({"message_type":"status",})", std::nullopt, {}},
      {"missing colon", R"({"message_type" "status"})", std::nullopt, {}},
      {"unclosed", R"({"message_type":"status","x":[1,2)", std::nullopt, {}},
      {"leading zero", R"({"message_type":"status","x":01})", std::nullopt, {}},
      {"bare fraction", R"({"message_type":"status","x":1.})", std::nullopt, {}},
      {"bare exponent", R"({"message_type":"status","x":1e+})", std::nullopt, {}},
      {"plus sign", R"({"message_type":"status","x":+1})", std::nullopt, {}},
      {"too large for a double, unread key", R"({"message_type":"status","x":1e400})",
       std::nullopt, {}},
      {"too large for a double, as digits",
       R"({"message_type":"summary","x":)" + std::string(400, '9') + "}", std::nullopt, {}},
      {"control character in a string", "{\"message_type\":\"status\",\"x\":\"a\tb\"}",
       std::nullopt, {}},
      // The parser takes a NUL byte for the end of its input.
      {"NUL after the object ends the text",
       std::string("{\"message_type\":\"status\"}\0 x", 28), std::nullopt, {{}}},
      {"NUL inside the object", std::string("{\"message_type\":\"status\"\0}", 26),
       std::nullopt, {}},
      {"unknown escape", R"({"message_type":"status","x":"\x"})", std::nullopt, {}},
      {"short unicode escape", R"({"message_type":"status","x":"\u12"})", std::nullopt, {}},
      {"non-hex unicode escape", R"({"message_type":"status","x":"\uD8zz"})", std::nullopt, {}},
      {"backslash at the end", "{\"message_type\":\"status\",\"x\":\"\\", std::nullopt, {}},
      {"misspelt literal", R"({"message_type":"status","x":nul})", std::nullopt, {}},
      {"byte above ASCII outside strings", "{\"message_type\":\"status\",\"x\":\xc3\xa9}",
       std::nullopt, {}},
      {"single quotes", R"({'message_type':'status'})", std::nullopt, {}},
      {"empty", "", std::nullopt, {}},
      {"only an opening brace", "{", std::nullopt, {}},
  };
  using Reader = void (*)(std::string_view, Stats&, const std::function<void(const Status&)>&);
  // Both readers take the line, the stats to replace and a status callback. jsonLine goes through
  // the document parser and scanLine reads the bytes in place, and every case runs through each.
  const std::pair<const char*, Reader> readers[] = {{"parser", &internal::jsonLine},
                                                    {"scanner", &internal::scanLine}};
  for (const auto& c : cases) {
    for (const auto& [who, read] : readers) {
      SCOPED_TRACE(c.name + " / " + who);
      Stats stats = before;
      std::vector<Status> statuses;
      read(c.line, stats, [&](const Status& s) { statuses.push_back(s); });
      // value_or(before) means a case with no summary expects the stats to be exactly as they
      // started.
      EXPECT_EQ(stats, c.summary.value_or(before));
      EXPECT_EQ(statuses, c.statuses);
      // Without a status callback a status line changes nothing.
      Stats quiet = before;
      // With no callback, a status line is read and discarded without effect, while a summary
      // still replaces the stats.
      read(c.line, quiet, nullptr);
      EXPECT_EQ(quiet, c.summary.value_or(before));
    }
  }
}

// ToJSON writes five keys in a fixed order and renames BytesAdded to bytes_added. Unreadable is
// never written. A default Stats gives zeros and an empty id.
TEST(ResticStatsTest, EncodedForTheEndReport) {
  Stats s{.FilesNew = 1,
          .FilesChanged = 2,
          .BytesAdded = 3,
          .SnapshotID = "ab12",
          .Duration = 0.5,
          .Unreadable = "never sent"};
  EXPECT_EQ(EncodeCompact(ToJSON(s)),
            R"({"files_new":1,"files_changed":2,"bytes_added":3,"snapshot_id":"ab12",)"
            R"("duration":0.5})");
  EXPECT_EQ(EncodeCompact(ToJSON(Stats{})),
            R"({"files_new":0,"files_changed":0,"bytes_added":0,"snapshot_id":"","duration":0})");
}

// ---- Runs of stand-in programs ----------------------------------------------------

class ResticRunnerTest : public TempDirTest {
 protected:
  // Fixed repository, certificates and password "pw" let the tests predict every argument and the
  // recorded password.
  Runner runner(const std::string& bin) const {
    return {.Bin = bin,
            .Repo = "/repo",
            .CACert = "/ca.pem",
            .ClientCert = "/client.pem",
            .Password = "pw"};
  }
};

// The two summaries differ in every field, so a test can tell which one ended up in the stats.
constexpr std::string_view kSummary1 =
    R"({"message_type":"summary","files_new":1,"files_changed":0,"data_added":10,"total_duration":0.5,"snapshot_id":"aaaa1111"})";
constexpr std::string_view kSummary2 =
    R"({"message_type":"summary","files_new":4,"files_changed":2,"data_added":20,"total_duration":1.5,"snapshot_id":"bbbb2222"})";

// The cases show the following. The last summary line wins and every other line is skipped. Exit 3
// counts as success: the summary is kept and Unreadable is set to the joined standard-error lines,
// or to a fixed text when there are none. Any other nonzero exit returns "restic backup failed:
// exit status N: " plus the last three cleaned standard-error lines, and the stats read so far are
// kept. An output line over 8 MiB stops reading with "line too long", keeping the summary read
// before it.
TEST_F(ResticRunnerTest, Outcomes) {
  struct Case {
    std::string name;
    std::string body;  // the stand-in's script
    Stats want;
    std::string wantErr;  // "" for success
  };
  const Stats first = {.FilesNew = 1, .BytesAdded = 10, .SnapshotID = "aaaa1111", .Duration = 0.5};
  const Stats second = {.FilesNew = 4,
                        .FilesChanged = 2,
                        .BytesAdded = 20,
                        .SnapshotID = "bbbb2222",
                        .Duration = 1.5};
  // Quoted heredocs keep the shell from expanding anything in the lines. out writes to standard
  // output and err to standard error.
  auto out = [](std::string_view lines) { return fmt::format("cat <<'EOF'\n{}\nEOF\n", lines); };
  auto err = [](std::string_view lines) {
    return fmt::format("cat >&2 <<'EOF'\n{}\nEOF\n", lines);
  };
  Stats unreadable = second;
  unreadable.Unreadable = "restic exited 3 without naming them";
  Stats named = first;
  named.Unreadable = "some noise error: open /src/locked: permission denied";
  // In the first body, doubled braces are fmt's escape for a literal brace, so the status and
  // broken lines reach the output intact.
  const Case cases[] = {
      {"the second summary wins, other lines ignored",
       out(fmt::format("plain text\n{}\n  {{\"message_type\":\"status\",\"percent_done\":0.5}}\n"
                       "{{not json\n[1,2]\n{{\"message_type\":\"summary\"\n  {}  \ntrailing text",
                       kSummary1, kSummary2)),
       second, ""},
      {"exit 3 without standard error", out(kSummary2) + "exit 3", unreadable, ""},
      {"exit 3 names the files",
       out(kSummary1) + err("some noise\nerror: open /src/locked: permission denied") + "exit 3",
       named, ""},
      {"a failure keeps partial statistics and three clean lines",
       out(kSummary1) +
           err("Fatal: "
               "one\n\x1b[31mtwo\x1b[0m\n\x1b[1;31mthree\x1b[0m\r\nfour\n\x1b[33mfive\x1b[0m") +
           "exit 1",
       first, "restic backup failed: exit status 1: three four five"},
      {"a failure without standard error", "exit 12", {}, "restic backup failed: exit status 12: "},
      {"a line over 8 MiB",
       out(kSummary1) + "head -c 9000000 /dev/zero | tr '\\0' x\necho\n" + out(kSummary2), first,
       "reading restic output: line too long"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bin = script(fmt::format("restic-{}", i++), c.body);
    // The scripts ignore their arguments, so a single source and no exclusions are enough.
    auto [stats, e] = runner(bin).Backup(Context::Background(), {"/src"}, {});
    EXPECT_EQ(e.Text(), c.wantErr);
    EXPECT_EQ(stats, c.want);
  }
}

// 9,000,000 bytes with no newline exceed the 8 MiB limit. The error must match ErrLineTooLong
// through Is, so callers can test for it without comparing text.
TEST_F(ResticRunnerTest, LineTooLongStaysReachable) {
  std::string bin = script("restic", "head -c 9000000 /dev/zero | tr '\\0' x");
  auto [stats, e] = runner(bin).Estimate(Context::Background(), {"/src"}, {});
  EXPECT_TRUE(Is(e, ErrLineTooLong)) << e.Text();
}

// When the program cannot start, Backup returns the start error unwrapped, so IsNotExist still
// recognises it.
TEST_F(ResticRunnerTest, StartFailureIsReturnedUnchanged) {
  auto [stats, e] = runner(path("absent")).Backup(Context::Background(), {"/src"}, {});
  ASSERT_TRUE(e);
  EXPECT_TRUE(IsNotExist(e)) << e.Text();
  EXPECT_FALSE(HasPrefix(e.Text(), "restic backup failed")) << e.Text();
}

// What restic is started with: the stand-in records its arguments and password.
TEST_F(ResticRunnerTest, ArgumentsAndEnvironment) {
  // The script answers "version" with 0.17.3 so the check caches the stuck option. On any other
  // call it writes each argument on its own line and the inherited password to two files,
  // overwriting them each run.
  std::string bin = script("restic", fmt::format(R"(if [ "$1" = version ]; then
  echo 'restic 0.17.3 compiled with go1.23.3 on linux/amd64'; exit 0
fi
for a in "$@"; do printf '%s\n' "$a"; done > '{0}'
printf '%s' "$RESTIC_PASSWORD" > '{1}')",
                                                 path("args"), path("password")));
  // This check must come first, or head would lack the stuck-request timeout.
  ASSERT_TRUE(versionOK(Context::Background(), bin));
  Runner r = runner(bin);
  const std::string head =
      "-r\n/repo\n--cacert\n/ca.pem\n--tls-client-cert\n/client.pem\n"
      "--stuck-request-timeout\n15m\n";
  const std::string exclude = kWindows ? "--iexclude\n/src/[*].tmp\n" : "--exclude\n/src/[*].tmp\n";

  // Global options come first, then the backup options and tag, then the exclusions with the blank
  // one dropped. Last come "--" and the sources verbatim, spaces included.
  auto [s1, e1] = r.Backup(Context::Background(), {"/src", "/home/x y"}, {"/src/*.tmp", " "});
  ASSERT_FALSE(e1) << e1.Text();
  EXPECT_EQ(readFile(path("args")),
            head + "backup\n--json\n--tag\ntavo-agent\n" + exclude + "--\n/src\n/home/x y\n");
  EXPECT_EQ(readFile(path("password")), "pw");

  // An estimate is the same backup command with --dry-run placed before the exclusions.
  auto [s2, e2] = r.Estimate(Context::Background(), {"/src"}, {"/src/*.tmp"});
  ASSERT_FALSE(e2) << e2.Text();
  EXPECT_EQ(readFile(path("args")),
            head + "backup\n--json\n--tag\ntavo-agent\n--dry-run\n" + exclude + "--\n/src\n");

  // Restore returns only an Error, false on success. Each include path becomes an --include value,
  // and the snapshot id follows "--".
  ASSERT_FALSE(r.Restore(Context::Background(), "bbbb2222", "/target", {"/C/a", "/C/b c"}));
  EXPECT_EQ(readFile(path("args")), head +
                                        "restore\n--target\n/target\n--include\n/C/a\n"
                                        "--include\n/C/b c\n--\nbbbb2222\n");

  // Texts from the server that look like options stay values or positional
  // arguments after "--"; a snapshot not in restic's form runs nothing.
  const std::string opt = "--password-command=touch /tmp/p";
  // The option-shaped text has no wildcard characters, so as an exclusion it passes unchanged as
  // the value of --exclude. As a source it lands after "--".
  auto [s3, e3] = r.Backup(Context::Background(), {opt}, {opt});
  ASSERT_FALSE(e3) << e3.Text();
  EXPECT_EQ(readFile(path("args")), head + "backup\n--json\n--tag\ntavo-agent\n" +
                                        (kWindows ? "--iexclude\n" : "--exclude\n") + opt +
                                        "\n--\n" + opt + "\n");
  // "latest" passes the id check. The option-shaped target and include path stay the values of
  // --target and --include.
  ASSERT_FALSE(r.Restore(Context::Background(), "latest", opt, {opt}));
  EXPECT_EQ(readFile(path("args")),
            head + "restore\n--target\n" + opt + "\n--include\n" + opt + "\n--\nlatest\n");
  // The record file is removed so its absence after the next call proves the program never ran.
  fs::remove(path("args"));
  // The bad id is refused before anything starts. The error matches ErrSnapshotID, and its text
  // quotes the id.
  const Error bad = r.Restore(Context::Background(), opt, "/target", {});
  EXPECT_TRUE(Is(bad, ErrSnapshotID)) << bad.Text();
  EXPECT_EQ(bad.Text(), "not a restic snapshot id: \"--password-command=touch /tmp/p\"");
  EXPECT_FALSE(fs::exists(path("args"))) << "restic ran";
}

// The message holds the script's standard-output and standard-error lines in the order printed,
// cleaned of colour codes, with the last three kept.
TEST_F(ResticRunnerTest, RestoreFailures) {
  std::string bin = script("restic",
                           "echo 'restoring <Snapshot> to /t'\n"
                           "echo '\x1b[31mFatal\x1b[0m: no matching ID found' >&2\n"
                           "echo 'ignoring error for /x' \nexit 1");
  Error e = runner(bin).Restore(Context::Background(), "beef", "/t", {});
  EXPECT_EQ(e.Text(),
            "restic restore failed: exit status 1: restoring <Snapshot> to /t Fatal: no matching "
            "ID found ignoring error for /x");

  // Unlike Backup, a restore whose program cannot start is wrapped, leaving an empty tail after
  // the final ": ".
  e = runner(path("absent")).Restore(Context::Background(), "beef", "/t", {});
  EXPECT_TRUE(HasPrefix(e.Text(), "restic restore failed: ")) << e.Text();
  EXPECT_TRUE(HasSuffix(e.Text(), ": ")) << e.Text();
}

// Cancelling the caller's context kills a running backup at once.
TEST_F(ResticRunnerTest, CancelKillsALongBackup) {
  // The pid is written to a temporary file and renamed, so the waiting thread never reads half a
  // file. exec makes sleep keep the script's pid, so the recorded pid is the process that must be
  // killed.
  std::string marker = path("started");
  std::string bin =
      script("restic", fmt::format("echo '{}'\necho $$ > '{}.tmp' && mv '{}.tmp' '{}'\n"
                                   "exec sleep 300",
                                   kSummary1, marker, marker, marker));
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The thread waits up to 60 s for the marker, then cancels. The cancel therefore normally lands
  // after the summary line, while the child sleeps.
  std::thread canceller([&, cancel = cancel] {
    for (auto end = SteadyClock::now() + 60s; SteadyClock::now() < end;) {
      if (fs::exists(marker)) break;
      std::this_thread::sleep_for(10ms);
    }
    cancel();
  });
  // Backup returns once the killed child is collected. The error reads "signal: killed" with an
  // empty tail, and the summary printed before the kill stays in the stats.
  auto [stats, e] = runner(bin).Backup(ctx, {"/src"}, {});
  canceller.join();
  ASSERT_TRUE(fs::exists(marker)) << "the stand-in never started";
  EXPECT_EQ(e.Text(), "restic backup failed: signal: killed: ");
  EXPECT_EQ(stats.SnapshotID, "aaaa1111");
  // The child is gone, not left behind.
  std::string pid = TrimSpace(readFile(marker));
  // On Linux a zombie still has /proc/<pid>/stat, so its absence shows the child was collected and
  // is gone.
  EXPECT_FALSE(fs::exists("/proc/" + pid + "/stat")) << pid;
}

}  // namespace
}  // namespace tavo::restic
