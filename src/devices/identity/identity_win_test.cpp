// Windows: the agent's account, absolute paths, and the seal checked on real
// folders. Wine keeps no descriptors on files (it maps them to Unix bits),
// so a sealed folder accepted is for Windows itself; what Wine does as
// Windows does runs everywhere.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/os.h"
#include "common/utf16.h"
#include "devices/identity/identity.h"
#include "devices/identity/identity_internal.h"
#include "platform/winfs/winfs.h"
#include "support/matchers.h"
#include "support/tempdir.h"
#include "support/wine.h"

namespace tavo::devices::identity {
namespace {

using testsupport::IsOk;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string errText(const Error& err) { return err ? err.Text() : "<nil>"; }

void writeText(const std::string& path, std::string_view text) {
  HANDLE h = ::CreateFileW(win::Widen(path)->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  EXPECT_TRUE(::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr));
  ::CloseHandle(h);
}

std::string currentDir() {
  wchar_t buf[MAX_PATH];
  const DWORD n = ::GetCurrentDirectoryW(MAX_PATH, buf);
  std::string dir = win::Narrow(std::wstring_view(buf, n));
  while (dir.size() > 3 && dir.back() == '\\') dir.pop_back();
  return dir;
}

TEST(IdentityWin, MeIsTheProcessTokensUserSID) {
  auto me = internal::me();
  ASSERT_TRUE(me) << errText(me.error());
  EXPECT_THAT(*me, StartsWith("S-1-5-"));
  EXPECT_EQ(me->find_first_not_of("S0123456789-"), std::string::npos) << *me;
  EXPECT_NE(me->back(), '-');
}

TEST(IdentityWin, AbsolutePaths) {
  const std::string cwd = currentDir();
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"already clean", "C:\\ProgramData\\Tavo\\Devices", "C:\\ProgramData\\Tavo\\Devices"},
      {"forward slashes", "C:/ProgramData/Tavo", "C:\\ProgramData\\Tavo"},
      {"dot and dot-dot", "C:\\a\\.\\b\\..\\c", "C:\\a\\c"},
      {"dot-dot past the root", "C:\\..\\..\\a", "C:\\a"},
      {"doubled separators", "C:\\a\\\\b", "C:\\a\\b"},
      {"trailing separator", "C:\\a\\b\\", "C:\\a\\b"},
      {"the root stays a root", "C:\\", "C:\\"},
      {"relative", "state", cwd + "\\state"},
      {"UNC share", "\\\\server\\share\\x\\..\\y", "\\\\server\\share\\y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = internal::absolute(c.in);
    ASSERT_TRUE(got) << errText(got.error());
    EXPECT_EQ(*got, c.want);
  }
}

// A device path reaches the object without the system's normalisation, so
// "\\?\C:\a\..\b" would be another name of another folder than the checks
// meant.
TEST(IdentityWin, DevicePathsAreRefused) {
  for (const std::string& in : std::vector<std::string>{"\\\\?\\C:\\a\\..\\b", "\\\\.\\C:\\a", "//?/C:/a", "", std::string("a\0b", 3)}) {
    SCOPED_TRACE(in);
    auto got = internal::absolute(in);
    ASSERT_FALSE(got) << *got;
    EXPECT_THAT(got.error().Text(), HasSubstr("non è un percorso valido"));
  }
}

TEST(IdentityWin, MissingFolderIsNotExist) {
  testsupport::TempDir tmp("tavo-identity");
  Error err = internal::checkPrivateDir(tmp / "missing");
  EXPECT_TRUE(IsNotExist(err)) << errText(err);
  err = internal::checkPrivateDir(tmp / "missing\\below");
  EXPECT_TRUE(IsNotExist(err)) << errText(err);
}

TEST(IdentityWin, AFileIsNoFolder) {
  testsupport::TempDir tmp("tavo-identity");
  const std::string file = tmp / "state";
  writeText(file, "x");
  Error err = internal::checkPrivateDir(file);
  EXPECT_EQ(errText(err), "identity: " + file + " non è una cartella");
  // LoadOrCreate never uses it.
  auto got = LoadOrCreate(file, "node");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "identity: " + file + " non è una cartella");
}

// A folder made the usual way inherits its parent's access list: refused,
// and nothing is written into it.
TEST(IdentityWin, AnUnsealedFolderIsRefusedAndLeftAlone) {
  testsupport::TempDir tmp("tavo-identity");
  const std::string dir = tmp / "state";
  ASSERT_TRUE(::CreateDirectoryW(win::Widen(dir)->c_str(), nullptr));
  auto got = LoadOrCreate(dir, "node");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), StartsWith("identity: " + dir + " "));
  EXPECT_THAT(got.error().Text(), HasSubstr("rifiutata"));
  auto names = os::ReadDir(dir);
  ASSERT_TRUE(names) << errText(names.error());
  EXPECT_TRUE(names->empty());
}

// A missing folder is made with the private descriptor; on Windows it is
// then accepted as sealed and the two files get the file descriptor.
TEST(IdentityWin, NewFolderIsMadeSealed) {
  testsupport::TempDir tmp("tavo-identity");
  const std::string dir = tmp / "a\\state";
  auto me = internal::me();
  ASSERT_TRUE(me);
  Error made = internal::mkdirPrivate(dir);
  if (testsupport::UnderWine()) {
    // Wine's drives belong to the Unix user: the folders above are not
    // trusted, so nothing is made below them.
    if (made) GTEST_SKIP() << "Wine: " << made.Text();
  }
  ASSERT_THAT(made, IsOk());
  auto parent = winfs::OpenPath(tmp / "a");
  ASSERT_TRUE(parent);
  auto obj = winfs::Open(*parent, "state");
  ASSERT_TRUE(obj);
  auto dacl = winfs::DACL(obj->H);
  ASSERT_TRUE(dacl);
  if (testsupport::UnderWine()) GTEST_SKIP() << "Wine keeps no descriptors on files: " << *dacl;
  EXPECT_EQ(*dacl, internal::privateSDDL(true, *me));
  EXPECT_THAT(internal::checkPrivateDir(dir), IsOk());
  auto id = LoadOrCreate(dir, "node");
  ASSERT_TRUE(id) << errText(id.error());
  EXPECT_TRUE(id->Created);
  auto folder = winfs::OpenPath(dir);
  ASSERT_TRUE(folder);
  for (const char* name : {"node.key", "node.crt"}) {
    SCOPED_TRACE(name);
    auto f = winfs::Open(*folder, name);
    ASSERT_TRUE(f);
    auto fileDACL = winfs::DACL(f->H);
    ASSERT_TRUE(fileDACL);
    EXPECT_EQ(*fileDACL, internal::privateSDDL(false, *me));
  }
}

}  // namespace
}  // namespace tavo::devices::identity
