// Path rules: cleaning, restore roots in both forms, include paths, and the
// move of an in-place restore onto the original paths.
#include <gtest/gtest.h>

#include "backup/agent/agent.h"
#include "support/agent.h"

namespace tavo::agent {
namespace {

using namespace testsupport;

// `name` feeds SCOPED_TRACE, so a failing row names itself in the output.
struct PathCase {
  std::string name;
  std::string in;
  std::string want;
};

TEST(Paths, WindowsIncludePath) {
  // The drive letter becomes the first element and backslashes become slashes. Only the one
  // separator right after the colon is dropped, so "C:\\x" keeps a doubled slash. Anything not
  // starting with a letter and a colon is returned unchanged, including shares and the empty
  // string.
  const std::vector<PathCase> cases = {
      {"user folder", R"(C:\Users\anna)", "/C/Users/anna"},
      {"drive alone", "C:", "/C/"},
      {"drive root", R"(C:\)", "/C/"},
      {"lower-case drive, trailing separator", R"(d:\data\)", "/d/data/"},
      {"forward slashes", "C:/a/b", "/C/a/b"},
      {"two leading separators lose one", R"(C:\\x)", "/C//x"},
      {"posix path", "/home/anna", "/home/anna"},
      {"not a letter", R"(1:\x)", R"(1:\x)"},
      {"share", R"(\\srv\share\x)", R"(\\srv\share\x)"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called directly rather than through resticIncludePath, so the Windows form is checked on
    // every platform.
    EXPECT_EQ(windowsIncludePath(c.in), c.want);
  }
  // restic on a POSIX system takes its own paths unchanged.
  if (os::kSeparator == '/') {
    // Runs only on POSIX builds, where resticIncludePath passes paths through.
    EXPECT_EQ(resticIncludePath(R"(C:\Users)"), R"(C:\Users)");
  }
}

TEST(Paths, Clean) {
  // ".." above the root is dropped for a rooted path but kept for a relative one. Tracing
  // "../a/../..": ".." is kept, "a" gives "../a", ".." takes it back to "..", and the last ".."
  // gives "../..".
  const std::vector<PathCase> posix = {
      {"empty", "", "."},
      {"root", "/", "/"},
      {"doubled and trailing", "//a//b/", "/a/b"},
      {"dots", "/a/./b/../c", "/a/c"},
      {"above the root", "/../a", "/a"},
      {"relative above", "../a/../..", "../.."},
      {"relative", "a/b/..", "a"},
  };
  for (const auto& c : posix) {
    SCOPED_TRACE("posix " + c.name);
    EXPECT_EQ(cleanPosix(c.in), c.want);
  }
  // The volume is kept, with slashes turned to backslashes. A drive alone gets "." for its current
  // folder, a share alone stays as written, and ".." never climbs above the drive root.
  const std::vector<PathCase> windows = {
      {"drive root", R"(C:\)", R"(C:\)"},
      {"drive alone", "C:", "C:."},
      {"slashes", "C:/Users//anna/", R"(C:\Users\anna)"},
      {"dots", R"(D:\Restore\..\Windows\.\x)", R"(D:\Windows\x)"},
      {"above the root", R"(D:\..\..)", R"(D:\)"},
      {"share", R"(\\srv\share\a\..\b)", R"(\\srv\share\b)"},
      {"share alone", R"(\\srv\share)", R"(\\srv\share)"},
      {"relative", R"(a\b\..)", "a"},
      // Cleaning never turns a relative path into one on a drive.
      {"relative that would name a drive", "a/../x:", R"(.\x:)"},
      {"colon in the first element", R"(b\..\c:d\e)", R"(.\c:d\e)"},
  };
  for (const auto& c : windows) {
    SCOPED_TRACE("windows " + c.name);
    EXPECT_EQ(cleanWindows(c.in), c.want);
  }
}

struct RootCase {
  std::string name;
  std::string root, path;
  bool want;
};

TEST(Paths, WithinRootWindows) {
  // The match is lexical and case-sensitive, so "d:" is not "D:". Root and path must both be
  // absolute, with a separator right after the volume, which rules out "D:Restore\job1". A
  // separator is added before the prefix test, so "Restores" does not fall under "Restore".
  const std::vector<RootCase> cases = {
      {"below", R"(D:\Restore)", R"(D:\Restore\job1)", true},
      {"the root itself", R"(D:\Restore)", R"(D:\Restore)", true},
      {"the root with a separator", R"(D:\Restore)", R"(D:\Restore\)", true},
      {"a name that only begins like it", R"(D:\Restore)", R"(D:\Restores)", false},
      {"letter case counts", R"(D:\Restore)", R"(D:\restore\job1)", false},
      {"drive letter case counts", R"(D:\Restore)", R"(d:\Restore\job1)", false},
      {"forward slashes are cleaned", R"(D:\Restore)", "D:/Restore/job1", true},
      {"up and out", R"(D:\Restore)", R"(D:\Restore\..\Windows)", false},
      {"in-place target", R"(D:\Restore)", "/", false},
      {"relative path", R"(D:\Restore)", R"(Restore\job1)", false},
      {"drive-relative path", R"(D:\Restore)", R"(D:Restore\job1)", false},
      {"drive root takes the whole drive", R"(D:\)", R"(D:\any\where)", true},
      {"drive root, another drive", R"(D:\)", R"(C:\Windows)", false},
      {"relative root", R"(Restore)", R"(Restore\x)", false},
      {"share root", R"(\\srv\share\r)", R"(\\srv\share\r\x)", true},
      {"share root, other share", R"(\\srv\share\r)", R"(\\srv\shares\r\x)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called directly, so these Windows cases run on any platform.
    EXPECT_EQ(withinRootWindows(c.root, c.path), c.want);
  }
}

TEST(Paths, WithinRootPosix) {
  // A root that already ends in a separator is used as the prefix as it is, so "/" holds every
  // absolute path.
  const std::vector<RootCase> cases = {
      {"below", "/srv/restore", "/srv/restore/job1", true},
      {"itself", "/srv/restore", "/srv/restore/", true},
      {"a name that only begins like it", "/srv/restore", "/srv/restores", false},
      {"up and out", "/srv/restore", "/srv/restore/../etc", false},
      {"relative", "/srv/restore", "srv/restore/x", false},
      {"relative root", "srv", "srv/x", false},
      {"the file-system root takes everything", "/", "/etc", true},
      {"and itself", "/", "/", true},
      {"in place under another root", "/srv/restore", "/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(withinRootPosix(c.root, c.path), c.want);
  }
}

class PathsFS : public TempDirTest {};

TEST_F(PathsFS, ResolvedWithinRoot) {
  const std::string root = path("Restore");
  fs::create_directories(root + "/job1");
  fs::create_directories(path("outside"));
  // A link inside the root that leads out of it.
  fs::create_directory_symlink(path("outside"), root + "/link");
  // A link to a target that does not exist.
  fs::create_symlink(path("nowhere"), root + "/dangling");
  // A link elsewhere that leads to the root, so the root can be named by a path through a link.
  fs::create_directory_symlink(root, path("alias"));
  // The lexical check comes first. Then the nearest existing ancestor, with links resolved, must
  // lie under the resolved root. The last case fails at the lexical step: the alias path and the
  // real path differ as text.
  const std::vector<RootCase> cases = {
      {"existing folder", root, root + "/job1", true},
      {"new folder below an existing one", root, root + "/job1/a/b", true},
      {"the root", root, root, true},
      {"a link out of the root", root, root + "/link", false},
      {"below a link out of the root", root, root + "/link/new", false},
      {"a dangling link", root, root + "/dangling/x", false},
      {"next to the root", root, root + "s/x", false},
      {"in place", root, "/", false},
      {"a root that does not exist", path("none"), path("none/x"), false},
      {"a root reached through a link", path("alias"), path("alias/job1"), true},
      {"the real folder of a linked root", path("alias"), root + "/job1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ResolvedWithinRoot(c.root, c.path), c.want);
  }

  // What passed is what restic gets: real paths up to the nearest existing
  // folder, the rest as written.
  const std::string real = fs::canonical(root).string();
  fs::create_directories(root + "/real");
  // A link whose target stays inside the root, so it is accepted and replaced by its target.
  fs::create_directory_symlink(root + "/real", root + "/inside");
  struct Resolved {
    std::string name;
    std::string root, path;
    std::optional<std::string> want;
  };
  // The part that does not exist yet is appended to the resolved ancestor. For example,
  // root/inside/new resolves its ancestor root/inside to real/real, then adds "new". A refusal
  // gives nullopt.
  const std::vector<Resolved> resolved = {
      {"existing folder", root, root + "/job1", real + "/job1"},
      {"new folders below", root, root + "/job1/a/b", real + "/job1/a/b"},
      {"the root", root, root, real},
      {"a link that stays inside", root, root + "/inside/new", real + "/real/new"},
      {"a linked root", path("alias"), path("alias/job1/x"), real + "/job1/x"},
      {"a link out of the root", root, root + "/link/new", std::nullopt},
  };
  for (const auto& c : resolved) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolveWithinRoot(c.root, c.path), c.want);
  }
}

TEST(Paths, WindowsDriveDestination) {
  struct Case {
    std::string name;
    std::string rel;
    bool folder;
    std::optional<std::string> want;
  };
  // The first element must be one character. A lone letter counts as a drive only when it is a
  // folder, so a top-level file named "C" is skipped. The rest has its slashes turned to
  // backslashes.
  const std::vector<Case> cases = {
      {"drive folder", "C", true, R"(C:\)"},
      {"file", "C/Users/anna/a.txt", false, R"(C:\Users\anna\a.txt)"},
      {"folder", "D/data", true, R"(D:\data)"},
      {"a file named like a drive", "C", false, std::nullopt},
      {"a longer folder name", "CD/x", false, std::nullopt},
      {"a top-level file", "a.txt", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(windowsDriveDestination(c.rel, c.folder), c.want);
  }
}

// Restored entries are merged over the destination. Files replace files, entries that were not
// restored stay, a folder that does not exist yet moves whole, and a folder gives way to a
// restored file of the same name.
TEST_F(PathsFS, RelocateTree) {
  const std::string restored = path("restored");
  const std::string dest = path("dest");
  writeFile(restored + "/x/a.txt", "new a");
  writeFile(restored + "/x/sub/b.txt", "new b");
  fs::create_directories(restored + "/x/empty");
  writeFile(dest + "/x/a.txt", "old a");
  writeFile(dest + "/x/other.txt", "untouched");
  fs::create_directories(dest + "/x/was-a-folder");
  writeFile(restored + "/x/was-a-folder", "now a file");
  // An Error that converts to false means success.
  ASSERT_FALSE(relocateTree(restored, dest));
  EXPECT_EQ(readFile(dest + "/x/a.txt"), "new a");
  EXPECT_EQ(readFile(dest + "/x/sub/b.txt"), "new b");
  EXPECT_EQ(readFile(dest + "/x/other.txt"), "untouched");
  EXPECT_EQ(readFile(dest + "/x/was-a-folder"), "now a file");
  EXPECT_TRUE(fs::is_directory(dest + "/x/empty"));
  EXPECT_FALSE(fs::exists(restored + "/x/a.txt")) << "moved, not copied";
  EXPECT_FALSE(fs::exists(restored + "/x/sub")) << "a missing folder moves whole";

  // The first error stops it: a file where a folder must go.
  writeFile(restored + "/y/z/c.txt", "c");
  // A file stands where the folder "y" must be created, so creating it fails.
  writeFile(dest + "/y", "a file");
  const Error err = relocateTree(restored, dest);
  EXPECT_EQ(err.Text(), "mkdir " + dest + "/y: not a directory");
}

// A user who swaps a folder of the destination for a link must not get the
// restore written where the link leads.
TEST_F(PathsFS, RelocateTreeNeverWritesThroughLinks) {
  // Each row puts a link at a different depth of dest. Relocation must refuse at the link itself,
  // before any write.
  struct Case {
    std::string name;
    std::string link;      // below dest, pointing to the outside folder
    std::string restored;  // a file below restored
    std::string wantErr;   // the folder refused, below dest
  };
  const std::vector<Case> cases = {
      {"a folder swapped for a link", "docs", "docs/a.txt", "docs"},
      {"a link further up", "home/anna", "home/anna/docs/a.txt", "home/anna"},
      {"a link to the outside's parent", "up", "up/outside/a.txt", "up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string restored = path("restored");
    const std::string dest = path("dest");
    const std::string outside = path("outside");
    // Every row reuses the same folder names, so each starts from nothing.
    fs::remove_all(restored);
    fs::remove_all(dest);
    fs::remove_all(outside);
    fs::create_directories(outside);
    writeFile(restored + "/" + c.restored, "restored");
    writeFile(restored + "/z.txt", "not reached");
    fs::create_directories(fs::path(dest + "/" + c.link).parent_path());
    // The third row links to the temp folder, the parent of outside, so "up/outside" would lead
    // into outside.
    fs::create_directory_symlink(
        c.name == "a link to the outside's parent" ? dir_.string() : outside, dest + "/" + c.link);

    const Error err = relocateTree(restored, dest);
    EXPECT_EQ(err.Text(),
              "not restoring into " + dest + "/" + c.wantErr + ": it is a symbolic link");
    EXPECT_TRUE(fs::is_empty(outside)) << "written through the link";
    EXPECT_TRUE(fs::is_symlink(dest + "/" + c.link));
    // "z.txt" sorts after the refused entry, so its absence shows that nothing went on after the
    // error.
    EXPECT_FALSE(fs::exists(dest + "/z.txt")) << "the first error stops it";
  }

  // A file restored where a link stands replaces the link, not its target.
  fs::remove_all(path("restored"));
  writeFile(path("restored/f"), "restored");
  writeFile(path("outside/f"), "outside");
  // dest remains from the last row, and "f" gets a link to a file outside.
  fs::remove(path("dest/f"));
  fs::create_symlink(path("outside/f"), path("dest/f"));
  ASSERT_FALSE(relocateTree(path("restored"), path("dest")));
  // The link itself is replaced, and its target keeps its old content.
  EXPECT_FALSE(fs::is_symlink(path("dest/f")));
  EXPECT_EQ(readFile(path("dest/f")), "restored");
  EXPECT_EQ(readFile(path("outside/f")), "outside");
}

TEST(Paths, TopDestination) {
  struct Case {
    std::string name;
    std::vector<std::string> includes;
    std::string want;
  };
  // The result is the longest common run of literal leading elements, after cleaning. An element
  // holding "*", "?", "[" or a backslash ends the run. For "two folders", [home, anna, docs] and
  // [home, anna, pics, x] share two elements, giving "/home/anna". "/" alone splits into empty
  // parts only, so it also gives "/".
  const std::vector<Case> cases = {
      {"none", {}, "/"},
      {"one folder", {"/home/anna/docs"}, "/home/anna/docs"},
      {"two folders", {"/home/anna/docs", "/home/anna/pics/x"}, "/home/anna"},
      {"apart", {"/home/anna", "/etc/hosts"}, "/"},
      {"cleaned", {"/home//anna/./docs/", "/home/anna/docs/../docs/a"}, "/home/anna/docs"},
      {"a wildcard", {"/home/*/docs"}, "/home"},
      {"a class", {"/home/anna/[ab]*"}, "/home/anna"},
      {"an escape", {"/home/anna/a\\*b"}, "/home/anna"},
      {"relative patterns match anywhere", {"/home/anna", "docs"}, "/"},
      {"the root", {"/"}, "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(topDestination(c.includes), c.want);
  }
}

}  // namespace
}  // namespace tavo::agent
