// The driver on the machine's own file system, in temporary folders: what
// lands on disk, and the paths it refuses — pipes, devices, sockets and links
// where a regular file is needed — without blocking or opening them.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "devices/files/files.h"
#include "devices/files/files_internal.h"
#include "support/matchers.h"
#include "support/tempdir.h"

namespace tavo::devices::files {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testsupport::ErrorIs;
using testsupport::IsOk;
using testsupport::TempDir;
namespace stdfs = std::filesystem;

// Captures everything the driver sends, in the order it sends it. Both methods always return an
// empty Error, so in these tests a send never fails and any failure seen must come from the file
// system.
class Recorder final : public Out {
 public:
  Error JSON(const json& value) override {
    answers.push_back(value);
    return {};
  }
  // The three vectors stay index-aligned per kind. `lasts[i]` is the last flag of `blocks[i]`,
  // while `answers` grows on its own.
  Error Block(bool last, std::string_view data) override {
    blocks.emplace_back(data);
    lasts.push_back(last);
    return {};
  }
  std::vector<json> answers;
  std::vector<std::string> blocks;
  std::vector<bool> lasts;
};

// A file that cannot be opened reads as an empty string, so checks on missing files fail on
// content rather than throwing.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void writeFile(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Sorted so that expectations do not depend on the order the directory happens to list entries in.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// A real driver with no file system passed, so it acts on the machine's own disk. `log` and `out`
// are declared before `driver`, so they are built before it and destroyed after it. The logging
// lambda and any output during the driver's teardown can therefore still reach them.
struct Session {
  Session() : driver([this](const std::string& l) { log.push_back(l); }) {}
  // `send` serialises a command to its JSON text. `raw` passes bytes through untouched, which is
  // how upload data and escaped chunks reach the driver.
  Error send(const json& cmd) { return driver.Frame(cmd.dump(), out); }
  Error raw(std::string_view data) { return driver.Frame(data, out); }
  std::vector<std::string> log;
  Recorder out;
  Driver driver;
};

// The whole download, acknowledging every block.
std::string download(Session& s, const std::string& path) {
  EXPECT_THAT(s.send(json{{"action", "download"}, {"sub", "start"}, {"id", 1}, {"path", path}}),
              IsOk());
  std::string got;
  // The cap keeps a download that never flags a last block from looping for ever. A file read
  // short of its size keeps getting empty, non-last blocks.
  for (int i = 0; i < 10000; ++i) {
    const auto n = s.out.blocks.size();
    EXPECT_THAT(s.send(json{{"action", "download"}, {"sub", "ack"}, {"id", 1}}), IsOk());
    // No new block after an ack means the start failed and was cancelled, or the download has
    // already ended.
    if (s.out.blocks.size() == n) break;
    got += s.out.blocks.back();
    if (s.out.lasts.back()) break;
  }
  return got;
}

// Entries are created out of name order (b, a-dir, c-link, d-broken), so the expected a, b, c, d
// order proves the listing sorts by name.
TEST(PosixDriver, LsListsSortedWithDetails) {
  TempDir dir("tavo-files");
  writeFile(dir / "b.txt", "hello");
  stdfs::create_directory(dir / "a-dir");
  stdfs::create_symlink(dir / "a-dir", dir / "c-link");
  // The link's target is never created, which makes this a dangling link.
  stdfs::create_symlink(dir / "gone", dir / "d-broken");
  Session s;
  ASSERT_THAT(s.send(json{{"action", "ls"}, {"path", dir.path()}, {"reqid", 1}}), IsOk());
  ASSERT_EQ(s.out.answers.size(), 1u);
  const json& dirList = s.out.answers[0]["dir"];
  ASSERT_EQ(dirList.size(), 4u);
  EXPECT_EQ(dirList[0]["n"], "a-dir");
  EXPECT_EQ(dirList[0]["t"], 2);
  // A folder entry carries a modification date but no size.
  EXPECT_FALSE(dirList[0].contains("s"));
  EXPECT_TRUE(dirList[0].contains("d"));
  EXPECT_EQ(dirList[1]["n"], "b.txt");
  EXPECT_EQ(dirList[1]["t"], 3);
  EXPECT_EQ(dirList[1]["s"], 5);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "b.txt").c_str(), &st), 0);
  // Rebuilds the file's modification time to full nanosecond precision, so the entry's "d" must
  // equal exactly what `FormatModified` makes of it.
  const auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  EXPECT_EQ(dirList[1]["d"], FormatModified(mtime));
  EXPECT_EQ(dirList[2]["n"], "c-link");
  EXPECT_EQ(dirList[2]["t"], 2);  // a link to a folder can be entered
  // A dangling link cannot be followed, so it is listed as a file with only its name and type: no
  // size and no date.
  EXPECT_EQ(dirList[3], (json{{"n", "d-broken"}, {"t", 3}}));

  // An empty folder answers an empty array, not null. Null is what a failed listing answers, as
  // the next test shows.
  TempDir empty("tavo-files");
  ASSERT_THAT(s.send(json{{"action", "ls"}, {"path", empty.path()}}), IsOk());
  EXPECT_EQ(s.out.answers[1]["dir"], json::array());
  EXPECT_THAT(s.log, IsEmpty());
}

// Neither a regular file nor a pipe can be listed. Both give a null "dir" at once, and the pipe
// must not be opened, since opening it would wait for a writer.
TEST(PosixDriver, LsOfAFileOrPipeFailsAtOnce) {
  TempDir dir("tavo-files");
  writeFile(dir / "f", "x");
  ASSERT_EQ(::mkfifo((dir / "p").c_str(), 0600), 0);
  Session s;
  ASSERT_THAT(s.send(json{{"action", "ls"}, {"path", dir / "f"}}), IsOk());
  ASSERT_THAT(s.send(json{{"action", "ls"}, {"path", dir / "p"}}), IsOk());
  EXPECT_EQ(s.out.answers[0]["dir"], nullptr);
  EXPECT_EQ(s.out.answers[1]["dir"], nullptr);
  // One log line for each failed listing. The second, for the pipe, must name the cause.
  ASSERT_EQ(s.log.size(), 2u);
  EXPECT_THAT(s.log[1], HasSubstr("not a directory"));
}

TEST(PosixDriver, Drives) {
  Session s;
  // An empty path asks for the mount points instead of a folder's contents.
  ASSERT_THAT(s.send(json{{"action", "ls"}, {"path", ""}}), IsOk());
  const json& drives = s.out.answers.at(0)["dir"];
  ASSERT_FALSE(drives.empty());
  EXPECT_EQ(drives[0]["n"], "/");
  // Every drive has type 1, a drive type in "dt" and no modification date. Pseudo file systems and
  // device mounts must be filtered out of the real mount table.
  for (const auto& d : drives) {
    SCOPED_TRACE(d.dump());
    EXPECT_EQ(d["t"], 1);
    EXPECT_FALSE(d.contains("d"));
    EXPECT_TRUE(d.contains("dt"));
    const std::string n = d["n"];
    EXPECT_FALSE(n.starts_with("/proc")) << n;
    EXPECT_FALSE(n.starts_with("/sys")) << n;
    EXPECT_FALSE(n.starts_with("/dev/")) << n;
  }
  // The root's "s" must be positive and at least its "f".
  EXPECT_GT(drives[0]["s"].get<std::int64_t>(), 0);
  EXPECT_GE(drives[0]["s"].get<std::int64_t>(), drives[0]["f"].get<std::int64_t>());
}

TEST(PosixDriver, MkdirMkfileRenameRm) {
  TempDir dir("tavo-files");
  Session s;
  // One command creates all missing parents. Repeating it on an existing folder logs nothing; the
  // single log line counted later comes from `rm`.
  ASSERT_THAT(s.send(json{{"action", "mkdir"}, {"path", dir / "a/b/c"}}), IsOk());
  EXPECT_TRUE(stdfs::is_directory(dir / "a/b/c"));
  ASSERT_THAT(s.send(json{{"action", "mkdir"}, {"path", dir / "a/b/c"}}), IsOk());  // exists: fine

  writeFile(dir / "keep", "content");
  // An existing file keeps its content. Only a missing one is created, at size zero.
  ASSERT_THAT(s.send(json{{"action", "mkfile"}, {"path", dir / "keep"}}), IsOk());
  EXPECT_EQ(readFile(dir / "keep"), "content");  // not truncated
  ASSERT_THAT(s.send(json{{"action", "mkfile"}, {"path", dir / "new"}}), IsOk());
  EXPECT_TRUE(stdfs::is_regular_file(dir / "new"));
  EXPECT_EQ(stdfs::file_size(dir / "new"), 0u);

  writeFile(dir / "other", "replaced");
  // Both names are joined onto "path". The rename replaces an existing target instead of refusing
  // it.
  ASSERT_THAT(
      s.send(json{
          {"action", "rename"}, {"path", dir.path()}, {"oldname", "keep"}, {"newname", "other"}}),
      IsOk());
  EXPECT_EQ(readFile(dir / "other"), "content");
  EXPECT_FALSE(stdfs::exists(dir / "keep"));

  // Without "rec", the non-empty folder "a" cannot be removed, but "new" in the same list still
  // is. A failure on one entry does not stop the rest.
  ASSERT_THAT(
      s.send(
          json{{"action", "rm"}, {"path", dir.path()}, {"rec", false}, {"delfiles", {"a", "new"}}}),
      IsOk());
  EXPECT_TRUE(stdfs::exists(dir / "a"));  // not empty
  EXPECT_FALSE(stdfs::exists(dir / "new"));
  ASSERT_EQ(s.log.size(), 1u);
  // The log line names the entry's full path twice: once for the command, once inside the system
  // error.
  EXPECT_THAT(s.log[0],
              HasSubstr("rm " + (dir / "a") + ": remove " + (dir / "a") + ": directory not empty"));
  // This suffix is appended to failures of commands that get no answer.
  EXPECT_THAT(s.log[0], HasSubstr("(il protocollo non ha modo di dirlo al chiamante)"));
  // With "rec" true the non-empty folder goes. The absent "missing" adds no log line, which the
  // count of 1 below proves.
  ASSERT_THAT(
      s.send(json{
          {"action", "rm"}, {"path", dir.path()}, {"rec", true}, {"delfiles", {"a", "missing"}}}),
      IsOk());
  EXPECT_FALSE(stdfs::exists(dir / "a"));
  EXPECT_EQ(s.log.size(), 1u);  // a missing entry is no failure of a recursive remove
}

// Removing a tree must delete the links inside it, not what they point to. Here one link points to
// a folder and one to a file, both outside the tree.
TEST(PosixDriver, RecursiveRemoveDoesNotFollowLinks) {
  TempDir dir("tavo-files");
  TempDir outside("tavo-files-outside");
  writeFile(outside / "precious", "x");
  stdfs::create_directories(dir / "t/sub");
  stdfs::create_directory_symlink(outside.path(), dir / "t/sub/link");
  stdfs::create_symlink(outside / "precious", dir / "t/file-link");
  Session s;
  ASSERT_THAT(
      s.send(json{{"action", "rm"}, {"path", dir.path()}, {"rec", true}, {"delfiles", {"t"}}}),
      IsOk());
  EXPECT_THAT(s.log, IsEmpty());
  EXPECT_FALSE(stdfs::exists(dir / "t"));
  EXPECT_EQ(readFile(outside / "precious"), "x");
}

TEST(PosixDriver, MkfileNeverCreatesThroughALinkNorOpensASpecialFile) {
  TempDir dir("tavo-files");
  TempDir elsewhere("tavo-files-else");
  // The link points into another folder at a name that does not exist yet. Creating through the
  // link would plant a file there.
  stdfs::create_symlink(elsewhere / "planted", dir / "dangling");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  Session s;
  ASSERT_THAT(s.send(json{{"action", "mkfile"}, {"path", dir / "dangling"}}), IsOk());
  EXPECT_FALSE(stdfs::exists(elsewhere / "planted"));
  // A pipe opened for writing would wait for a reader for ever.
  ASSERT_THAT(s.send(json{{"action", "mkfile"}, {"path", dir / "fifo"}}), IsOk());
  ASSERT_EQ(s.log.size(), 2u);
  // The dangling link is refused with the error from the missing name instead of being followed.
  // The pipe is refused for not being a regular file.
  EXPECT_THAT(s.log[0], HasSubstr("no such file or directory"));
  EXPECT_THAT(s.log[1], HasSubstr(ErrNotRegular.Text()));
}

// Data is written to a separate file in the same folder and only renamed onto the target at
// "uploaddone", so a reader never sees a half-written target.
TEST(PosixDriver, UploadTakesItsNameOnlyWhenDone) {
  TempDir dir("tavo-files");
  const std::string target = dir / "up.bin";
  Session s;
  ASSERT_THAT(
      s.send(json{{"action", "upload"}, {"path", dir.path()}, {"name", "up.bin"}, {"reqid", 7}}),
      IsOk());
  // The leading zero escapes a chunk that starts with '{'; without it the frame would be read as a
  // JSON command. The driver drops exactly that one zero.
  ASSERT_THAT(s.raw(std::string("\0{first}", 8)), IsOk());
  ASSERT_THAT(s.raw("second"), IsOk());
  EXPECT_FALSE(stdfs::exists(target));  // nothing under the real name yet
  // The only name in the folder is the temporary file, which is readable and writable by its owner
  // alone (0600) while the upload runs.
  ASSERT_EQ(namesIn(dir.path()).size(), 1u);
  const std::string tmp = dir / namesIn(dir.path())[0];
  EXPECT_EQ(stdfs::status(tmp).permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);
  ASSERT_THAT(s.send(json{{"action", "uploaddone"}}), IsOk());
  EXPECT_EQ(readFile(target), "{first}second");
  EXPECT_THAT(namesIn(dir.path()), ElementsAre("up.bin"));
  // After the rename, a newly created target has mode 0644 and the temporary name is gone.
  EXPECT_EQ(stdfs::status(target).permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read |
                stdfs::perms::others_read);
  // The "reqid" given at "upload" is echoed on the final answer.
  EXPECT_EQ(s.out.answers.back(), (json{{"action", "uploaddone"}, {"reqid", 7}}));
}

TEST(PosixDriver, InterruptedUploadLeavesTheTargetAsItWas) {
  struct Case {
    std::string name;
    std::function<void(Session&)> interrupt;
  };
  // Three ways an upload can end without "uploaddone". The third opens an upload on a path under
  // /proc, which cannot be created, yet the first upload is still abandoned.
  const Case cases[] = {
      {"session closed", [](Session& s) { (void)s.driver.Close(); }},
      {"cancelled",
       [](Session& s) {
         (void)s.send(json{{"action", "uploadcancel"}});
       }},
      {"another upload",
       [](Session& s) {
         (void)s.send(json{{"action", "upload"}, {"path", "/proc/none/x"}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("tavo-files");
    writeFile(dir / "f", "old content");
    Session s;
    ASSERT_THAT(s.send(json{{"action", "upload"}, {"path", dir / "f"}}), IsOk());
    ASSERT_THAT(s.raw("new but unfinished"), IsOk());
    // The result of the interruption is ignored; only its effect on disk is checked.
    c.interrupt(s);
    EXPECT_EQ(readFile(dir / "f"), "old content");
    // The temporary file must be deleted as well, not just left unrenamed.
    EXPECT_THAT(namesIn(dir.path()), ElementsAre("f"));
  }
}

TEST(PosixDriver, UploadKeepsOwnerAndModeAndAppends) {
  TempDir dir("tavo-files");
  const std::string f = dir / "f";
  writeFile(f, "head-");
  // The file gets a chosen owner, group and mode, so the test can see whether replacing it through
  // a temporary file keeps them.
  ASSERT_EQ(::chown(f.c_str(), 1234, 5678), 0);
  ASSERT_EQ(::chmod(f.c_str(), 0640), 0);
  Session s;
  // With "append" the new bytes follow the old content instead of replacing it.
  ASSERT_THAT(s.send(json{{"action", "upload"}, {"path", f}, {"append", true}}), IsOk());
  ASSERT_THAT(s.raw("tail"), IsOk());
  ASSERT_THAT(s.send(json{{"action", "uploaddone"}}), IsOk());
  EXPECT_EQ(readFile(f), "head-tail");
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  // Owner, group and permission bits all survive the upload's rename.
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // Without "append" the same file is replaced outright, and still nothing is logged.
  ASSERT_THAT(s.send(json{{"action", "upload"}, {"path", f}}), IsOk());
  ASSERT_THAT(s.raw("fresh"), IsOk());
  ASSERT_THAT(s.send(json{{"action", "uploaddone"}}), IsOk());
  EXPECT_EQ(readFile(f), "fresh");
  EXPECT_THAT(s.log, IsEmpty());
}

// What an operator may name where a regular file is needed, and what must
// come of it: refused at once, nothing opened, nothing written elsewhere.
TEST(PosixDriver, SpecialFilesAreRefused) {
  // `elsewhere/real` is the only regular file a link points at, and it must come through every
  // case unchanged.
  TempDir dir("tavo-files");
  TempDir elsewhere("tavo-files-else");
  writeFile(elsewhere / "real", "real");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // A character device node. Creating one needs the privilege to call mknod.
  ASSERT_EQ(::mknod((dir / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = dir / "sock";
  // `addr` is zero-filled and at most size-1 bytes are copied, so `sun_path` stays terminated even
  // if the path were too long.
  std::strncpy(addr.sun_path, sockPath.c_str(), sizeof addr.sun_path - 1);
  // Binding creates the socket's entry in the folder; it exists on disk from here on.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  stdfs::create_symlink(dir / "fifo", dir / "link-to-fifo");
  stdfs::create_symlink(dir / "null", dir / "link-to-dev");
  stdfs::create_symlink(elsewhere / "real", dir / "link-to-file");
  stdfs::create_directory(dir / "folder");

  struct Case {
    std::string name;
    std::string path;
    Error downloadWhy;  // empty: the download works
    Error uploadWhy;
  };
  const Case cases[] = {
      {"fifo", dir / "fifo", ErrNotRegular, ErrNotRegular},
      {"device", dir / "null", ErrNotRegular, ErrNotRegular},
      {"socket", sockPath, ErrNotRegular, ErrNotRegular},
      {"folder", dir / "folder", ErrNotRegular, ErrNotRegular},
      {"link to fifo", dir / "link-to-fifo", ErrNotRegular, ErrSymlink},
      {"link to device", dir / "link-to-dev", ErrNotRegular, ErrSymlink},
      {"link to a file", dir / "link-to-file", Error(), ErrSymlink},
      {"relative", "relative/file", ErrRelativePath, ErrRelativePath},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Session for each case, so no download or upload state carries into the next case.
    Session s;
    ASSERT_THAT(s.send(json{{"action", "download"}, {"sub", "start"}, {"id", 1}, {"path", c.path}}),
                IsOk());
    // Both commands are sent in every case: answer 0 belongs to the download and answer 1 to the
    // upload.
    ASSERT_THAT(s.send(json{{"action", "upload"}, {"path", c.path}, {"reqid", 2}}), IsOk());
    ASSERT_EQ(s.out.answers.size(), 2u);
    // An empty Error converts to false, so only the cases with a reason expect a cancel and a log
    // line.
    if (c.downloadWhy) {
      EXPECT_EQ(s.out.answers[0]["sub"], "cancel");
      ASSERT_GE(s.log.size(), 1u);
      EXPECT_THAT(s.log[0], HasSubstr(c.downloadWhy.Text()));
    } else {
      EXPECT_EQ(s.out.answers[0]["sub"], "start");
    }
    EXPECT_EQ(s.out.answers[1], (json{{"action", "uploaderror"}, {"reqid", 2}}));
    // The upload is the last command sent, so its reason is the newest log line, whether or not
    // the download logged one.
    EXPECT_THAT(s.log.back(), HasSubstr(c.uploadWhy.Text()));
  }
  ::close(sock);
  // Nothing was written through any link, the pipe was never replaced by a regular file, and the
  // link to a file is still a link.
  EXPECT_EQ(readFile(elsewhere / "real"), "real");
  EXPECT_TRUE(stdfs::is_fifo(dir / "fifo"));
  EXPECT_TRUE(stdfs::is_symlink(dir / "link-to-file"));
}

TEST(PosixDriver, UploadAndDownloadRoundTrip) {
  TempDir dir("tavo-files");
  std::string data(100000, '\0');
  // Varied byte values. At i = 0 the value is 0, so the first chunk begins with a zero byte and
  // needs escaping.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) >> 3);
  Session s;
  ASSERT_THAT(s.send(json{{"action", "upload"}, {"path", dir / "rt"}, {"reqid", 1}}), IsOk());
  // 100000 bytes in 16000-byte chunks: six full chunks and a last one of 4000.
  for (std::size_t off = 0; off < data.size(); off += 16000) {
    std::string chunk = data.substr(off, 16000);
    // A chunk that starts with '{' would be taken for a command, and one that starts with '\0'
    // would lose that byte to unescaping. Both get an extra leading zero. The first chunk,
    // starting with 0, is sent as two zeros and written with one.
    if (!chunk.empty() && (chunk[0] == '{' || chunk[0] == '\0')) chunk.insert(0, 1, '\0');
    ASSERT_THAT(s.raw(chunk), IsOk());
  }
  ASSERT_THAT(s.send(json{{"action", "uploaddone"}}), IsOk());
  // Downloads the same file back through the same session and compares every byte.
  EXPECT_EQ(download(s, dir / "rt"), data);
  EXPECT_THAT(s.log, IsEmpty());
}

TEST(Mountinfo, Parse) {
  // Lines in the mountinfo format: mount point in the fifth field, then type and source after the
  // " - " separator. `\040` is the octal escape for a space.
  const std::string text =
      "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
      "45 27 0:40 / /mnt/with\\040space rw shared:5 master:1 - nfs4 srv:/x rw\n"
      "broken line\n"
      "46 27 0:41 / /x rw - tmpfs\n";
  // The line with too few fields is skipped, and so is the tmpfs line, which has no source after
  // its type. The space in the second mount point is decoded.
  EXPECT_THAT(internal::parseMountinfo(text),
              ElementsAre(internal::Mount{"/", "ext4", "/dev/vda"},
                          internal::Mount{"/mnt/with space", "nfs4", "srv:/x"}));
}

TEST(Mountinfo, DriveTypes) {
  struct Case {
    std::string point, type;
    bool removable;
    std::string want;
  };
  // Root is "fixed" even on overlay, but an overlay elsewhere is left out. tmpfs counts only at
  // /tmp. The removable flag overrides the file system type. Pseudo file systems, /run, /dev/shm
  // and squashfs give an empty type.
  const Case cases[] = {
      {"/", "ext4", false, "fixed"},
      {"/", "overlay", false, "fixed"},
      {"/var/lib/docker/overlay2/x/merged", "overlay", false, ""},
      {"/home", "btrfs", false, "fixed"},
      {"/media/usb", "vfat", true, "removable"},
      {"/mnt/nas", "nfs4", false, "network"},
      {"/mnt/share", "cifs", false, "network"},
      {"/media/cd", "iso9660", false, "cdrom"},
      {"/tmp", "tmpfs", false, "ramdisk"},
      {"/run", "tmpfs", false, ""},
      {"/run/user/1000", "tmpfs", false, ""},
      {"/run/media/me/USB", "exfat", true, "removable"},
      {"/sys/fs/cgroup", "tmpfs", false, ""},
      {"/dev/shm", "tmpfs", false, ""},
      {"/proc", "proc", false, ""},
      {"/sys", "sysfs", false, ""},
      {"/sys/fs/cgroup/cpu", "cgroup", false, ""},
      {"/snap/core/1", "squashfs", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point + " " + c.type);
    // An empty type means the mount is not offered as a drive.
    EXPECT_EQ(internal::driveTypeOf({c.point, c.type, "src"}, c.removable), c.want);
  }
}

TEST(Mountinfo, DriveMountsRootFirstLastMountWins) {
  const std::vector<internal::Mount> mounts = {
      {"/proc", "proc", "proc"}, {"/mnt", "ext4", "/dev/a"},  {"/", "ext4", "/dev/vda"},
      {"/mnt", "nfs", "srv:/"},  {"/boot", "ext4", "/dev/b"},
  };
  // /proc is dropped. The two /mnt entries collapse to the later one (nfs). The result is root
  // first, then the other mount points in path order.
  EXPECT_THAT(internal::driveMounts(mounts), ElementsAre(internal::Mount{"/", "ext4", "/dev/vda"},
                                                         internal::Mount{"/boot", "ext4", "/dev/b"},
                                                         internal::Mount{"/mnt", "nfs", "srv:/"}));
  // No line for "/" at all still lists it.
  EXPECT_THAT(internal::driveMounts({}), ElementsAre(internal::Mount{"/", "", ""}));
}

}  // namespace
}  // namespace tavo::devices::files
