// Windows: the log file the agent appends to, and the host name.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "devices/cli/cli_internal.h"
#include "support/matchers.h"
#include "support/tempdir.h"

namespace tavo::devices::cli::internal {
namespace {

using ::testing::HasSubstr;
using testsupport::IsOk;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(CliWin, LogAppendsWhatIsThere) {
  testsupport::TempDir dir("tavo-cli");
  const std::string path = dir / "devices.log";
  std::ofstream(path, std::ios::binary) << "old\n";
  auto a = openAppend(path);
  ASSERT_TRUE(a) << a.error().Text();
  auto b = openAppend(path);
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_THAT((*a)->Write("one\n"), IsOk());
  EXPECT_THAT((*b)->Write("two\n"), IsOk());
  EXPECT_THAT((*a)->Write("three\n"), IsOk());
  a->reset();
  b->reset();
  EXPECT_EQ(readFile(path), "old\none\ntwo\nthree\n");
}

// A folder or a device where the log goes is no log: nothing is written
// to a console or to the null device in its place.
TEST(CliWin, LogThatIsNoFileIsRefused) {
  testsupport::TempDir dir("tavo-cli");
  struct Case {
    std::string name, path, want;
  } cases[] = {
      {"a folder", dir.path(), "open "},
      {"the null device", dir / "NUL", "non è un file regolare"},
      {"the console", "CONOUT$", "open CONOUT$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = openAppend(c.path);
    ASSERT_FALSE(w);
    EXPECT_THAT(w.error().Text(), HasSubstr(c.want));
  }
}

TEST(CliWin, HostName) {
  auto h = machineHostname();
  ASSERT_TRUE(h) << h.error().Text();
  wchar_t buf[256];
  DWORD n = 256;
  ASSERT_TRUE(::GetComputerNameExW(ComputerNameDnsHostname, buf, &n));
  EXPECT_EQ(h->size(), n);
  EXPECT_FALSE(h->empty());
}

}  // namespace
}  // namespace tavo::devices::cli::internal
