// The object layer's decisions where Windows differs from Linux, on the
// volume held in memory: opens that sharing refuses, reparse points, names
// in any case, renames over open files, descriptors without an access list.
#include "platform/winfs/winfs_mem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/winfs/platform.h"
#include "platform/winfs/winfs.h"
#include "platform/winfs/winfs_internal.h"
#include "support/matchers.h"

namespace tavo::winfs {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::ErrorIs;
using testsupport::ErrorText;
using testsupport::HasValue;
using testsupport::IsOk;

constexpr std::string_view kSY = "S-1-5-18";
constexpr std::string_view kFolder = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
constexpr std::string_view kFile = "D:P(A;;FA;;;SY)(A;;FA;;;BA)";

class MemLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    mem::Reset();
    ASSERT_THAT(mem::MakeDir("/d", kSY, kFolder), IsOk());
  }
  void TearDown() override { mem::Reset(); }
  // The folder /d as the agent holds a folder it works in.
  Handle Dir() {
    auto top = OpenPath("/");
    EXPECT_TRUE(top);
    auto o = Open(*top, "d");
    EXPECT_TRUE(o) << o.error().Text();
    return std::move(o->H);
  }
};

TEST_F(MemLayer, SharingDecidesWhatAnOpenMayDo) {
  // What another process asked for and allowed decides which of the three
  // tries of Open succeeds.
  struct {
    std::string name;
    std::uint32_t access, share;
    bool opens, listable, deletable;
  } cases[] = {
      {"held with every sharing", mem::kReadData | mem::kWriteData, mem::kShareAll, true, true,
       true},
      {"held without read sharing", mem::kWriteData, mem::kShareWrite | mem::kShareDelete, true,
       false, true},
      {"held without delete sharing", mem::kReadData, mem::kShareRead | mem::kShareWrite, true,
       false, false},
      {"held without any sharing", mem::kReadData, 0, true, false, false},
      {"held for deletion, no one else may delete", mem::kDeleteAccess, mem::kShareRead, true,
       false, false},
      {"held for attributes only", 0x80, 0, true, true, true},
  };
  Handle d = Dir();
  ASSERT_THAT(mem::MakeFile("/d/f", kSY, kFile, "data"), IsOk());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = mem::Hold("/d/f", c.access, c.share);
    ASSERT_TRUE(held) << held.error().Text();
    auto o = Open(d, "f");
    ASSERT_EQ(o.has_value(), c.opens);
    EXPECT_EQ(o->Listable, c.listable);
    EXPECT_EQ(o->Deletable, c.deletable);
    o->Close();
    mem::Release(*held);
  }
}

TEST_F(MemLayer, AFileHeldOpenIsNotRecreated) {
  Handle d = Dir();
  ASSERT_THAT(mem::MakeFile("/d/f", kSY, "D:(A;;FA;;;WD)", "old"), IsOk());
  auto held = mem::Hold("/d/f", mem::kWriteData, mem::kShareWrite | mem::kShareDelete);
  ASSERT_TRUE(held);
  auto o = Open(d, "f");
  ASSERT_TRUE(o);
  EXPECT_THAT(Recreate(d, *o, "f"), ErrorText("it is held open by another process"));
  o->Close();
  mem::Release(*held);

  o = Open(d, "f");
  ASSERT_TRUE(o);
  const auto before = mem::Stat("/d/f");
  ASSERT_THAT(Recreate(d, *o, "f"), IsOk());
  o->Close();
  auto after = mem::Stat("/d/f");
  ASSERT_TRUE(after);
  EXPECT_NE(after->id, before->id) << "a new file";
  EXPECT_EQ(after->content, "old");
  EXPECT_EQ(after->dacl, kFile);
  EXPECT_THAT(mem::List("/d"), HasValue(ElementsAre("f"))) << "no copy left beside it";
}

TEST_F(MemLayer, ReparsePointsAreLinksOnlyWithTheNameSurrogateBit) {
  ASSERT_THAT(mem::MakeDir("/t", kSY, kFolder), IsOk());
  ASSERT_THAT(mem::MakeReparse("/d/junction", kTagMountPoint, "/t", true), IsOk());
  ASSERT_THAT(mem::MakeReparse("/d/symlink", kTagSymlink, "/t", false), IsOk());
  ASSERT_THAT(mem::MakeReparse("/d/dedup", mem::kTagDedup, "", false), IsOk());
  struct {
    std::string name;
    bool link, dir;
  } cases[] = {
      {"junction", true, true},
      {"symlink", true, false},
      {"dedup", false, false},
  };
  Handle d = Dir();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Open(d, c.name);
    ASSERT_TRUE(o) << o.error().Text();
    EXPECT_EQ(o->IsLink(), c.link);
    EXPECT_EQ(o->IsDir(), c.dir);
  }
  // A path is followed through a junction; an open by name never is.
  auto through = OpenPath("/d/junction");
  ASSERT_TRUE(through);
  auto t = OpenPath("/t");
  ASSERT_TRUE(t);
  EXPECT_THAT(sameObject(*through, *t), HasValue(true));
  auto j = Open(d, "junction");
  ASSERT_TRUE(j);
  EXPECT_THAT(sameObject(j->H, *t), HasValue(false));
}

TEST_F(MemLayer, NamesCompareWithoutCaseAndKeepTheirSpelling) {
  Handle d = Dir();
  ASSERT_THAT(mem::MakeFile("/d/Agent.JSON", kSY, kFile, "x"), IsOk());
  auto o = Open(d, "agent.json");
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_THAT(CreateDir(d, "AGENT.json", kFolder), ErrorText(HasSubstr("already exists")));
  EXPECT_THAT(Names(d), HasValue(ElementsAre("Agent.JSON")));
  // Renamed onto its own name in another case: only the spelling changes.
  ASSERT_THAT(Move(o->H, d, "agent.json"), IsOk());
  EXPECT_THAT(Names(d), HasValue(ElementsAre("agent.json")));
}

TEST_F(MemLayer, RenamesMeetWhatStandsAtTheName) {
  Handle d = Dir();
  ASSERT_THAT(mem::MakeFile("/d/new", kSY, kFile, "new"), IsOk());
  ASSERT_THAT(mem::MakeFile("/d/old", kSY, kFile, "old"), IsOk());
  auto o = Open(d, "new");
  ASSERT_TRUE(o);
  EXPECT_THAT(Move(o->H, d, "OLD"), ErrorText(HasSubstr("already exists")));

  // Held by another process that lets it be deleted: replaced all the same.
  auto held = mem::Hold("/d/old", mem::kReadData, mem::kShareAll);
  ASSERT_TRUE(held);
  ASSERT_THAT(Replace(o->H, d, "old"), IsOk());
  EXPECT_THAT(mem::Stat("/d/old"), HasValue(::testing::Field(&mem::Entry::content, "new")));
  mem::Release(*held);
  // Our own handle would keep another process from holding it without
  // delete sharing.
  o->Close();

  // Held by one that does not: the rename fails and both stay.
  ASSERT_THAT(mem::MakeFile("/d/next", kSY, kFile, "next"), IsOk());
  held = mem::Hold("/d/old", mem::kReadData, mem::kShareRead);
  ASSERT_TRUE(held);
  auto n = Open(d, "next");
  ASSERT_TRUE(n);
  EXPECT_THAT(Replace(n->H, d, "old"), ErrorIs(platform::ErrSharingViolation));
  EXPECT_THAT(mem::Stat("/d/old"), HasValue(::testing::Field(&mem::Entry::content, "new")));
  mem::Release(*held);
  n->Close();

  // A handle without delete access renames nothing.
  held = mem::Hold("/d/next", mem::kReadData, mem::kShareRead | mem::kShareWrite);
  ASSERT_TRUE(held);
  auto h = Open(d, "next");
  ASSERT_TRUE(h);
  ASSERT_FALSE(h->Deletable);
  EXPECT_THAT(Move(h->H, d, "other"), ErrorText(HasSubstr("Access is denied")));
  mem::Release(*held);
}

TEST_F(MemLayer, AccessListsAsTheSystemGivesThem) {
  ASSERT_THAT(mem::MakeFile("/d/null", kSY, "D:NO_ACCESS_CONTROL"), IsOk());
  ASSERT_THAT(mem::MakeFile("/d/none", kSY, ""), IsOk());
  ASSERT_THAT(mem::MakeFile("/d/nobody", "", kFile), IsOk());
  Handle d = Dir();
  auto null = Open(d, "null");
  ASSERT_TRUE(null);
  EXPECT_THAT(Exposure(null->H), HasValue(std::pair{true, true}));
  auto none = Open(d, "none");
  ASSERT_TRUE(none);
  EXPECT_FALSE(Exposure(none->H));
  auto nobody = Open(d, "nobody");
  ASSERT_TRUE(nobody);
  EXPECT_THAT(Owner(nobody->H), ErrorText("no owner"));
  // An inspection handle may not read the descriptor, as READ_CONTROL says.
  auto path = OpenPath("/d/null");
  ASSERT_TRUE(path);
  EXPECT_THAT(DACL(*path), ErrorText(HasSubstr("Access is denied")));
}

TEST_F(MemLayer, APrivilegeThatCannotBeEnabledIsLoggedAndTheWorkRuns) {
  mem::Refuse({"SeTakeOwnershipPrivilege"});
  std::vector<std::string> lines;
  bool ran = false;
  EXPECT_THAT(WithPrivileges([&](std::string_view l) { lines.emplace_back(l); },
                             [&] {
                               ran = true;
                               return Error();
                             }),
              IsOk());
  EXPECT_TRUE(ran);
  EXPECT_THAT(lines, ElementsAre("SeTakeOwnershipPrivilege could not be enabled: Not all "
                                 "privileges or groups referenced are assigned to the caller."));
}

TEST_F(MemLayer, HandlesAreAllClosed) {
  // What the layer opens for an operation it also closes.
  const std::size_t before = mem::OpenHandles();
  {
    Handle d = Dir();
    ASSERT_THAT(mem::MakeFile("/d/f", kSY, "D:(A;;FA;;;WD)", "x"), IsOk());
    auto o = Open(d, "f");
    ASSERT_TRUE(o);
    ASSERT_THAT(Recreate(d, *o, "f"), IsOk());
  }
  EXPECT_EQ(mem::OpenHandles(), before);
}

}  // namespace
}  // namespace tavo::winfs
