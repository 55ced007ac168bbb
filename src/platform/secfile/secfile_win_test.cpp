// Windows: whole files swapped in, held while written, under Wine where
// Wine carries out the calls.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "common/utf16.h"
#include "platform/secfile/secfile.h"
#include "platform/secfile/secfile_internal.h"
#include "support/matchers.h"
#include "support/tempdir.h"

namespace tavo::secfile {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// A test helper: the path is assumed to be valid UTF-8, and the result of Widen is not checked.
std::wstring wide(const std::string& s) { return *tavo::win::Widen(s); }

// Opens with every share mode, so only a writer that shares nothing can block it. A failure gives
// "<error N>" with the system's code, which can never equal the expected content.
std::string readFile(const std::string& path) {
  HANDLE h = ::CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "<error " + std::to_string(::GetLastError()) + ">";
  std::string out;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  ::CloseHandle(h);
  return out;
}

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(fs::path(wide(dir)))) {
    out.push_back(tavo::win::Narrow(e.path().filename().wstring()));
  }
  return out;
}

// Each write replaces the one before it, including one with empty data, and leaves only the target
// name in the folder.
TEST(SecfileWin, WritesWholeFilesAndReplacesThem) {
  testsupport::TempDir dir("tavo-secfile");
  const std::string target = dir / "agent.json";
  for (const std::string data : {"first", "", "second, longer than the first"}) {
    SCOPED_TRACE(data);
    ASSERT_THAT(WriteFile(target, data, 0600), testsupport::IsOk());
    EXPECT_EQ(readFile(target), data);
    EXPECT_THAT(names(dir.path()), UnorderedElementsAre("agent.json"));
  }
}

// While staged, the temporary file refuses even a reader that shares everything, because the file
// was created with no sharing at all.
TEST(SecfileWin, AFileBeingWrittenIsSharedWithNoOne) {
  testsupport::TempDir dir("tavo-secfile");
  const std::string target = dir / "state.json";
  auto f = Stage(target, "new", 0600);
  ASSERT_TRUE(f) << f.error().Text();
  // Before the commit the staged temporary file is the only entry in the folder, so it is the
  // first name listed.
  const std::string temp = dir / names(dir.path()).at(0);
  HANDLE other = ::CreateFileW(wide(temp).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(other, INVALID_HANDLE_VALUE);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  if (other != INVALID_HANDLE_VALUE) ::CloseHandle(other);
  ASSERT_THAT(Commit(*f, target), testsupport::IsOk());
  ASSERT_THAT(f->Close(), testsupport::IsOk());
  EXPECT_EQ(readFile(target), "new");
  EXPECT_THAT(names(dir.path()), UnorderedElementsAre("state.json"));
}

TEST(SecfileWin, CreateReplacesWhatIsThereAndNamesItsErrors) {
  testsupport::TempDir dir("tavo-secfile");
  const std::string target = dir / "download";
  {
    auto f = Create(target, 0755);
    ASSERT_TRUE(f) << f.error().Text();
    ASSERT_THAT(f->Write("one"), testsupport::IsOk());
    ASSERT_THAT(f->Close(), testsupport::IsOk());
  }
  // A second Create on an existing file replaces it. Closing without writing leaves the file
  // empty.
  auto f = Create(target, 0755);
  ASSERT_TRUE(f) << f.error().Text();
  ASSERT_THAT(f->Close(), testsupport::IsOk());
  EXPECT_EQ(readFile(target), "");

  const std::string missing = dir / "no-folder\\x";
  auto bad = Create(missing, 0600);
  ASSERT_FALSE(bad);
  // Only the "create <path>: " prefix is checked. The system's message that follows is not.
  EXPECT_THAT(bad.error().Text(), HasSubstr("create " + missing + ": "));
}

}  // namespace
}  // namespace tavo::secfile
