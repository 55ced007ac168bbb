// Windows: the log file on real files, under Wine where Wine carries out the
// calls.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "common/utf16.h"
#include "platform/logfile/logfile.h"
#include "platform/logfile/logfile_internal.h"
#include "support/matchers.h"
#include "support/tempdir.h"

namespace tavo::logfile {
namespace {

using namespace internal;
namespace fs = std::filesystem;
using testsupport::IsOk;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Wine exports wine_get_version from ntdll and Windows does not; the tests use it only to skip
// checks that Wine's owners and access lists cannot pass.
bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

std::wstring wide(const std::string& s) { return *tavo::win::Widen(s); }

// Shares deleting too: the log's own handle holds DELETE access, so a reader that refused to share
// it could not open the log while it is open.
std::string readFile(const std::string& path) {
  HANDLE h = ::CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
  // A failed open becomes text in the result, so the comparison shows the error code.
  if (h == INVALID_HANDLE_VALUE) return "<error " + std::to_string(::GetLastError()) + ">";
  std::string out;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  ::CloseHandle(h);
  return out;
}

// CREATE_ALWAYS truncates; with `size`, the end of file is moved there after `data`, giving a file
// of exactly `size` bytes without writing them.
void writeFile(const std::string& path, std::string_view data, std::int64_t size = -1) {
  HANDLE h = ::CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << ::GetLastError();
  DWORD n = 0;
  ASSERT_TRUE(::WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, nullptr));
  if (size >= 0) {
    LARGE_INTEGER at;
    at.QuadPart = size;
    ASSERT_TRUE(::SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
    ASSERT_TRUE(::SetEndOfFile(h));
  }
  ::CloseHandle(h);
}

class LogfileWin : public ::testing::Test {
 protected:
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(fs::path(wide(dir.path())))) {
      out.push_back(tavo::win::Narrow(e.path().filename().wstring()));
    }
    return out;
  }

  testsupport::TempDir dir{"tavo-logfile"};
  const std::string log = dir / "agent.log";
};

TEST_F(LogfileWin, AMissingLogIsCreatedAndOnlyAppendedTo) {
  auto f = Open(log);
  ASSERT_TRUE(f) << f.error().Text();
  ASSERT_THAT(f->Write("one\n"), IsOk());
  ASSERT_THAT(f->Write("two\n"), IsOk());
  // The log reads back while still open for appending.
  EXPECT_EQ(readFile(log), "one\ntwo\n");
  EXPECT_THAT(names(), UnorderedElementsAre("agent.log"));
  // Closed first, so the second Open finds an existing log to judge.
  ASSERT_THAT(f->Close(), IsOk());

  auto again = Open(log);
  ASSERT_TRUE(again) << again.error().Text();
  ASSERT_THAT(again->Write("three\n"), IsOk());
  if (underWine() && readFile(log) == "three\n") {
    GTEST_SKIP() << "Wine gives every file the Unix user as its owner, so a kept log is judged another "
                    "account's and started anew: run it on Windows";
  }
  EXPECT_EQ(readFile(log), "one\ntwo\nthree\n");
}

TEST_F(LogfileWin, ASecondNameOrAFolderIsNeverWrittenTo) {
  writeFile(log, "shared\n");
  // "elsewhere" becomes a second name of the log, which makes the log unfit.
  ASSERT_TRUE(::CreateHardLinkW(wide(dir / "elsewhere").c_str(), wide(log).c_str(), nullptr));
  auto f = Open(log);
  ASSERT_TRUE(f) << f.error().Text();
  ASSERT_THAT(f->Write("new\n"), IsOk());
  ASSERT_THAT(f->Close(), IsOk());
  // The log's name now holds a new file with only the new line.
  EXPECT_EQ(readFile(log), "new\n");
  EXPECT_EQ(readFile(dir / "elsewhere"), "shared\n") << "the other name keeps its content";

  const std::string devices = dir / "tavo-devices.log";
  fs::create_directory(fs::path(wide(devices)));
  writeFile(devices + "\\inside", "x");
  auto full = Open(devices);
  ASSERT_FALSE(full);
  // Only the start of the message is fixed; the system's reason after it varies.
  EXPECT_THAT(full.error().Text(), HasSubstr(devices + " is a folder and cannot be removed: "));
  EXPECT_EQ(readFile(devices + "\\inside"), "x");

  // Once the folder is empty it can be removed, and Open puts a plain file in its place.
  ASSERT_TRUE(fs::remove(fs::path(wide(devices + "\\inside"))));
  auto empty = Open(devices);
  ASSERT_TRUE(empty) << empty.error().Text();
  ASSERT_THAT(empty->Close(), IsOk());
  EXPECT_TRUE(fs::is_regular_file(fs::path(wide(devices))));
}

// The limit and one byte below it, against kRotateSize; the older generation is rewritten each
// time so the kept case can show it untouched.
TEST_F(LogfileWin, RotatesAtTenMebibytes) {
  struct {
    std::string name;
    std::int64_t size;
    bool rotated;
  } cases[] = {
      {"one byte short", 10'485'759, false},
      {"exactly the limit", 10'485'760, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empty data with a size: the log is made at exactly that size.
    writeFile(log, "", c.size);
    writeFile(log + ".1", "older\n");
    ASSERT_THAT(Rotate(log), IsOk());
    // Checked before the expectations, so under Wine a log left in place skips the rest rather
    // than failing.
    if (c.rotated && underWine() && fs::exists(fs::path(wide(log)))) {
      GTEST_SKIP() << "Wine's files grant the Unix user's own SID full access, which counts as another "
                      "account, and a log others can change is not rotated: run it on Windows";
    }
    if (c.rotated) {
      EXPECT_FALSE(fs::exists(fs::path(wide(log))));
      EXPECT_EQ(fs::file_size(fs::path(wide(log + ".1"))), static_cast<std::uintmax_t>(c.size));
    } else {
      EXPECT_EQ(fs::file_size(fs::path(wide(log))), static_cast<std::uintmax_t>(c.size));
      EXPECT_EQ(readFile(log + ".1"), "older\n");
    }
  }
  ASSERT_TRUE(fs::remove(fs::path(wide(log + ".1"))));
  EXPECT_THAT(Rotate(log), IsOk()) << "no older generation is no error";
  // A folder that does not exist, written with Windows' separator.
  EXPECT_THAT(Rotate(dir / "none\\agent.log"), IsOk()) << "nor is a missing folder";
}

}  // namespace
}  // namespace tavo::logfile
