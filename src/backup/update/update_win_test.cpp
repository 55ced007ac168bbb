// Windows: the installer's start, with a stand-in installer that records how
// it was started and whether it runs inside a job. Nothing is installed.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "backup/update/update.h"
#include "backup/update/update_internal.h"
#include "common/os.h"
#include "common/utf16.h"
#include "support/matchers.h"
#include "support/tempdir.h"

namespace tavo::update {
namespace {

namespace fs = std::filesystem;
using namespace internal;
using namespace std::chrono_literals;
using testsupport::IsOk;
using testsupport::TempDir;

const std::string kStandIn = TAVO_UPDATE_INSTALLER_STAND_IN;

fs::path wpath(const std::string& s) { return fs::path(*win::Widen(s)); }

TEST(Install, PlatformTarget) {
  const Target t = PlatformTarget();
  EXPECT_EQ(t.Product, "tavo-agent-windows");
  EXPECT_EQ(t.Ext, ".exe");
}

TEST(Install, InstallerLaunches) {
  const std::string exe = "C:\\ProgramData\\Tavo\\Agent\\state\\update\\tavo-agent-1.6.0.exe";
  auto [first, second] = installerLaunches(exe);
  const std::vector<std::string> want = {exe, "/S"};
  EXPECT_EQ(first.argv, want);
  EXPECT_TRUE(first.newSession) << "the first start breaks away from the job";
  EXPECT_FALSE(first.launcher);
  EXPECT_TRUE(first.env.empty());
  EXPECT_EQ(second.argv, want);
  EXPECT_FALSE(second.newSession);
  EXPECT_FALSE(second.launcher);
}

// The stand-in copied where an update would download it; its record is read
// once it has run.
class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(wpath(dir_ / "state update"));
    fs::copy_file(wpath(kStandIn), wpath(exe_));
  }

  // What the stand-in wrote, once it has run; empty after 30 seconds.
  std::string ran() {
    const std::string record = exe_ + ".ran";
    for (int i = 0; i < 300; ++i) {
      if (auto text = os::ReadFile(record)) {
        fs::remove(wpath(record));
        return *text;
      }
      std::this_thread::sleep_for(100ms);
    }
    return "";
  }

  TempDir dir_;
  // A blank in the folder: the command line must quote the program.
  const std::string exe_ = os::JoinPath(dir_ / "state update", "tavo-agent-1.6.0.exe");
};

TEST_F(Installer, StartsSilentlyAndDoesNotWait) {
  ASSERT_THAT(PlatformInstall(exe_, Entry{}), IsOk());
  EXPECT_THAT(ran(), ::testing::StartsWith("/S\n"));
}

TEST_F(Installer, BreaksAwayFromTheJobWhenItMayAndStaysInItOtherwise) {
  // This process in a job of its own, as the service is in the one the
  // service manager gives it.
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  ASSERT_NE(job, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  ASSERT_TRUE(::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits));
  ASSERT_TRUE(::AssignProcessToJobObject(job, ::GetCurrentProcess()));

  ASSERT_THAT(PlatformInstall(exe_, Entry{}), IsOk());
  const std::string away = ran();

  // A job that forbids breaking away: the first start fails, the second
  // starts the installer inside the job.
  limits.BasicLimitInformation.LimitFlags = 0;
  ASSERT_TRUE(::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits));
  Error within = PlatformInstall(exe_, Entry{});
  const std::string inside = ran();
  ::CloseHandle(job);

  EXPECT_EQ(away, "/S\nin no job\n");
  ASSERT_THAT(within, IsOk());
  EXPECT_EQ(inside, "/S\nin a job\n");
}

TEST(Install, AnInstallerThatCannotStartIsAnError) {
  TempDir dir;
  const std::string missing = dir / "tavo-agent-1.6.0.exe";
  Error err = PlatformInstall(missing, Entry{});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), ::testing::StartsWith("start " + missing + ": "));
}

TEST(Install, MakeDir) {
  TempDir dir;
  const std::string deep = os::JoinPath(os::JoinPath(dir / "a", "b"), "update");
  ASSERT_THAT(makeDir(deep), IsOk());
  EXPECT_TRUE(fs::is_directory(wpath(deep)));
  EXPECT_THAT(makeDir(deep), IsOk()) << "an existing folder is fine";
  { std::ofstream(wpath(dir / "file")) << "x"; }
  EXPECT_EQ(makeDir(dir / "file").Text(), "mkdir " + (dir / "file") + ": not a directory");
}

}  // namespace
}  // namespace tavo::update
