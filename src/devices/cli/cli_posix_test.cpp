// The log file as Linux opens it: appended to, made 0600, and never through
// a link or into anything but a regular file (the program runs as root).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/os.h"
#include "devices/cli/cli_internal.h"
#include "support/appliance.h"
#include "support/matchers.h"
#include "support/tempdir.h"

namespace tavo::devices::cli::internal {
namespace {

using testsupport::TempDir;

// The test checks both halves of openAppend's contract: an existing file is appended to and not
// truncated, and a file it creates gets mode 0600.
TEST(LogFile, AppendsToARegularFileMadePrivate) {
  TempDir tmp("tavo-devices-log");
  const std::string path = tmp.path() + "/d.log";
  ASSERT_FALSE(testsupport::WriteFile(path, "old\n"));
  // The mode passed to open applies only when open creates the file, so this file keeps the bits
  // it already has; the 0600 check is made on fresh.log below.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  {
    // The writer is dropped at the closing brace, which closes the descriptor before the file is
    // read back.
    auto w = openAppend(path);
    ASSERT_TRUE(w.has_value()) << w.error().Text();
    ASSERT_FALSE((*w)->Write("new\n"));
  }
  EXPECT_EQ(*os::ReadFile(path), "old\nnew\n");

  const std::string fresh = tmp.path() + "/fresh.log";
  ASSERT_TRUE(openAppend(fresh).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
  // file-type bits of st_mode.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(LogFile, RefusesWhatIsNotARegularFile) {
  TempDir tmp("tavo-devices-log");
  const std::string target = tmp.path() + "/precious";
  ASSERT_FALSE(testsupport::WriteFile(target, "keep\n"));
  const std::string link = tmp.path() + "/link.log";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string fifo = tmp.path() + "/fifo.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // A symbolic link, a FIFO and a directory must all be refused; the O_NONBLOCK in openAppend
  // keeps the FIFO case from hanging while no reader has it open.
  for (const std::string& path : {link, fifo, tmp.path()}) {
    SCOPED_TRACE(path);
    auto w = openAppend(path);
    EXPECT_FALSE(w.has_value());
  }
  // The link's target is unchanged, so nothing was appended through the link.
  EXPECT_EQ(*os::ReadFile(target), "keep\n");
}

}  // namespace
}  // namespace tavo::devices::cli::internal
