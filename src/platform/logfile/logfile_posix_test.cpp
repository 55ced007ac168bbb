// Linux: the log file on real files, run as root.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "platform/logfile/logfile.h"
#include "platform/logfile/logfile_internal.h"
#include "support/files_posix.h"
#include "support/tempdir.h"
#include "common/strings.h"
#include "support/matchers.h"

namespace tavo::logfile {
namespace {

using namespace internal;

using testsupport::IsOk;

namespace fs = std::filesystem;
using testsupport::ModeOf;
using testsupport::ReadText;
using testsupport::StatOf;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;
using testsupport::WriteText;

// Makes `path` exactly `size` bytes long by truncating and then extending it, so a log at
// kRotateSize needs no writing; `mode` counts only when the file is created, and the umask still
// masks it.
void sparse(const std::string& path, off_t size, mode_t mode = 0600) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

class Logfile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Root is needed to chown a planted file to uid 1000 and to find the recreated log owned by
    // uid 0.
    ASSERT_EQ(::geteuid(), 0u) << "these tests need root, as the agent runs";
    // Checked up front, so a folder whose filesystem keeps no trusted.* attributes fails with that
    // reason rather than in each access-list check.
    ASSERT_TRUE(testsupport::KeepsTrustedAttributes(dir.path())) << dir.path() << " keeps no trusted.* attributes";
  }

  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

  // The access list of a file of the folder, as the object layer reads it.
  std::string dacl(const std::string& name) {
    auto folder = winfs::OpenPath(dir.path());
    auto o = winfs::Open(*folder, name);
    // A failure comes back as its text, so the comparison with kLogSDDL shows why.
    if (!o) return o.error().Text();
    auto d = winfs::DACL(o->H);
    return d ? *d : d.error().Text();
  }

  testsupport::TempDir dir{"tavo", testsupport::TempDir::kOwnerOnly};
  const std::string log = dir / "agent.log";
};

TEST_F(Logfile, AMissingLogIsCreatedRestrictedAndAppendedTo) {
  auto f = Open(log);
  ASSERT_TRUE(f) << f.error().Text();
  ASSERT_FALSE(f->Write("one\n"));
  ASSERT_FALSE(f->Close());
  EXPECT_EQ(dacl("agent.log"), kLogSDDL);
  EXPECT_EQ(ModeOf(log), 0600u);
  EXPECT_THAT(names(), UnorderedElementsAre("agent.log"));

  // A fit log is kept and appended to.
  auto again = Open(log);
  ASSERT_TRUE(again) << again.error().Text();
  ASSERT_FALSE(again->Write("two\n"));
  // The fit log was kept, so the second session's line follows the first.
  EXPECT_EQ(ReadText(log), "one\ntwo\n");
}

// Each case plants one unfit log; after Open the path must hold a new, empty, plain, root-owned
// file with one name and kLogSDDL.
TEST_F(Logfile, UnfitLogsAreSetAsideOrStartedAnew) {
  testsupport::TempDir outside{"tavo", testsupport::TempDir::kOwnerOnly};
  struct {
    std::string name;
    std::function<void()> make;
    std::string reason;
    std::string aside;  // content of agent.log.1 afterwards; empty: none
  } cases[] = {
      {"readable by a group",
       [&] {
         // The existing older generation is replaced: the case expects the set-aside lines, not
         // "older\n".
         WriteText(log, "old lines\n", 0640);
         WriteText(log + ".1", "older\n", 0600);
       },
       "let other accounts read it", "old lines\n"},
      {"writable by everyone", [&] { WriteText(log, "old lines\n", 0602); },
       "let other accounts read it", "old lines\n"},
      {"a user's",
       [&] {
         WriteText(log, "planted\n", 0600);
         // Owned by uid 1000, the file is another account's; its content is removed, not kept as
         // "agent.log.1".
         ASSERT_EQ(::chown(log.c_str(), 1000, 1000), 0);
       },
       "belongs to S-1-22-1-1000", ""},
      {"a link",
       [&] {
         WriteText(outside / "target", "keep\n");
         // The target lies outside the folder and must survive untouched (checked after the loop).
         fs::create_symlink(outside / "target", log);
       },
       "is a link", ""},
      {"a folder", [&] { fs::create_directory(log); }, "is a folder", ""},
      {"a second name",
       [&] {
         WriteText(outside / "first", "keep\n");
         // The log becomes a second name of a file outside; only the log's name may go, leaving
         // that file its content and a single link.
         ASSERT_EQ(::link((outside / "first").c_str(), log.c_str()), 0);
       },
       "has more than one name", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(log);
    fs::remove_all(log + ".1");
    c.make();
    {
      auto folder = winfs::OpenPath(dir.path());
      auto o = winfs::Open(*folder, "agent.log");
      ASSERT_THAT(o, IsOk());
      // Judged before Open touches it, so the text is unfit()'s own verdict on the planted object.
      EXPECT_EQ(unfit(o->H).reason.Text(), c.reason);
    }
    auto f = Open(log);
    ASSERT_TRUE(f) << f.error().Text();
    // symlink_status, so a link at the path cannot pass by pointing at a plain file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(log)));
    EXPECT_EQ(ReadText(log), "");
    EXPECT_EQ(StatOf(log).st_nlink, 1u);
    EXPECT_EQ(StatOf(log).st_uid, 0u);
    EXPECT_EQ(dacl("agent.log"), kLogSDDL);
    if (c.aside.empty()) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(log + ".1")));
    } else {
      EXPECT_EQ(ReadText(log + ".1"), c.aside);
      EXPECT_EQ(dacl("agent.log.1"), kLogSDDL);
    }
  }
  EXPECT_EQ(ReadText(outside / "target"), "keep\n");
  EXPECT_EQ(ReadText(outside / "first"), "keep\n");
  EXPECT_EQ(StatOf(outside / "first").st_nlink, 1u);
}

// A log that others could write to may still be open in their hands: what
// they write through that descriptor must not land in the generation kept.
TEST_F(Logfile, ALogOthersCouldWriteToIsCopiedAsideNotRenamed) {
  // One case reaches the copy through Open alone, the other after Rotate, at kRotateSize, the
  // smallest size Rotate acts on.
  struct {
    std::string name;
    off_t size;  // 0: a few lines
  } cases[] = {
      {"set aside when opened", 0},
      {"large enough to be rotated", kRotateSize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(log);
    fs::remove_all(log + ".1");
    if (c.size == 0) {
      WriteText(log, "old lines\n", 0666);
    } else {
      // The umask may strip bits from the creation mode, so chmod sets 0666 exactly.
      sparse(log, c.size, 0666);
      ASSERT_EQ(::chmod(log.c_str(), 0666), 0);
    }
    // Opened while everyone could.
    const int theirs = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(theirs, 0);
    // The small log is below the limit; the large one must not be renamed, leaving the copy to
    // Open.
    ASSERT_FALSE(Rotate(log));
    auto f = Open(log);
    ASSERT_TRUE(f) << f.error().Text();
    ASSERT_FALSE(f->Write("mine\n"));
    // This lands in the file the descriptor already held, which by now is neither "agent.log" nor
    // "agent.log.1".
    EXPECT_EQ(::write(theirs, "forged\n", 7), 7);
    ::close(theirs);

    const std::string kept = ReadText(log + ".1");
    // 10 is the length of "old lines\n"; the large case keeps every byte of kRotateSize.
    EXPECT_EQ(kept.size(), c.size == 0 ? 10u : static_cast<std::size_t>(c.size));
    if (c.size == 0) {
      EXPECT_EQ(kept, "old lines\n");
    }
    EXPECT_EQ(kept.find("forged"), std::string::npos);
    EXPECT_EQ(dacl("agent.log.1"), kLogSDDL);
    EXPECT_EQ(ReadText(log), "mine\n");
    EXPECT_EQ(dacl("agent.log"), kLogSDDL);
  }
}

// Lines written to a named pipe, a socket or a device go elsewhere: such a
// thing at the log's path is judged like a link, never opened for writing.
TEST_F(Logfile, APipeOrSocketAtTheLogPathIsReplaced) {
  int reader = -1;
  struct {
    std::string name;
    std::function<void()> make;
  } cases[] = {
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }},
      {"a named pipe someone reads",
       [&] {
         ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
         // O_NONBLOCK, since opening a named pipe for reading otherwise waits for a writer.
         reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         ASSERT_GE(reader, 0);
       }},
      {"a socket",
       [&] {
         const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         ASSERT_GE(sock, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         // The path needs room for a terminating zero in sun_path, which the zeroed addr supplies.
         ASSERT_LT(log.size(), sizeof addr.sun_path);
         log.copy(addr.sun_path, log.size());
         ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
         ::close(sock);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(log);
    c.make();
    {
      auto folder = winfs::OpenPath(dir.path());
      auto o = winfs::Open(*folder, "agent.log");
      ASSERT_TRUE(o);
      EXPECT_EQ(unfit(o->H).reason.Text(), "is not a file");
    }
    auto f = Open(log);
    ASSERT_TRUE(f) << f.error().Text();
    ASSERT_FALSE(f->Write("line\n"));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(log)));
    EXPECT_EQ(ReadText(log), "line\n");
    EXPECT_EQ(dacl("agent.log"), kLogSDDL);
    if (reader >= 0) {
      char buf[16];
      // A read of 0, or -1 because it would block, means no byte from the agent reached the pipe.
      EXPECT_LE(::read(reader, buf, sizeof buf), 0) << "nothing reached the pipe";
      ::close(reader);
      reader = -1;
    }
  }
}

TEST_F(Logfile, ALogThatCannotBeRemovedIsNotOpened) {
  // A folder holding a file cannot be removed, so Open fails and leaves it as it was.
  fs::create_directory(log);
  WriteText(log + "/inside", "x");
  auto f = Open(log);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), log + " is a folder and cannot be removed: directory not empty");
  EXPECT_EQ(ReadText(log + "/inside"), "x");
}

TEST_F(Logfile, RotatesAtTenMebibytesAndAlwaysRestrictsTheOlderOne) {
  // Around kRotateSize, 10 × 1024 × 1024 = 10'485'760 bytes: one byte short is kept, the limit and
  // beyond are rotated.
  struct {
    std::string name;
    off_t size;
    bool rotated;
  } cases[] = {
      {"one byte short", 10'485'759, false},
      {"exactly the limit", 10'485'760, true},
      {"past it", 10'485'761, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sparse(log, c.size);
    // Given 0644, so the check below shows it narrowed to 0600 whether or not a rotation happens.
    WriteText(log + ".1", "older\n", 0644);
    ASSERT_FALSE(Rotate(log));
    if (c.rotated) {
      EXPECT_FALSE(fs::exists(log));
      EXPECT_EQ(StatOf(log + ".1").st_size, c.size);
    } else {
      EXPECT_EQ(StatOf(log).st_size, c.size);
      EXPECT_EQ(ReadText(log + ".1"), "older\n");
    }
    EXPECT_EQ(ModeOf(log + ".1"), 0600u);
    EXPECT_EQ(dacl("agent.log.1"), kLogSDDL);
  }
  fs::remove(log + ".1");
  EXPECT_FALSE(Rotate(log)) << "no older generation is no error";
  EXPECT_FALSE(Rotate(dir / "none/agent.log")) << "nor is a missing folder";
}

TEST_F(Logfile, RestrictSealsFilesAndRemovesLinks) {
  EXPECT_FALSE(Restrict(dir / "missing"));
  EXPECT_FALSE(Restrict(dir / "none/missing"));

  WriteText(dir / "tavo-devices.log", "x", 0644);
  ASSERT_FALSE(Restrict(dir / "tavo-devices.log"));
  EXPECT_EQ(ModeOf(dir / "tavo-devices.log"), 0600u);
  EXPECT_EQ(dacl("tavo-devices.log"), kLogSDDL);

  testsupport::TempDir outside{"tavo", testsupport::TempDir::kOwnerOnly};
  WriteText(outside / "target", "keep", 0644);
  // A link as the older generation, pointing outside: Restrict removes it and leaves the target's
  // mode alone.
  fs::create_symlink(outside / "target", dir / "tavo-devices.log.1");
  ASSERT_FALSE(Restrict(dir / "tavo-devices.log.1"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tavo-devices.log.1")));
  EXPECT_EQ(ModeOf(outside / "target"), 0644u);
}

// Start holds process-wide state, so its whole life is one test.
TEST_F(Logfile, StartsOnceAndStampsLinesInUTC) {
  struct Capture final : LogWriter {
    Error Write(std::string_view line) override {
      got += line;
      return {};
    }
    std::string got;
  };
  auto before = std::make_shared<Capture>();
  // SetLogOutput returns the output it replaces, which the check after the failed start relies on.
  SetLogOutput(before);
  const char* tz = std::getenv("TZ");
  const std::string oldTZ = tz ? tz : "";
  ::setenv("TZ", "Asia/Tokyo", 1);
  ::tzset();
  // A fixed instant in a non-UTC zone: a stamp taken in local time would not match.
  SetLogClock(
      [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1738333501)); });

  // A failed start leaves the log where it was and may be tried again.
  const std::string nowhere = dir / "none/agent.log";
  Start(nowhere);
  EXPECT_EQ(before->got,
            "2025/01/31 14:25:01 cannot open " + nowhere + ": no such file or directory\n");
  // Getting `before` back shows the failed Start did not replace the output.
  EXPECT_EQ(SetLogOutput(before), before);

  // A log at kRotateSize and a 0644 older generation, so the successful Start must rotate and
  // restrict.
  sparse(log, kRotateSize);
  WriteText(log + ".1", "older\n", 0644);
  Start(log);
  Log("started");
  // After a successful start this does nothing: other.log is never made and "still here" lands in
  // the first log.
  Start(dir / "other.log");
  Log("still here");

  // Output, clock and zone go back before the checks, so later tests start from the defaults.
  SetLogOutput(nullptr);
  SetLogClock({});
  if (tz) {
    ::setenv("TZ", oldTZ.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();

  // Only lines from after the start; the failure message went to `before`.
  EXPECT_EQ(ReadText(log), "2025/01/31 14:25:01 started\n2025/01/31 14:25:01 still here\n");
  EXPECT_EQ(StatOf(log + ".1").st_size, kRotateSize);
  EXPECT_EQ(ModeOf(log + ".1"), 0600u);
  EXPECT_EQ(dacl("agent.log"), kLogSDDL);
  EXPECT_FALSE(fs::exists(dir / "other.log"));
}

}  // namespace
}  // namespace tavo::logfile
