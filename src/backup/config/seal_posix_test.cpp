// Linux: sealing passes over real folders, run as root, with other accounts'
// files (chown), open modes, symbolic and hard links.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <tuple>

#include "backup/config/seal.h"
#include "backup/config/config_internal.h"
#include "platform/secfile/secfile.h"
#include "platform/secfile/secfile_internal.h"
#include "support/files_posix.h"
#include "support/tempdir.h"
#include "common/crashpoint.h"
#include "common/os.h"
#include "common/strings.h"
#include "support/matchers.h"

namespace tavo::config {
namespace {

using namespace internal;

using testsupport::IsOk;

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testsupport::ModeOf;
using testsupport::ReadText;
using testsupport::StatOf;
using ::testing::UnorderedElementsAre;

// Account id that every "other account" file and folder is chowned to; the notes name that account
// by kUserSID, as the expectations below show.
constexpr uid_t kUser = 1000;
// Every use these tests know of: expectClean requires a seal to allow all four, and the depth test
// checks that a held-up use leaves kAll no longer allowed.
constexpr Use kAll = UseBackups | UseRemoteAssistance | UseAgentLog | UseDevicesLog;
// Already quoted, as it appears inside notes and errors, so expected texts can simply concatenate
// it.
const std::string kUserSID = R"("S-1-22-1-1000")";

// Builds an expected note from a path that is already quoted and the text after it, e.g.
// noteOf(q("stuff"), ": removed") gives the quoted path of base/stuff followed by ": removed".
std::string noteOf(std::string_view quoted, std::string_view rest) {
  return std::string(quoted) + std::string(rest);
}

// A seal as text, to explain what a child process saw.
std::string describe(const Seal& s) {
  // Used where a seal is checked in a child process or mount namespace: the child writes this text
  // to a report file, which the parent prints when the exit code shows a failure.
  std::string out = "sealed " + std::to_string(s.Sealed) + ", blocked " + std::to_string(s.Blocked);
  for (const auto& w : s.Why) out += "\nwhy: " + w;
  for (const auto& n : s.Notes) out += "\nnote: " + n;
  for (const auto& w : s.Warnings) out += "\nwarning: " + w;
  return out + "\nerr: " + s.Err.String();
}

// Whole-line match, not a substring one, so an expected note or reason must equal one entry of Why
// or Notes in full.
bool contains(const std::vector<std::string>& lines, const std::string& want) {
  return std::find(lines.begin(), lines.end(), want) != lines.end();
}

// Fixture for the sealing passes. Each test gets its own temporary folder with base and parent
// only named at first, plus an "outside" folder no pass may touch, so a pass that followed a link
// out of base shows up in expectOutsideUntouched.
class Sealing : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stops each test at once without root: the cases chown to kUser, set immutable flags and read
    // access lists.
    ASSERT_EQ(::geteuid(), 0u) << "these tests need root, as the agent runs";
    ASSERT_TRUE(testsupport::KeepsTrustedAttributes(tmp.path()))
        << tmp.path() << " keeps no trusted.* attributes; point TMPDIR at a file system that does";
    // Only paths here: neither parent nor base exists until makeBase or a pass creates them, which
    // AMissingBaseFolderIsCreatedSealed relies on.
    parent = tmp / "Tavo";
    base = parent + "/Agent";
    outside = tmp / "outside";
    // outside is root's and 0755; expectOutsideUntouched checks that mode again at the end.
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  }

  void TearDown() override {
    // An immutable entry cannot be changed or removed, so the flag is cleared on every path
    // setImmutable turned on; a path that has since been moved fails to open here, so the test
    // must clear it itself.
    for (const std::string& p : immutable) setImmutable(p, false);
  }

  // Absolute path of an entry below base, e.g. at("state/junk") is base + "/state/junk".
  std::string at(std::string_view rel) const { return base + "/" + std::string(rel); }
  // The quoted form a note gives a path below base; an empty rel stands for base itself, so q("")
  // is Quote(base).
  std::string q(std::string_view rel) const { return Quote(rel.empty() ? base : at(rel)); }

  // The base folder as an installer might leave it: there, but not sealed.
  void makeBase(mode_t mode = 0700) {
    // parent is made 0700, so only base's own mode decides a case; makeBase(0755) lets other
    // accounts read base, which a pass meets by making base anew.
    ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(base.c_str(), mode), 0);
  }
  void dir(const std::string& path, mode_t mode = 0700, uid_t uid = 0) {
    // Created 0700 and changed afterwards: mkdir applies the umask, so the final chmod, after the
    // owner is set, gives exact modes such as 0777 or 01777.
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(::chown(path.c_str(), uid, uid), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  void file(const std::string& path, std::string_view content, mode_t mode = 0600, uid_t uid = 0) {
    // As in dir, owner and exact mode are set after writing, so a case can make a file of kUser's
    // with any mode.
    testsupport::WriteText(path, content, mode);
    ASSERT_EQ(::chown(path.c_str(), uid, uid), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  // A file and a folder outside the base folder that no pass may touch.
  void makeOutside() {
    // Both are kUser's with modes others may use, so a pass that reached them through a link would
    // reseal or remove them, and expectOutsideUntouched would see it.
    file(outside + "/data", "outside", 0644, kUser);
    dir(outside + "/sub", 0755, kUser);
  }
  void expectOutsideUntouched() {
    // Checks content, mode and owner of each outside entry and the mode of outside itself; callers
    // add names(outside) where a stray new entry could also appear there.
    EXPECT_EQ(ReadText(outside + "/data"), "outside");
    EXPECT_EQ(ModeOf(outside + "/data"), 0644u);
    EXPECT_EQ(StatOf(outside + "/data").st_uid, kUser);
    EXPECT_EQ(ModeOf(outside + "/sub"), 0755u);
    EXPECT_EQ(StatOf(outside + "/sub").st_uid, kUser);
    EXPECT_EQ(ModeOf(outside), 0755u);
  }

  // names lists folders the pass makes in base besides the quarantine, which every pass here
  // makes, e.g. pass({"state"}) leaves "quarantine" and "state".
  Seal pass(const std::vector<std::string>& names = {}) { return SealBaseDir(names, base); }

  static std::string dacl(const std::string& path) {
    // Opens the containing folder, then the entry by name; on failure the error text is returned
    // instead, so a mismatching EXPECT_EQ prints why rather than an empty list.
    const auto [folder, name] = winfs::SplitPath(path);
    auto h = winfs::OpenPath(folder);
    if (!h) return h.error().Text();
    auto o = winfs::Open(*h, name);
    if (!o) return o.error().Text();
    auto d = winfs::DACL(o->H);
    return d ? *d : d.error().Text();
  }
  static std::vector<std::string> names(const std::string& path) {
    // Sorted, so ElementsAre checks do not depend on directory order.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The one name in `folder` that ends in `suffix`.
  static std::string nameEnding(const std::string& folder, std::string_view suffix) {
    // Used for names that carry a prefix the pass generates, such as quarantine entries; stays
    // empty when nothing matches, and the EXPECTs fail the test on none or two matches without
    // stopping it.
    std::string found;
    for (const std::string& n : names(folder)) {
      if (HasSuffix(n, suffix)) {
        EXPECT_TRUE(found.empty()) << "two names end in " << suffix;
        found = n;
      }
    }
    EXPECT_FALSE(found.empty()) << "no name in " << folder << " ends in " << suffix;
    return found;
  }

  bool setImmutable(const std::string& path, bool on) {
    // O_NOFOLLOW keeps a link from being followed and O_NONBLOCK keeps the open from waiting on a
    // special file; folders open read-only for the ioctl just as files do.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    // A false result lets tests skip on file systems without immutable flags.
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      // Read, change one bit, write back, so the entry's other flags are kept.
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    // Only paths turned on are recorded, for TearDown to turn off again.
    if (ok && on) immutable.push_back(path);
    return ok;
  }

  void expectSealedFolder(const std::string& path) {
    // A sealed folder needs the folder access list, root as owner and mode 0700; all three are
    // checked, so a pass that set one without the others fails.
    EXPECT_EQ(dacl(path), kFolderSDDL) << path;
    EXPECT_EQ(StatOf(path).st_uid, 0u) << path;
    EXPECT_EQ(ModeOf(path), 0700u) << path;
  }
  void expectSealedFile(const std::string& path) {
    // Unlike for folders, a file's owner is not checked here.
    EXPECT_EQ(dacl(path), kFileSDDL) << path;
    EXPECT_EQ(ModeOf(path), 0600u) << path;
  }
  static void expectClean(const Seal& s) {
    // Notes, Warnings and Exposed are left to each test, since a clean pass may still report what
    // it repaired.
    EXPECT_TRUE(s.Sealed) << s.Err.String();
    EXPECT_TRUE(s.Allows(kAll));
    EXPECT_THAT(s.Why, IsEmpty());
    EXPECT_TRUE(s.Err.ok()) << s.Err.Text();
  }

  // Owner-only: tmp sits above every base folder these tests use, and a folder above the base that
  // other accounts may change makes the pass refuse it.
  testsupport::TempDir tmp{"tavo", testsupport::TempDir::kOwnerOnly};
  std::string parent, base, outside;
  // Paths whose immutable flag this fixture turned on.
  std::vector<std::string> immutable;
};

TEST_F(Sealing, AMissingBaseFolderIsCreatedSealed) {
  // Neither parent nor base exists: the pass creates both, the listed state and the quarantine,
  // all sealed, and has nothing to report.
  const Seal s = pass({"state"});
  expectClean(s);
  EXPECT_THAT(s.Notes, IsEmpty());
  EXPECT_THAT(s.Warnings, IsEmpty());
  EXPECT_THAT(s.Exposed, IsEmpty());
  expectSealedFolder(parent);
  expectSealedFolder(base);
  expectSealedFolder(at("state"));
  expectSealedFolder(at("quarantine"));
  EXPECT_THAT(names(base), ElementsAre("quarantine", "state"));

  // A sealed folder stays as it is.
  const ino_t state = StatOf(at("state")).st_ino;
  // The same inode after the second pass shows state was left in place rather than made anew.
  const Seal again = pass({"state"});
  expectClean(again);
  EXPECT_THAT(again.Notes, IsEmpty());
  EXPECT_EQ(StatOf(at("state")).st_ino, state);
}

TEST_F(Sealing, TheDefaultBaseFolderFollowsProgramData) {
  // Only names are passed, so the pass takes its base folder from ProgramData; set to tmp, that is
  // tmp/Tavo/Agent, the fixture's base, which lets at() check the result.
  const std::string saved = os::Getenv("ProgramData");
  os::Setenv("ProgramData", tmp.path());
  const Seal s = SealBaseDir({"devices"});
  // Restored right after the call, before any check; an empty saved value is treated as unset.
  if (saved.empty()) {
    os::Unsetenv("ProgramData");
  } else {
    os::Setenv("ProgramData", saved);
  }
  expectClean(s);
  expectSealedFolder(at("devices"));
}

TEST_F(Sealing, ALinkOrFileWhereAFolderBelongsIsRemovedAndMadeAnew) {
  struct {
    std::string name;
    std::function<void()> setup;
    // Marks the case where parent itself is the link, so the note names parent and parent is
    // sealed too.
    bool atParent;
  } cases[] = {
      {"base is a link to a folder",
       [&] {
         ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
         // A pass that followed this link would seal outside; expectOutsideUntouched and the names
         // check catch that.
         fs::create_directory_symlink(outside, base);
       },
       false},
      {"base is a dangling link",
       [&] {
         ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
         fs::create_symlink(outside + "/none", base);
       },
       false},
      {"base is a file",
       [&] {
         ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
         file(base, "x", 0600, kUser);
       },
       false},
      {"its parent is a link", [&] { fs::create_directory_symlink(outside, parent); }, true},
  };
  // Each case starts from nothing and at its end removes parent and outside, recreating outside
  // for the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeOutside();
    c.setup();
    const Seal s = pass();
    expectClean(s);
    // A link to outside, a dangling link and a file of kUser's each give this single note: the
    // entry is removed, not followed.
    EXPECT_THAT(s.Notes, ElementsAre(noteOf(Quote(c.atParent ? parent : base),
                                            " was a link or a file where a folder belongs: "
                                            "removed")));
    if (c.atParent) {
      expectSealedFolder(parent);
    } else {
      // A parent that others cannot use is left as it is.
      EXPECT_EQ(ModeOf(parent), 0700u);
    }
    expectSealedFolder(base);
    expectOutsideUntouched();
    EXPECT_THAT(names(outside), ElementsAre("data", "sub"));
    fs::remove_all(parent);
    fs::remove_all(outside);
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  }
}

TEST_F(Sealing, AStateFolderOfAnotherAccountIsMadeAnew) {
  // state is kUser's and holds a root file and a kUser file: the pass makes state anew, moves
  // root's file across and removes kUser's, with one note for each.
  makeBase();
  makeOutside();
  dir(at("state"), 0700, kUser);
  file(at("state/client.crt"), "crt", 0600);
  file(at("state/junk"), "junk", 0644, kUser);
  const ino_t old = StatOf(at("state")).st_ino;

  const Seal s = pass({"state"});
  expectClean(s);
  EXPECT_THAT(s.Notes,
              UnorderedElementsAre(
                  noteOf(q("state"), " belonged to " + kUserSID +
                                         ": made anew and its content moved across; the old "
                                         "folder is removed"),
                  noteOf(q("state/junk"), " belonged to " + kUserSID + ": removed")));
  // A new inode shows state was made anew, not resealed in place.
  EXPECT_NE(StatOf(at("state")).st_ino, old);
  expectSealedFolder(at("state"));
  EXPECT_THAT(names(at("state")), ElementsAre("client.crt"));
  EXPECT_EQ(ReadText(at("state/client.crt")), "crt");
  expectSealedFile(at("state/client.crt"));
  // Once its content went across the old folder was empty, so it was removed and nothing reached
  // the quarantine.
  EXPECT_THAT(names(at("quarantine")), IsEmpty());

  // A link cannot be carried across: the old folder stays in the quarantine
  // with it.
  dir(at("state2"), 0700, kUser);
  // The sealed state moves aside to "gone" and kUser's state2 takes the name state; the link in it
  // cannot move across, so the old folder goes to the quarantine under a name ending in "-state".
  fs::rename(at("state"), at("gone"));
  fs::rename(at("state2"), at("state"));
  file(at("state/jobs.json"), "{}", 0600);
  fs::create_symlink(outside + "/data", at("state/link"));
  const Seal kept = pass({"state"});
  expectClean(kept);
  const std::string aside = nameEnding(at("quarantine"), "-state");
  EXPECT_THAT(kept.Notes,
              ElementsAre(noteOf(q("state"), " belonged to " + kUserSID +
                                                 ": made anew and its content moved across; the "
                                                 "old folder is kept as " +
                                                 Quote(aside) + " with what could not be moved")));
  // Only the link stays in the old folder; jobs.json went across and the link's target outside is
  // unchanged.
  EXPECT_THAT(names(at("quarantine/" + aside)), ElementsAre("link"));
  EXPECT_THAT(names(at("state")), ElementsAre("jobs.json"));
  expectOutsideUntouched();
}

TEST_F(Sealing, AReadableStateIsMadeAnewWhileAnUnknownFolderIsOnlyResealed) {
  // A listed folder others may read is made anew; "other", not listed, is resealed in place,
  // keeping its inode while its file is sealed too.
  makeBase();
  dir(at("state"), 0755);
  file(at("state/jobs.json"), "{}", 0644);
  dir(at("other"), 0755);
  file(at("other/notes.txt"), "n", 0644);
  const ino_t state = StatOf(at("state")).st_ino;
  const ino_t other = StatOf(at("other")).st_ino;

  const Seal s = pass({"state"});
  expectClean(s);
  EXPECT_THAT(s.Notes, ElementsAre(noteOf(q("state"),
                                          " let other accounts read it: made anew and its content "
                                          "moved across; the old folder is removed")));
  EXPECT_NE(StatOf(at("state")).st_ino, state);
  EXPECT_EQ(StatOf(at("other")).st_ino, other);
  expectSealedFolder(at("state"));
  expectSealedFolder(at("other"));
  expectSealedFile(at("state/jobs.json"));
  expectSealedFile(at("other/notes.txt"));
}

TEST_F(Sealing, EntriesAreRepairedOneByOne) {
  // A pid other than this process's, so a leftover named with it counts as another process's;
  // ownPid names this process's own temporary files.
  const std::string otherPid = std::to_string(os::ProcessID() + 1);
  const std::string ownPid = std::to_string(os::ProcessID());
  // A write of this process under way, and a descriptor another account
  // opened while it could.
  std::optional<secfile::File> writing;
  // writing keeps a write of this process open through the pass and is reset at each case's end;
  // theirs is opened before the pass, as another account could have done while the log was open to
  // it.
  int theirs = -1;
  struct {
    std::string name;
    std::function<void()> setup;
    std::vector<std::string> notes;
    std::vector<std::string> exposed;
    std::function<void()> after;
  } cases[] = {
      {"a readable log is set aside, replacing the older one",
       [&] {
         // The older log is replaced: afterwards agent.log.1 holds "lines", and no agent.log is
         // left for a later writer.
         file(at("agent.log"), "lines", 0644);
         file(at("agent.log.1"), "older", 0600);
       },
       {noteOf(q("agent.log"),
               R"( let other accounts read it: set aside as "agent.log.1", a new one is started)")},
       {},
       [&] {
         EXPECT_FALSE(fs::exists(at("agent.log")));
         EXPECT_EQ(ReadText(at("agent.log.1")), "lines");
         expectSealedFile(at("agent.log.1"));
       }},
      {"a readable key stays and is exposed",
       [&] { file(at("state/client.key"), "KEY", 0640); },
       {noteOf(q("state/client.key"),
               " was readable by other accounts until now: treat the key in it as exposed and "
               "replace it — enrol the device again, or give the client a new identity")},
       {at("state/client.key")},
       [&] {
         // The readable key keeps its content and place; it is only sealed, and its path goes into
         // Exposed.
         EXPECT_EQ(ReadText(at("state/client.key")), "KEY");
         expectSealedFile(at("state/client.key"));
       }},
      {"a changeable key is copied anew and exposed",
       [&] { file(at("state/client.pem"), "PEM", 0666); },
       {noteOf(q("state/client.pem"),
               " let other accounts change it: made anew — with the content it had, which they "
               "could have written: check it")},
       {at("state/client.pem")},
       [&] {
         // A key file others could write is made anew with the content it had, sealed, and listed
         // in Exposed.
         EXPECT_EQ(ReadText(at("state/client.pem")), "PEM");
         expectSealedFile(at("state/client.pem"));
       }},
      {"a readable file that holds no key is only resealed",
       [&] { file(at("state/client.crt"), "CRT", 0644); },
       {},
       {},
       [&] { expectSealedFile(at("state/client.crt")); }},
      {"a log others could write to is copied aside: what they still hold goes nowhere",
       [&] {
         file(at("agent.log"), "lines", 0666);
         // Opened for append before the pass, as a descriptor another account got while the file
         // let it write.
         theirs = ::open(at("agent.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
         ASSERT_GE(theirs, 0);
       },
       {noteOf(q("agent.log"),
               R"( let other accounts read it: set aside as "agent.log.1", a new one is started)")},
       {},
       [&] {
         // The write through the old descriptor still succeeds, yet agent.log.1 reads "lines": the
         // forged bytes reach neither the file set aside nor a new agent.log.
         EXPECT_EQ(::write(theirs, "forged", 6), 6);
         ::close(theirs);
         EXPECT_FALSE(fs::exists(at("agent.log")));
         EXPECT_EQ(ReadText(at("agent.log.1")), "lines");
         expectSealedFile(at("agent.log.1"));
       }},
      {"another process's leftover goes, this process's stays while it is written",
       [&] {
         // A temporary file named for another pid is removed; the one named for this pid and held
         // open by writing stays with its content.
         file(at("state/jobs.json.tmp-" + otherPid + "-3"), "half", 0600);
         auto f = secfile::Create(at("agent.json.tmp-" + ownPid + "-1"), 0600);
         ASSERT_TRUE(f) << f.error().Text();
         // Write returns an error value, false on success.
         ASSERT_FALSE(f->Write("mine"));
         writing.emplace(std::move(*f));
       },
       {noteOf(q("state/jobs.json.tmp-" + otherPid + "-3"),
               " was left by a write that did not finish: removed")},
       {},
       [&] {
         EXPECT_FALSE(fs::exists(at("state/jobs.json.tmp-" + otherPid + "-3")));
         // The ledger case shows the other side: a file named with this pid but not held open is
         // removed, so the pid in the name alone does not keep it.
         EXPECT_EQ(ReadText(at("agent.json.tmp-" + ownPid + "-1")), "mine");
       }},
      {"this process's own leftover of a failed write goes",
       [&] { file(at("state/ledger.json.tmp-" + ownPid + "-9"), "half", 0600); },
       {noteOf(q("state/ledger.json.tmp-" + ownPid + "-9"),
               " was left by a write that did not finish: removed")},
       {},
       [&] { EXPECT_FALSE(fs::exists(at("state/ledger.json.tmp-" + ownPid + "-9"))); }},
      {"a hard link loses this name only",
       [&] {
         file(outside + "/shared", "shared", 0644, kUser);
         // The file outside is kUser's; its second name inside state is unlinked, while the file
         // outside keeps content, mode and owner, and its link count drops back to 1.
         ASSERT_EQ(::link((outside + "/shared").c_str(), at("state/client.crt").c_str()), 0);
       },
       {noteOf(q("state/client.crt"),
               " was one of 2 names of a file: that name removed, the file left alone")},
       {},
       [&] {
         EXPECT_FALSE(fs::exists(at("state/client.crt")));
         EXPECT_EQ(ReadText(outside + "/shared"), "shared");
         EXPECT_EQ(ModeOf(outside + "/shared"), 0644u);
         EXPECT_EQ(StatOf(outside + "/shared").st_nlink, 1u);
       }},
      {"a link is removed, never followed",
       [&] { fs::create_directory_symlink(outside, at("state/bin")); },
       {noteOf(q("state/bin"), " was a link: removed")},
       {},
       [&] { EXPECT_FALSE(fs::exists(fs::symlink_status(at("state/bin")))); }},
      {"another account's file is removed",
       [&] { file(at("devices.json"), "{}", 0600, kUser); },
       {noteOf(q("devices.json"), " belonged to " + kUserSID + ": removed")},
       {},
       [&] { EXPECT_FALSE(fs::exists(at("devices.json"))); }},
      {"another account's folders go to the quarantine",
       [&] {
         // kUser's folders, one in state and one in base, move to the quarantine with their
         // content, under names ending in "-" and the old name; on a case-sensitive file system
         // "QUARANTINE" is judged the same way.
         dir(at("state/update"), 0700, kUser);
         file(at("state/update/attempt.json"), "{}", 0600, kUser);
         dir(at("stuff"), 0777, kUser);
       },
       {noteOf(q("state/update"), " belonged to " + kUserSID + ": moved to the quarantine"),
        noteOf(q("stuff"), " belonged to " + kUserSID + ": moved to the quarantine")},
       {},
       [&] {
         EXPECT_FALSE(fs::exists(at("state/update")));
         EXPECT_FALSE(fs::exists(at("stuff")));
         const std::string update = nameEnding(at("quarantine"), "-update");
         EXPECT_THAT(names(at("quarantine/" + update)), ElementsAre("attempt.json"));
         nameEnding(at("quarantine"), "-stuff");
       }},
      {"a folder spelled like the quarantine is judged",
       [&] { dir(at("QUARANTINE"), 0777, kUser); },
       {noteOf(q("QUARANTINE"), " belonged to " + kUserSID + ": moved to the quarantine")},
       {},
       [&] { nameEnding(at("quarantine"), "-QUARANTINE"); }},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh base with an empty, root-owned state and a fresh outside.
    SCOPED_TRACE(c.name);
    makeBase();
    dir(at("state"));
    makeOutside();
    c.setup();
    const Seal s = pass({"state"});
    expectClean(s);
    // Notes may come in any order; Exposed is compared in order.
    EXPECT_THAT(s.Notes, ::testing::UnorderedElementsAreArray(c.notes));
    EXPECT_THAT(s.Exposed, ::testing::ElementsAreArray(c.exposed));
    c.after();
    expectSealedFolder(at("state"));
    expectOutsideUntouched();
    // What the pass left is sealed: the next one finds nothing to say.
    const Seal again = pass({"state"});
    // A second pass over what the first left must report nothing, showing the repairs are
    // complete.
    expectClean(again);
    EXPECT_THAT(again.Notes, IsEmpty());
    // Closes this process's write before the tree is removed.
    writing.reset();
    fs::remove_all(parent);
    fs::remove_all(outside);
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  }
}

// state/d1/.../dN with a file at the bottom.
std::string nest(const std::string& top, int levels) {
  // Creates levels folders d1, d2, ... below top and returns the deepest; a failed mkdir is
  // reported but the path is still returned.
  std::string p = top;
  for (int i = 1; i <= levels; ++i) {
    p += "/d" + std::to_string(i);
    EXPECT_EQ(::mkdir(p.c_str(), 0700), 0) << p;
  }
  return p;
}

TEST_F(Sealing, FoldersTooDeepAreHeldUp) {
  struct {
    std::string name, top;
    // Counted below the top-level folder, which is itself one below base: 15 gives a deepest
    // folder 16 below base, 16 gives one 17 below.
    int levels;  // below the top-level folder
    Use blocked;
  } cases[] = {
      {"16 levels below the base", "state", 15, 0},
      {"17 levels below the base, for the backups", "state", 16, UseBackups},
      {"17 levels below the base, for remote assistance", "devices", 16, UseRemoteAssistance},
      {"17 levels below the base, of no use", "other", 16, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeBase();
    dir(at(c.top), 0700);
    const std::string bottom = nest(at(c.top), c.levels);
    // The file at the bottom is 0644, so it changes only if the walk reaches it.
    file(bottom + "/f", "x", 0644);
    const Seal s = pass();
    EXPECT_TRUE(s.Sealed);
    EXPECT_EQ(s.Blocked, c.blocked);
    const std::string deep = Quote(bottom) + " is more than 16 folders deep: not looked into";
    // With 15 levels the walk reaches the bottom and seals the file; with 16 the file keeps 0644.
    if (c.levels == 15) {
      expectClean(s);
      expectSealedFile(bottom + "/f");
    } else {
      EXPECT_EQ(ModeOf(bottom + "/f"), 0644u) << "not looked into";
      // Too deep under state holds up the backups, under devices the remote assistance, each with
      // two reasons in Why, while the other uses stay allowed.
      if (c.blocked != 0) {
        EXPECT_THAT(s.Why, ElementsAre(Quote(bottom) + " cannot be checked to the bottom", deep));
        EXPECT_FALSE(s.Allows(c.blocked));
        EXPECT_TRUE(s.Allows(kAll & ~c.blocked));
        EXPECT_TRUE(s.Err.ok());
      } else {
        // Under a folder of no use nothing is held up: the depth shows in Notes and in Err, yet
        // the pass is sealed and allows every use.
        EXPECT_THAT(s.Why, IsEmpty());
        EXPECT_THAT(s.Notes, ElementsAre(deep));
        EXPECT_EQ(s.Err.Text(), deep);
        EXPECT_TRUE(s.Allows(kAll));
      }
    }
    fs::remove_all(parent);
  }
}

TEST_F(Sealing, AgentJsonStrandedInASetAsideFolderIsWarnedAbout) {
  // base is readable by others, so the pass makes it anew and moves its entries across.
  makeBase(0755);
  file(at("agent.json"), "{}", 0600);
  file(at("devices.json"), "{}", 0600);
  // An immutable agent.json cannot be moved, so the old base keeps it and is set aside beside the
  // new one under a name ending in "-Agent.foreign".
  if (!setImmutable(at("agent.json"), true)) GTEST_SKIP() << "no immutable files here";

  const Seal s = pass();
  EXPECT_TRUE(s.Sealed) << s.Err.String();
  const std::string aside = nameEnding(parent, "-Agent.foreign");
  const std::string warning = R"("agent.json" could not be moved out of )" + q("") +
                              ", which was set aside as " + Quote(aside) +
                              ": until it is put back by an administrator this machine looks "
                              "unenrolled, or without remote assistance";
  // The warning is in Warnings and again in Notes, next to the note on making base anew.
  EXPECT_THAT(s.Warnings, ElementsAre(warning));
  EXPECT_THAT(s.Notes, UnorderedElementsAre(
                           warning, noteOf(q(""),
                                           " let other accounts read it: made anew and its "
                                           "content moved across; the old folder is kept as " +
                                               Quote(aside) + " with what could not be moved")));
  // The failed move is in Err while Sealed stays true; devices.json moved across.
  EXPECT_EQ(s.Err.Text(), "moving " + q("agent.json") + " across: operation not permitted");
  EXPECT_FALSE(fs::exists(at("agent.json")));
  EXPECT_EQ(ReadText(at("devices.json")), "{}");
  EXPECT_THAT(names(parent + "/" + aside), ElementsAre("agent.json"));
  expectSealedFolder(base);
  // The flag was set at the old path, which now names nothing, so TearDown could not clear it; it
  // is cleared here at the new path.
  EXPECT_TRUE(setImmutable(parent + "/" + aside + "/agent.json", false));
}

TEST_F(Sealing, AFolderThatCannotBeSetAsideIsClosedWhereItIsAndTriedAgain) {
  makeBase();
  // The first pass makes the quarantine; then devices, readable by others, is added and the
  // quarantine made immutable, so nothing can be set aside into it.
  expectClean(pass());
  dir(at("devices"), 0755);
  file(at("devices/node.key"), "k", 0600);
  if (!setImmutable(at("quarantine"), true)) GTEST_SKIP() << "no immutable folders here";

  const Seal s = pass();
  EXPECT_TRUE(s.Sealed);
  EXPECT_EQ(s.Blocked, UseRemoteAssistance);
  // devices is closed in place with kClosedSDDL and has two reasons in Why; only remote assistance
  // is held up.
  EXPECT_THAT(s.Why, ElementsAre(q("devices") + " is not the agent's: its access list is " +
                                     Quote(kClosedSDDL),
                                 q("devices") +
                                     " let other accounts read it and cannot be made anew yet — "
                                     "closed where it is, tried again at every pass: setting " +
                                     q("devices") +
                                     " aside: operation not permitted: not set "
                                     "aside"));
  EXPECT_THAT(s.Err.Text(), HasSubstr("sealing the quarantine: "));
  EXPECT_EQ(dacl(at("devices")), kClosedSDDL);
  // What had gone across to the new folder came back, and no new folder
  // stays beside it.
  EXPECT_EQ(ReadText(at("devices/node.key")), "k");
  // The partial rebuild was undone: node.key is back in devices and no new folder remains in base.
  EXPECT_THAT(names(base), ElementsAre("devices", "quarantine"));
  EXPECT_TRUE(s.Allows(UseBackups | UseAgentLog | UseDevicesLog));

  ASSERT_TRUE(setImmutable(at("quarantine"), false));
  // With the flag off, the next pass finishes the rebuild and reports devices as still to be made
  // anew.
  const Seal next = pass();
  expectClean(next);
  EXPECT_THAT(next.Notes, ElementsAre(noteOf(q("devices"),
                                             " is still to be made anew: made anew and its "
                                             "content moved across; the old folder is removed")));
  expectSealedFolder(at("devices"));
  EXPECT_EQ(ReadText(at("devices/node.key")), "k");
}

TEST_F(Sealing, ABaseFolderThatCannotBeSetAsideFailsThePassUntilItCan) {
  // base is readable and parent will be immutable, so base cannot be set aside and the whole pass
  // fails.
  makeBase(0755);
  file(at("agent.json"), "old", 0600);
  if (!setImmutable(parent, true)) GTEST_SKIP() << "no immutable folders here";

  const Seal s = pass();
  EXPECT_FALSE(s.Sealed);
  // An unsealed pass allows nothing, not even an empty set of uses.
  EXPECT_FALSE(s.Allows(0));
  EXPECT_EQ(s.Err.Text(), q("") +
                              " let other accounts read it and cannot be made anew yet — closed "
                              "where it is, tried again at every pass: making " +
                              q("") + " anew: operation not permitted: not set aside");
  // The failure carries ErrNotSetAside, which Is detects.
  EXPECT_TRUE(Is(s.Err, ErrNotSetAside));
  // base is left closed where it is.
  EXPECT_EQ(dacl(base), kClosedSDDL);

  Config cfg;
  cfg.ClientID = "new";
  // Save refuses while base is still to be made anew, giving the reason, and agent.json keeps its
  // old content.
  EXPECT_EQ(Save(cfg, base).Text(),
            q("") + " is not sealed: agent.json is not written ( " + q("") +
                " is still to be made anew and cannot be made anew yet — closed where it is, "
                "tried again at every pass: making " +
                q("") + " anew: operation not permitted: not set aside)");
  EXPECT_EQ(ReadText(at("agent.json")), "old");

  ASSERT_TRUE(setImmutable(parent, false));
  // With parent changeable again the pass makes base anew, and Save, whose error value is false on
  // success, writes the new config.
  const Seal next = pass();
  expectClean(next);
  EXPECT_THAT(next.Notes, ElementsAre(noteOf(q(""),
                                             " is still to be made anew: made anew and its "
                                             "content moved across; the old folder is removed")));
  expectSealedFolder(base);
  ASSERT_FALSE(Save(cfg, base));
  EXPECT_EQ(ReadText(at("agent.json")), Encode(cfg));
}

TEST_F(Sealing, AQuarantineThatIsNotTheAgentsIsSetAside) {
  struct {
    std::string name;
    std::function<void()> setup;
    // The text after the set-aside entry's quoted path, or empty when the entry is kept and no
    // note is expected.
    std::string note;  // about the set-aside one, once the walk finds it
  } cases[] = {
      {"another account's", [&] { dir(at("quarantine"), 0700, kUser); },
       " belonged to " + kUserSID + ": moved to the quarantine"},
      {"a link", [&] { fs::create_directory_symlink(outside, at("quarantine")); },
       " was a link: removed"},
      {"a file", [&] { file(at("quarantine"), "x", 0644); }, ""},
      {"readable", [&] { dir(at("quarantine"), 0755); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeBase();
    makeOutside();
    c.setup();
    // In every case a new sealed quarantine is made, and what stood at its name becomes an entry
    // ending in "-quarantine.foreign".
    const Seal s = pass();
    expectClean(s);
    expectSealedFolder(at("quarantine"));
    // A root file or a readable root folder is kept beside, sealed, with no note; a kUser folder
    // or a link is then judged by the walk, which moves or removes it with one note.
    if (c.note.empty()) {
      // The agent's own object, kept beside it and sealed.
      const std::string aside = nameEnding(base, "-quarantine.foreign");
      EXPECT_THAT(s.Notes, IsEmpty());
      EXPECT_THAT(dacl(at(aside)), ::testing::AnyOf(kFileSDDL, kFolderSDDL));
    } else {
      EXPECT_THAT(names(base), ElementsAre("quarantine"));
      ASSERT_EQ(s.Notes.size(), 1u);
      // The note names the set-aside entry, whose quoted name ends in "-quarantine.foreign".
      EXPECT_THAT(s.Notes[0], ::testing::EndsWith("-quarantine.foreign\"" + c.note));
    }
    expectOutsideUntouched();
    fs::remove_all(parent);
    fs::remove_all(outside);
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  }
}

TEST_F(Sealing, EnsureStateDirRefusesOnlyWhenTheBackupsAreHeldUp) {
  makeBase();
  dir(at("devices"));
  const std::string devices = nest(at("devices"), 16);
  // devices 16 levels deep holds up remote assistance only, so EnsureStateDir succeeds (a false
  // error value) and leaves state sealed.
  EXPECT_FALSE(EnsureStateDir(base));
  expectSealedFolder(at("state"));

  // With state nested 16 deep too, the backups are held up and EnsureStateDir fails with four
  // reasons, devices' two before state's, joined with "; ".
  const std::string state = nest(at("state"), 16);
  const std::string why = Quote(devices) + " cannot be checked to the bottom; " + Quote(devices) +
                          " is more than 16 folders deep: not looked into; " + Quote(state) +
                          " cannot be checked to the bottom; " + Quote(state) +
                          " is more than 16 folders deep: not looked into";
  EXPECT_EQ(EnsureStateDir(base).Text(),
            q("") + " is not sealed for the backups: " + why + " <nil>");

  Config cfg;
  file(at("agent.json"), "old", 0600);
  // Save refuses with the same reasons and does not touch agent.json.
  EXPECT_EQ(Save(cfg, base).Text(),
            q("") + " is not sealed: agent.json is not written (" + why + " <nil>)");
  EXPECT_EQ(ReadText(at("agent.json")), "old");
}

TEST_F(Sealing, SaveWritesAgentJsonIntoTheSealedFolder) {
  // No pass came before: Save creates and seals base, then writes agent.json sealed.
  Config cfg;
  cfg.ServerURL = "https://appliance";
  cfg.BackupPaths = {"/srv"};
  ASSERT_FALSE(Save(cfg, base));
  EXPECT_EQ(ReadText(at("agent.json")), Encode(cfg));
  expectSealedFile(at("agent.json"));
  expectSealedFolder(base);

  cfg.ClientID = "c-1";
  // A second Save replaces the content and leaves no temporary file beside agent.json.
  ASSERT_FALSE(Save(cfg, base));
  EXPECT_EQ(ReadText(at("agent.json")), Encode(cfg));
  EXPECT_THAT(names(base), ElementsAre("agent.json", "quarantine"));
}

// Another process turning a folder into a link while the pass judges it:
// what the pass holds is judged, and the link is never entered.
TEST_F(Sealing, AFolderSwappedForALinkIsNotFollowed) {
  struct {
    std::string name;
    mode_t mode;
    std::string why;  // its beginning
    std::string_view left;
  } cases[] = {
      {"resealed in place", 0700, "opening " + q("state/bin") + ": ", kFolderSDDL},
      {"to be made anew", 0755,
       q("state/bin") +
           " let other accounts read it and cannot be made anew yet — closed where "
           "it is, tried again at every pass: setting " +
           q("state/bin") + " aside: stale file handle",
       kClosedSDDL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeBase();
    expectClean(pass({"state"}));
    makeOutside();
    dir(at("state/bin"), c.mode);

    // A Folder is put together by hand, with base and the quarantine, so one entry can be judged
    // without a full pass.
    Folder f;
    f.base = base;
    auto quarantine = winfs::OpenPath(at("quarantine"));
    ASSERT_THAT(quarantine, IsOk());
    f.q = std::move(*quarantine);
    auto state = winfs::OpenPath(at("state"));
    ASSERT_THAT(state, IsOk());
    // bin is opened before the swap, so the handle refers to the real folder; then it moves to
    // bin.moved and a link to outside takes its name.
    auto bin = winfs::Open(*state, "bin");
    ASSERT_THAT(bin, IsOk());
    fs::rename(at("state/bin"), at("state/bin.moved"));
    fs::create_directory_symlink(outside, at("state/bin"));

    // The entry step gets the held handle while the name leads to the link: at 0700 the folder is
    // resealed through the handle and a later open by name fails, at 0755 setting it aside fails
    // with a stale handle and it stays closed.
    f.entry(*state, *bin, "bin", at("state/bin"), 1, UseBackups);
    // Either way the backups, the use passed in, are held up with one reason.
    EXPECT_EQ(f.blocked, UseBackups);
    ASSERT_EQ(f.why.size(), 1u);
    EXPECT_THAT(f.why[0], ::testing::StartsWith(c.why));
    // The access list on bin.moved shows the held folder, not the link's target, was changed.
    EXPECT_EQ(dacl(at("state/bin.moved")), c.left) << "the folder judged is the one held";
    EXPECT_THAT(names(at("quarantine")), IsEmpty());
    expectOutsideUntouched();
    EXPECT_THAT(names(outside), ElementsAre("data", "sub"));
    fs::remove_all(parent);
    fs::remove_all(outside);
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  }
}

// Passes while another process keeps swapping folders for links and making
// and removing entries: nothing outside is ever touched, and no pass fails.
TEST_F(Sealing, PassesTolerateAFolderChangingUnderThem) {
  makeBase();
  expectClean(pass({"state"}));
  makeOutside();
  dir(at("state/sub"), 0755);
  file(at("state/sub/f"), "f", 0644);

  std::atomic<bool> stop{false};
  // The racer moves sub aside, puts a link to outside at its name, creates churn, then undoes each
  // step; results are ignored, the loop only keeps state changing.
  std::thread racer([&] {
    const std::string sub = at("state/sub"), moved = at("state/sub.moved");
    const std::string churn = at("state/churn");
    for (unsigned i = 0; !stop; ++i) {
      ::rename(sub.c_str(), moved.c_str());
      ::symlink(outside.c_str(), sub.c_str());
      // churn is created 0666 as far as the umask allows, so a pass may meet an entry others can
      // write.
      const int fd = ::open(churn.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
      if (fd >= 0) ::close(fd);
      ::unlink(sub.c_str());
      ::rename(moved.c_str(), sub.c_str());
      ::unlink(churn.c_str());
      // Yields every 64 rounds so the passes get time to run.
      if (i % 64 == 0) std::this_thread::yield();
    }
  });
  // 200 passes race the thread; the first one not sealed stops the loop after its Err is printed.
  for (int i = 0; i < 200; ++i) {
    const Seal s = pass({"state"});
    EXPECT_TRUE(s.Sealed) << s.Err.String();
    if (!s.Sealed) break;
  }
  // The thread is stopped and joined before the checks, so outside is not changing while read.
  stop = true;
  racer.join();
  expectOutsideUntouched();
  EXPECT_THAT(names(outside), ElementsAre("data", "sub"));
}

// A file system mounted below the base folder is another's: what is mounted
// is judged as a link and never walked, and the function it serves waits
// until an administrator unmounts it. Run in a mount namespace of its own.
TEST_F(Sealing, MountsBelowTheBaseFolderAreLinksNeverWalked) {
  makeBase();
  expectClean(pass({"state"}));
  makeOutside();
  file(outside + "/open", "o", 0666);
  // The mount points: state/mnt under a listed folder, and mine, a folder of no use in base.
  dir(at("state/mnt"));
  dir(at("mine"));
  // A sealed state folder of another base folder, bound onto "state".
  const std::string other = tmp / "other";
  // A second base folder sealed by its own pass; its state later holds a key that binding it onto
  // state must leave untouched.
  ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
  const std::string otherBase = other + "/Tavo/Agent";
  expectClean(SealBaseDir({"state"}, otherBase));
  file(otherBase + "/state/client.key", "THEIRS", 0600);
  // The second pass seals the newly written key, so what gets bound is sealed throughout.
  expectClean(SealBaseDir({"state"}, otherBase));

  struct {
    std::string name;
    std::function<bool()> mount;
    std::string at;  // what is mounted
    Use use;
  } cases[] = {
      {"a folder bound below state", [&] { return testsupport::Bind(outside, at("state/mnt")); },
       "state/mnt", UseBackups},
      {"a folder bound onto a folder of no use",
       [&] { return testsupport::Bind(outside, at("mine")); }, "mine", 0},
      {"a sealed folder bound onto state",
       [&] { return testsupport::Bind(otherBase + "/state", at("state")); }, "state", UseBackups},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Exit codes: 100 the mount failed, 1 not sealed, 2 the use was still allowed or the reason
    // missing from Why, 3 the reason missing from Err for a folder of no use.
    const int got = testsupport::RunInMountNamespace([&] {
      if (!c.mount()) return 100;
      const Seal s = pass({"state"});
      testsupport::WriteText(tmp / "report", describe(s));
      const std::string why = q(c.at) +
                              " cannot be removed (the next try may): a file system is mounted "
                              "on it";
      if (!s.Sealed) return 1;
      // A mount under a folder a use depends on holds that use up, with the mount reason in Why.
      if (c.use != 0 && (s.Allows(c.use) || !contains(s.Why, why))) return 2;
      // For a folder of no use the mount shows only in Err.
      if (c.use == 0 && s.Err.Text().find(why) == std::string::npos) return 3;
      return 0;
    });
    if (got == testsupport::kNoMountNamespace) GTEST_SKIP() << "no mount namespace allowed here";
    EXPECT_EQ(got, 0) << ReadText(tmp / "report");
    // Checked from this process after the child ran: outside, its 0666 file and the other base's
    // key are all as they were.
    expectOutsideUntouched();
    EXPECT_EQ(ModeOf(outside + "/open"), 0666u);
    EXPECT_THAT(names(outside), ElementsAre("data", "open", "sub"));
    EXPECT_EQ(ReadText(otherBase + "/state/client.key"), "THEIRS");
    expectSealedFolder(at("state"));
  }
}

// A write of another process (here a child) under way: its temporary file
// is held, so a pass leaves it alone, and the write completes.
TEST_F(Sealing, AWriteUnderWayInAnotherProcessIsLeftToFinish) {
  makeBase();
  expectClean(pass({"state"}));
  const std::string target = at("state/jobs.json");
  file(target, "old", 0600);
  // ready tells the parent the child's temporary file is written; go lets the child finish only
  // after the pass.
  int ready[2], go[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    // The child writes under secfile's own temporary name for target, so the pass meets the name a
    // real write uses.
    auto f = secfile::Create(secfile::internal::tempName(target, ::getpid(), 1), 0600);
    // Exit codes: 2 the temporary file could not be made or written, 3 the pipes failed, 1 sync,
    // swap or close failed; _exit skips exit handlers in the forked copy.
    if (!f || f->Write("new")) ::_exit(2);
    char b = 'r';
    if (::write(ready[1], &b, 1) != 1 || ::read(go[0], &b, 1) != 1) ::_exit(3);
    Error err = f->Sync();
    if (!err) err = secfile::internal::swapIn(*f, target);
    if (!err) err = f->Close();
    ::_exit(err ? 1 : 0);
  }
  char b = 0;
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  // Computed with the child's pid, this matches the file the child holds.
  const std::string temp = secfile::internal::tempName(target, writer, 1);
  // Runs while the child holds its temporary file open.
  const Seal s = pass({"state"});
  ASSERT_EQ(::write(go[1], &b, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the write failed: its temporary file was taken from it";
  EXPECT_EQ(ReadText(target), "new");
  // The held file is reported in Why as not removable yet, and left alone.
  EXPECT_THAT(s.Why,
              ElementsAre(Quote(temp) + " cannot be removed (the next try may): it is held open by "
                                        "another process"));
  // Once the write finished, the pass is clean and only jobs.json remains.
  expectClean(pass({"state"}));
  EXPECT_THAT(names(at("state")), ElementsAre("jobs.json"));
}

// Every later open by path passes through the folders above the base folder:
// when another account may change one of them, the base folder is refused.
TEST_F(Sealing, ABaseFolderBelowFoldersOthersMayChangeIsRefused) {
  const std::string pd = tmp / "pd";
  // Writes a POSIX access list giving kUser write on a folder whose mode bits alone let others
  // only read.
  auto aclWrite = [&](const std::string& path) {
    // user_obj rwx, user 1000 rwx, group_obj r-x, mask rwx, other r-x.
    std::string v;
    // Appends x as `bytes` bytes, least significant first.
    auto put = [&](unsigned x, int bytes) {
      for (int i = 0; i < bytes; ++i) v += static_cast<char>((x >> (8 * i)) & 0xff);
    };
    // A four-byte header, then five entries, each a two-byte tag, two-byte permissions and
    // four-byte id.
    put(2, 4);
    for (const auto& [tag, perm, id] :
         {std::tuple{0x01u, 7u, 0u}, std::tuple{0x02u, 7u, 1000u}, std::tuple{0x04u, 5u, 0u},
          std::tuple{0x10u, 7u, 0u}, std::tuple{0x20u, 5u, 0u}}) {
      put(tag, 2);
      put(perm, 2);
      put(id, 4);
    }
    return ::setxattr(path.c_str(), "system.posix_acl_access", v.data(), v.size(), 0) == 0;
  };
  struct {
    std::string name;
    std::function<void()> setup;
    // The folder the base is built below, as programData/Tavo/Agent.
    std::string programData;
    std::string why;  // empty: accepted
  } cases[] = {
      {"a folder everyone may write to", [&] { dir(pd, 0777); }, pd,
       Quote(pd) + " can be changed by other accounts"},
      {"another account's folder", [&] { dir(pd, 0755, kUser); }, pd,
       Quote(pd) + " belongs to " + kUserSID},
      {"a folder above that others may write to",
       [&] {
         dir(tmp / "open", 0777);
         dir(tmp / "open/pd", 0755);
       },
       tmp / "open/pd", Quote(tmp / "open") + " can be changed by other accounts"},
      {"write granted by an access list entry",
       [&] {
         dir(pd, 0755);
         ASSERT_TRUE(aclWrite(pd));
       },
       pd, Quote(pd) + " can be changed by other accounts"},
      {"another account's folder in a shared sticky folder",
       [&] {
         dir(tmp / "shared", 01777);
         dir(tmp / "shared/u", 0755, kUser);
         dir(tmp / "shared/u/pd", 0755);
       },
       tmp / "shared/u/pd",
       Quote(tmp / "shared/u") + " belongs to " + kUserSID +
           " in a folder that others can write to"},
      {"a link another account owns in a shared sticky folder",
       [&] {
         dir(tmp / "shared", 01777);
         dir(pd, 0755);
         fs::create_directory_symlink(pd, tmp / "shared/link");
         ASSERT_EQ(::lchown((tmp / "shared/link").c_str(), kUser, kUser), 0);
       },
       tmp / "shared/link",
       Quote(tmp / "shared/link") + " belongs to " + kUserSID +
           " in a folder that others can write to"},
      {"a link to a folder inside another account's",
       [&] {
         dir(tmp / "u", 0755, kUser);
         dir(tmp / "u/pd", 0755);
         fs::create_directory_symlink(tmp / "u/pd", tmp / "link");
       },
       tmp / "link", Quote(tmp / "u") + " belongs to " + kUserSID},
      {"a relative path", [] {}, "relative/pd", R"("relative/pd" is not an absolute path)"},
      {"root's folder in a shared sticky folder",
       [&] {
         dir(tmp / "shared", 01777);
         dir(tmp / "shared/pd", 0755);
       },
       tmp / "shared/pd", ""},
      {"a link root owns to root's folder",
       [&] {
         dir(pd, 0755);
         fs::create_directory_symlink(pd, tmp / "link");
       },
       tmp / "link", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    const std::string b = os::JoinPath(os::JoinPath(c.programData, "Tavo"), "Agent");
    const Seal s = SealBaseDir({"state"}, b);
    // An empty why means the base folder is accepted and sealed.
    if (c.why.empty()) {
      expectClean(s);
    } else {
      EXPECT_FALSE(s.Sealed);
      // A refusal names the folder that breaks the rule and fails the pass; nothing is created
      // below programData, and EnsureStateDir fails too.
      EXPECT_EQ(s.Err.Text(), Quote(b) + " cannot be the agent's folder: " + c.why +
                                  " (only the system and the administrators may change the "
                                  "folders above it)");
      EXPECT_FALSE(fs::exists(c.programData + "/Tavo")) << "nothing is made there";
      EXPECT_FALSE(EnsureStateDir(b).ok());
    }
    // Removes whatever the case made, so cases reusing the names pd, shared or link start afresh.
    for (const char* made : {"pd", "open", "shared", "u", "link"}) fs::remove_all(tmp / made);
  }
}

// The new folder is made before anything moves: when it cannot be (no
// inodes left), the old folder stays at its name with its content, and is
// made anew at a later pass. On a small file system of its own.
TEST_F(Sealing, AFolderThatCannotBeMadeAnewKeepsItsContentWhereItIs) {
  const std::string pd = tmp / "pd";
  ASSERT_EQ(::mkdir(pd.c_str(), 0755), 0);
  const std::string b = pd + "/Tavo/Agent";
  const int got = testsupport::RunInMountNamespace([&] {
    // A tmpfs of 64 inodes, mounted only inside the namespace; codes 100 to 103 mean the setup
    // failed.
    if (::mount("tavo-test", pd.c_str(), "tmpfs", 0, "nr_inodes=64,size=4m,mode=0755") != 0) {
      return 100;
    }
    if (!SealBaseDir({"state"}, b).Allows(UseBackups)) return 101;
    testsupport::WriteText(b + "/state/client.key", "KEY", 0600);
    // state is handed to kUser, so the next pass must make it anew.
    if (::chown((b + "/state").c_str(), kUser, kUser) != 0) return 102;
    // Every inode taken.
    const std::string fill = pd + "/fill";
    if (::mkdir(fill.c_str(), 0700) != 0) return 103;
    // Files are created until open fails, leaving no inode for a new folder.
    for (int i = 0;; ++i) {
      const int fd = ::open((fill + "/" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0600);
      if (fd < 0) break;
      ::close(fd);
    }
    const Seal s = SealBaseDir({"state"}, b);
    testsupport::WriteText(tmp / "report", describe(s));
    // Code 1: the key did not stay in state.
    if (ReadText(b + "/state/client.key") != "KEY") return 1;
    const std::string why = "making " + Quote(b + "/state") + " anew: no space left on device";
    // rfind(why, 0) == 0 tests that the last reason starts with why; the backups must also be held
    // up.
    if (s.Allows(UseBackups) || s.Why.empty() || s.Why.back().rfind(why, 0) != 0) return 2;

    // Room again: the next pass makes it anew, with its content.
    fs::remove_all(fill);
    // Freeing the inodes lets this pass make state anew; the key comes along and root owns the new
    // folder.
    const Seal next = SealBaseDir({"state"}, b);
    testsupport::WriteText(tmp / "report", describe(next));
    if (!next.Allows(UseBackups)) return 3;
    if (ReadText(b + "/state/client.key") != "KEY" || StatOf(b + "/state").st_uid != 0) return 4;
    return 0;
  });
  if (got == testsupport::kNoMountNamespace) GTEST_SKIP() << "no mount namespace allowed here";
  EXPECT_EQ(got, 0) << "1: the content left its place; 2: no hold-up; 3, 4: not made anew later\n"
                    << ReadText(tmp / "report");
}

// A base folder made anew or set aside by a pass that did not finish stays
// beside the base folder: a base folder that comes back without agent.json
// while one of them holds it is warned about.
TEST_F(Sealing, AnEnrolmentLeftBesideTheBaseFolderIsWarnedAbout) {
  makeBase();
  expectClean(pass({"state"}));
  // Named like a set-aside base folder and holding agent.json; "empty" beside it holds none and
  // raises no warning.
  const std::string aside = parent + "/20250131T142501Z-0123456789ab-Agent.foreign";
  dir(aside);
  file(aside + "/agent.json", "{}", 0600);
  dir(parent + "/empty");

  const Seal s = pass({"state"});
  expectClean(s);
  // The warning is in Warnings and again in Notes.
  const std::string warning = q("") + " holds no agent.json, but " + Quote(aside) +
                              " beside it does: until an administrator moves it back this "
                              "machine looks unenrolled";
  EXPECT_THAT(s.Warnings, ElementsAre(warning));
  EXPECT_THAT(s.Notes, ElementsAre(warning));

  // With agent.json back in base there is nothing to warn about.
  file(at("agent.json"), "{}", 0600);
  const Seal enrolled = pass({"state"});
  expectClean(enrolled);
  EXPECT_THAT(enrolled.Warnings, IsEmpty());
}

// A pass over a folder that is in order changes nothing on any entry; one
// that finds something off still puts it right and says so.
TEST_F(Sealing, APassOverASealedFolderOnlyReads) {
  makeBase();
  file(at("agent.json"), "{}");
  file(at("agent.log"), "log");
  dir(at("state"));
  dir(at("state/sub"));
  file(at("state/a"), "a");
  file(at("state/sub/b"), "b");
  dir(at("devices"));
  file(at("devices/node.key"), "k");
  // The whole tree is sealed first, so the next pass has nothing to do.
  expectClean(pass({"state"}));

  // Watches parent, base and each folder below; the pass over the sealed tree must leave no change
  // to report.
  testsupport::ChangeWatch watch;
  for (const std::string& f : {parent, base, at("quarantine"), at("state"), at("state/sub"),
                               at("devices")}) {
    ASSERT_TRUE(watch.Add(f)) << f;
  }
  const Seal again = pass({"state"});
  expectClean(again);
  EXPECT_THAT(again.Notes, IsEmpty());
  EXPECT_THAT(watch.Changes(), IsEmpty());

  // b and node.key are opened to others directly, as another process could.
  ASSERT_EQ(::chmod(at("state/sub/b").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(at("devices/node.key").c_str(), 0640), 0);
  (void)watch.Changes();
  // The earlier Changes() call drops the events of the chmods themselves, so only the pass's own
  // changes remain.
  const Seal repaired = pass({"state"});
  expectClean(repaired);
  // node.key is reported as exposed, while b, also readable by others, is resealed without a note.
  EXPECT_THAT(repaired.Notes,
              ElementsAre(noteOf(q("devices/node.key"),
                                 " was readable by other accounts until now: treat the key in it "
                                 "as exposed and replace it — enrol the device again, or give "
                                 "the client a new identity")));
  expectSealedFile(at("state/sub/b"));
  expectSealedFile(at("devices/node.key"));
  // The pass changes the attributes of those two entries and nothing else.
  EXPECT_THAT(watch.Changes(), UnorderedElementsAre(at("state/sub") + "/b attributes",
                                                    at("devices") + "/node.key attributes"));
}

// What a look finds in order is what the full steps would leave alone; the
// verification takes such a file as checked only while it stays as it was.
TEST_F(Sealing, OnlyFilesInOrderAreJudgedFromALook) {
  makeBase();
  expectClean(pass());
  // A handle to base through which each case is made and judged.
  auto h = winfs::OpenPath(base);
  ASSERT_TRUE(h) << h.error().Text();
  // A 0644 file given the file access list through the handle: an entry in order.
  const auto sealedFile = [&](const std::string& n) {
    file(at(n), "x", 0644);
    auto o = winfs::Open(*h, n);
    ASSERT_TRUE(o);
    ASSERT_FALSE(winfs::SetSecurity(o->H, "", kFileSDDL));
  };
  struct Case {
    std::string name;
    std::string entry;
    std::function<void(const std::string&)> make;
    // inOrder: the full steps would leave the entry alone; looksSealed: the verification takes it
    // as checked from a look. Write leftovers look sealed yet are not in order, whoever's pid they
    // carry.
    bool inOrder;
    // What the verification takes as checked from a look, whatever the name.
    bool looksSealed;
  };
  const std::vector<Case> cases = {
      {"sealed file", "data", sealedFile, true, true},
      {"open file", "open", [&](const std::string& n) { file(at(n), "x", 0644); }, false, false},
      {"bits without marks", "bare", [&](const std::string& n) { file(at(n), "x", 0600); }, false,
       false},
      {"another account's", "theirs",
       [&](const std::string& n) {
         sealedFile(n);
         ASSERT_EQ(::chown(at(n).c_str(), kUser, kUser), 0);
       },
       false, false},
      {"one of two names", "twice",
       [&](const std::string& n) {
         sealedFile(n);
         ASSERT_EQ(::link(at(n).c_str(), at(n + ".2").c_str()), 0);
       },
       false, false},
      {"a write's leftover", "agent.json.tmp-1-7", sealedFile, false, true},
      {"this process's own write", "agent.json.tmp-" + std::to_string(os::ProcessID()) + "-7",
       sealedFile, false, true},
      {"a link", "link",
       [&](const std::string& n) { ASSERT_EQ(::symlink("data", at(n).c_str()), 0); }, false, false},
      {"a sealed folder", "folder",
       [&](const std::string& n) {
         // A folder, even a sealed one, is not in order from a look at its entry.
         dir(at(n));
         auto o = winfs::Open(*h, n);
         ASSERT_TRUE(o);
         ASSERT_FALSE(winfs::SetSecurity(o->H, "", kFolderSDDL));
       },
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(c.entry);
    Folder f;
    // A fresh Folder per case; on it unchanged answers as inOrder does.
    EXPECT_EQ(f.looksSealed(*h, c.entry), c.looksSealed);
    EXPECT_EQ(f.inOrder(*h, c.entry), c.inOrder);
    EXPECT_EQ(f.unchanged(*h, c.entry), c.inOrder);
  }

  struct Change {
    std::string name;
    std::function<void(const std::string&)> change;
  };
  const std::vector<Change> changes = {
      {"bits", [](const std::string& p) { ASSERT_EQ(::chmod(p.c_str(), 0644), 0); }},
      {"owner", [](const std::string& p) { ASSERT_EQ(::chown(p.c_str(), kUser, -1), 0); }},
      {"a second name",
       [](const std::string& p) { ASSERT_EQ(::link(p.c_str(), (p + ".2").c_str()), 0); }},
      {"another file at the name",
       [](const std::string& p) {
         // Puts another file at the same name.
         testsupport::WriteText(p + ".new", "y", 0600);
         ASSERT_EQ(::rename((p + ".new").c_str(), p.c_str()), 0);
       }},
  };
  int i = 0;
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    const std::string n = "changed" + std::to_string(i++);
    sealedFile(n);
    Folder f;
    // inOrder first on the same Folder; after it, each change alone makes unchanged false.
    ASSERT_TRUE(f.inOrder(*h, n));
    c.change(at(n));
    EXPECT_FALSE(f.unchanged(*h, n));
  }
}


// A pass killed while it makes a folder anew leaves content in the new
// folder, which has a name of its own until the end: the next pass puts
// every entry back in its place.
TEST_F(Sealing, ARebuildCutShortByAKillIsFinishedByTheNextPass) {
  struct {
    std::string name;
    bool isBase;  // the base folder itself, else "state" in it
    // Where the child is killed.
    std::string point;
    // The text between the leftover's quoted path and the target's quoted path in that note.
    std::string note;  // what the next pass says of the leftover
  } cases[] = {
      {"state, killed after one entry moved across", false, "seal.moved-across:1",
       ": its content is back in "},
      {"state, killed after two", false, "seal.moved-across:2", ": its content is back in "},
      {"state, killed once set aside", false, "seal.set-aside:1", ": put back as "},
      {"base folder, killed after one entry moved across", true, "seal.moved-across:1",
       ": its content is back in "},
      {"base folder, killed once set aside", true, "seal.set-aside:1", ": put back as "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeBase();
    expectClean(pass({"state"}));
    const std::string target = c.isBase ? base : at("state");
    const auto [here, name] = winfs::SplitPath(target);
    const std::vector<std::pair<std::string, std::string>> files = {
        {"client.crt", "crt"}, {"jobs.json", "{}"}, {"sub/cache", "cache"}};
    // target gets a sub folder and three files, then goes to kUser, so the pass must make it anew.
    dir(target + "/sub");
    for (const auto& [rel, content] : files) file(target + "/" + rel, content, 0600);
    ASSERT_EQ(::chown(target.c_str(), kUser, kUser), 0);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Reaching the armed point kills the child with SIGKILL, so _exit(0) runs only if the point
      // is never reached.
      crashpoint::ArmFor(crashpoint::ParseTarget(c.point));
      (void)pass({"state"});
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The kill must come from the crash point, not an ordinary exit.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "not killed: " << status;
    // The rebuild's new folder is left beside target, its name ending in "-" + name + ".new".
    const std::string leftover = here + "/" + nameEnding(here, "-" + name + ".new");

    const Seal s = pass({"state"});
    expectClean(s);
    // The next pass reports the leftover and puts every file back, sealed, with no ".new" entry
    // left.
    EXPECT_TRUE(contains(s.Notes, Quote(leftover) + " was left by a rebuild that did not finish" +
                                      c.note + Quote(target)))
        << describe(s);
    for (const auto& [rel, content] : files) {
      EXPECT_EQ(ReadText(target + "/" + rel), content) << rel;
      expectSealedFile(target + "/" + rel);
    }
    expectSealedFolder(target);
    expectSealedFolder(target + "/sub");
    for (const std::string& n : names(here)) EXPECT_FALSE(HasSuffix(n, ".new")) << n;
    // For base, here is parent, so state's owner is checked instead; for state, base must hold
    // just quarantine and state.
    EXPECT_TRUE(c.isBase ? StatOf(at("state")).st_uid == 0 : names(here).size() == 2u);

    // Nothing is left for a later pass to do.
    const Seal again = pass({"state"});
    // A third pass finds nothing.
    expectClean(again);
    EXPECT_THAT(again.Notes, IsEmpty());
    fs::remove_all(parent);
  }
}

// Only a folder only the agent can have made is taken for what a rebuild
// left: another account's, one others may change, or a link is judged as
// any entry and nothing of it reaches the agent's folder.
TEST_F(Sealing, AFolderNamedLikeARebuildsLeftoverIsNotTakenFromAnotherAccount) {
  // A prefix shaped like those the agent's leftovers carry.
  const std::string planted = "20250131T142501Z-0123456789ab-";
  struct {
    std::string name;
    bool isBase;
    std::function<void(const std::string& path)> plant;
  } cases[] = {
      {"another account's folder for state", false,
       [&](const std::string& p) {
         dir(p, 0700, kUser);
         file(p + "/agent.json", "forged", 0600, kUser);
       }},
      {"a root folder others may change, for state", false,
       [&](const std::string& p) {
         dir(p, 0777);
         file(p + "/agent.json", "forged", 0600);
       }},
      {"a link to a folder outside, for state", false,
       [&](const std::string& p) { fs::create_directory_symlink(outside, p); }},
      {"another account's folder beside the base folder", true,
       [&](const std::string& p) {
         dir(p, 0700, kUser);
         file(p + "/agent.json", "forged", 0600);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeOutside();
    makeBase();
    // The base folder's parent is another account's: its content is theirs
    // to plant.
    if (c.isBase) {
      // For the base case base is removed and parent given to kUser, so the planted leftover sits
      // in a folder kUser owns.
      ASSERT_EQ(::rmdir(base.c_str()), 0);
      ASSERT_EQ(::chown(parent.c_str(), kUser, kUser), 0);
    }
    const std::string target = c.isBase ? base : at("state");
    const auto [here, name] = winfs::SplitPath(target);
    // Planted at here + prefix + name + ".new", where a real leftover would be.
    c.plant(here + "/" + planted + name + ".new");

    const Seal s = pass({"state"});
    // The pass still seals, and the target gets none of the planted content.
    EXPECT_TRUE(s.Sealed) << describe(s);
    expectSealedFolder(target);
    if (c.isBase) {
      // base holds only what the pass makes, not the planted agent.json.
      EXPECT_THAT(names(base), ElementsAre("quarantine", "state"));
    } else {
      EXPECT_THAT(names(target), IsEmpty());
    }
    // No note takes the planted folder for an unfinished rebuild.
    for (const std::string& n : s.Notes) EXPECT_THAT(n, Not(HasSubstr("did not finish"))) << n;
    expectOutsideUntouched();
    EXPECT_THAT(names(outside), ElementsAre("data", "sub"));
    fs::remove_all(parent);
    fs::remove_all(outside);
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  }
}


// Leftovers as a kill leaves them, made by hand: deeper down, two of them,
// one holding a name its folder has already, and one of a name so long that
// its leftover's name keeps only the first 120 characters, without ".new".
TEST_F(Sealing, LeftoversOfARebuildGoBackWhereTheirNamesAreFree) {
  const std::string older = "20250131T142501Z-0123456789ab-";
  const std::string newer = "20250131T142502Z-0123456789ab-";
  // 117 'c' and "-long" make 122 characters; cutShort keeps the first 120, ending in "-lo", after
  // the older prefix and without ".new".
  const std::string longName = std::string(117, 'c') + "-long";
  const std::string cutShort = older + longName.substr(0, 120);
  struct {
    std::string name;
    // When set, state is removed before the leftovers are made, so they can only go into a new
    // state.
    bool stateMissing;
    // Entries ending in "/" are folders; the rest are files with content.
    std::vector<std::pair<std::string, std::string>> before;  // folder path or file and content
    std::vector<std::pair<std::string, std::string>> after;   // files with their content
    std::vector<std::string> left;                            // leftovers that stay
  } cases[] = {
      {"a folder below state, missing",
       false,
       {{"state/" + older + "cache.new/", ""}, {"state/" + older + "cache.new/index", "i"}},
       {{"state/cache/index", "i"}},
       {}},
      {"two for a missing state",
       true,
       {{older + "state.new/", ""},
        {older + "state.new/jobs.json", "{}"},
        {newer + "state.new/", ""},
        {newer + "state.new/client.crt", "crt"}},
       {{"state/jobs.json", "{}"}, {"state/client.crt", "crt"}},
       {}},
      {"a name state has already",
       false,
       {{"state/jobs.json", "new"},
        {older + "state.new/", ""},
        {older + "state.new/jobs.json", "old"},
        {older + "state.new/client.crt", "crt"}},
       {{"state/jobs.json", "new"},
        {"state/client.crt", "crt"},
        {older + "state.new/jobs.json", "old"}},
       {older + "state.new"}},
      {"a folder below state with a long name",
       false,
       {{"state/" + longName + "/", ""},
        {"state/" + longName + "/kept", "k"},
        {"state/" + cutShort + "/", ""},
        {"state/" + cutShort + "/index", "i"}},
       {{"state/" + longName + "/kept", "k"}, {"state/" + longName + "/index", "i"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeBase();
    expectClean(pass({"state"}));
    if (c.stateMissing) {
      ASSERT_EQ(::rmdir(at("state").c_str()), 0);
    }
    for (const auto& [rel, content] : c.before) {
      // A folder is made root's with the folder access list, as a pass makes it.
      if (HasSuffix(rel, "/")) {
        // As the agent makes it.
        const std::string path = at(rel.substr(0, rel.size() - 1));
        dir(path);
        const auto [folder, name] = winfs::SplitPath(path);
        auto h = winfs::OpenPath(folder);
        ASSERT_TRUE(h) << h.error().Text();
        auto o = winfs::Open(*h, name);
        ASSERT_TRUE(o) << o.error().Text();
        ASSERT_THAT(winfs::SetSecurity(o->H, "", kFolderSDDL), IsOk());
      } else {
        file(at(rel), content);
      }
    }

    const Seal s = pass({"state"});
    expectClean(s);
    // Every file in after is in its place and sealed.
    for (const auto& [rel, content] : c.after) {
      EXPECT_EQ(ReadText(at(rel)), content) << rel;
      expectSealedFile(at(rel));
    }
    std::vector<std::string> left;
    // Gathers from base and state each name still ending in ".new" or starting with older;
    // cutShort lacks ".new" and is caught by the prefix.
    for (const std::string& folder : {base, at("state")}) {
      for (const std::string& n : names(folder)) {
        if (HasSuffix(n, ".new") || n.rfind(older, 0) == 0) left.push_back(n);
      }
    }
    // Only the leftover keeping a name state already has stays, with its "old" jobs.json, while
    // state's jobs.json keeps "new".
    EXPECT_EQ(left, c.left);
    for (const std::string& l : c.left) {
      // Each leftover that stays gets a note naming the clashing entry.
      EXPECT_TRUE(contains(s.Notes, Quote(at(l)) +
                                        " was left by a rebuild that did not finish: it keeps "
                                        "\"jobs.json\", a name " +
                                        q("state") + " has already"))
          << describe(s);
    }
    fs::remove_all(parent);
  }
}

}  // namespace
}  // namespace tavo::config
