// Windows: listing and removal meet links made with the system's own calls.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "common/os.h"

namespace tavo::os {
namespace {

namespace fs = std::filesystem;

// A folder tree with links to a folder and a file outside it: listing sees
// each link as a link, removal takes the links and leaves their targets.
TEST(OsWin, ReadDirAndRemoveAllNeverFollowLinks) {
  const fs::path base = fs::temp_directory_path() / ("tavo-os-rm-" + std::to_string(ProcessID()));
  fs::remove_all(base);
  const fs::path tree = base / "tree", outside = base / "outside";
  fs::create_directories(tree / "sub" / "deeper");
  fs::create_directories(outside);
  { std::ofstream(tree / "sub" / "deeper" / "f") << "x"; }
  { std::ofstream(outside / "keep") << "x"; }
  const DWORD unprivileged = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  ASSERT_TRUE(::CreateSymbolicLinkW((tree / "sub" / "link").c_str(), outside.c_str(),
                                    SYMBOLIC_LINK_FLAG_DIRECTORY | unprivileged))
      << "error " << ::GetLastError();
  ASSERT_TRUE(::CreateSymbolicLinkW((tree / "filelink").c_str(), (outside / "keep").c_str(), unprivileged))
      << "error " << ::GetLastError();
  // Wine answers success without making the link; Windows itself makes it.
  if (::GetFileAttributesW((tree / "sub" / "link").c_str()) == INVALID_FILE_ATTRIBUTES) {
    fs::remove_all(base);
    GTEST_SKIP() << "this system reports links made that are not there (Wine): run it on Windows";
  }

  auto entries = ReadDir((tree / "sub").string());
  ASSERT_TRUE(entries) << entries.error().Text();
  std::map<std::string, std::pair<bool, bool>> seen;  // name -> folder, link
  for (const auto& e : *entries) seen[e.Name] = {e.Folder, e.Link};
  EXPECT_EQ(seen, (std::map<std::string, std::pair<bool, bool>>{{"deeper", {true, false}},
                                                               {"link", {false, true}}}));
  EXPECT_TRUE(Lexists((tree / "sub" / "link").string()));
  auto real = RealPath((tree / "sub" / "link").string());
  ASSERT_TRUE(real) << real.error().Text();
  EXPECT_TRUE(fs::equivalent(*real, outside)) << *real;

  ASSERT_FALSE(RemoveAll(tree.string()));
  EXPECT_FALSE(Lexists(tree.string()));
  EXPECT_TRUE(fs::exists(outside / "keep")) << "the link's target is left alone";
  EXPECT_FALSE(RemoveAll(tree.string())) << "a missing path is no error";
  fs::remove_all(base);
}

// Windows words its reasons itself: the operation, the path and the kind of
// error are what must hold.
TEST(OsWin, MissingPathsAreNotExist) {
  const std::string none = (fs::temp_directory_path() / "tavo-os-none" / "none").string();
  const struct {
    const char* op;
    Error err;
  } cases[] = {
      {"open", ReadDir(none).error()},
      {"realpath", RealPath(none).error()},
      {"open", ReadFile(none).error()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    EXPECT_TRUE(c.err.Text().starts_with(std::string(c.op) + " " + none + ": ")) << c.err.Text();
    EXPECT_TRUE(IsNotExist(c.err)) << c.err.Text();
  }
  EXPECT_FALSE(Exists(none));
  EXPECT_FALSE(Lexists(none));
}

// Names outside the ANSI code page reach the file system whole.
TEST(OsWin, Utf8PathsRoundTrip) {
  const fs::path base = fs::temp_directory_path() / ("tavo-os-utf8-" + std::to_string(ProcessID()));
  const std::string dir = base.string() + "\\caff\xc3\xa8-\xe2\x82\xac";
  ASSERT_FALSE(MkdirAll(dir + "\\sub"));
  EXPECT_TRUE(fs::is_directory(fs::path(std::u8string(reinterpret_cast<const char8_t*>(dir.c_str()))) / "sub"));
  auto entries = ReadDir(base.string());
  ASSERT_TRUE(entries) << entries.error().Text();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].Name, "caff\xc3\xa8-\xe2\x82\xac");
  EXPECT_FALSE(RemoveAll(base.string()));
  EXPECT_FALSE(Exists(base.string()));
}

}  // namespace
}  // namespace tavo::os
