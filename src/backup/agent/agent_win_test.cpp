// Windows: the drives a listing offers, the staging folder, and the move of
// an in-place restore onto drive letters, by handle. Under Wine a test whose
// call Wine does not carry out skips itself and says what is missing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "backup/agent/agent.h"
#include "backup/agent/agent_internal.h"
#include "common/os.h"
#include "common/utf16.h"
#include "platform/winfs/winfs.h"
#include "support/matchers.h"
#include "support/tempdir.h"
#include "support/wine.h"

namespace tavo::agent {
namespace {

namespace fs = std::filesystem;
using namespace internal;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::IsOk;

std::wstring wide(const std::string& s) { return *tavo::win::Widen(s); }
fs::path wpath(const std::string& s) { return fs::path(wide(s)); }

void writeFile(const std::string& path, std::string_view data) {
  fs::create_directories(wpath(path).parent_path());
  std::ofstream(wpath(path), std::ios::binary) << data;
}

std::string readFile(const std::string& path) {
  std::ifstream in(wpath(path), std::ios::binary);
  if (!in) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool exists(const std::string& path) { return fs::exists(wpath(path)); }
bool isDir(const std::string& path) { return fs::is_directory(wpath(path)); }

// A junction made with the system's reparse call, to `target`.
bool makeJunction(const std::string& at, const std::string& target) {
  if (!::CreateDirectoryW(wide(at).c_str(), nullptr)) return false;
  HANDLE h = ::CreateFileW(wide(at).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const std::wstring sub = L"\\??\\" + wide(target);
  std::vector<unsigned char> buf(8 + 8 + (sub.size() + 2) * 2, 0);
  auto put16 = [&](std::size_t at, std::uint16_t v) { std::memcpy(buf.data() + at, &v, 2); };
  const std::uint32_t tag = winfs::kTagMountPoint;
  std::memcpy(buf.data(), &tag, 4);
  put16(4, static_cast<std::uint16_t>(buf.size() - 8));
  put16(10, static_cast<std::uint16_t>(sub.size() * 2));
  put16(12, static_cast<std::uint16_t>(sub.size() * 2 + 2));
  std::memcpy(buf.data() + 16, sub.data(), sub.size() * 2);
  DWORD n = 0;
  const BOOL ok = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(),
                                    static_cast<DWORD>(buf.size()), nullptr, 0, &n, nullptr);
  ::CloseHandle(h);
  if (!ok || !(::GetFileAttributesW(wide(at).c_str()) & FILE_ATTRIBUTE_REPARSE_POINT)) {
    ::RemoveDirectoryW(wide(at).c_str());
    return false;
  }
  return true;
}

class AgentWin : public ::testing::Test {
 protected:
  testsupport::TempDir dir{"tavo-agent-win"};
  std::string path(std::string_view rel) const {
    std::string p = dir.path() + "\\" + std::string(rel);
    std::replace(p.begin(), p.end(), '/', '\\');
    return p;
  }
};

TEST(AgentWinRoots, DrivesThatAnswerInLetterOrder) {
  const std::vector<std::string> roots = listRoots();
  // Every Windows machine (and Wine prefix) has the system drive.
  std::string system = os::Getenv("SystemDrive");
  if (system.empty()) system = "C:";
  EXPECT_THAT(roots, Contains(system + "\\"));
  for (std::size_t i = 0; i < roots.size(); ++i) {
    SCOPED_TRACE(roots[i]);
    ASSERT_EQ(roots[i].size(), 3u);
    EXPECT_TRUE(roots[i][0] >= 'A' && roots[i][0] <= 'Z');
    EXPECT_EQ(roots[i].substr(1), ":\\");
    if (i > 0) {
      EXPECT_LT(roots[i - 1], roots[i]);
    }
  }
  // A letter that is no drive is left out.
  const DWORD drives = ::GetLogicalDrives();
  for (char c = 'A'; c <= 'Z'; ++c) {
    if (drives & (1u << (c - 'A'))) continue;
    EXPECT_THAT(roots, ::testing::Not(Contains(std::string{c, ':', '\\'})));
  }
}

TEST_F(AgentWin, RelocateTreeMovesMergesAndReplaces) {
  const std::string restored = path("restored");
  const std::string dest = path("dest");
  writeFile(path("restored/x/a.txt"), "new a");
  writeFile(path("restored/x/sub/b.txt"), "new b");
  fs::create_directories(wpath(path("restored/x/empty")));
  writeFile(path("dest/x/a.txt"), "old a");
  writeFile(path("dest/x/other.txt"), "untouched");
  fs::create_directories(wpath(path("dest/x/was-a-folder")));
  writeFile(path("restored/x/was-a-folder"), "now a file");
  ASSERT_THAT(relocateTree(restored, dest), IsOk());
  EXPECT_EQ(readFile(path("dest/x/a.txt")), "new a");
  EXPECT_EQ(readFile(path("dest/x/sub/b.txt")), "new b");
  EXPECT_EQ(readFile(path("dest/x/other.txt")), "untouched");
  EXPECT_EQ(readFile(path("dest/x/was-a-folder")), "now a file");
  EXPECT_TRUE(isDir(path("dest/x/empty")));
  EXPECT_FALSE(exists(path("restored/x/a.txt"))) << "moved, not copied";
  EXPECT_FALSE(exists(path("restored/x/sub"))) << "a missing folder moves whole";

  // The first error stops it: a file where a folder must go.
  writeFile(path("restored/y/z/c.txt"), "c");
  writeFile(path("restored/zz.txt"), "not reached");
  writeFile(path("dest/y"), "a file");
  const Error err = relocateTree(restored, dest);
  EXPECT_THAT(err.Text(), StartsWith("mkdir " + path("dest/y") + ": "));
  EXPECT_EQ(readFile(path("dest/y")), "a file");
  EXPECT_FALSE(exists(path("dest/zz.txt")));
}

// A snapshot restored to "/" holds a folder per drive letter: its entries go
// to the same paths on that drive.
TEST_F(AgentWin, DriveTreeGoesOntoTheDrive) {
  const std::string target = path("home/anna");
  ASSERT_EQ(target[1], ':') << "the temporary folder lies on a drive";
  writeFile(target + "\\a.txt", "old");
  const std::string staging = path("staging");
  const std::string below = std::string(1, target[0]) + target.substr(2);  // "C\Users\..."
  writeFile(staging + "\\" + below + "\\a.txt", "restored");
  writeFile(staging + "\\" + below + "\\new\\b.txt", "b");
  // Not a drive letter: left where restic put it.
  writeFile(staging + "\\notes\\c.txt", "c");
  // The in-place relocation of this system is the one by drive letters.
  ASSERT_THAT(relocateInPlace(staging), IsOk());
  EXPECT_EQ(readFile(target + "\\a.txt"), "restored");
  EXPECT_EQ(readFile(target + "\\new\\b.txt"), "b");
  EXPECT_EQ(readFile(staging + "\\notes\\c.txt"), "c");
}

// Another volume: the rename cannot be made, so folders are made and
// filled there and files copied. Under Wine the Linux memory file system is
// another volume than the prefix's drive C:; on Windows it needs a second
// drive and skips.
TEST_F(AgentWin, RelocateTreeOntoAnotherVolumeCopies) {
  const std::string shm = "Z:\\dev\\shm";
  if (!testsupport::UnderWine() || !isDir(shm)) {
    GTEST_SKIP() << "no second volume at hand (Wine's Z:\\dev\\shm): run it with one";
  }
  const std::string dest = shm + "\\tavo-agent-win-" + std::to_string(os::ProcessID());
  fs::remove_all(wpath(dest));
  writeFile(dest + "\\x\\a.txt", "old a");
  writeFile(path("restored/x/a.txt"), "new a");
  writeFile(path("restored/x/sub/b.txt"), "new b");
  const Error err = relocateTree(path("restored"), dest);
  EXPECT_THAT(err, IsOk());
  EXPECT_EQ(readFile(dest + "\\x\\a.txt"), "new a");
  EXPECT_EQ(readFile(dest + "\\x\\sub\\b.txt"), "new b");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(wpath(dest + "\\x"))) {
    names.push_back(tavo::win::Narrow(e.path().filename().wstring()));
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "sub"})) << "no temporary name left";
  fs::remove_all(wpath(dest));
}

TEST_F(AgentWin, CopyFileReplacesTheDestinationAndKeepsTheSource) {
  writeFile(path("src/a.bin"), std::string(200000, 'x') + "end");
  writeFile(path("dst/a.bin"), "old");
  ASSERT_THAT(copyFile(path("src/a.bin"), path("dst/a.bin")), IsOk());
  EXPECT_EQ(readFile(path("dst/a.bin")), std::string(200000, 'x') + "end");
  EXPECT_EQ(readFile(path("src/a.bin")), std::string(200000, 'x') + "end");
  // Nothing of the copy's temporary name is left beside it.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(wpath(path("dst")))) {
    names.push_back(tavo::win::Narrow(e.path().filename().wstring()));
  }
  EXPECT_EQ(names, std::vector<std::string>{"a.bin"});

  // A new name is made; a folder is no file to copy; a missing source fails.
  ASSERT_THAT(copyFile(path("src/a.bin"), path("dst/b.bin")), IsOk());
  EXPECT_EQ(readFile(path("dst/b.bin")).size(), 200003u);
  EXPECT_FALSE(copyFile(path("src"), path("dst/c")).Text().empty());
  EXPECT_FALSE(exists(path("dst/c")));
  EXPECT_FALSE(copyFile(path("src/none"), path("dst/d")).Text().empty());
  EXPECT_FALSE(exists(path("dst/d")));
}

TEST(AgentWinStaging, APrivateFolderInTheTemporaryFolder) {
  auto folder = makeStagingDir({"/C/Users/anna"});
  ASSERT_TRUE(folder) << folder.error().Text();
  std::wstring temp(MAX_PATH + 1, L'\0');
  temp.resize(::GetTempPathW(static_cast<DWORD>(temp.size()), temp.data()));
  if (!temp.empty() && temp.back() == L'\\') temp.pop_back();
  const fs::path made = wpath(*folder);
  EXPECT_EQ(made.parent_path().wstring(), temp) << *folder;
  EXPECT_THAT(tavo::win::Narrow(made.filename().wstring()), StartsWith("tavo-restore-"));
  EXPECT_TRUE(fs::is_directory(made));
  auto again = makeStagingDir({});
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_NE(*again, *folder);
  HANDLE raw =
      ::CreateFileW(wide(*folder).c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(raw, INVALID_HANDLE_VALUE);
  const winfs::Handle h(raw);
  auto dacl = winfs::DACL(h);
  ASSERT_TRUE(dacl) << dacl.error().Text();
  if (testsupport::UnderWine() && *dacl != "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)") {
    fs::remove_all(made);
    fs::remove_all(wpath(*again));
    GTEST_SKIP() << "Wine keeps no security descriptor on folders: run it on Windows";
  }
  EXPECT_EQ(*dacl, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  fs::remove_all(made);
  fs::remove_all(wpath(*again));
}

// A listing of a folder: its folders only (no names beginning with "."), as
// full Windows paths sorted as bytes.
TEST_F(AgentWin, ListDirsGivesFoldersAsFullPaths) {
  fs::create_directories(wpath(path("l/.git")));
  fs::create_directories(wpath(path("l/Src")));
  fs::create_directories(wpath(path("l/docs")));
  writeFile(path("l/file.txt"), "x");
  auto dirs = listDirs(path("l"));
  ASSERT_TRUE(dirs) << dirs.error().Text();
  EXPECT_EQ(*dirs, (std::vector<std::string>{path("l/Src"), path("l/docs")}));
  EXPECT_FALSE(listDirs(path("none")));
}

// Restore roots in Windows' path rules, against real folders.
TEST_F(AgentWin, ResolvedWithinRootOnWindowsPaths) {
  fs::create_directories(wpath(path("Restore/job0")));
  fs::create_directories(wpath(path("Restores")));
  const std::string root = path("Restore");
  struct Case {
    std::string name, target;
    bool want;
  } cases[] = {
      {"the root itself", root, true},
      {"an existing folder below", path("Restore/job0"), true},
      {"a folder to be made below", path("Restore/job1/deeper"), true},
      {"forward slashes", root + "/job1", true},
      {"a sibling sharing the prefix", path("Restores"), false},
      {"out through ..", path("Restore/../Restores/x"), false},
      {"in place", "/", false},
      {"relative", "Restore\\job1", false},
      {"another drive", "Q:\\Restore\\job1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ResolvedWithinRoot(root, c.target), c.want) << c.target;
  }
  // A drive root is itself the prefix: everything on that drive is within.
  const std::string drive = root.substr(0, 3);
  EXPECT_TRUE(ResolvedWithinRoot(drive, path("Restores/x")));
}

TEST(AgentWinProgress, StartMarkTellsProcessesApart) {
  const std::int64_t self = os::ProcessID();
  const std::string mark = processStartMark(self);
  EXPECT_FALSE(mark.empty());
  EXPECT_EQ(processStartMark(self), mark) << "stable for one process";
  EXPECT_EQ(processStartMark(0), "");
  EXPECT_EQ(processStartMark(-5), "");
  EXPECT_EQ(processStartMark(std::int64_t{1} << 40), "");
}

// A user who swaps a folder of the destination for a junction must not get
// the restore written where it leads.
TEST_F(AgentWin, RelocateTreeNeverWritesThroughJunctions) {
  fs::create_directories(wpath(path("outside")));
  fs::create_directories(wpath(path("dest")));
  if (!makeJunction(path("dest/docs"), path("outside"))) {
    GTEST_SKIP() << "no junction could be made (Wine keeps no reparse points): run it on Windows";
  }
  writeFile(path("restored/docs/a.txt"), "restored");
  const Error err = relocateTree(path("restored"), path("dest"));
  EXPECT_EQ(err.Text(), "not restoring into " + path("dest/docs") + ": it is a link");
  EXPECT_TRUE(fs::is_empty(wpath(path("outside"))));

  // A file restored where a junction stands replaces the junction itself.
  fs::remove_all(wpath(path("restored")));
  writeFile(path("restored/docs"), "a file now");
  ASSERT_THAT(relocateTree(path("restored"), path("dest")), IsOk());
  EXPECT_EQ(readFile(path("dest/docs")), "a file now");
  EXPECT_TRUE(fs::is_empty(wpath(path("outside"))));
}

}  // namespace
}  // namespace tavo::agent
