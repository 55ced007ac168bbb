// Linux: the installer's command lines and their starts, with stand-ins for
// dpkg and systemd-run that record how they were run. Nothing is installed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backup/update/update.h"
#include "backup/update/update_internal.h"
#include "common/os.h"
#include "common/process.h"
#include "common/strings.h"
#include "support/appliance.h"
#include "support/log_capture.h"
#include "support/matchers.h"
#include "support/tempdir.h"

namespace tavo::update {
namespace {

namespace fs = std::filesystem;
using namespace internal;
using namespace std::chrono_literals;
using testsupport::IsOk;

TEST(Install, PlatformTarget) {
  const Target t = PlatformTarget();
  EXPECT_EQ(t.Product, "tavo-agent-linux");
  EXPECT_EQ(t.Ext, ".deb");
}

TEST(Install, CommandLines) {
  const std::string pkg = "/var/lib/tavo/agent/state/update/tavo-agent_1.6.0_amd64.deb";
  // The "--" before the package path keeps a path that begins with dashes an operand of dpkg.
  const std::vector<std::string> dpkg = {"/usr/bin/dpkg", "--force-confdef", "--force-confold",
                                         "-i", "--", pkg};
  {
    SCOPED_TRACE("under systemd");
    auto [first, second] = installLaunches("/usr/bin/dpkg", "/usr/bin/systemd-run", pkg);
    std::vector<std::string> want = {"/usr/bin/systemd-run",
                                     "--collect",
                                     "--no-block",
                                     "--quiet",
                                     "--description=tavo-agent update",
                                     "--setenv=DEBIAN_FRONTEND=noninteractive",
                                     "--"};
    want.insert(want.end(), dpkg.begin(), dpkg.end());
    EXPECT_EQ(first.argv, want);
    EXPECT_TRUE(first.launcher);
    EXPECT_EQ(second.argv, dpkg);
    EXPECT_FALSE(second.launcher);
    EXPECT_FALSE(second.newSession);
    // With no --setenv to carry it, the fallback sets DEBIAN_FRONTEND through the environment of
    // the process it starts.
    EXPECT_EQ(second.env, std::vector<std::string>{"DEBIAN_FRONTEND=noninteractive"});
  }
  {
    SCOPED_TRACE("without systemd");
    auto [first, second] = installLaunches("/usr/bin/dpkg", "", pkg);
    EXPECT_EQ(first.argv, dpkg);
    EXPECT_FALSE(first.launcher);
    EXPECT_TRUE(first.newSession);
    EXPECT_EQ(first.env, std::vector<std::string>{"DEBIAN_FRONTEND=noninteractive"});
    EXPECT_EQ(second.argv, dpkg);
    EXPECT_FALSE(second.newSession);
  }
  {
    SCOPED_TRACE("a file name that looks like an option stays an operand");
    auto [first, second] = installLaunches("/usr/bin/dpkg", "", "--admindir=/tmp/x.deb");
    EXPECT_EQ(first.argv.back(), "--admindir=/tmp/x.deb");
    EXPECT_EQ(first.argv[first.argv.size() - 2], "--");
  }
}

// Stand-ins in a folder of their own: each records its arguments, its
// environment's DEBIAN_FRONTEND and whether it leads a session of its own,
// then waits for the test's "go" before it says it has finished.
class StandIns : public ::testing::Test {
 protected:
  void SetUp() override {
    write("dpkg", 0);
    write("systemd-run", 0);
    write("systemd-run-broken", 1);
  }

  void write(const std::string& name, int code) {
    const std::string script = fmt::format(
        "#!/bin/sh\n"
        "rec={rec}/{name}.rec\n"
        "sid=$(awk '{{print $6}}' /proc/$$/stat)\n"
        "{{ printf '%s\\n' \"$@\"; echo \"frontend=$DEBIAN_FRONTEND\"; "
        "if [ \"$sid\" = \"$$\" ]; then echo session=own; else echo session=inherited; fi; }} "
        "> \"$rec.tmp\"\n"
        "mv \"$rec.tmp\" \"$rec\"\n"
        "i=0; while [ ! -e {rec}/go ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); done\n"
        "echo finished >> \"$rec\"\n"
        "[ {code} = 0 ] || echo 'Failed to connect to bus' >&2\n"
        "exit {code}\n",
        fmt::arg("rec", dir_.path()), fmt::arg("name", name), fmt::arg("code", code));
    const std::string path = bin_ / name;
    ASSERT_FALSE(testsupport::WriteFile(path, script));
    fs::permissions(path, fs::perms(0755));
  }

  // The record of a stand-in, once it has written one.
  std::vector<std::string> record(const std::string& name) {
    const std::string path = dir_ / (name + ".rec");
    EXPECT_TRUE(testsupport::Eventually([&] { return fs::exists(path); }, 10s))
        << name << " never ran";
    auto text = os::ReadFile(path);
    return text ? Split(TrimSpace(*text), "\n") : std::vector<std::string>{};
  }

  std::vector<std::string> want(const std::vector<std::string>& args, const std::string& session) {
    std::vector<std::string> w = args;
    w.push_back("frontend=noninteractive");
    w.push_back("session=" + session);
    return w;
  }

  void go() { ASSERT_FALSE(testsupport::WriteFile(dir_ / "go", "")); }
  // Lets the stand-in end and waits until it has, so that nothing of it
  // outlives the test's folders.
  void finish(const std::string& name) {
    go();
    EXPECT_TRUE(testsupport::Eventually(
        [&] {
          auto r = record(name);
          return !r.empty() && r.back() == "finished";
        },
        30s));
  }

  testsupport::TempDir dir_{"tavo-install"};
  testsupport::TempDir bin_{"tavo-install-bin"};
  const std::string pkg_ = "/nonexistent/tavo-agent_1.6.0_amd64.deb";
  const std::vector<std::string> args_ = {"--force-confdef", "--force-confold", "-i", "--",
                                          "/nonexistent/tavo-agent_1.6.0_amd64.deb"};
};

TEST_F(StandIns, NewSessionWithoutWaiting) {
  // No systemd-run is given, so dpkg starts in a new session.
  auto [first, second] = installLaunches(bin_ / "dpkg", "", pkg_);
  ASSERT_THAT(startEither(first, second), IsOk());
  // Started: its record is there, and it had not finished when the start returned.
  EXPECT_EQ(record("dpkg"), want(args_, "own"));
  finish("dpkg");
}

TEST_F(StandIns, TransientUnitThroughSystemdRun) {
  auto [first, second] = installLaunches(bin_ / "dpkg", bin_ / "systemd-run", pkg_);
  go();  // the launcher is waited for: it must be let through
  ASSERT_THAT(startEither(first, second), IsOk());
  std::vector<std::string> args = {"--collect",
                                   "--no-block",
                                   "--quiet",
                                   "--description=tavo-agent update",
                                   "--setenv=DEBIAN_FRONTEND=noninteractive",
                                   "--",
                                   bin_ / "dpkg"};
  args.insert(args.end(), args_.begin(), args_.end());
  auto rec = record("systemd-run");
  ASSERT_GE(rec.size(), args.size());
  EXPECT_EQ(std::vector<std::string>(rec.begin(), rec.begin() + static_cast<long>(args.size())),
            args);
  finish("systemd-run");
  EXPECT_FALSE(fs::exists(dir_ / "dpkg.rec")) << "dpkg is the unit's to start";
}

TEST_F(StandIns, FallsBackWhenTheDetachedStartFails) {
  // The broken launcher exits 1, so startEither falls back to dpkg without a new session; dpkg
  // gets only a process group of its own, and its session is inherited.
  auto [first, second] = installLaunches(bin_ / "dpkg", bin_ / "systemd-run-broken", pkg_);
  go();
  ASSERT_THAT(startEither(first, second), IsOk());
  EXPECT_TRUE(fs::exists(dir_ / "systemd-run-broken.rec"));
  auto rec = record("dpkg");
  // Seven lines are compared: the five arguments, the frontend line and the session line. Since
  // "go" already exists, "finished" may follow them.
  ASSERT_GE(rec.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(rec.begin(), rec.begin() + 7), want(args_, "inherited"));
  finish("dpkg");
}

TEST_F(StandIns, SecondFailureIsReturned) {
  auto [first, second] = installLaunches("/nonexistent/dpkg", bin_ / "systemd-run-broken", pkg_);
  go();
  Error err = startEither(first, second);
  // Both starts fail here. The error returned is the fallback's: posix_spawn could not find the
  // program.
  EXPECT_EQ(err.Text(), "start /nonexistent/dpkg: no such file or directory");
  {
    SCOPED_TRACE("a launcher's failure says what it said");
    Error launcher = start(first);
    // A launcher's stderr is merged into its captured stdout, so its failure reads as the status
    // followed by what it printed.
    EXPECT_EQ(launcher.Text(),
              bin_ / "systemd-run-broken" + ": exit status 1: Failed to connect to bus");
  }
  finish("systemd-run-broken");
}

// PlatformInstall as the service runs it: dpkg found on PATH. Here PATH
// leads to the stand-in, checked before anything is started.
TEST_F(StandIns, PlatformInstallFindsDpkgOnPath) {
  // PlatformInstall uses systemd-run only when underSystemd holds, and LookPath would then find
  // the real one.
  if (underSystemd()) GTEST_SKIP() << "systemd runs this machine: its systemd-run is not a stand-in";
  const std::string oldPath = os::Getenv("PATH");
  os::Setenv("PATH", bin_.path() + ":" + oldPath);
  auto found = LookPath("dpkg");
  ASSERT_TRUE(found && *found == bin_ / "dpkg") << "the stand-in must be the dpkg found";
  Error err = PlatformInstall(pkg_, Entry{});
  // PATH is restored before any assertion, because a failed ASSERT returns at once and would leave
  // the test's PATH in place.
  os::Setenv("PATH", oldPath);
  ASSERT_THAT(err, IsOk());
  EXPECT_EQ(record("dpkg"), want(args_, "own"));
  finish("dpkg");
}

TEST(Install, MakeDirIsOwnerOnly) {
  testsupport::TempDir dir;
  const std::string deep = dir / "a/b/update";
  // makeDir creates the missing parents "a" and "a/b" by recursing before it creates "update"
  // itself.
  ASSERT_THAT(makeDir(deep), IsOk());
  for (const std::string& p : {dir / "a", dir / "a/b", deep}) {
    SCOPED_TRACE(p);
    // owner_all is 0700, the mode makeDir passes to mkdir for each level.
    EXPECT_EQ(fs::status(p).permissions(), fs::perms::owner_all);
  }
  EXPECT_THAT(makeDir(deep), IsOk()) << "an existing folder is fine";
  ASSERT_FALSE(testsupport::WriteFile(dir / "file", "x"));
  // A path that exists but is not a folder is reported as ENOTDIR, not created over.
  EXPECT_EQ(makeDir(dir / "file").Text(), "mkdir " + (dir / "file") + ": not a directory");
}

}  // namespace
}  // namespace tavo::update
