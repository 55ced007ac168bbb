// Windows: the object layer on real files. Under Wine a test whose call Wine
// does not carry out skips itself and says what is missing.
#include <windows.h>
#include <winioctl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/utf16.h"
#include "platform/winfs/win.h"
#include "platform/winfs/winfs.h"
#include "platform/winfs/winfs_internal.h"
#include "support/matchers.h"
#include "support/tempdir.h"

namespace tavo::winfs {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// In SDDL, a protected DACL (P, so nothing is inherited) with full file access (FA) for Local
// System (SY) and the built-in Administrators (BA). Tests compare DACL's text with this string
// exactly, so the order of entries matters.
constexpr std::string_view kFile = "D:P(A;;FA;;;SY)(A;;FA;;;BA)";
// The folder form of kFile: the same two entries with OICI, so that files and subfolders made
// inside inherit them.
constexpr std::string_view kFolder = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Wine's ntdll exports wine_get_version and Windows' does not, so finding that export is the check
// for Wine. A missing ntdll handle counts as not Wine.
bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

// Test names are UTF-8. The wide forms let std::filesystem and the W calls take non-ASCII names
// without going through the ANSI code page.
std::wstring wide(const std::string& s) { return *tavo::win::Widen(s); }
fs::path wpath(const std::string& s) { return fs::path(wide(s)); }
std::string text(const fs::path& p) { return tavo::win::Narrow(p.wstring()); }

void writeFile(const std::string& path, std::string_view data) {
  // Binary mode keeps the bytes exact, so readFile sees the same content. The stream closes at the
  // end of the statement, before any test opens the file.
  std::ofstream(wpath(path), std::ios::binary) << data;
}

// Read beside the test's own handles, which may delete the file.
std::string readFile(const std::string& path) {
  HANDLE h = ::CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
  // A failed open becomes text in the result rather than a fatal assertion, so EXPECT_EQ on the
  // content shows the Windows error code.
  if (h == INVALID_HANDLE_VALUE) return "<error " + std::to_string(::GetLastError()) + ">";
  std::string out;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  ::CloseHandle(h);
  // ReadFile reports success with n == 0 at end of file, which ends the loop. A failing read also
  // ends it, and the result keeps what was read so far.
  return out;
}

// Wine keeps no descriptor on a file: it maps access lists to Unix bits and
// reads back a list made from them.
bool keptAsSet(const Handle& h, std::string_view sddl) {
  // If the DACL cannot be read, it counts as not kept, so the Wine checks skip rather than fail.
  auto d = DACL(h);
  return d && *d == sddl;
}
constexpr const char* kNoDescriptors =
    "Wine keeps no security descriptor on files (it reads back one made from the Unix bits): run it on Windows";
// Wine refuses to rename onto a name that is open, whatever its sharing.
constexpr const char* kNoReplaceOpen =
    "Wine cannot replace a file that is open, even with delete sharing: run it on Windows";

// A handle another program might hold: `share` is what it lets others do.
Handle hold(const std::string& path, DWORD access, DWORD share) {
  // FILE_FLAG_BACKUP_SEMANTICS lets the same helper open folders as well as files. OPEN_EXISTING
  // means the name must already exist.
  HANDLE h = ::CreateFileW(wide(path).c_str(), access, share, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  // A failed open records a non-fatal failure and yields an empty Handle, so the test goes on and
  // its later checks fail with the cause already reported.
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << path << ": error " << ::GetLastError();
  return Handle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

class WinfsWin : public ::testing::Test {
 protected:
  // Every Open, CreateDir, Move and Peek in these tests is relative to this handle. A failure here
  // stops the test before any of them runs.
  void SetUp() override {
    auto h = OpenPath(dir.path());
    ASSERT_TRUE(h) << h.error().Text();
    root = std::move(*h);
  }

  // Non-fatal, unlike SetUp: a failed open is recorded and an empty Object is returned, so the
  // test goes on.
  Object open(std::string_view name) {
    auto o = Open(root, name);
    EXPECT_TRUE(o) << name << ": " << o.error().Text();
    return o ? std::move(*o) : Object{};
  }

  std::string path(std::string_view name) const { return dir / name; }

  testsupport::TempDir dir{"tavo-winfs"};
  Handle root;
};

TEST_F(WinfsWin, NotFoundIsDistinctAndNamesStayBelowTheFolder) {
  // Each name runs through a folder or file that does not exist. Either separator must give
  // ErrNotFound, and IsNotExist must agree with Is.
  for (const std::string name : {"missing", "no-folder/missing", "no-folder\\missing"}) {
    SCOPED_TRACE(name);
    auto o = Open(root, name);
    ASSERT_FALSE(o);
    EXPECT_TRUE(Is(o.error(), ErrNotFound)) << o.error().Text();
    EXPECT_TRUE(IsNotExist(o.error())) << o.error().Text();
  }
  fs::create_directory(wpath(path("sub")));
  writeFile(path("sub/file"), "x");
  writeFile(path("file"), "x");
  EXPECT_TRUE(Open(root, "sub/file"));
  EXPECT_TRUE(Open(root, "sub\\file"));
  // Nothing that could lead out of the folder or name the folder itself.
  const std::string self = text(wpath(dir.path()).filename());
  // Empty names, ".." and "." components, doubled or trailing separators, leading separators and
  // an embedded NUL are all refused as invalid_argument, never as ErrNotFound. The five-byte
  // string keeps its NUL. This holds even where the file exists, as it does for "sub/../file" and
  // "./file".
  for (const std::string& name : std::vector<std::string>{"", "..", "../" + self + "/file", "sub/../file", "./file", "sub//file", "sub/", "/file",
        "\\file", std::string("fi\0le", 5)}) {
    SCOPED_TRACE(name);
    auto o = Open(root, name);
    ASSERT_FALSE(o);
    EXPECT_FALSE(Is(o.error(), ErrNotFound)) << o.error().Text();
    EXPECT_EQ(CodeOf(o.error()), std::errc::invalid_argument) << o.error().Text();
  }
}

TEST_F(WinfsWin, SharingDecidesListableAndDeletable) {
  writeFile(path("held"), "x");
  // By this table, Listable is true only when the holder shares reading, writing and deleting.
  // Deletable follows FILE_SHARE_DELETE alone.
  struct {
    std::string name;
    DWORD share;
    bool listable, deletable;
  } cases[] = {
      {"shares everything", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true, true},
      {"shares deleting, not reading", FILE_SHARE_WRITE | FILE_SHARE_DELETE, false, true},
      {"shares reading, not deleting", FILE_SHARE_READ | FILE_SHARE_WRITE, false, false},
      {"shares nothing", 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so each case's holder closes before the next case opens the file.
    Handle other = hold(path("held"), GENERIC_READ | GENERIC_WRITE, c.share);
    auto o = Open(root, "held");
    ASSERT_TRUE(o) << o.error().Text();
    EXPECT_EQ(o->Listable, c.listable);
    EXPECT_EQ(o->Deletable, c.deletable);
    // recreate runs in every case. Its result is checked only when the object is not both listable
    // and deletable; then it must refuse with the holder message.
    auto err = internal::recreate(root, *o, "held", kRecreateLimit);
    if (c.listable && c.deletable) continue;
    EXPECT_EQ(err.Text(), "it is held open by another process");
  }
}

TEST_F(WinfsWin, InspectsKindsAndNames) {
  writeFile(path("file"), "x");
  ASSERT_TRUE(::CreateHardLinkW(wide(path("second")).c_str(), wide(path("file")).c_str(), nullptr));
  fs::create_directory(wpath(path("folder")));

  Object f = open("file");
  EXPECT_FALSE(f.IsDir());
  EXPECT_FALSE(f.IsLink());
  // The hard link made above gives the file two names. A plain file carries no reparse tag, so Tag
  // is 0.
  EXPECT_EQ(f.Links, 2u);
  EXPECT_EQ(f.Tag, 0u);
  Object d = open("folder");
  EXPECT_TRUE(d.IsDir());
  EXPECT_FALSE(d.IsLink());
  EXPECT_EQ(d.Links, 1u);
  // "second" is another name for the same file, so it must compare equal to "file", and the folder
  // must not. Each call must itself succeed.
  auto same = sameObject(f.H, open("second").H);
  ASSERT_TRUE(same);
  EXPECT_TRUE(*same);
  same = sameObject(f.H, d.H);
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
}

// A junction made with the system's reparse call, to `target`.
bool makeJunction(const std::string& at, const std::string& target) {
  if (!::CreateDirectoryW(wide(at).c_str(), nullptr)) return false;
  HANDLE h = ::CreateFileW(wide(at).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const std::wstring sub = L"\\??\\" + wide(target);
  // REPARSE_DATA_BUFFER of a mount point: tag, lengths, the substitute name
  // and an empty print name, both ending in NUL.
  std::vector<unsigned char> buf(8 + 8 + (sub.size() + 2) * 2, 0);
  // Layout: a 4-byte tag, a 2-byte data length and 2 reserved bytes, then four 16-bit offset and
  // length fields, then the names from byte 16.
  auto put16 = [&](std::size_t at, std::uint16_t v) { std::memcpy(buf.data() + at, &v, 2); };
  const std::uint32_t tag = kTagMountPoint;
  std::memcpy(buf.data(), &tag, 4);
  // The data length counts everything after the 8-byte header. For a 10-character substitute name,
  // the buffer is 16 + 12 × 2 = 40 bytes and the data length is 32.
  put16(4, static_cast<std::uint16_t>(buf.size() - 8));
  put16(8, 0);
  put16(10, static_cast<std::uint16_t>(sub.size() * 2));
  // The print name starts just past the substitute's NUL (20 + 2 = 22 in the example above) and
  // has length 0, so the buffer ends with its terminating NUL.
  put16(12, static_cast<std::uint16_t>(sub.size() * 2 + 2));
  put16(14, 0);
  std::memcpy(buf.data() + 16, sub.data(), sub.size() * 2);
  DWORD n = 0;
  const BOOL ok = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()),
                                    nullptr, 0, &n, nullptr);
  ::CloseHandle(h);
  // Success needs both the control call and the reparse attribute read back afterwards. A system
  // that accepts the call but keeps no reparse point therefore reports failure, and the caller
  // skips.
  return ok && (::GetFileAttributesW(wide(at).c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
}

TEST_F(WinfsWin, LinksOpenAsThemselvesAndAreNeverPassed) {
  fs::create_directory(wpath(path("target")));
  writeFile(path("target/file"), "x");
  if (!makeJunction(path("link"), path("target"))) {
    GTEST_SKIP() << "no junction could be made (Wine keeps no reparse points): run it on Windows";
  }
  Object o = open("link");
  EXPECT_TRUE(o.IsLink());
  EXPECT_EQ(o.Tag, kTagMountPoint);
  // Open does not pass through a junction: the path through it fails with an error other than
  // ErrNotFound, even though target/file exists.
  auto through = Open(root, "link/file");
  ASSERT_FALSE(through);
  EXPECT_FALSE(Is(through.error(), ErrNotFound));
  // Peek reports the link itself: the reparse attribute is set and Owner is empty.
  auto look = Peek(root, "link", kFile);
  ASSERT_TRUE(look) << look.error().Text();
  EXPECT_TRUE(look->info.Attrs & kAttrReparsePoint);
  EXPECT_EQ(look->Owner, "");
}

TEST_F(WinfsWin, CreateDirMakesANewFolderWithItsDescriptor) {
  auto h = CreateDir(root, "made", kFolder);
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_FALSE(CreateDir(root, "made", kFolder)) << "an existing name is an error";
  // Windows compares file names without regard to case, so "MADE" collides with "made".
  EXPECT_FALSE(CreateDir(root, "MADE", "")) << "names differ in case only";
  // An empty descriptor string is accepted; the folder is made inside the one just created.
  auto plain = CreateDir(root, "made/inner", "");
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_TRUE(fs::is_directory(wpath(path("made/inner"))));
  if (underWine() && !keptAsSet(*h, kFolder)) GTEST_SKIP() << kNoDescriptors;
  EXPECT_THAT(DACL(*h), testsupport::HasValue(std::string(kFolder)));
}

TEST_F(WinfsWin, ListsEveryNameAcrossBuffers) {
  fs::create_directory(wpath(path("many")));
  std::vector<std::string> want;
  // More than one 64 KiB buffer of records.
  for (int i = 0; i < 600; ++i) {
    // Each name has 104 characters, so the names alone take 600 × 104 × 2 = 124,800 bytes in
    // UTF-16. That is more than 65,536, so Names must read more than once.
    want.push_back(fmt::format("{:03}-{}", i, std::string(100, 'n')));
    writeFile(path("many/" + want.back()), "");
  }
  // A non-ASCII folder name, given as UTF-8 bytes, must come back from Names as the same bytes,
  // listed among the files.
  want.push_back("\xc3\xa9t\xc3\xa9");
  fs::create_directory(wpath(path("many/" + want.back())));
  Object many = open("many");
  auto names = Names(many.H);
  ASSERT_TRUE(names) << names.error().Text();
  // Listing order is whatever the file system returns, so both lists are sorted first. The
  // equality also shows that "." and ".." are left out.
  std::sort(names->begin(), names->end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*names, want);
}

TEST_F(WinfsWin, AsContainerChecksTheNameStillHoldsTheSameFolder) {
  fs::create_directory(wpath(path("box")));
  Object box = open("box");
  ASSERT_TRUE(box.Deletable);
  // An empty Error means success. The handle AsContainer leaves in box may no longer delete, and
  // Deletable reports that.
  ASSERT_FALSE(AsContainer(root, "box", box));
  EXPECT_FALSE(box.Deletable);

  // other holds the same folder. Moving it away and making a new "box" puts a different object at
  // the name, so AsContainer must refuse and leave other as it was.
  Object other = open("box");
  ASSERT_FALSE(Move(other.H, root, "moved"));
  fs::create_directory(wpath(path("box")));
  EXPECT_EQ(AsContainer(root, "box", other).Text(), "it was replaced while it was being reopened");
  EXPECT_TRUE(other.Deletable);

  if (underWine()) GTEST_SKIP() << "Wine lets a handle without DELETE access delete: run it on Windows";
  // box still refers to the folder now named "moved", without the right to delete, so Remove fails
  // and the folder outlives Close.
  EXPECT_FALSE(Remove(box.H)) << "a container's handle may not remove it";
  box.Close();
  EXPECT_TRUE(fs::exists(wpath(path("moved"))));
}

TEST_F(WinfsWin, MoveNeverReplacesAndReplaceDoes) {
  writeFile(path("a"), "a");
  writeFile(path("b"), "b");
  fs::create_directory(wpath(path("sub")));
  Object a = open("a");
  // Move refuses a name that exists, and "b" keeps its content.
  EXPECT_FALSE(Move(a.H, root, "b").ok());
  EXPECT_EQ(readFile(path("b")), "b");
  ASSERT_THAT(Move(a.H, root, "sub/a"), testsupport::IsOk());
  EXPECT_EQ(readFile(path("sub/a")), "a");
  a.Close();
  writeFile(path("c"), "c");
  Object c = open("c");
  // Replace takes the name over: "sub/a" now holds c's content and "c" is gone.
  ASSERT_THAT(Replace(c.H, root, "sub/a"), testsupport::IsOk());
  EXPECT_EQ(readFile(path("sub/a")), "c");
  EXPECT_FALSE(fs::exists(wpath(path("c"))));
  {
    // Another program reads the old file and lets it be deleted.
    Handle reading = hold(path("b"), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
    // The holder shares reading and deleting, as another program might. Replace must still
    // succeed. The holder closes at the end of this block.
    Error err = Replace(a.H, root, "b");
    if (err && underWine()) GTEST_SKIP() << kNoReplaceOpen;
    ASSERT_THAT(err, testsupport::IsOk());
  }
  EXPECT_EQ(readFile(path("b")), "a");
  EXPECT_FALSE(fs::exists(wpath(path("sub/a"))));
}

TEST_F(WinfsWin, RemoveTakesFilesAndEmptyFoldersThroughTheHandle) {
  writeFile(path("file"), "x");
  fs::create_directory(wpath(path("empty")));
  fs::create_directory(wpath(path("full")));
  writeFile(path("full/x"), "x");
  for (const std::string name : {"file", "empty"}) {
    SCOPED_TRACE(name);
    Object o = open(name);
    // Remove works through the opened handle. The existence check waits until the test's own
    // handle is closed.
    ASSERT_THAT(Remove(o.H), testsupport::IsOk());
    o.Close();
    EXPECT_FALSE(fs::exists(wpath(path(name))));
  }
  Object full = open("full");
  // A folder that still has an entry is not removed, and its content stays.
  EXPECT_FALSE(Remove(full.H).ok());
  full.Close();
  EXPECT_TRUE(fs::exists(wpath(path("full/x"))));
}

TEST_F(WinfsWin, SecurityReadsBackAsSet) {
  writeFile(path("file"), "x");
  Object o = open("file");
  ASSERT_THAT(SetSecurity(o.H, "", kFile), testsupport::IsOk());
  if (underWine() && !keptAsSet(o.H, kFile)) GTEST_SKIP() << kNoDescriptors;
  EXPECT_THAT(DACL(o.H), testsupport::HasValue(std::string(kFile)));
  EXPECT_THAT(Exposure(o.H), testsupport::HasValue(std::pair{false, false}));
  EXPECT_FALSE(Pending(o.H).value());

  // An Everyone (WD) entry with access mask 0x4 turns on only the second flag.
  ASSERT_THAT(SetSecurity(o.H, "", "D:(A;;FA;;;SY)(A;;0x4;;;WD)"), testsupport::IsOk());
  EXPECT_THAT(Exposure(o.H), testsupport::HasValue(std::pair{false, true}));
  // A NULL DACL (NO_ACCESS_CONTROL) turns on both flags.
  ASSERT_THAT(SetSecurity(o.H, "", "D:NO_ACCESS_CONTROL"), testsupport::IsOk());
  EXPECT_THAT(Exposure(o.H), testsupport::HasValue(std::pair{true, true}));

  // A non-empty owner is set too, and Owner reads it back.
  ASSERT_THAT(SetSecurity(o.H, std::string(kAdministrators), kFile), testsupport::IsOk());
  EXPECT_THAT(Owner(o.H), testsupport::HasValue(std::string(kAdministrators)));
  // With false, Sealed accepts this object. With true, it reports a message about its access list.
  EXPECT_THAT(Sealed(o.H, false), testsupport::IsOk());
  EXPECT_THAT(Sealed(o.H, true).Text(), HasSubstr("its access list is"));
}

TEST_F(WinfsWin, SetSecurityWritesOnlyWhatDiffers) {
  writeFile(path("file"), "x");
  {
    Object o = open("file");
    ASSERT_THAT(SetSecurity(o.H, "", kFile), testsupport::IsOk());
    if (underWine() && !keptAsSet(o.H, kFile)) GTEST_SKIP() << kNoDescriptors;
  }
  // A handle that may read the descriptor but not write it: only a change
  // would need the right.
  Handle reading = hold(path("file"), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  // This handle has READ_CONTROL only. Setting the descriptor the file already has must succeed
  // without writing.
  EXPECT_THAT(SetSecurity(reading, "", kFile), testsupport::IsOk());
  // Dropping the Administrators entry is a change, which needs WRITE_DAC, so it fails.
  EXPECT_FALSE(SetSecurity(reading, "", "D:P(A;;FA;;;SY)").ok());
  // The same entries without P: the protection flag alone counts as a difference.
  EXPECT_FALSE(SetSecurity(reading, "", "D:(A;;FA;;;SY)(A;;FA;;;BA)").ok()) << "not protected";
}

TEST_F(WinfsWin, RecreateCopiesIntoAFreshSealedFile) {
  std::string content;
  // 20,000 lines of six bytes each make 120,000 bytes.
  for (int i = 0; i < 20000; ++i) content += fmt::format("{:05}\n", i);  // more than one read
  writeFile(path("data"), content);
  writeFile(path("empty"), "");
  for (const std::string name : {"data", "empty"}) {
    SCOPED_TRACE(name);
    Object o = open(name);
    // Recreate replaces the name while o still holds the old file, which is why Wine skips here.
    Error err = Recreate(root, o, name);
    if (err && underWine()) GTEST_SKIP() << kNoReplaceOpen;
    ASSERT_THAT(err, testsupport::IsOk());
    o.Close();
    EXPECT_EQ(readFile(path(name)), name == "data" ? content : "");
    Object now = open(name);
    // The new file carries kFile, though writeFile made the old one with default security.
    EXPECT_THAT(DACL(now.H), testsupport::HasValue(std::string(kFile)));
  }
  // Nothing else is left beside them.
  std::vector<std::string> left;
  // Only the two names remain; no working copy is left beside them.
  for (const auto& e : fs::directory_iterator(wpath(dir.path()))) left.push_back(text(e.path().filename()));
  EXPECT_THAT(left, UnorderedElementsAre("data", "empty"));
}

TEST_F(WinfsWin, RecreateStopsPastTheLimitAndLeavesTheOldFile) {
  writeFile(path("big"), std::string(100, 'b'));
  Object o = open("big");
  // The limit is inclusive: a 100-byte file against a limit of 99 is refused before the old file
  // is touched, while a limit of 100 passes.
  EXPECT_EQ(internal::recreate(root, o, "big", 99).Text(), "too large to copy");
  EXPECT_EQ(readFile(path("big")), std::string(100, 'b'));
  Error err = internal::recreate(root, o, "big", 100);
  if (err && underWine()) GTEST_SKIP() << kNoReplaceOpen;
  EXPECT_THAT(err, testsupport::IsOk());
  EXPECT_EQ(readFile(path("big")), std::string(100, 'b'));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(wpath(dir.path()))) left.push_back(text(e.path().filename()));
  EXPECT_THAT(left, UnorderedElementsAre("big"));
}

// The copy beside a name nobody holds open: what Recreate does once the old
// file is closed.
TEST_F(WinfsWin, CopyOntoReplacesTheNameWithAFreshCopy) {
  std::string content;
  for (int i = 0; i < 20000; ++i) content += fmt::format("{:05}\n", i);  // more than one read
  writeFile(path("source"), content);
  writeFile(path("target"), "old");
  Object from = open("source");
  // 119,999 against 120,000 bytes is refused and "target" keeps "old"; the exact size is accepted.
  EXPECT_EQ(CopyOnto(root, from.H, "target", content.size() - 1).Text(), "too large to copy");
  EXPECT_EQ(readFile(path("target")), "old");
  ASSERT_THAT(CopyOnto(root, from.H, "target", content.size()), testsupport::IsOk());
  EXPECT_EQ(readFile(path("target")), content);
  EXPECT_EQ(readFile(path("source")), content);
  // A destination in a folder that does not exist fails and leaves nothing in root, as the listing
  // below checks.
  ASSERT_THAT(CopyOnto(root, from.H, "sub-missing/target"), ::testing::Not(testsupport::IsOk()));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(wpath(dir.path()))) left.push_back(text(e.path().filename()));
  EXPECT_THAT(left, UnorderedElementsAre("source", "target"));
}

TEST_F(WinfsWin, PeekAgreesWithAnOpenedObject) {
  writeFile(path("file"), "x");
  Object o = open("file");
  ASSERT_THAT(SetSecurity(o.H, "", "D:(A;;FA;;;SY)"), testsupport::IsOk());
  auto before = Peek(root, "file", kFile);
  ASSERT_TRUE(before) << before.error().Text();
  // Settled is false while the DACL differs from the wanted kFile. The other fields must match
  // what the readers that take a handle report.
  EXPECT_FALSE(before->Settled);
  EXPECT_EQ(before->DACL, DACL(o.H).value());
  EXPECT_EQ(before->Owner, Owner(o.H).value());
  EXPECT_EQ(before->info.Attrs, Inspect(o.H).value().Attrs);
  EXPECT_EQ(before->info.Links, 1u);

  ASSERT_THAT(SetSecurity(o.H, "", kFile), testsupport::IsOk());
  if (underWine() && !keptAsSet(o.H, kFile)) GTEST_SKIP() << kNoDescriptors;
  auto after = Peek(root, "file", kFile);
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_TRUE(after->Settled);
  EXPECT_EQ(after->DACL, kFile);

  auto missing = Peek(root, "missing", kFile);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotFound));
  // Peek and StampOf take a single name only. Unlike Open, they also refuse "a/b" and "a\\b".
  for (const std::string bad : {"", ".", "..", "a/b", "a\\b"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Peek(root, bad, kFile));
    EXPECT_FALSE(StampOf(root, bad));
  }
}

TEST_F(WinfsWin, StampsChangeWithTheObject) {
  writeFile(path("file"), "x");
  writeFile(path("other"), "y");
  auto first = StampOf(root, "file");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(StampOf(root, "file").value(), *first);
  // Another object at the name.
  Object other = open("other");
  // The name now holds a different object, so its stamp must change.
  ASSERT_THAT(Replace(other.H, root, "file"), testsupport::IsOk());
  auto replaced = StampOf(root, "file");
  ASSERT_TRUE(replaced);
  EXPECT_NE(*replaced, *first);
  // A second name.
  ASSERT_TRUE(::CreateHardLinkW(wide(path("second")).c_str(), wide(path("file")).c_str(), nullptr));
  // A second name for the same object also changes the stamp of "file".
  EXPECT_NE(StampOf(root, "file").value(), *replaced);
}

TEST_F(WinfsWin, WritesAndFlushesThroughTheHandle) {
  // SecurityAttributes turns SDDL into attributes CreateFileW can take, so the file is created
  // with kFile's DACL. Text that does not parse is an error, as the nonsense string below shows.
  auto sa = SecurityAttributes(kFile);
  ASSERT_TRUE(sa) << sa.error().Text();
  // CREATE_NEW fails if "new" already exists. Share mode 0 keeps others out while the test writes.
  HANDLE h = ::CreateFileW(wide(path("new")).c_str(), GENERIC_WRITE, 0,
                           static_cast<SECURITY_ATTRIBUTES*>(windows::Attributes(*sa)), CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << ::GetLastError();
  Handle file(h);
  ASSERT_THAT(Write(file, "hello"), testsupport::IsOk());
  ASSERT_THAT(Flush(file), testsupport::IsOk());
  file.Close();
  EXPECT_EQ(readFile(path("new")), "hello");
  EXPECT_FALSE(SecurityAttributes("D:(nonsense)"));
  Object o = open("new");
  if (underWine() && !keptAsSet(o.H, kFile)) GTEST_SKIP() << kNoDescriptors;
  EXPECT_THAT(DACL(o.H), testsupport::HasValue(std::string(kFile)));
}

TEST(WinfsWinPrivileges, TheWorkRunsImpersonatingAndTheCallerDoesNot) {
  std::vector<std::string> lines;
  bool impersonating = false;
  // The first callback receives each line WithPrivileges logs. The second is the work, and its
  // Error is returned.
  ASSERT_THAT(WithPrivileges([&](std::string_view l) { lines.emplace_back(l); },
                             [&] {
                               HANDLE t = nullptr;
                               // With OpenAsSelf set to TRUE, OpenThreadToken succeeds only if the
                               // thread has a token of its own, so success means the work ran
                               // impersonating.
                               impersonating = ::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &t);
                               if (t) ::CloseHandle(t);
                               return Error();
                             }),
              testsupport::IsOk());
  EXPECT_TRUE(impersonating);
  HANDLE t = nullptr;
  // After the call the thread has no token: impersonation ended when WithPrivileges returned.
  EXPECT_FALSE(::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &t));
  // Privileges that cannot be enabled are only logged, not returned as an error. Every logged line
  // must say so.
  for (const auto& l : lines) EXPECT_THAT(l, HasSubstr("could not be enabled")) << l;
}

TEST(WinfsWinSafePath, OnlyAbsolutePathsOfTrustedFolders) {
  EXPECT_THAT(SafePath("relative\\x").Text(), HasSubstr("is not an absolute path"));
  // "C:relative" is relative to the drive's current folder, so it is not absolute either.
  EXPECT_THAT(SafePath("C:relative").Text(), HasSubstr("is not an absolute path"));
  testsupport::TempDir dir("tavo-safe");
  // A folder everyone may change is never safe, whoever owns what is above.
  auto h = OpenPath(dir.path());
  ASSERT_TRUE(h);
  // Share mode 7 is read, write and delete sharing together. WRITE_DAC lets SetSecurity change the
  // folder's list through this handle.
  HANDLE w = ::CreateFileW(wide(dir.path()).c_str(), READ_CONTROL | WRITE_DAC, 7, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(w, INVALID_HANDLE_VALUE);
  Handle writable(w);
  // Full access for Everyone (WD) lets any account change the folder, so SafePath must fail.
  ASSERT_THAT(SetSecurity(writable, "", "D:P(A;;FA;;;SY)(A;;FA;;;WD)"), testsupport::IsOk());
  Error err = SafePath(dir.path());
  EXPECT_FALSE(err.ok());
  if (underWine()) {
    GTEST_SKIP() << "Wine's drive root belongs to the Unix user, so no path is safe there ("
                 << err.Text() << "): run it on Windows";
  }
  EXPECT_THAT(err.Text(), HasSubstr("can be changed by other accounts"));
  wchar_t windows[MAX_PATH];
  ASSERT_GT(::GetWindowsDirectoryW(windows, MAX_PATH), 0u);
  // The system's Windows folder must pass every check.
  EXPECT_THAT(SafePath(tavo::win::Narrow(windows)), testsupport::IsOk());
}

}  // namespace
}  // namespace tavo::winfs
