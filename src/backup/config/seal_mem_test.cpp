// Sealing passes over the object layer held in memory, for what only Windows
// shows: files and folders held open by other processes, junctions and other
// reparse points, names that differ in case only, the installer service as an
// owner, null access lists and privileges that cannot be enabled.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/config/config_internal.h"
#include "backup/config/seal.h"
#include "common/strings.h"
#include "platform/winfs/winfs_mem.h"
#include "support/matchers.h"

namespace tavo::config {
namespace {

namespace mem = winfs::mem;
using namespace internal;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testsupport::HasValue;
using testsupport::IsOk;

// Both SIDs are standard well-known ones: the local system account and the built-in Administrators
// group, the two owners a sealed base folder may have.
constexpr std::string_view kSY = "S-1-5-18";
constexpr std::string_view kBA = "S-1-5-32-544";
// The installer service counts as a trusted owner, yet objects it owns still hold up their use.
constexpr std::string_view kInstaller = winfs::kInstallerService;
// Another account's SID. Objects it owns are removed or made anew, never kept.
constexpr std::string_view kUser = "S-1-5-21-1004336348-1177238915-682003330-1001";
// Readable by Users; changeable by Everyone.
constexpr std::string_view kUsersRead = "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)";
// The same grants as kUsersRead, but with OICI on each entry so that files and subfolders inside
// inherit them. The folder tests need this form.
constexpr std::string_view kUsersReadDir = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;BU)";
// Full access for WD (Everyone), so any account can change the file. A file like that is made
// anew, not sealed in place.
constexpr std::string_view kEveryoneWrite = "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;WD)";
// An object with no access list at all. The pass treats it as open to everyone, the same as
// kEveryoneWrite.
constexpr std::string_view kNullDACL = "D:NO_ACCESS_CONTROL";
// What another process that writes a file usually allows others.
constexpr std::uint32_t kNoDeleteSharing = mem::kShareRead | mem::kShareWrite;

// All paths below hang off this base. SetUp creates only its grandparent, so each test builds the
// rest or lets a pass make it.
const std::string kBase = "/ProgramData/Tavo/Agent";

// P gives the full path of a name under the base. Q quotes it the way the pass quotes paths in its
// sentences, so the expected texts match byte for byte.
std::string P(std::string_view rel) { return kBase + "/" + std::string(rel); }
std::string Q(std::string_view rel) { return Quote(P(rel)); }

// The in-memory object layer is global to the process, so every test starts from an empty layer
// and leaves one behind.
class MemSeal : public ::testing::Test {
 protected:
  void SetUp() override {
    mem::Reset();
    // A sealed root above the agent's folders, so only what a test adds under it can be foreign.
    ASSERT_THAT(mem::MakeDir("/ProgramData", kSY, kFolderSDDL), IsOk());
  }
  void TearDown() override { mem::Reset(); }

  // With no names, a pass creates no top-level folder. Tests that call Sealed() first already have
  // "state".
  static Seal Pass(const std::vector<std::string>& names = {}) { return SealBaseDir(names, kBase); }
  // A sealed base folder with its state folder, as an earlier pass left it.
  static void Sealed() {
    // After this pass the base holds "quarantine" and "state", as the listing in the agent.json
    // test shows.
    const Seal s = Pass({"state"});
    ASSERT_TRUE(s.Allows(UseBackups | UseRemoteAssistance)) << s.Err.Text();
  }
  // A missing path fails the test but still returns an empty Entry. Comparisons that follow then
  // fail instead of touching a missing value.
  static mem::Entry At(std::string_view path) {
    auto e = mem::Stat(path);
    EXPECT_TRUE(e) << path << ": " << e.error().Text();
    return e ? *e : mem::Entry{};
  }
  // An unreadable or missing quarantine counts as empty.
  static std::vector<std::string> Quarantined() {
    auto names = mem::List(P("quarantine"));
    return names ? *names : std::vector<std::string>{};
  }
};

// ---- Held open by other processes ---------------------------------------------

TEST_F(MemSeal, AFolderHeldOpenIsClosedWhereItIsAndMadeAnewOnceReleased) {
  Sealed();
  ASSERT_THAT(mem::MakeDir(P("devices"), kSY, kUsersReadDir), IsOk());
  ASSERT_THAT(mem::MakeFile(P("devices/node.key"), kSY, kFileSDDL, "key"), IsOk());
  // Read and write sharing without delete sharing keeps the folder from being renamed or removed.
  // The pass therefore cannot move it aside to make a fresh one.
  auto held = mem::Hold(P("devices"), mem::kReadData, kNoDeleteSharing);
  ASSERT_TRUE(held);

  Seal s = Pass();
  EXPECT_TRUE(s.Sealed);
  // "devices" holds up remote assistance only. The pass still counts as sealed, so backups go on.
  EXPECT_EQ(s.Blocked, UseRemoteAssistance);
  // The verification finds it not yet the agent's, and says so too.
  EXPECT_THAT(s.Why,
              ElementsAre(fmt::format("{} is not the agent's: its access list is {}", Q("devices"),
                                      Quote(kClosedSDDL)),
                          fmt::format("{} let other accounts read it and cannot be made anew yet — "
                                      "closed where it is, tried again at every pass: {} let other "
                                      "accounts read it and is held open by another process: it "
                                      "cannot be made anew: not set aside",
                                      Q("devices"), Q("devices"))));
  // Although it cannot be remade, the folder is closed in place: its access list becomes
  // kClosedSDDL.
  EXPECT_EQ(At(P("devices")).dacl, kClosedSDDL);

  mem::Release(*held);
  // The second pass finishes what the first began. It remakes the folder, gives it the sealed
  // access list and moves its content across.
  s = Pass();
  EXPECT_TRUE(s.Allows(UseRemoteAssistance)) << Join(s.Why, "; ");
  EXPECT_THAT(s.Notes, Contains(fmt::format("{} is still to be made anew: made anew and its "
                                            "content moved across; the old folder is removed",
                                            Q("devices"))));
  EXPECT_EQ(At(P("devices")).dacl, kFolderSDDL);
  EXPECT_EQ(At(P("devices/node.key")).content, "key");
}

TEST_F(MemSeal, AFileOthersCanChangeIsMadeAnewOnlyWhenNoOneHoldsIt) {
  Sealed();
  ASSERT_THAT(mem::MakeFile(P("state/client.key"), kSY, kEveryoneWrite, "secret"), IsOk());
  // The id shows whether a pass replaced the file (new id) or only changed it in place (same id).
  const std::uint64_t id = At(P("state/client.key")).id;
  // Writing without letting others read: the copy cannot be read.
  auto held =
      mem::Hold(P("state/client.key"), mem::kWriteData, mem::kShareWrite | mem::kShareDelete);
  ASSERT_TRUE(held);

  Seal s = Pass();
  EXPECT_EQ(s.Blocked, UseBackups);
  EXPECT_THAT(s.Why, ElementsAre(fmt::format("{} is not the agent's: its access list is {}",
                                             Q("state/client.key"), Quote(kEveryoneWrite)),
                                 fmt::format("{} let other accounts change it and could not be "
                                             "made anew: it is held open by another process",
                                             Q("state/client.key"))));
  // Nothing was made anew, so nothing is reported as exposed yet.
  EXPECT_THAT(s.Exposed, IsEmpty());
  EXPECT_EQ(At(P("state/client.key")).id, id) << "left as it is";

  mem::Release(*held);
  s = Pass();
  EXPECT_TRUE(s.Allows(UseBackups)) << Join(s.Why, "; ");
  // Once remade, the key shows up in Exposed, since others could have read or changed it before.
  EXPECT_THAT(s.Exposed, ElementsAre(P("state/client.key")));
  const mem::Entry e = At(P("state/client.key"));
  EXPECT_NE(e.id, id);
  EXPECT_EQ(e.content, "secret");
  EXPECT_EQ(e.dacl, kFileSDDL);
}

// Setting a log aside renames it over the older generation. That needs the writer to allow
// deletion, and each case checks one side of this.
TEST_F(MemSeal, ALogOthersCanReadIsSetAsideUnlessItsWriterForbidsDeletion) {
  struct {
    std::string name;
    std::uint32_t share;
    bool aside;
  } cases[] = {
      {"writer allows deletion", mem::kShareAll, true},
      {"writer forbids deletion", kNoDeleteSharing, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh layer, because the first case renames agent.log and leaves no
    // agent.log behind.
    mem::Reset();
    ASSERT_THAT(mem::MakeDir("/ProgramData", kSY, kFolderSDDL), IsOk());
    Sealed();
    ASSERT_THAT(mem::MakeFile(P("agent.log"), kSY, kUsersRead, "lines"), IsOk());
    ASSERT_THAT(mem::MakeFile(P("agent.log.1"), kSY, kFileSDDL, "older"), IsOk());
    auto held = mem::Hold(P("agent.log"), mem::kWriteData, c.share);
    ASSERT_TRUE(held);

    const Seal s = Pass();
    if (c.aside) {
      EXPECT_TRUE(s.Allows(UseAgentLog)) << Join(s.Why, "; ");
      EXPECT_THAT(s.Notes, ElementsAre(fmt::format("{} let other accounts read it: set aside as "
                                                   "\"agent.log.1\", a new one is started",
                                                   Q("agent.log"))));
      // The live log is gone, and the pass does not create a new one itself.
      EXPECT_THAT(mem::Stat(P("agent.log")), ::testing::Not(IsOk()));
      // The older generation "older" is replaced by the set-aside log, which is sealed as it
      // moves.
      EXPECT_EQ(At(P("agent.log.1")).content, "lines");
      EXPECT_EQ(At(P("agent.log.1")).dacl, kFileSDDL);
    } else {
      EXPECT_EQ(s.Blocked, UseAgentLog);
      EXPECT_THAT(s.Why, ElementsAre(fmt::format("{} is not the agent's: its access list is {}",
                                                 Q("agent.log"), Quote(kUsersRead)),
                                     fmt::format("{} let other accounts read it and is held open: "
                                                 "it cannot be set aside",
                                                 Q("agent.log"))));
      EXPECT_EQ(At(P("agent.log")).content, "lines");
      // Neither file moves, so the older generation keeps its content.
      EXPECT_EQ(At(P("agent.log.1")).content, "older");
    }
    mem::Release(*held);
  }
}

// A shell whose current folder is "state" holds it without delete sharing:
// the pass can neither list nor remake it, and the backups wait.
TEST_F(MemSeal, AFolderAShellIsInCannotBeWalked) {
  Sealed();
  constexpr std::uint32_t kTraverse = 0x20;
  // Traverse plus one more access bit, and no delete sharing. A listing needs more than that, so
  // the pass can neither read nor remake the folder.
  auto held = mem::Hold(P("state"), kTraverse | 0x100000, kNoDeleteSharing);
  ASSERT_TRUE(held);
  const Seal s = Pass({"state"});
  EXPECT_TRUE(s.Sealed);
  EXPECT_EQ(s.Blocked, UseBackups);
  // Sorted as bytes: after the quoted path, " cannot" sorts before " is".
  EXPECT_THAT(s.Why,
              ElementsAre(fmt::format("{} cannot be checked to the bottom", Q("state")),
                          fmt::format("{} is held open by another process: it cannot be walked",
                                      Q("state"))));
  mem::Release(*held);
  // Once nothing holds it, the very next pass walks the folder and lets backups run.
  EXPECT_TRUE(Pass({"state"}).Allows(UseBackups));
}

// agent.json open in a program that forbids deleting it cannot be replaced:
// the old content stays and no temporary file is left.
TEST_F(MemSeal, SavingOntoAnOpenAgentJsonNeedsDeleteSharing) {
  Sealed();
  ASSERT_THAT(mem::MakeFile(P("agent.json"), kSY, kFileSDDL, "old"), IsOk());
  Config cfg;
  cfg.ServerURL = "https://appliance.example";
  struct {
    std::string name;
    std::uint32_t share;
    bool saved;
  } cases[] = {
      {"open without delete sharing", kNoDeleteSharing, false},
      {"open with delete sharing", mem::kShareAll, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases run in order. The first save must fail so that "old" is still there when the
    // second one replaces it.
    auto held = mem::Hold(P("agent.json"), mem::kReadData, c.share);
    ASSERT_TRUE(held);
    const Error err = Save(cfg, kBase);
    EXPECT_EQ(!err, c.saved) << err.Text();
    EXPECT_EQ(At(P("agent.json")).content == "old", !c.saved);
    // Whether the save succeeds or fails, the listing holds only the sealed entries: no temporary
    // name is left behind.
    EXPECT_THAT(mem::List(kBase), HasValue(ElementsAre("agent.json", "quarantine", "state")));
    mem::Release(*held);
  }
  EXPECT_EQ(At(P("agent.json")).content, Encode(cfg));
  EXPECT_EQ(At(P("agent.json")).dacl, kFileSDDL);
}

TEST_F(MemSeal, AnotherAccountsFileHeldOpenStaysUntilTheNextTry) {
  Sealed();
  // Owned by another account and open to Everyone. A foreign object inside "state" is removed,
  // never sealed.
  ASSERT_THAT(mem::MakeFile(P("state/planted"), kUser, "D:(A;;FA;;;WD)", "x"), IsOk());
  auto held = mem::Hold(P("state/planted"), mem::kReadData, kNoDeleteSharing);
  ASSERT_TRUE(held);

  Seal s = Pass();
  EXPECT_EQ(s.Blocked, UseBackups);
  // Sorted as bytes: " cannot" sorts before " is".
  EXPECT_THAT(s.Why, ElementsAre(fmt::format("{} cannot be removed (the next try may): it is held "
                                             "open by another process",
                                             Q("state/planted")),
                                 fmt::format("{} is not the agent's: owned by {}",
                                             Q("state/planted"), Quote(kUser))));

  // Held with delete sharing, the name goes even while it is open.
  mem::Release(*held);
  // Delete sharing lets the name be removed even though a handle is still open on it.
  held = mem::Hold(P("state/planted"), mem::kReadData, mem::kShareAll);
  ASSERT_TRUE(held);
  s = Pass();
  EXPECT_TRUE(s.Allows(UseBackups)) << Join(s.Why, "; ");
  EXPECT_THAT(s.Notes, ElementsAre(fmt::format("{} belonged to {}: removed", Q("state/planted"),
                                               Quote(kUser))));
  // Removal, not quarantine: "state" ends up empty.
  EXPECT_THAT(mem::List(P("state")), HasValue(IsEmpty()));
  mem::Release(*held);
}

TEST_F(MemSeal, ABaseFolderHeldOpenEndsThePass) {
  // A base folder that cannot be walked or remade ends the pass. The reason goes into Err, not
  // Why, and Sealed stays false.
  struct {
    std::string name;
    std::string_view dacl;
    std::string want;
  } cases[] = {
      {"sealed", kFolderSDDL,
       fmt::format("{} is held open by another process: it cannot be walked", Quote(kBase))},
      {"readable by Users", kUsersReadDir,
       fmt::format("{} let other accounts read it and cannot be made anew yet — closed where it "
                   "is, tried again at every pass: {} let other accounts read it and is held open "
                   "by another process: it cannot be made anew: not set aside",
                   Quote(kBase), Quote(kBase))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mem::Reset();
    ASSERT_THAT(mem::MakeDir("/ProgramData", kSY, kFolderSDDL), IsOk());
    ASSERT_THAT(mem::MakeDir("/ProgramData/Tavo", kSY, kFolderSDDL), IsOk());
    // The base folder is owned by the administrators. Only its access list differs between the two
    // cases.
    ASSERT_THAT(mem::MakeDir(kBase, kBA, c.dacl), IsOk());
    auto held = mem::Hold(kBase, mem::kReadData, kNoDeleteSharing);
    ASSERT_TRUE(held);
    const Seal s = Pass();
    EXPECT_FALSE(s.Sealed);
    EXPECT_EQ(s.Err.Text(), c.want);
    mem::Release(*held);
  }
}

// A pass stopped while it made the base folder's parent anew left the new
// parent, with the base folder and agent.json in it, under a name of its own
// beside the old one, which it had set aside. Finding it takes a listing of
// the folder above, which the handle that only inspects it does not allow.
TEST_F(MemSeal, AParentLeftByARebuildThatDidNotFinishIsPutBack) {
  // Unique names as a stopped rebuild would leave them. Setup creates no "/ProgramData/Tavo", so
  // only the half-built parent holds the base folder.
  const std::string made = "/ProgramData/" + winfs::Unique("Tavo.new");
  const std::string aside = "/ProgramData/" + winfs::Unique("Tavo.foreign");
  // The old parent that was set aside, still readable by Users.
  ASSERT_THAT(mem::MakeDir(aside, kSY, kUsersReadDir), IsOk());
  ASSERT_THAT(mem::MakeDir(made, kSY, kFolderSDDL), IsOk());
  ASSERT_THAT(mem::MakeDir(made + "/Agent", kBA, kFolderSDDL), IsOk());
  ASSERT_THAT(mem::MakeFile(made + "/Agent/agent.json", kSY, kFileSDDL, "{}"), IsOk());

  // A single pass finds the half-built parent, renames it into place and then seals and completes
  // it.
  const Seal s = Pass({"state"});
  EXPECT_TRUE(s.Allows(UseBackups)) << Join(s.Why, "; ") << s.Err.Text();
  EXPECT_THAT(s.Notes, Contains(fmt::format("{} was left by a rebuild that did not finish: put "
                                            "back as {}",
                                            Quote(made), Quote("/ProgramData/Tavo"))));
  EXPECT_EQ(At(P("agent.json")).content, "{}");
  // The temporary name is gone once it has been put back.
  EXPECT_THAT(mem::Stat(made), ::testing::Not(IsOk()));
}

TEST_F(MemSeal, AKeyOthersCanReadIsSealedAndReportedWhileHeldOpen) {
  Sealed();
  ASSERT_THAT(mem::MakeFile(P("state/client.key"), kSY, kUsersRead, "secret"), IsOk());
  // A hold with no sharing at all. Even so, a key that is only readable by others is sealed in
  // place and reported, unlike the changeable key above, which must be remade.
  auto held = mem::Hold(P("state/client.key"), mem::kReadData, 0);
  ASSERT_TRUE(held);
  const Seal s = Pass();
  EXPECT_TRUE(s.Allows(UseBackups)) << Join(s.Why, "; ");
  EXPECT_THAT(s.Exposed, ElementsAre(P("state/client.key")));
  EXPECT_EQ(At(P("state/client.key")).dacl, kFileSDDL);
  mem::Release(*held);
}

TEST_F(MemSeal, AQuarantineNotTheAgentsIsSetAsideOnceNoOneHoldsIt) {
  Sealed();
  // The sealed quarantine is replaced by one owned and opened by another account.
  ASSERT_THAT(mem::RemovePath(P("quarantine")), IsOk());
  ASSERT_THAT(mem::MakeDir(P("quarantine"), kUser, "D:(A;OICI;FA;;;WD)"), IsOk());
  auto held = mem::Hold(P("quarantine"), mem::kReadData, kNoDeleteSharing);
  ASSERT_TRUE(held);
  // A foreign quarantine that cannot be set aside ends the whole pass. Without a quarantine of its
  // own, the pass has nowhere to move foreign objects.
  Seal s = Pass();
  EXPECT_FALSE(s.Sealed);
  EXPECT_EQ(s.Err.Text(),
            "the quarantine is not the agent's and cannot be set aside: it is held open by another "
            "process");

  mem::Release(*held);
  s = Pass();
  EXPECT_TRUE(s.Allows(UseBackups)) << s.Err.Text();
  // The new quarantine belongs to the system and is sealed.
  EXPECT_EQ(At(P("quarantine")).owner, kSY);
  EXPECT_EQ(At(P("quarantine")).dacl, kFolderSDDL);
  // The foreign one, set aside beside it, is another account's folder: the
  // walk moves it into the new quarantine.
  const std::vector<std::string> q = Quarantined();
  ASSERT_EQ(q.size(), 1u);
  // The quarantine is made anew first, and then the walk finds the foreign one beside it and moves
  // it inside.
  EXPECT_NE(q[0].find("quarantine.foreign"), std::string::npos) << q[0];
}

// ---- Junctions and other reparse points --------------------------------------------

TEST_F(MemSeal, ABaseFolderOrItsParentThatIsAJunctionIsRemovedAndMadeAnew) {
  // Both the base folder and its parent are tried as a junction to "/Users". With the parent
  // linked, the base path would resolve to "/Users/Agent".
  for (const std::string& link : {kBase, std::string("/ProgramData/Tavo")}) {
    SCOPED_TRACE(link);
    mem::Reset();
    ASSERT_THAT(mem::MakeDir("/ProgramData", kSY, kFolderSDDL), IsOk());
    if (link == kBase) {
      ASSERT_THAT(mem::MakeDir("/ProgramData/Tavo", kSY, kFolderSDDL), IsOk());
    }
    ASSERT_THAT(mem::MakeDir("/Users", kUser, "D:(A;OICI;FA;;;WD)"), IsOk());
    ASSERT_THAT(mem::MakeDir("/Users/Agent", kUser, "D:(A;OICI;FA;;;WD)"), IsOk());
    ASSERT_THAT(mem::MakeFile("/Users/doc", kUser, "D:(A;;FA;;;WD)", "mine"), IsOk());
    // A mount-point junction owned by another account, pointing at "/Users".
    ASSERT_THAT(mem::MakeReparse(link, winfs::kTagMountPoint, "/Users", true, kUser), IsOk());

    const Seal s = Pass({"state"});
    EXPECT_TRUE(s.Allows(UseBackups)) << s.Err.Text();
    EXPECT_THAT(s.Notes,
                ElementsAre(fmt::format("{} was a link or a file where a folder belongs: removed",
                                        Quote(link))));
    for (const std::string& dir : {std::string("/ProgramData/Tavo"), kBase}) {
      const mem::Entry e = At(dir);
      EXPECT_EQ(e.attrs, winfs::kAttrDirectory) << dir;
      EXPECT_EQ(e.dacl, kFolderSDDL) << dir;
    }
    // A remade base folder is owned by the administrators.
    EXPECT_EQ(At(kBase).owner, kBA);
    // Nothing behind the junction was touched.
    EXPECT_THAT(mem::List("/Users"), HasValue(ElementsAre("Agent", "doc")));
    // "/Users/Agent" is still empty and unchanged, so no folder was created or sealed through the
    // junction.
    EXPECT_THAT(mem::List("/Users/Agent"), HasValue(IsEmpty()));
    EXPECT_EQ(At("/Users/Agent").dacl, "D:(A;OICI;FA;;;WD)");
    const mem::Entry doc = At("/Users/doc");
    EXPECT_EQ(doc.owner, kUser);
    EXPECT_EQ(doc.dacl, "D:(A;;FA;;;WD)");
    EXPECT_EQ(At("/Users").owner, kUser);
  }
}

TEST_F(MemSeal, JunctionsInsideAreRemovedAndNeverFollowed) {
  Sealed();
  ASSERT_THAT(mem::MakeDir("/Users", kUser, "D:(A;OICI;FA;;;WD)"), IsOk());
  ASSERT_THAT(mem::MakeFile("/Users/doc", kUser, "D:(A;;FA;;;WD)", "mine"), IsOk());
  ASSERT_THAT(mem::MakeReparse(P("state/j"), winfs::kTagMountPoint, "/Users", true, kUser), IsOk());
  // Both a junction inside "state" and one standing in for the "devices" folder itself are
  // removed.
  ASSERT_THAT(mem::MakeReparse(P("devices"), winfs::kTagMountPoint, "/Users", true, kUser), IsOk());
  // A symlink inside the quarantine: the pass neither judges nor removes what is kept there.
  ASSERT_THAT(mem::MakeReparse(P("quarantine/q"), winfs::kTagSymlink, "/Users/doc", false, kUser),
              IsOk());

  const Seal s = Pass();
  EXPECT_TRUE(s.Allows(UseBackups | UseRemoteAssistance)) << Join(s.Why, "; ");
  // The order of the notes is not checked.
  EXPECT_THAT(s.Notes, UnorderedElementsAre(fmt::format("{} was a link: removed", Q("devices")),
                                            fmt::format("{} was a link: removed", Q("state/j"))));
  EXPECT_THAT(mem::List(P("state")), HasValue(IsEmpty()));
  EXPECT_THAT(mem::List("/Users"), HasValue(ElementsAre("doc")));
  EXPECT_EQ(At("/Users/doc").dacl, "D:(A;;FA;;;WD)");
  EXPECT_EQ(At("/Users").dacl, "D:(A;OICI;FA;;;WD)");
  EXPECT_THAT(Quarantined(), ElementsAre("q")) << "the quarantine's content is not judged";
}

TEST_F(MemSeal, AJunctionHeldOpenStaysAndHoldsUpItsUse) {
  Sealed();
  ASSERT_THAT(mem::MakeDir("/Users", kUser, "D:(A;OICI;FA;;;WD)"), IsOk());
  ASSERT_THAT(mem::MakeReparse(P("state/j"), winfs::kTagMountPoint, "/Users", true, kUser), IsOk());
  // The extra argument makes the hold apply to the junction itself rather than its target, and
  // without delete sharing it cannot be removed.
  auto held = mem::Hold(P("state/j"), mem::kReadData, kNoDeleteSharing, true);
  ASSERT_TRUE(held);
  const Seal s = Pass();
  EXPECT_EQ(s.Blocked, UseBackups);
  // The failed removal and the link that remains are both listed, and backups wait.
  EXPECT_THAT(s.Why,
              ElementsAre(fmt::format("{} cannot be removed (the next try may): it is held open by "
                                      "another process",
                                      Q("state/j")),
                          fmt::format("{} is a link", Q("state/j"))));
  mem::Release(*held);
}

TEST_F(MemSeal, AReparsePointThatIsNoLinkIsJudgedAsAFile) {
  Sealed();
  // A reparse tag that is not a link is judged by its owner and access list like any file.
  ASSERT_THAT(mem::MakeReparse(P("state/restic.exe"), mem::kTagDedup, "", false, kSY), IsOk());
  const Seal s = Pass();
  EXPECT_TRUE(s.Allows(UseBackups)) << Join(s.Why, "; ");
  EXPECT_THAT(s.Notes, IsEmpty());
  const mem::Entry e = At(P("state/restic.exe"));
  EXPECT_EQ(e.tag, mem::kTagDedup);
  // The tag is kept, and no note is written because the file was not replaced.
  EXPECT_EQ(e.dacl, kFileSDDL) << "sealed in place";
}

TEST_F(MemSeal, AJunctionInAFolderMadeAnewStaysWithTheOldFolder) {
  Sealed();
  ASSERT_THAT(mem::MakeDir("/Users", kUser, "D:(A;OICI;FA;;;WD)"), IsOk());
  // A foreign folder whose files can be moved across, except for the junction.
  ASSERT_THAT(mem::MakeDir(P("devices"), kUser, "D:(A;OICI;FA;;;WD)"), IsOk());
  ASSERT_THAT(mem::MakeFile(P("devices/devices.txt"), kSY, kFileSDDL, "x"), IsOk());
  ASSERT_THAT(mem::MakeReparse(P("devices/j"), winfs::kTagMountPoint, "/Users", true, kUser),
              IsOk());

  const Seal s = Pass();
  EXPECT_TRUE(s.Allows(UseRemoteAssistance)) << Join(s.Why, "; ");
  // The new "devices" gets only the regular file. The junction is never moved across.
  EXPECT_THAT(mem::List(P("devices")), HasValue(ElementsAre("devices.txt")));
  const std::vector<std::string> q = Quarantined();
  ASSERT_EQ(q.size(), 1u);
  // The old folder goes into the quarantine under a unique name derived from "devices", with the
  // junction still inside.
  EXPECT_TRUE(winfs::IsUniqueOf(q[0], "devices")) << q[0];
  EXPECT_THAT(s.Notes, ElementsAre(fmt::format(
                           "{} belonged to {}: made anew and its content moved across; the old "
                           "folder is kept as {} with what could not be moved",
                           Q("devices"), Quote(kUser), Quote(q[0]))));
  EXPECT_EQ(At(P("quarantine/" + q[0] + "/j")).tag, winfs::kTagMountPoint);
  // The target of the junction is untouched.
  EXPECT_EQ(At("/Users").dacl, "D:(A;OICI;FA;;;WD)");
}

// ---- Names in any case --------------------------------------------------------

TEST_F(MemSeal, NamesInAnotherCaseAreTheAgentsNames) {
  ASSERT_THAT(mem::MakeDir("/ProgramData/Tavo", kSY, kFolderSDDL), IsOk());
  ASSERT_THAT(mem::MakeDir(kBase, kBA, kFolderSDDL), IsOk());
  // The names differ from "quarantine" and "state" in case only. The pass adopts them as the
  // agent's names rather than creating second folders.
  ASSERT_THAT(mem::MakeDir(P("Quarantine"), kSY, kFolderSDDL), IsOk());
  ASSERT_THAT(mem::MakeDir(P("STATE"), kSY, kUsersReadDir), IsOk());
  ASSERT_THAT(mem::MakeFile(P("STATE/jobs.json"), kSY, kFileSDDL, "[]"), IsOk());

  const Seal s = Pass({"state"});
  EXPECT_TRUE(s.Allows(UseBackups)) << Join(s.Why, "; ") << s.Err.Text();
  // "STATE" has the use of "state": made anew, not only sealed in place.
  EXPECT_THAT(s.Notes, ElementsAre(fmt::format("{} let other accounts read it: made anew and its "
                                               "content moved across; the old folder is removed",
                                               Q("STATE"))));
  // The remade folder keeps the case of the name it replaces, and lookups ignore case.
  EXPECT_THAT(mem::List(kBase), HasValue(ElementsAre("Quarantine", "STATE")));
  EXPECT_EQ(At(P("state")).dacl, kFolderSDDL);
  EXPECT_EQ(At(P("state/jobs.json")).content, "[]");
  // "STATE" was remade in place of itself, so nothing went to the quarantine.
  EXPECT_THAT(Quarantined(), IsEmpty());
}

TEST_F(MemSeal, ALogInAnotherCaseReplacesTheOlderGenerationInAnyCase) {
  Sealed();
  // A log in another case that others can read, beside an older generation in lower case.
  ASSERT_THAT(mem::MakeFile(P("AGENT.LOG"), kSY, kUsersRead, "new"), IsOk());
  ASSERT_THAT(mem::MakeFile(P("agent.log.1"), kSY, kFileSDDL, "old"), IsOk());
  const Seal s = Pass();
  EXPECT_TRUE(s.Allows(UseAgentLog)) << Join(s.Why, "; ");
  // The set-aside log takes the live log's case, "AGENT.LOG.1", and replaces "agent.log.1" instead
  // of sitting beside it.
  EXPECT_THAT(mem::List(kBase), HasValue(ElementsAre("AGENT.LOG.1", "quarantine", "state")));
  EXPECT_EQ(At(P("agent.log.1")).content, "new");
  EXPECT_EQ(At(P("agent.log.1")).dacl, kFileSDDL);
}

// ---- Owners -----------------------------------------------------------------------

TEST_F(MemSeal, TheInstallerServiceIsATrustedOwnerButNotTheAgents) {
  Sealed();
  struct {
    std::string name;
    std::string_view owner;
    bool kept;
  } cases[] = {
      {"by-system", kSY, true},
      {"by-admins", kBA, true},
      {"by-installer", kInstaller, true},
      {"by-user", kUser, false},
  };
  for (const auto& c : cases) {
    ASSERT_THAT(mem::MakeFile(P("state/" + c.name), c.owner, kUsersRead, "x"), IsOk());
  }
  const Seal s = Pass();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = mem::Stat(P("state/" + c.name));
    ASSERT_EQ(e.has_value(), c.kept);
    if (!c.kept) continue;
    // A file that is kept is sealed without taking it over, so its owner stays as it was.
    EXPECT_EQ(e->owner, c.owner) << "files keep their owner";
    EXPECT_EQ(e->dacl, kFileSDDL);
  }
  // Kept, but not counted as sealed by the agent: the backups wait.
  EXPECT_EQ(s.Blocked, UseBackups);
  // The only hold-up is the installer's file. Files owned by the system or the administrators do
  // not hold anything up.
  EXPECT_THAT(s.Why, ElementsAre(fmt::format("{} is not the agent's: owned by {}",
                                             Q("state/by-installer"), Quote(kInstaller))));
}

TEST_F(MemSeal, ABaseFolderOfTheInstallerServiceIsKeptAndGivenToTheAdministrators) {
  ASSERT_THAT(mem::MakeDir("/ProgramData/Tavo", kSY, kFolderSDDL), IsOk());
  // A base folder owned by the installer service with a sealed access list.
  ASSERT_THAT(mem::MakeDir(kBase, kInstaller, kFolderSDDL), IsOk());
  ASSERT_THAT(mem::MakeFile(P("agent.json"), kSY, kFileSDDL, "{}"), IsOk());
  const std::uint64_t id = At(kBase).id;
  const Seal s = Pass();
  EXPECT_TRUE(s.Allows(UseBackups)) << Join(s.Why, "; ") << s.Err.Text();
  EXPECT_THAT(s.Notes, IsEmpty());
  // Such a base folder is kept, and only its owner is changed to the administrators.
  EXPECT_EQ(At(kBase).id, id) << "not made anew";
  EXPECT_EQ(At(kBase).owner, kBA);
}

// ---- Null and missing access lists ----------------------------------------------------

TEST_F(MemSeal, ANullAccessListIsOpenToEveryone) {
  Sealed();
  ASSERT_THAT(mem::MakeFile(P("state/client.key"), kSY, kNullDACL, "secret"), IsOk());
  // A folder with no access list is treated like one others can change, so it too is made anew.
  ASSERT_THAT(mem::MakeDir(P("devices"), kSY, kNullDACL), IsOk());

  const Seal s = Pass();
  EXPECT_TRUE(s.Allows(UseBackups | UseRemoteAssistance)) << Join(s.Why, "; ");
  EXPECT_THAT(s.Exposed, ElementsAre(P("state/client.key")));
  EXPECT_THAT(
      s.Notes,
      UnorderedElementsAre(
          fmt::format("{} let other accounts change it: made anew — with the content it had, "
                      "which they could have written: check it",
                      Q("state/client.key")),
          fmt::format("{} let other accounts change it: made anew and its content moved across; "
                      "the old folder is removed",
                      Q("devices"))));
  EXPECT_EQ(At(P("state/client.key")).dacl, kFileSDDL);
  EXPECT_EQ(At(P("state/client.key")).content, "secret");
  EXPECT_EQ(At(P("devices")).dacl, kFolderSDDL);
}

// A null access list on the base folder forces a rebuild, even though its owner is trusted.
TEST_F(MemSeal, ABaseFolderWithANullAccessListIsMadeAnew) {
  ASSERT_THAT(mem::MakeDir("/ProgramData/Tavo", kSY, kFolderSDDL), IsOk());
  ASSERT_THAT(mem::MakeDir(kBase, kBA, kNullDACL), IsOk());
  ASSERT_THAT(mem::MakeFile(P("agent.json"), kSY, kFileSDDL, "{}"), IsOk());
  const std::uint64_t id = At(kBase).id;
  const Seal s = Pass();
  EXPECT_TRUE(s.Allows(UseBackups)) << Join(s.Why, "; ") << s.Err.Text();
  EXPECT_THAT(s.Notes, Contains(fmt::format("{} let other accounts change it: made anew and its "
                                            "content moved across; the old folder is removed",
                                            Quote(kBase))));
  // A new id: the base folder was replaced, not changed in place.
  EXPECT_NE(At(kBase).id, id);
  EXPECT_EQ(At(kBase).dacl, kFolderSDDL);
  EXPECT_EQ(At(P("agent.json")).content, "{}");
}

TEST_F(MemSeal, ADescriptorWithoutAnAccessListHoldsUpItsUse) {
  Sealed();
  // An empty descriptor, so the file has no access list at all.
  ASSERT_THAT(mem::MakeFile(P("state/jobs.json"), kSY, "", "[]"), IsOk());
  const Seal s = Pass();
  EXPECT_EQ(s.Blocked, UseBackups);
  ASSERT_EQ(s.Why.size(), 2u);
  // Sorted as bytes, the quoted path begins with '"' (0x22), which sorts before 'a'. The sentence
  // that fails to read the access list therefore comes second.
  EXPECT_TRUE(HasPrefix(s.Why[1], fmt::format("access list of {}: ", Q("state/jobs.json"))))
      << s.Why[1];
  EXPECT_EQ(s.Why[0],
            fmt::format("{} is not the agent's: its access list is \"\"", Q("state/jobs.json")));
  EXPECT_EQ(At(P("state/jobs.json")).content, "[]") << "nothing is done to it";
}

TEST_F(MemSeal, AnObjectWithoutAnOwnerIsLeftAndHoldsUpItsUse) {
  Sealed();
  // An empty owner. The pass can neither judge nor repair the file, so it changes nothing.
  ASSERT_THAT(mem::MakeFile(P("state/jobs.json"), "", kEveryoneWrite, "[]"), IsOk());
  const Seal s = Pass();
  EXPECT_EQ(s.Blocked, UseBackups);
  EXPECT_THAT(s.Why, Contains(fmt::format("owner of {}: no owner", Q("state/jobs.json"))));
  EXPECT_EQ(At(P("state/jobs.json")).dacl, kEveryoneWrite) << "nothing is done to it";
}

// ---- Privileges -------------------------------------------------------------------------

TEST_F(MemSeal, PrivilegesThatCannotBeEnabledAreProblemsAndThePassGoesOn) {
  // The three privileges are refused. Each failure becomes one line of Err, in this order, and the
  // pass still seals and allows backups.
  mem::Refuse({"SeBackupPrivilege", "SeRestorePrivilege", "SeTakeOwnershipPrivilege"});
  const Seal s = Pass({"state"});
  EXPECT_TRUE(s.Sealed);
  EXPECT_TRUE(s.Allows(UseBackups));
  const std::string why = "Not all privileges or groups referenced are assigned to the caller.";
  EXPECT_EQ(s.Err.Text(), "SeBackupPrivilege could not be enabled: " + why +
                              "\nSeRestorePrivilege could not be enabled: " + why +
                              "\nSeTakeOwnershipPrivilege could not be enabled: " + why);
  EXPECT_EQ(At(P("state")).dacl, kFolderSDDL);
}

}  // namespace
}  // namespace tavo::config
