// Linux: the object layer on real files, run as root.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>

#include "platform/winfs/posix.h"
#include "platform/winfs/security_posix.h"
#include "support/files_posix.h"
#include "support/tempdir.h"
#include "platform/winfs/winfs.h"
#include "platform/winfs/winfs_internal.h"
#include "support/matchers.h"

namespace tavo::winfs {
namespace {

using testsupport::IsOk;

namespace fs = std::filesystem;
using testsupport::ModeOf;
using testsupport::ReadText;
using testsupport::StatOf;
using ::testing::UnorderedElementsAre;
using testsupport::WriteText;

// Remove, Move and Replace return this code when the object behind a handle no longer sits at the
// name it was opened under.
const std::error_code kStale(ESTALE, std::generic_category());
// A non-root uid, also used as a gid, for objects owned by an ordinary account. In access lists it
// shows up as S-1-22-1-1000 or S-1-22-2-1000.
constexpr unsigned kUser = 1000;

// kFile and kFolder are the lists that CreateDir, SetSecurity and Recreate are expected to
// produce. Folders carry the inheritance flags on every entry, files carry none.
constexpr std::string_view kFile = "D:P(A;;FA;;;SY)(A;;FA;;;BA)";
constexpr std::string_view kFolder = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// kFolder plus one entry without inheritance flags. plan keeps that entry as an extra mark (see
// PlansOwnerBitsAndMarks), and it leaves a folder Pending rather than Sealed.
constexpr std::string_view kClosed = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;FR;;;SY)";

// Builds the value of a system.posix_acl_access or system.posix_acl_default attribute in the
// kernel's layout. It is a 4-byte header holding version 2, then 8 bytes per entry: a 2-byte tag,
// a 2-byte perm and a 4-byte id. Five entries give 4 + 5 × 8 = 44 bytes.
std::string aclValue(const std::vector<posix::ACLEntry>& entries) {
  std::string v;
  // Appends the low `bytes` bytes of x, least significant first. For example, put(1000, 4) appends
  // 0xe8, 0x03, 0x00, 0x00.
  auto put = [&](unsigned x, int bytes) {
    for (int i = 0; i < bytes; ++i) v += static_cast<char>((x >> (8 * i)) & 0xff);
  };
  put(2, 4);
  for (const auto& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return v;
}

// Each test gets a fresh owner-only temporary folder and a handle on it. Objects are opened by
// names relative to that handle.
class Winfs : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ownership changes, RunAs and the trusted.* check all need root. The assertion ends the test
    // here rather than letting each case fail in its own way.
    ASSERT_EQ(::geteuid(), 0u) << "these tests need root, as the agent runs";
    // No test runs on a folder whose file system keeps no trusted.* attributes. The message names
    // the folder and how to move it.
    ASSERT_TRUE(testsupport::KeepsTrustedAttributes(dir.path()))
        << dir.path() << " keeps no trusted.* attributes; point TMPDIR at a file system that does";
    auto h = OpenPath(dir.path());
    ASSERT_TRUE(h) << h.error().Text();
    root = std::move(*h);
  }

  // Opens a name below root and records a failure when it cannot. A default Object is returned in
  // that case, so the test goes on and fails at its next check.
  Object open(std::string_view name) {
    auto o = Open(root, name);
    EXPECT_TRUE(o) << name << ": " << o.error().Text();
    return o ? std::move(*o) : Object{};
  }

  // Returns the access list as text. On failure it returns "" after recording the failure, so the
  // comparison that follows simply fails.
  std::string dacl(const Handle& h) {
    auto d = DACL(h);
    EXPECT_TRUE(d) << d.error().Text();
    return d ? *d : "";
  }

  // Constructed before SetUp runs, so SetUp can open its path. root is declared after it and is
  // therefore destroyed first.
  testsupport::TempDir dir{"tavo", testsupport::TempDir::kOwnerOnly};
  Handle root;
};

TEST_F(Winfs, NotFoundIsDistinctFromAccessDenied) {
  // Both cases must read as not found: a missing last name and a missing folder along the way.
  for (const std::string name : {"missing", "no-folder/missing"}) {
    SCOPED_TRACE(name);
    auto o = Open(root, name);
    ASSERT_FALSE(o);
    EXPECT_TRUE(Is(o.error(), ErrNotFound));
    EXPECT_TRUE(IsNotExist(o.error()));
  }

  // Opens root's folder to others so account 65534 can pass through it. "secret" stays 0700, so
  // its contents are refused by permission, not reported as missing.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "secret").c_str(), 0700), 0);
  WriteText(dir / "secret/key", "k");
  // RunAs runs the lambda under uid 65534 and returns its result. Each nonzero value names the
  // expectation that broke.
  const int got = testsupport::RunAs(65534, [&] {
    auto denied = Open(root, "secret/key");
    // Access denied must come back as EACCES and never as not found.
    if (denied || Is(denied.error(), ErrNotFound) ||
        CodeOf(denied.error()) != std::errc::permission_denied) {
      return 1;
    }
    auto missing = Open(root, "missing");
    if (missing || !Is(missing.error(), ErrNotFound)) return 2;
    return 0;
  });
  EXPECT_EQ(got, 0) << "1: access denied looked like not found, 2: not found looked different";
}

TEST_F(Winfs, LinksOpenAsThemselvesAndAreNeverFollowed) {
  ASSERT_EQ(::mkdir((dir / "target").c_str(), 0700), 0);
  WriteText(dir / "target/file", "x");
  // Both a link to a folder and a link to nothing must open as the link itself.
  fs::create_directory_symlink(dir / "target", dir / "link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");

  for (const std::string name : {"link", "dangling"}) {
    SCOPED_TRACE(name);
    Object o = open(name);
    EXPECT_TRUE(o.IsLink());
    EXPECT_FALSE(o.IsDir());
    EXPECT_EQ(o.Tag, kTagSymlink);
  }
  // Nor along the way.
  auto through = Open(root, "link/file");
  // Opening through the link fails with ELOOP or ENOTDIR, and neither may count as not found.
  ASSERT_FALSE(through);
  EXPECT_FALSE(Is(through.error(), ErrNotFound));
  EXPECT_THAT(CodeOf(through.error()).value(), ::testing::AnyOf(ELOOP, ENOTDIR));
  // ".." cannot climb out of root, not even to come back in under root's own name.
  EXPECT_FALSE(Open(root, "../" + fs::path(dir.path()).filename().string()));
}

TEST_F(Winfs, InspectsKindsAndNames) {
  WriteText(dir / "file", "x");
  // The hard link gives "file" two names, so its Links is 2, while "single" has 1.
  ASSERT_EQ(::link((dir / "file").c_str(), (dir / "second").c_str()), 0);
  WriteText(dir / "single", "x");
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir / "folder/sub").c_str(), 0700), 0);
  // The FIFO is opened like any other object and is neither a folder nor a link.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);

  struct {
    std::string name;
    bool dir, link;
    std::uint32_t links;
  } cases[] = {
      {"file", false, false, 2},
      {"single", false, false, 1},
      {"folder", true, false, 1},  // not its subfolder count
      {"pipe", false, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Object o = open(c.name);
    EXPECT_EQ(o.IsDir(), c.dir);
    EXPECT_EQ(o.IsLink(), c.link);
    EXPECT_EQ(o.Links, c.links);
    EXPECT_TRUE(o.Deletable && o.Listable) << "sharing never denies anything here";
  }
  // Names lists root's entries without "." and "..". Both names of the hard link appear.
  auto names = Names(root);
  ASSERT_TRUE(names) << names.error().Text();
  EXPECT_THAT(*names, UnorderedElementsAre("file", "second", "single", "folder", "pipe"));
}

// What is mounted below a folder belongs to another file system: its root
// is judged as a link, and nothing below it is ever opened.
TEST_F(Winfs, MountPointsOpenAsLinks) {
  ASSERT_EQ(::mkdir((dir / "src").c_str(), 0700), 0);
  WriteText(dir / "src/inside", "x");
  WriteText(dir / "file", "f");
  ASSERT_EQ(::mkdir((dir / "mnt").c_str(), 0700), 0);
  WriteText(dir / "fmnt", "");
  // Runs the lambda in a private mount namespace, so the bind mounts vanish with it. It returns
  // kNoMountNamespace where no such namespace may be made.
  const int got = testsupport::RunInMountNamespace([&] {
    // Binds a folder on a folder and a file on a file, so both kinds of mount point are checked. A
    // result of 100 or 101 means setup failed.
    if (!testsupport::Bind(dir / "src", dir / "mnt") ||
        !testsupport::Bind(dir / "file", dir / "fmnt")) {
      return 100;
    }
    // Opened after the mounts: a descriptor from before sees the mounts of
    // the namespace it was opened in.
    auto opened = OpenPath(dir.path());
    if (!opened) return 101;
    const Handle root = std::move(*opened);
    auto m = Open(root, "mnt");
    // A folder mount point is a link and a folder at once. It is tagged kTagMountPoint, not
    // kTagSymlink.
    if (!m || !m->IsLink() || !m->IsDir() || m->Tag != kTagMountPoint) return 1;
    auto f = Open(root, "fmnt");
    if (!f || !f->IsLink() || f->Tag != kTagMountPoint) return 2;
    auto below = Open(root, "mnt/inside");
    // Opening anything below a mount point fails with EXDEV.
    if (below || CodeOf(below.error()).value() != EXDEV) return 3;
    // Remove and Move refuse a mount point with a message that names the cause.
    if (Remove(m->H).Text() != "a file system is mounted on it") return 4;
    if (Move(f->H, root, "moved").Text() != "a file system is mounted on it") return 5;
    auto plain = Open(root, "src");
    if (!plain || plain->IsLink()) return 6;
    // Folders the agent is given (restores) are walked across file systems.
    if (!posix::OpenAt(root, "mnt/inside", O_RDONLY, 0)) return 7;
    return 0;
  });
  // Whether namespaces were allowed is known only once the child has run.
  if (got == testsupport::kNoMountNamespace) GTEST_SKIP() << "no mount namespace allowed here";
  EXPECT_EQ(got, 0) << "1, 2: a mount point is not a link; 3: opened below one; 4, 5: the error "
                       "does not say why; 6: a plain folder looks like a link; 7: OpenAt stops "
                       "at a mount";
  // The bound source folder and file must keep their contents once the namespace is gone.
  EXPECT_EQ(ReadText(dir / "src/inside"), "x");
  EXPECT_EQ(ReadText(dir / "file"), "f");
}

TEST_F(Winfs, CreateDirMakesANewSealedFolderOnly) {
  auto made = CreateDir(root, "state", kFolder);
  ASSERT_TRUE(made) << made.error().Text();
  // A new folder gets mode 0700 and exactly the list it was made with, and checks as sealed at
  // once.
  EXPECT_EQ(ModeOf(dir / "state"), 0700u);
  EXPECT_EQ(dacl(*made), kFolder);
  EXPECT_FALSE(Sealed(*made, true)) << Sealed(*made, true).Text();

  WriteText(dir / "state/keep", "x");
  // A second CreateDir on the same name fails with EEXIST and leaves the folder's contents
  // untouched. CreateDir never takes over an existing folder.
  auto again = CreateDir(root, "state", kFolder);
  ASSERT_FALSE(again);
  EXPECT_EQ(CodeOf(again.error()), std::errc::file_exists);
  EXPECT_EQ(ReadText(dir / "state/keep"), "x");

  fs::create_directory_symlink(dir / "state", dir / "link");
  // A link at the name counts as existing and is not followed to its target.
  EXPECT_EQ(CodeOf(CreateDir(root, "link", kFolder).error()), std::errc::file_exists);
  EXPECT_TRUE(Is(CreateDir(root, "none/state", kFolder).error(), ErrNotFound));
  EXPECT_TRUE(CreateDir(root, "plain", "")) << "no descriptor: the system's default";
  // A descriptor that cannot be kept leaves no folder behind.
  EXPECT_FALSE(CreateDir(root, "denied", "D:P(D;;FA;;;WD)"));
  // The refused list must leave no folder behind.
  EXPECT_FALSE(fs::exists(dir / "denied"));
}

TEST_F(Winfs, CreateDirLeavesNoFolderItCannotOpen) {
  if (testsupport::kSanitized)
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own to check memory";
  const int got = testsupport::RunChild([&] {
    // The lowest free descriptor is the last one allowed: the folder is
    // made with it, and there is none left to open it with.
    const int low = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(low);
    rlimit old{};
    ::getrlimit(RLIMIT_NOFILE, &old);
    // A soft limit of low + 1 allows descriptors 0 to low. All those below low are in use, so
    // exactly one is free. The hard limit is kept so the old limit can be restored.
    const rlimit few{static_cast<rlim_t>(low) + 1, old.rlim_max};
    // 100 means the limit could not be set, not that CreateDir failed.
    if (::setrlimit(RLIMIT_NOFILE, &few) != 0) return 100;
    auto made = CreateDir(root, "state", kFolder);
    ::setrlimit(RLIMIT_NOFILE, &old);
    // The old limit is restored before any result is read, so fs::exists and the child's exit have
    // descriptors again.
    if (made) return 2;
    // EMFILE shows that the folder was made and only the reopen failed. That is the path whose
    // cleanup is under test.
    if (CodeOf(made.error()) != std::errc::too_many_files_open) return 3;
    return fs::exists(dir / "state") ? 1 : 0;
  });
  EXPECT_EQ(got, 0) << "1: the folder stayed; 2, 3: the failure did not come from the reopen";
}

// A name that cannot be stored while listing (no memory left) must not
// leave the folder open.
TEST_F(Winfs, ListingClosesTheFolderOnEveryWayOut) {
  if (testsupport::kSanitized)
    GTEST_SKIP() << "address-space limits do not mix with the sanitizers";
  ASSERT_EQ(::mkdir((dir / "many").c_str(), 0700), 0);
  for (int i = 0; i < 2000; ++i)
    WriteText(dir / ("many/" + std::string(100, 'n') + std::to_string(i)), "");
  auto many = OpenPath(dir / "many");
  ASSERT_TRUE(many);
  const int got = testsupport::RunChild([&] {
    // Counted before memory is limited, so the count itself may still allocate.
    const int before = testsupport::OpenDescriptors();
    std::vector<void*> pages;
    // Reserved beforehand so that push_back below never allocates once memory is gone.
    pages.reserve(1024);
    // 100 means the address space could not be limited.
    if (!testsupport::LimitAddressSpace(16 << 20)) return 100;
    // All memory taken but 64 KiB: enough to open the listing, not to keep
    // its names.
    struct Block {
      // Each 4096-byte block holds the link to the block taken before it, so the chain of taken
      // blocks costs no memory of its own.
      Block* next;
    };
    Block* taken = nullptr;
    while (void* p = std::malloc(4096)) taken = new (p) Block{taken};
    // What the allocator could not use (less than it grows by) as well.
    while (pages.size() < pages.capacity()) {
      void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) break;
      pages.push_back(p);
    }
    // Freeing 16 blocks of 4096 bytes gives back the 64 KiB the listing may use.
    for (int i = 0; i < 16 && taken; ++i) {
      Block* next = taken->next;
      std::free(taken);
      taken = next;
    }
    bool ranShort = false;
    // The 2000 names of up to 104 characters each need roughly 200 KB, far more than 64 KiB.
    // Storing them therefore throws bad_alloc partway through.
    try {
      (void)Names(*many);
    } catch (const std::bad_alloc&) {
      ranShort = true;
    }
    // All memory is returned before counting descriptors again, so OpenDescriptors can run.
    while (taken) {
      Block* next = taken->next;
      std::free(taken);
      taken = next;
    }
    for (void* p : pages) ::munmap(p, 4096);
    if (!ranShort) return 2;
    // An equal count means Names closed the folder even though it left by an exception.
    return testsupport::OpenDescriptors() == before ? 0 : 1;
  });
  EXPECT_EQ(got, 0) << "1: the folder stayed open; 2: the listing never ran short of memory";
}

TEST_F(Winfs, AsContainerChecksTheNameStillHoldsTheSameFolder) {
  ASSERT_EQ(::mkdir((dir / "d").c_str(), 0700), 0);
  Object o = open("d");
  // AsContainer returns an empty Error on success. The object may then be listed but not deleted,
  // and Remove through its handle is refused.
  ASSERT_FALSE(AsContainer(root, "d", o));
  EXPECT_FALSE(o.Deletable);
  EXPECT_TRUE(o.Listable);
  EXPECT_EQ(CodeOf(Remove(o.H)), std::errc::permission_denied);
  EXPECT_TRUE(fs::exists(dir / "d"));

  // The folder is renamed away and a new one is made at "d". The name no longer holds the folder
  // the object was opened on.
  Object swapped = open("d");
  fs::rename(dir / "d", dir / "d-old");
  ASSERT_EQ(::mkdir((dir / "d").c_str(), 0700), 0);
  EXPECT_EQ(AsContainer(root, "d", swapped).Text(), "it was replaced while it was being reopened");
  EXPECT_TRUE(swapped.Deletable) << "the object keeps its first handle";

  Object file = open("d");
  fs::remove(dir / "d");
  WriteText(dir / "d", "x");
  // A file now at the name is refused with ENOTDIR.
  EXPECT_EQ(CodeOf(AsContainer(root, "d", file)), std::errc::not_a_directory);

  Object kept = open("d-old");
  // With Deletable already false, AsContainer succeeds without looking at the name. Even "gone",
  // which does not exist, passes.
  kept.Deletable = false;
  EXPECT_FALSE(AsContainer(root, "gone", kept)) << "a handle without delete access stays as it is";
}

TEST_F(Winfs, MoveNeverReplacesAndReplaceDoes) {
  WriteText(dir / "a", "A");
  WriteText(dir / "b", "B");
  Object a = open("a");
  // Move refuses an existing target with EEXIST and touches neither file.
  EXPECT_EQ(CodeOf(Move(a.H, root, "b")), std::errc::file_exists);
  EXPECT_EQ(ReadText(dir / "a"), "A");
  EXPECT_EQ(ReadText(dir / "b"), "B");

  ASSERT_EQ(::mkdir((dir / "q").c_str(), 0700), 0);
  // Move can also place the object in another folder below root.
  ASSERT_FALSE(Move(a.H, root, "q/a1"));
  EXPECT_EQ(ReadText(dir / "q/a1"), "A");
  EXPECT_FALSE(fs::exists(dir / "a"));
  // The handle follows its object.
  ASSERT_FALSE(Replace(a.H, root, "b"));
  EXPECT_EQ(ReadText(dir / "b"), "A");
  EXPECT_FALSE(fs::exists(dir / "q/a1"));
  // Remove through the same handle deletes "b", where Replace put the object.
  ASSERT_FALSE(Remove(a.H));
  EXPECT_FALSE(fs::exists(dir / "b"));
}

TEST_F(Winfs, RenameAndRemoveNeverHitAStandIn) {
  WriteText(dir / "victim", "mine");
  Object o = open("victim");
  // The opened file is renamed away, and another file is written at its old name.
  fs::rename(dir / "victim", dir / "elsewhere");
  WriteText(dir / "victim", "stand-in");

  // Each call finds that the object at the name is not the opened one and fails with ESTALE. Both
  // files stay as they were.
  EXPECT_EQ(CodeOf(Remove(o.H)), kStale);
  EXPECT_EQ(CodeOf(Move(o.H, root, "moved")), kStale);
  EXPECT_EQ(CodeOf(Replace(o.H, root, "moved")), kStale);
  EXPECT_EQ(ReadText(dir / "victim"), "stand-in");
  EXPECT_EQ(ReadText(dir / "elsewhere"), "mine");
  EXPECT_FALSE(fs::exists(dir / "moved"));

  // A handle from OpenPath is only for looking at the object, so Remove refuses it with EACCES.
  auto path = OpenPath(dir / "victim");
  ASSERT_THAT(path, IsOk());
  EXPECT_EQ(CodeOf(Remove(*path)), std::errc::permission_denied) << "an inspection handle";
}

TEST_F(Winfs, RemoveTakesFilesAndEmptyFolders) {
  WriteText(dir / "f", "x");
  ASSERT_EQ(::mkdir((dir / "empty").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir / "full").c_str(), 0700), 0);
  WriteText(dir / "full/x", "x");
  fs::create_symlink(dir / "f", dir / "link");

  // Removes a file, an empty folder and a link in turn. symlink_status checks that the link itself
  // is gone, not what it points to.
  for (const std::string name : {"f", "empty", "link"}) {
    Object o = open(name);
    EXPECT_FALSE(Remove(o.H)) << name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / name))) << name;
  }
  Object full = open("full");
  // A folder with contents is refused with ENOTEMPTY.
  EXPECT_EQ(CodeOf(Remove(full.H)), std::errc::directory_not_empty);
}

TEST_F(Winfs, AccessListsReadFromBitsAndACLs) {
  // Each case sets owner, group and mode on a new object and checks the access list built from
  // them. Group rights name the gid after S-1-22-2-, and user rights name the uid after S-1-22-1-.
  // For example, 0640 with gid 0 adds one FR entry for S-1-22-2-0 and makes the file readable by
  // others. Mode 0000 gives the empty "D:". Folders carry OICI on every entry, and 0711 gives FX.
  struct {
    std::string name;
    bool dir;
    mode_t mode;
    uid_t uid;
    gid_t gid;
    std::string want;
    // readable and changeable are what Exposure reports as first and second.
    bool readable, changeable;
  } cases[] = {
      {"owner only", false, 0600, 0, 0, "D:(A;;FA;;;SY)(A;;FA;;;BA)", false, false},
      {"group readable", false, 0640, 0, 0, "D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;S-1-22-2-0)", true,
       false},
      {"world writable", false, 0602, 0, 0, "D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FW;;;WD)", false, true},
      {"readable by all", false, 0644, 0, 100,
       "D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;S-1-22-2-100)(A;;FR;;;WD)", true, false},
      {"program", false, 0755, 0, 0, "D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;S-1-22-2-0)(A;;FR;;;WD)",
       true, false},
      {"no bits", false, 0000, 0, 0, "D:", false, false},
      {"a user's file", false, 0600, 1000, 1000, "D:(A;;FA;;;S-1-22-1-1000)", false, true},
      {"open folder", true, 0755, 0, 0,
       "D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;S-1-22-2-0)(A;OICI;FR;;;WD)", true, false},
      {"folder others may pass", true, 0711, 0, 0,
       "D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FX;;;S-1-22-2-0)(A;OICI;FX;;;WD)", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = dir / c.name;
    if (c.dir) {
      ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
    } else {
      WriteText(p, "x");
    }
    ASSERT_EQ(::chown(p.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
    Object o = open(c.name);
    EXPECT_EQ(dacl(o.H), c.want);
    auto e = Exposure(o.H);
    ASSERT_TRUE(e) << e.error().Text();
    EXPECT_EQ(e->first, c.readable);
    EXPECT_EQ(e->second, c.changeable);
    auto owner = Owner(o.H);
    ASSERT_THAT(owner, IsOk());
    // Root's ownership reads as S-1-5-18, and only that owner counts as Trusted. uid 1000 reads as
    // S-1-22-1-1000.
    EXPECT_EQ(*owner, c.uid == 0 ? "S-1-5-18" : "S-1-22-1-1000");
    EXPECT_EQ(Trusted(*owner), c.uid == 0);
  }
}

TEST_F(Winfs, ACLGrantsAreNeverHidden) {
  using posix::ACLEntry;
  WriteText(dir / "f", "x");
  // An access ACL that grants read (perm 4) to uid 1000 through a mask of 4. The group and other
  // entries grant nothing, so no mode bit hints at the grant.
  const std::string acl = aclValue({{posix::kUserObj, 6, 0},
                                    {posix::kUser, 4, 1000},
                                    {posix::kGroupObj, 0, 0},
                                    {posix::kMask, 4, 0},
                                    {posix::kOther, 0, 0}});
  ASSERT_EQ(::setxattr((dir / "f").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0),
            0);
  Object f = open("f");
  // The named user's grant must appear in the list and make the file readable by others.
  EXPECT_EQ(dacl(f.H), "D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;S-1-22-1-1000)");
  EXPECT_EQ(Exposure(f.H)->first, true);

  // SetSecurity removes the access ACL entirely, so getxattr then fails, and it leaves mode 0600.
  ASSERT_FALSE(SetSecurity(f.H, "", kFile));
  EXPECT_EQ(::getxattr((dir / "f").c_str(), "system.posix_acl_access", nullptr, 0), -1);
  EXPECT_EQ(ModeOf(dir / "f"), 0600u);
  EXPECT_EQ(dacl(f.H), kFile);

  // What a folder would pass on to new objects counts as well.
  ASSERT_EQ(::mkdir((dir / "d").c_str(), 0700), 0);
  // A default ACL giving group 1000 full rights. It grants nothing on the folder itself, only to
  // objects made inside it later.
  const std::string inherit = aclValue({{posix::kUserObj, 7, 0},
                                        {posix::kGroupObj, 0, 0},
                                        {posix::kGroup, 7, 1000},
                                        {posix::kMask, 7, 0},
                                        {posix::kOther, 0, 0}});
  ASSERT_EQ(::setxattr((dir / "d").c_str(), "system.posix_acl_default", inherit.data(),
                       inherit.size(), 0),
            0);
  Object d = open("d");
  // The default entry appears with inherit-only flags and counts as a way for others to change
  // things.
  EXPECT_EQ(dacl(d.H), "D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;FA;;;S-1-22-2-1000)");
  EXPECT_EQ(Exposure(d.H)->second, true);
  // SetSecurity removes the default ACL as well, leaving exactly kFolder.
  ASSERT_FALSE(SetSecurity(d.H, "", kFolder));
  EXPECT_EQ(dacl(d.H), kFolder);
}

TEST_F(Winfs, SetSecurityOwnsBitsAndMarks) {
  WriteText(dir / "f", "x", 0666);
  ASSERT_EQ(::chown((dir / "f").c_str(), 1000, 1000), 0);
  Object f = open("f");
  // Asked for kAdministrators as owner, SetSecurity gives the file to root and narrows 0666 to
  // 0600.
  ASSERT_FALSE(SetSecurity(f.H, std::string(kAdministrators), kFile));
  EXPECT_EQ(StatOf(dir / "f").st_uid, 0u);
  EXPECT_EQ(ModeOf(dir / "f"), 0600u);
  EXPECT_EQ(dacl(f.H), kFile);
  EXPECT_EQ(*Owner(f.H), "S-1-5-18");
  EXPECT_FALSE(Sealed(f.H, false));

  // Marks hold only for the bits they were applied with.
  ASSERT_EQ(::chmod((dir / "f").c_str(), 0640), 0);
  // Group 1000 survived the chown to root, so 0640 lets it read. The marks no longer hold, and
  // Sealed names the list that results.
  EXPECT_EQ(Sealed(f.H, false).Text(),
            R"x(its access list is "D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;S-1-22-2-1000)")x");
  ASSERT_EQ(::chmod((dir / "f").c_str(), 0600), 0);
  EXPECT_FALSE(Sealed(f.H, false)) << "the same bits again";
  // Giving the file back to uid 1000 also breaks the seal, and Sealed reports the owner.
  ASSERT_EQ(::chown((dir / "f").c_str(), 1000, -1), 0);
  EXPECT_EQ(Sealed(f.H, false).Text(), R"x(owned by "S-1-22-1-1000")x");

  ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0);
  Object d = open("d");
  // kClosed narrows 0755 to 0700. Its extra entry lives only in the marks, so the folder is
  // Pending and not Sealed.
  ASSERT_FALSE(SetSecurity(d.H, "", kClosed));
  EXPECT_EQ(ModeOf(dir / "d"), 0700u);
  EXPECT_EQ(dacl(d.H), kClosed);
  EXPECT_TRUE(*Pending(d.H));
  EXPECT_FALSE(Sealed(d.H, true).ok());
  // Setting kFolder over kClosed clears Pending.
  ASSERT_FALSE(SetSecurity(d.H, "", kFolder));
  EXPECT_FALSE(*Pending(d.H));
  EXPECT_FALSE(Sealed(d.H, true));
  ASSERT_FALSE(SetSecurity(d.H, "", kClosed));
  // Marks are valid only for the mode they were written with. Changing it to 0750 therefore drops
  // the Pending state as well.
  ASSERT_EQ(::chmod((dir / "d").c_str(), 0750), 0);
  EXPECT_FALSE(*Pending(d.H)) << "the mark went with the bits it was applied to";
}

// SetSecurity writes only what differs: whatever it skips, the object ends
// as the access list says, with marks that hold for its owner, group and bits.
TEST_F(Winfs, SetSecurityWritesOnlyWhatDiffers) {
  // Applies an access list once, to leave an object in an earlier sealed state before the case's
  // own change.
  const auto sealedAs = [&](const std::string& n, std::string_view sddl) {
    Object o = open(n);
    ASSERT_FALSE(SetSecurity(o.H, "", sddl));
  };
  // Grants read to kUser through an access ACL, as in ACLGrantsAreNeverHidden.
  const std::string acl = aclValue({{posix::kUserObj, 6, 0},
                                    {posix::kUser, 4, kUser},
                                    {posix::kGroupObj, 0, 0},
                                    {posix::kMask, 4, 0},
                                    {posix::kOther, 0, 0}});
  struct Case {
    std::string name;
    bool folder;
    std::string owner;  // given to SetSecurity
    // Brings the named object into the state under test.
    std::function<void(const std::string&)> make;
    std::string_view sddl;
  };
  // Each case leaves something stale or missing for SetSecurity to repair. The cases are bits
  // opened after sealing, no marks, a changed group, an access ACL, another owner, and marks
  // written for the other folder list.
  const std::vector<Case> cases = {
      {"root's, bits opened after sealing", false, "",
       [&](const std::string& n) {
         WriteText(dir / n, "x", 0600);
         sealedAs(n, kFile);
         ASSERT_EQ(::chmod((dir / n).c_str(), 0644), 0);
       },
       kFile},
      {"root's, another group, no marks", false, "",
       [&](const std::string& n) {
         WriteText(dir / n, "x", 0640);
         ASSERT_EQ(::chown((dir / n).c_str(), 0, kUser), 0);
       },
       kFile},
      {"root's, sealed, then its group changed", false, "",
       [&](const std::string& n) {
         WriteText(dir / n, "x", 0600);
         sealedAs(n, kFile);
         ASSERT_EQ(::chown((dir / n).c_str(), 0, kUser), 0);
       },
       kFile},
      {"root's, with an ACL", false, "",
       [&](const std::string& n) {
         WriteText(dir / n, "x", 0600);
         ASSERT_EQ(
             ::setxattr((dir / n).c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0),
             0);
       },
       kFile},
      {"another account's, sealed by root before", false, std::string(kAdministrators),
       [&](const std::string& n) {
         WriteText(dir / n, "x", 0600);
         sealedAs(n, kFile);
         ASSERT_EQ(::chown((dir / n).c_str(), kUser, kUser), 0);
       },
       kFile},
      {"folder closed, then sealed", true, "",
       [&](const std::string& n) {
         ASSERT_EQ(::mkdir((dir / n).c_str(), 0755), 0);
         sealedAs(n, kClosed);
       },
       kFolder},
      {"folder sealed, then closed", true, "",
       [&](const std::string& n) {
         ASSERT_EQ(::mkdir((dir / n).c_str(), 0700), 0);
         sealedAs(n, kFolder);
       },
       kClosed},
  };
  // Each case gets its own name (o0, o1, and so on), so states never mix.
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string n = "o" + std::to_string(i++);
    c.make(n);
    Object o = open(n);
    ASSERT_FALSE(SetSecurity(o.H, c.owner, c.sddl));
    // Whatever SetSecurity skipped, the result is root-owned, has no access ACL and carries the
    // requested list.
    EXPECT_EQ(StatOf(dir / n).st_uid, 0u);
    EXPECT_EQ(::getxattr((dir / n).c_str(), "system.posix_acl_access", nullptr, 0), -1);
    EXPECT_EQ(dacl(o.H), c.sddl);
    // A fresh look at the object judges it the same.
    Object again = open(n);
    EXPECT_EQ(dacl(again.H), c.sddl);
    // kClosed folders never check as Sealed, even right after SetSecurity, because they stay
    // Pending.
    EXPECT_EQ(Sealed(again.H, c.folder).ok(), c.sddl != kClosed);
  }
}

TEST_F(Winfs, SetSecurityRefusesWhatBitsCannotSay) {
  WriteText(dir / "f", "x", 0644);
  Object f = open("f");
  for (const std::string sddl :
       {"D:P(D;;FA;;;WD)(A;;FA;;;SY)", "D:P(A;;FA;;;SY)(A;;FR;;;BU)", "D:NO_ACCESS_CONTROL", "O:SY",
        "D:P(A;OICIIO;FA;;;WD)", "O:S-1-5-21-1-2-3-500D:P(A;;FA;;;SY)"}) {
    SCOPED_TRACE(sddl);
    // Each list holds something that mode bits and marks cannot express. All are refused with
    // ENOTSUP before anything is written.
    EXPECT_EQ(CodeOf(SetSecurity(f.H, "", sddl)), std::errc::not_supported);
    EXPECT_EQ(ModeOf(dir / "f"), 0644u) << "nothing is half applied";
  }
  fs::create_symlink(dir / "f", dir / "link");
  Object link = open("link");
  // SetSecurity on a link fails, and the target's mode stays 0644.
  EXPECT_TRUE(SetSecurity(link.H, "", kFile));
  EXPECT_EQ(ModeOf(dir / "f"), 0644u) << "never through a link";
}

TEST_F(Winfs, RecreateCopiesIntoAFreshSealedFile) {
  struct {
    std::string name, content;
    mode_t mode, want;
  } cases[] = {
      {"empty", "", 0666, 0600},
      {"data", std::string(200'000, 'd'), 0646, 0600},
      {"program", "#!/bin/sh\n", 0777, 0700},
  };
  // Modes narrow to owner-only: 0666 and 0646 become 0600, while 0777 keeps its execute bit as
  // 0700.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(dir / c.name, c.content, c.mode);
    // A new inode number shows the file was replaced, not changed in place.
    const ino_t before = StatOf(dir / c.name).st_ino;
    Object o = open(c.name);
    ASSERT_FALSE(Recreate(root, o, c.name));
    EXPECT_NE(StatOf(dir / c.name).st_ino, before);
    EXPECT_EQ(ReadText(dir / c.name), c.content);
    EXPECT_EQ(ModeOf(dir / c.name), c.want);
    Object now = open(c.name);
    EXPECT_EQ(dacl(now.H), kFile);
  }
  // No temporary names remain beside the copies.
  EXPECT_THAT(*Names(root), UnorderedElementsAre("empty", "data", "program"));
}

TEST_F(Winfs, RecreateStopsPastTheLimitAndLeavesTheOldFile) {
  WriteText(dir / "ten", "0123456789", 0666);
  WriteText(dir / "eleven", "0123456789a", 0666);
  Object ten = open("ten");
  // internal::recreate takes the size limit as a parameter. A 10-byte file passes a limit of 10;
  // an 11-byte file is refused.
  EXPECT_FALSE(internal::recreate(root, ten, "ten", 10)) << "exactly the limit is copied";
  Object eleven = open("eleven");
  EXPECT_EQ(internal::recreate(root, eleven, "eleven", 10).Text(), "too large to copy");
  // The refused file keeps mode 0666, so nothing was changed.
  EXPECT_EQ(ModeOf(dir / "eleven"), 0666u);

  // The real limit, on a sparse file one byte past 256 MiB.
  {
    // ftruncate extends the file without writing data, so a file past the limit takes no disk
    // space.
    const int fd = ::open((dir / "big").c_str(), O_WRONLY | O_CREAT, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kRecreateLimit + 1), 0);
    ::close(fd);
  }
  Object big = open("big");
  EXPECT_EQ(Recreate(root, big, "big").Text(), "too large to copy");
  // The big file keeps its size, and Names shows no partial copy left beside it.
  EXPECT_EQ(StatOf(dir / "big").st_size, static_cast<off_t>(kRecreateLimit + 1));
  EXPECT_THAT(*Names(root), UnorderedElementsAre("ten", "eleven", "big"));

  // With Listable cleared on the object, Recreate reports the file as held open by another process
  // and refuses.
  Object held = open("ten");
  held.Listable = false;
  EXPECT_EQ(Recreate(root, held, "ten").Text(), "it is held open by another process");
}

// A copy goes block by block: the size of a file never decides how much
// memory re-creating it takes (nor can an allocation failure end a pass).
TEST_F(Winfs, RecreateCopiesWithoutHoldingTheFileInMemory) {
  if (testsupport::kSanitized)
    GTEST_SKIP() << "address-space limits do not mix with the sanitizers";
  // 32 MiB, four times the 8 MiB of address space the child is given below.
  constexpr off_t kSize = 32 << 20;
  {
    const int fd = ::open((dir / "big").c_str(), O_WRONLY | O_CREAT, 0666);
    ASSERT_GE(fd, 0);
    // Only the last 3 bytes are written, leaving the file sparse. "end" is checked at the same
    // offset in the copy.
    ASSERT_EQ(::pwrite(fd, "end", 3, kSize - 3), 3);
    ::close(fd);
  }
  const int got = testsupport::RunChild([&] {
    // 100 means the address space could not be limited.
    if (!testsupport::LimitAddressSpace(8 << 20)) return 100;
    try {
      auto o = Open(root, "big");
      if (!o) return 3;
      return Recreate(root, *o, "big") ? 1 : 0;
    } catch (const std::bad_alloc&) {
      return 2;
    }
  });
  EXPECT_EQ(got, 0) << "1: the copy failed; 2: it ran out of memory";
  EXPECT_EQ(StatOf(dir / "big").st_size, kSize);
  // 0666 is narrowed to 0600, as with other re-created files.
  EXPECT_EQ(ModeOf(dir / "big"), 0600u);
  EXPECT_EQ(ReadText(dir / "big").substr(kSize - 3), "end");
  EXPECT_THAT(*Names(root), UnorderedElementsAre("big"));
}

TEST_F(Winfs, PrivilegedRunsLogWhatAnotherAccountLacks) {
  std::vector<std::string> lines;
  // Run as root, every privilege can be enabled, so nothing is logged and the action's empty Error
  // is returned.
  ASSERT_FALSE(
      WithPrivileges([&](std::string_view l) { lines.emplace_back(l); }, [] { return Error(); }));
  EXPECT_TRUE(lines.empty());

  // As account 65534, none of the three privileges can be enabled. Each failure is logged as one
  // line, yet the run itself still succeeds.
  const int got = testsupport::RunAs(65534, [] {
    std::vector<std::string> lines;
    Error err =
        WithPrivileges([&](std::string_view l) { lines.emplace_back(l); }, [] { return Error(); });
    const std::vector<std::string> want = {
        "SeBackupPrivilege could not be enabled: operation not permitted",
        "SeRestorePrivilege could not be enabled: operation not permitted",
        "SeTakeOwnershipPrivilege could not be enabled: operation not permitted"};
    return !err && lines == want ? 0 : 1;
  });
  EXPECT_EQ(got, 0);
}

TEST_F(Winfs, FlushesFilesAndFolders) {
  // Flush must succeed on a folder handle as well as a file handle.
  EXPECT_FALSE(Flush(root));
  WriteText(dir / "f", "x");
  Object f = open("f");
  EXPECT_FALSE(Flush(f.H));
}

// ---- the translation rules, without files ------------------------------

posix::Perms P(bool dir, unsigned uid, unsigned gid, unsigned mode) {
  // Starts from default Perms, so inheritable and any other field beyond these four stay empty, as
  // for an object without ACLs.
  posix::Perms p;
  p.dir = dir;
  p.uid = uid;
  p.gid = gid;
  p.mode = mode;
  return p;
}

// A look without opening shows what an opened object shows, and says
// rightly whether SetSecurity would write anything.
TEST_F(Winfs, PeekAgreesWithAnOpenedObjectAndWithSetSecurity) {
  // Makes a 0644 file and seals it with kFile, which narrows it to 0600 and writes its marks.
  const auto sealedFile = [&](const std::string& n) {
    WriteText(dir / n, "x", 0644);
    Object o = open(n);
    ASSERT_FALSE(SetSecurity(o.H, "", kFile));
  };
  // Seals a file and then adds an access ACL, so the bits still match but there is an extra grant.
  const auto aclGrant = [&](const std::string& n) {
    sealedFile(n);
    const std::string v = aclValue({{posix::kUserObj, 6, 0},
                                    {posix::kUser, 4, kUser},
                                    {posix::kGroupObj, 0, 0},
                                    {posix::kMask, 4, 0},
                                    {posix::kOther, 0, 0}});
    ASSERT_EQ(::setxattr((dir / n).c_str(), "system.posix_acl_access", v.data(), v.size(), 0), 0);
  };
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string sddl;
    // Whether SetSecurity with sddl should change nothing.
    bool settled;
  };
  const std::vector<Case> cases = {
      {"sealed file", sealedFile, std::string(kFile), true},
      {"sealed file, asked for a folder's list", sealedFile, std::string(kFolder), false},
      {"right bits, no marks", [&](const std::string& n) { WriteText(dir / n, "x", 0600); },
       std::string(kFile), false},
      {"readable by others", [&](const std::string& n) { WriteText(dir / n, "x", 0644); },
       std::string(kFile), false},
      {"sealed, then another owner",
       [&](const std::string& n) {
         sealedFile(n);
         ASSERT_EQ(::chown((dir / n).c_str(), kUser, kUser), 0);
       },
       std::string(kFile), false},
      {"sealed, then an ACL", aclGrant, std::string(kFile), false},
      {"sealed folder",
       [&](const std::string& n) {
         ASSERT_EQ(::mkdir((dir / n).c_str(), 0755), 0);
         Object o = open(n);
         ASSERT_FALSE(SetSecurity(o.H, "", kFolder));
       },
       std::string(kFolder), true},
      {"closed folder",
       [&](const std::string& n) {
         ASSERT_EQ(::mkdir((dir / n).c_str(), 0755), 0);
         Object o = open(n);
         ASSERT_FALSE(SetSecurity(o.H, "", kClosed));
       },
       std::string(kFolder), false},
      {"folder with a default ACL",
       [&](const std::string& n) {
         ASSERT_EQ(::mkdir((dir / n).c_str(), 0700), 0);
         Object o = open(n);
         ASSERT_FALSE(SetSecurity(o.H, "", kFolder));
         const std::string v = aclValue({{posix::kUserObj, 7, 0},
                                         {posix::kUser, 5, kUser},
                                         {posix::kGroupObj, 0, 0},
                                         {posix::kMask, 5, 0},
                                         {posix::kOther, 0, 0}});
         ASSERT_EQ(
             ::setxattr((dir / n).c_str(), "system.posix_acl_default", v.data(), v.size(), 0), 0);
       },
       std::string(kFolder), false},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string n = "e" + std::to_string(i++);
    c.make(n);
    // Peek judges name n against sddl without opening it.
    auto look = Peek(root, n, c.sddl);
    ASSERT_TRUE(look) << look.error().Text();
    Object o = open(n);
    EXPECT_EQ(look->info.Attrs, o.Attrs);
    EXPECT_EQ(look->info.Links, o.Links);
    EXPECT_EQ(look->Owner, *Owner(o.H));
    EXPECT_EQ(look->DACL, dacl(o.H));
    EXPECT_EQ(look->Settled, c.settled);
    // What SetSecurity does agrees: it writes exactly when the look says it must.
    testsupport::ChangeWatch watch;
    ASSERT_TRUE(watch.Add(dir.path()));
    ASSERT_FALSE(SetSecurity(o.H, "", c.sddl));
    EXPECT_EQ(watch.Changes().empty(), c.settled);
    EXPECT_TRUE(Peek(root, n, c.sddl)->Settled) << "right after SetSecurity";
  }
}

TEST_F(Winfs, PeekNeverFollowsAndKnowsWhatCannotChange) {
  // A link pointing outside root.
  ASSERT_EQ(::symlink("/etc/passwd", (dir / "link").c_str()), 0);
  auto link = Peek(root, "link", kFile);
  ASSERT_TRUE(link) << link.error().Text();
  // Only the reparse attribute is set. The link's owner stays empty, and Peek reports it not
  // settled.
  EXPECT_EQ(link->info.Attrs, kAttrReparsePoint);
  EXPECT_EQ(link->info.Tag, kTagSymlink);
  EXPECT_EQ(link->Owner, "");
  EXPECT_FALSE(link->Settled);

  // Peek takes a single name within root. Empty, dot names and any slash fail with EINVAL.
  for (std::string_view bad : {"", ".", "..", "a/b", "../x"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(CodeOf(Peek(root, bad, kFile).error()).value(), EINVAL);
  }
  EXPECT_TRUE(Is(Peek(root, "missing", kFile).error(), ErrNotFound));

  // An immutable object is never taken for one that needs nothing: the
  // write is tried and says why it cannot be made.
  WriteText(dir / "frozen", "x", 0644);
  {
    Object o = open("frozen");
    ASSERT_FALSE(SetSecurity(o.H, "", kFile));
  }
  // The descriptor stays open so the flag can be cleared at the end and the file removed with the
  // folder.
  const int fd = ::open((dir / "frozen").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int flags = 0;
  // The comma operator sets the immutable flag only if reading the flags worked, and immutable is
  // true only if both ioctls succeed. File systems without these flags skip the rest.
  const bool immutable = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                         (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  if (!immutable) {
    ::close(fd);
    GTEST_SKIP() << "no immutable files here";
  }
  // The file was sealed just before, yet an immutable file is not reported as settled.
  EXPECT_FALSE(Peek(root, "frozen", kFile)->Settled);
  Object o = open("frozen");
  // SetSecurity then fails with EPERM, which names the cause.
  EXPECT_EQ(CodeOf(SetSecurity(o.H, "", kFile)).value(), EPERM);
  flags &= ~FS_IMMUTABLE_FL;
  EXPECT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &flags), 0);
  ::close(fd);
}

TEST_F(Winfs, PeekSeesMountPointsAsLinks) {
  WriteText(dir / "file", "f");
  WriteText(dir / "fmnt", "");
  const int got = testsupport::RunInMountNamespace([&] {
    if (!testsupport::Bind(dir / "file", dir / "fmnt")) return 100;
    auto opened = OpenPath(dir.path());
    if (!opened) return 101;
    auto look = Peek(*opened, "fmnt", kFile);
    // A file bound on a file must read as a mount point with the reparse attribute.
    if (!look || look->info.Tag != kTagMountPoint || !(look->info.Attrs & kAttrReparsePoint)) {
      return 1;
    }
    return 0;
  });
  if (got == testsupport::kNoMountNamespace) GTEST_SKIP() << "no mount namespace allowed here";
  EXPECT_EQ(got, 0) << "a file mounted on another is not a link to Peek";
}

// A stamp stands for one state of one object: any change of owner, bits,
// names or the object at the name gives another.
TEST_F(Winfs, StampsChangeWithTheObject) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> change;
    bool same;
  };
  // Reading leaves the stamp as it was. Changing the mode, the owner, the link count or the file
  // at the name changes it.
  const std::vector<Case> cases = {
      {"nothing", [](const std::string&) {}, true},
      {"read", [](const std::string& p) { (void)ReadText(p); }, true},
      {"bits", [](const std::string& p) { ASSERT_EQ(::chmod(p.c_str(), 0640), 0); }, false},
      {"owner", [](const std::string& p) { ASSERT_EQ(::chown(p.c_str(), kUser, -1), 0); }, false},
      {"another name", [](const std::string& p) { ASSERT_EQ(::link(p.c_str(), (p + ".2").c_str()), 0); },
       false},
      {"another file at the name",
       [](const std::string& p) {
         WriteText(p + ".new", "x", 0600);
         ASSERT_EQ(::rename((p + ".new").c_str(), p.c_str()), 0);
       },
       false},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string n = "s" + std::to_string(i++);
    WriteText(dir / n, "x", 0600);
    // StampOf and Peek must give the same stamp for the same state.
    auto before = StampOf(root, n);
    ASSERT_TRUE(before) << before.error().Text();
    EXPECT_EQ(Peek(root, n, kFile)->stamp, *before);
    c.change(dir / n);
    auto after = StampOf(root, n);
    ASSERT_TRUE(after) << after.error().Text();
    EXPECT_EQ(*after == *before, c.same);
  }
}

TEST(PosixSecurity, PlansOwnerBitsAndMarks) {
  struct {
    std::string name, sddl;
    posix::Perms now;
    // The owner the plan sets, left empty when the owner stays as it is.
    std::optional<unsigned> uid;
    unsigned mode;
    std::string flags;
    // Entries the bits cannot show, kept as marks.
    std::vector<std::string> extra;
  } cases[] = {
      {"agent file", std::string(kFile), P(false, 0, 0, 0644), {}, 0600, "P", {}},
      {"program stays one", std::string(kFile), P(false, 0, 0, 0755), {}, 0700, "P", {}},
      {"agent folder", std::string(kFolder), P(true, 0, 0, 0755), {}, 0700, "P", {}},
      {"closed folder", std::string(kClosed), P(true, 0, 0, 0700), {}, 0700, "P", {"(A;;FR;;;SY)"}},
      {"with an owner", "O:BA" + std::string(kFile), P(false, 1000, 1000, 0666), 0u, 0600, "P", {}},
      {"group and everyone",
       "D:(A;;FA;;;SY)(A;;FR;;;S-1-22-2-7)(A;;FW;;;WD)",
       P(false, 0, 7, 0),
       {},
       0642,
       "",
       {}},
      {"hex rights", "D:P(A;;0x1f01ff;;;SY)(A;;FA;;;BA)", P(false, 0, 0, 0), {}, 0600, "P", {}},
      {"folder read",
       "D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;WD)",
       P(true, 0, 0, 0),
       {},
       0705,
       "",
       {}},
      {"another owner keeps root's entries as marks",
       std::string(kFile),
       P(false, 1000, 1000, 0600),
       {},
       0000,
       "P",
       {"(A;;FA;;;SY)", "(A;;FA;;;BA)"}},
  };
  // In "group and everyone", gid 7 matches the group entry. The owner then gets 6, the group's FR
  // gives 4 and the WD entry's FW gives 2, so the mode is 0642; with no P in the list, flags is
  // "". "folder read" gives 0705 because a folder's read includes search. Where the owner stays
  // uid 1000, root's two entries fit no bit, so they go to extra with mode 0000. The hex form of
  // the rights yields the same 0600 as the named form.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = posix::plan(c.sddl, c.now);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->uid, c.uid);
    // std::oct prints the mode in octal when it differs.
    EXPECT_EQ(got->mode, c.mode) << std::oct << got->mode;
    EXPECT_EQ(got->marks.flags, c.flags);
    EXPECT_EQ(got->marks.extra, c.extra);
  }
}

// A plan's marks must come back from where they are stored: flags that the
// stored form cannot hold are refused, not applied and then lost.
TEST(PosixSecurity, PlansOnlyFlagsItCanKeep) {
  struct {
    std::string name, sddl;
    bool ok;
  } cases[] = {
      {"protected", "D:P(A;;FA;;;SY)", true},
      {"auto-inherited", "D:PAI(A;;FA;;;SY)", true},
      {"no flags", "D:(A;;FA;;;SY)", true},
      {"list marker inside an entry", "O:SY(A;;;;;D:)", false},
      {"line end in the flags", "D:P\n(A;;FA;;;SY)", false},
      {"parenthesis in the flags", "D:P)(A;;FA;;;SY)", false},
  };
  const posix::Perms now = P(false, 0, 0, 0600);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = posix::plan(c.sddl, now);
    // plan refuses lists whose flag text the mark store cannot give back.
    if (!c.ok) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_THAT(got, IsOk());
    // Marks are encoded against the Perms after the plan's mode is applied, the same state
    // decodeMarks is checked against.
    posix::Perms next = now;
    next.mode = got->mode;
    auto back = posix::decodeMarks(posix::encodeMarks(got->marks, next), next);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->flags, got->marks.flags);
  }
}

TEST(PosixSecurity, MarksHoldOnlyForTheStateTheyWereAppliedTo) {
  const posix::Perms applied = P(true, 0, 0, 0700);
  // The P flag and one extra entry, as planned for kClosed.
  const posix::Marks marks{"P", {"(A;;FR;;;SY)"}};
  const std::string stored = posix::encodeMarks(marks, applied);
  auto back = posix::decodeMarks(stored, applied);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->flags, "P");
  EXPECT_EQ(back->extra, marks.extra);

  // A change to the mode, uid, gid or default ACL each makes decodeMarks refuse the stored marks.
  posix::Perms moved = applied;
  moved.mode = 0750;
  EXPECT_FALSE(posix::decodeMarks(stored, moved));
  posix::Perms given = applied;
  given.uid = 1000;
  EXPECT_FALSE(posix::decodeMarks(stored, given));
  posix::Perms regrouped = applied;
  regrouped.gid = 5;
  EXPECT_FALSE(posix::decodeMarks(stored, regrouped));
  posix::Perms acl = applied;
  acl.inheritable = {{posix::kUserObj, 7, 0}};
  EXPECT_FALSE(posix::decodeMarks(stored, acl));
  // Flag text alone, without the state it was applied to, and an empty value are both refused too.
  EXPECT_FALSE(posix::decodeMarks("P", applied));
  EXPECT_FALSE(posix::decodeMarks("", applied));
}

TEST(PosixSecurity, ReadsKernelACLs) {
  // Any id is accepted on the owner entry, while the named user's id must come back as written.
  const std::string v = aclValue({{posix::kUserObj, 6, 0xffffffff}, {posix::kUser, 4, 1000}});
  auto acl = posix::parseACL(v);
  ASSERT_THAT(acl, IsOk());
  ASSERT_EQ(acl->size(), 2u);
  EXPECT_EQ((*acl)[1].tag, posix::kUser);
  EXPECT_EQ((*acl)[1].perm, 4u);
  EXPECT_EQ((*acl)[1].id, 1000u);
  // Two entries take 4 + 2 × 8 = 20 bytes. Dropping one byte leaves a partial entry, and parseACL
  // fails.
  EXPECT_FALSE(posix::parseACL(v.substr(0, v.size() - 1)));
  // A 4-byte header holding version 1, not the 2 that aclValue writes, is refused.
  EXPECT_FALSE(posix::parseACL(std::string("\x01\0\0\0", 4)));
}

}  // namespace
}  // namespace tavo::winfs
