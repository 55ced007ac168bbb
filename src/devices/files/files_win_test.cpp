// Windows: the driver on the machine's own file system, in temporary
// folders: drives, listings, what lands on disk, and the paths it refuses
// (device paths, device names, folders where a file is needed).
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
using testsupport::IsOk;
using testsupport::TempDir;
namespace stdfs = std::filesystem;

// Stands in for the driver's output. Every JSON answer and every data block is kept in arrival
// order, and lasts[i] holds the flag passed with blocks[i], so the two vectors always have the
// same length.
class Recorder final : public Out {
 public:
  Error JSON(const json& value) override {
    answers.push_back(value);
    return {};
  }
  Error Block(bool last, std::string_view data) override {
    blocks.emplace_back(data);
    lasts.push_back(last);
    return {};
  }
  std::vector<json> answers;
  std::vector<std::string> blocks;
  std::vector<bool> lasts;
};

// Reads the whole file in binary mode. A file that cannot be opened reads as an empty string, just
// as an empty file does.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Creates or truncates the file and writes the bytes unchanged; a failed open is not reported
// here.
void writeFile(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Sorted so that tests can compare with ElementsAre whatever order the system lists entries in.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Members are built in declaration order, so log and out exist before driver, whose logging
// callback appends to log; driver is destroyed first. send serializes a command to JSON text, and
// raw passes bytes as they are; both go to Driver::Frame with the same Recorder.
struct Session {
  Session() : driver([this](const std::string& l) { log.push_back(l); }) {}
  Error send(const json& cmd) { return driver.Frame(cmd.dump(), out); }
  Error raw(std::string_view data) { return driver.Frame(data, out); }
  std::vector<std::string> log;
  Recorder out;
  Driver driver;
};

// Starts download id 1, then sends acks, each expected to add one block. The loop ends when an ack
// adds no block, when a block comes flagged last, or after 10000 acks, and returns the blocks
// joined.
std::string download(Session& s, const std::string& path) {
  EXPECT_THAT(s.send(json{{"action", "download"}, {"sub", "start"}, {"id", 1}, {"path", path}}), IsOk());
  std::string got;
  for (int i = 0; i < 10000; ++i) {
    const auto n = s.out.blocks.size();
    EXPECT_THAT(s.send(json{{"action", "download"}, {"sub", "ack"}, {"id", 1}}), IsOk());
    if (s.out.blocks.size() == n) break;
    got += s.out.blocks.back();
    if (s.out.lasts.back()) break;
  }
  return got;
}

TEST(WinDriver, DrivesAreLettersWithTypesAndSizes) {
  Session s;
  // An empty path asks for the drives rather than a folder.
  ASSERT_THAT(s.send(json{{"action", "ls"}, {"path", ""}}), IsOk());
  const json& drives = s.out.answers.at(0)["dir"];
  ASSERT_TRUE(drives.is_array());
  const DWORD mask = ::GetLogicalDrives();
  // One entry for each bit set in the mask that GetLogicalDrives returns.
  ASSERT_EQ(drives.size(), static_cast<std::size_t>(__builtin_popcount(mask)));
  bool sawC = false;
  for (const json& d : drives) {
    SCOPED_TRACE(d.dump());
    const std::string name = d["n"];
    ASSERT_EQ(name.size(), 2u);
    // The letter picks the bit it must have in the mask: for "C:", 'C' - 'A' = 2, so bit 2.
    EXPECT_TRUE(mask & (DWORD{1} << (name[0] - 'A')));
    EXPECT_EQ(name[1], ':');
    // Drives are type 1 with no "d"; C: must also be "fixed" and carry both "s" and "f", with s
    // positive and f no greater than s.
    EXPECT_EQ(d["t"], 1);
    EXPECT_FALSE(d.contains("d"));
    if (name == "C:") {
      sawC = true;
      EXPECT_EQ(d["dt"], "fixed");
      ASSERT_TRUE(d.contains("s") && d.contains("f"));
      EXPECT_GT(d["s"].get<std::int64_t>(), 0);
      EXPECT_LE(d["f"].get<std::int64_t>(), d["s"].get<std::int64_t>());
    }
  }
  EXPECT_TRUE(sawC);
  // Drive names are in letter order.
  for (std::size_t i = 1; i < drives.size(); ++i) {
    EXPECT_LT(drives[i - 1]["n"].get<std::string>(), drives[i]["n"].get<std::string>());
  }
}

TEST(WinDriver, LsListsSortedWithDetails) {
  TempDir dir("tavo-files");
  writeFile(dir / "b.txt", "hello");
  stdfs::create_directory(dir / "a-dir");
  Session s;
  ASSERT_THAT(s.send(json{{"action", "ls"}, {"path", dir.path()}, {"reqid", 1}}), IsOk());
  const json& list = s.out.answers.at(0)["dir"];
  // Folders are type 2 with "d" and no "s"; files are type 3 with "s" in bytes, 5 for "hello".
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(list[0]["n"], "a-dir");
  EXPECT_EQ(list[0]["t"], 2);
  EXPECT_FALSE(list[0].contains("s"));
  EXPECT_TRUE(list[0].contains("d"));
  EXPECT_EQ(list[1]["n"], "b.txt");
  EXPECT_EQ(list[1]["t"], 3);
  EXPECT_EQ(list[1]["s"], 5);
  // The change time the system keeps, to the millisecond.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  ASSERT_TRUE(::GetFileAttributesExA((dir / "b.txt").c_str(), GetFileExInfoStandard, &data));
  // The FILETIME comes as two 32-bit halves of a 100-nanosecond count. Joined here, offset by the
  // constant and multiplied by 100 into nanoseconds, it is then formatted as the driver formats
  // "d".
  const std::uint64_t t =
      (std::uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) | data.ftLastWriteTime.dwLowDateTime;
  const auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::nanoseconds((static_cast<std::int64_t>(t) - 116444736000000000LL) * 100)));
  EXPECT_EQ(list[1]["d"], FormatModified(mtime));
  // A forward-slash path names the same folder.
  std::string slashed = dir.path();
  // Each backslash becomes a slash, and the second answer must equal the first listing exactly.
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  ASSERT_THAT(s.send(json{{"action", "ls"}, {"path", slashed}}), IsOk());
  EXPECT_EQ(s.out.answers.at(1)["dir"], list);

  // An empty folder gives an empty array, not null, and none of these listings writes to the log.
  TempDir empty("tavo-files");
  ASSERT_THAT(s.send(json{{"action", "ls"}, {"path", empty.path()}}), IsOk());
  EXPECT_EQ(s.out.answers.at(2)["dir"], json::array());
  EXPECT_THAT(s.log, IsEmpty());
}

// Device paths reach raw disks, pipes and consoles past the checks on
// names; a file or a missing folder is no listing either.
TEST(WinDriver, LsRefusals) {
  TempDir dir("tavo-files");
  writeFile(dir / "f", "x");
  struct Case {
    std::string name, path, log;
  } cases[] = {
      {"device namespace", "\\\\.\\C:", "percorso non assoluto"},
      {"long-path prefix", "\\\\?\\" + dir.path(), "percorso non assoluto"},
      {"NT namespace", "\\??\\" + dir.path(), "percorso non assoluto"},
      {"relative to the drive", "C:Windows", "percorso non assoluto"},
      {"a file", dir / "f", "ls "},
      {"missing", dir / "missing", "ls "},
  };
  // A fresh Session per case, so each case must give exactly one answer with a null "dir" and
  // exactly one log line holding the expected text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    ASSERT_THAT(s.send(json{{"action", "ls"}, {"path", c.path}}), IsOk());
    ASSERT_EQ(s.out.answers.size(), 1u);
    EXPECT_EQ(s.out.answers[0]["dir"], nullptr);
    ASSERT_EQ(s.log.size(), 1u);
    EXPECT_THAT(s.log[0], HasSubstr(c.log));
  }
}

TEST(WinDriver, FoldersFilesRenameAndRemove) {
  TempDir dir("tavo-files");
  Session s;
  // One mkdir makes every missing level of a\b\c.
  ASSERT_THAT(s.send(json{{"action", "mkdir"}, {"path", dir / "a\\b\\c"}}), IsOk());
  EXPECT_TRUE(stdfs::is_directory(dir / "a\\b\\c"));
  writeFile(dir / "a\\keep.txt", "content");
  // mkfile leaves an existing file as it is.
  ASSERT_THAT(s.send(json{{"action", "mkfile"}, {"path", dir / "a\\keep.txt"}}), IsOk());
  EXPECT_EQ(readFile(dir / "a\\keep.txt"), "content");
  ASSERT_THAT(s.send(json{{"action", "mkfile"}, {"path", dir / "a\\new.txt"}}), IsOk());
  EXPECT_EQ(readFile(dir / "a\\new.txt"), "");
  // A rename replaces a file of the new name.
  ASSERT_THAT(s.send(json{{"action", "rename"}, {"path", dir / "a"}, {"oldname", "keep.txt"}, {"newname", "new.txt"}}),
              IsOk());
  EXPECT_EQ(readFile(dir / "a\\new.txt"), "content");
  EXPECT_FALSE(stdfs::exists(dir / "a\\keep.txt"));
  EXPECT_THAT(s.log, IsEmpty());
  // Without "rec" a folder with something in it stays, and only the log says so.
  ASSERT_THAT(s.send(json{{"action", "rm"}, {"path", dir.path()}, {"delfiles", {"a"}}}), IsOk());
  EXPECT_TRUE(stdfs::exists(dir / "a\\new.txt"));
  ASSERT_EQ(s.log.size(), 1u);
  EXPECT_THAT(s.log[0], HasSubstr("il protocollo non ha modo di dirlo al chiamante"));
  // With it the whole tree goes, read-only files too.
  ASSERT_TRUE(::SetFileAttributesA((dir / "a\\new.txt").c_str(), FILE_ATTRIBUTE_READONLY));
  // The read-only flag on new.txt does not stop a recursive rm. "missing" adds no log line, so the
  // count stays at the 1 left by the earlier refusal.
  ASSERT_THAT(s.send(json{{"action", "rm"}, {"path", dir.path()}, {"rec", true}, {"delfiles", {"a", "missing"}}}),
              IsOk());
  EXPECT_THAT(namesIn(dir.path()), IsEmpty());
  EXPECT_EQ(s.log.size(), 1u) << s.log.back();
  // A single file.
  writeFile(dir / "x", "1");
  // x is removed, and the three names together add two log lines.
  ASSERT_THAT(s.send(json{{"action", "rm"}, {"path", dir.path()}, {"delfiles", {"x", "..", "a\\b"}}}), IsOk());
  EXPECT_FALSE(stdfs::exists(dir / "x"));
  EXPECT_EQ(s.log.size(), 3u);
}

TEST(WinDriver, Uploads) {
  TempDir dir("tavo-files");
  Session s;
  // The reqid given at start is echoed in each answer of this upload, here 5.
  ASSERT_THAT(s.send(json{{"action", "upload"}, {"path", dir.path()}, {"name", "up.bin"}, {"reqid", 5}}), IsOk());
  EXPECT_EQ(s.out.answers.back(), (json{{"action", "uploadstart"}, {"reqid", 5}}));
  ASSERT_THAT(s.raw("first "), IsOk());
  // A 9-byte frame starting with a zero byte. The file ends as "first {second}", so the zero byte
  // does not reach the file and the braced text after it is stored as data.
  ASSERT_THAT(s.raw(std::string("\0{second}", 9)), IsOk());
  EXPECT_EQ(s.out.answers.back(), (json{{"action", "uploadack"}, {"reqid", 5}}));
  // Nothing takes the target's name before the end.
  EXPECT_FALSE(stdfs::exists(dir / "up.bin"));
  ASSERT_THAT(s.send(json{{"action", "uploaddone"}}), IsOk());
  EXPECT_EQ(s.out.answers.back(), (json{{"action", "uploaddone"}, {"reqid", 5}}));
  EXPECT_EQ(readFile(dir / "up.bin"), "first {second}");

  // Appending goes on from what is there; replacing starts anew.
  ASSERT_THAT(s.send(json{{"action", "upload"}, {"path", dir / "up.bin"}, {"append", true}}), IsOk());
  ASSERT_THAT(s.raw("+more"), IsOk());
  ASSERT_THAT(s.send(json{{"action", "uploaddone"}}), IsOk());
  EXPECT_EQ(readFile(dir / "up.bin"), "first {second}+more");
  ASSERT_THAT(s.send(json{{"action", "upload"}, {"path", dir / "up.bin"}}), IsOk());
  ASSERT_THAT(s.raw("new"), IsOk());
  ASSERT_THAT(s.send(json{{"action", "uploaddone"}}), IsOk());
  EXPECT_EQ(readFile(dir / "up.bin"), "new");

  // A cancelled upload leaves the target as it was and nothing beside it.
  ASSERT_THAT(s.send(json{{"action", "upload"}, {"path", dir / "up.bin"}, {"reqid", "r"}}), IsOk());
  ASSERT_THAT(s.raw("lost"), IsOk());
  ASSERT_THAT(s.send(json{{"action", "uploadcancel"}}), IsOk());
  EXPECT_EQ(s.out.answers.back(), (json{{"action", "uploadcancel"}, {"reqid", "r"}}));
  EXPECT_EQ(readFile(dir / "up.bin"), "new");
  EXPECT_THAT(namesIn(dir.path()), ElementsAre("up.bin"));
  EXPECT_THAT(s.log, IsEmpty());
}

TEST(WinDriver, UploadRefusals) {
  TempDir dir("tavo-files");
  stdfs::create_directory(dir / "sub");
  // A folder, a file under a missing folder, and a device path. Each gets uploaderror with a null
  // reqid, since none was sent, and one log line.
  for (const std::string& target : {dir / "sub", dir / "missing\\x", std::string("\\\\.\\C:")}) {
    SCOPED_TRACE(target);
    Session s;
    ASSERT_THAT(s.send(json{{"action", "upload"}, {"path", target}}), IsOk());
    EXPECT_EQ(s.out.answers.back(), (json{{"action", "uploaderror"}, {"reqid", nullptr}}));
    EXPECT_EQ(s.log.size(), 1u);
  }
  // No refused upload leaves anything beside sub.
  EXPECT_THAT(namesIn(dir.path()), ElementsAre("sub"));
}

TEST(WinDriver, Downloads) {
  TempDir dir("tavo-files");
  // One byte more than a block: the first block is full and the second holds the last byte.
  const std::string big(kBlockData + 1, 'z');
  writeFile(dir / "big", big);
  writeFile(dir / "empty", "");
  Session s;
  EXPECT_EQ(download(s, dir / "big"), big);
  EXPECT_EQ(s.out.blocks.size(), 2u);
  EXPECT_EQ(s.out.blocks.back().size(), 1u);
  // The same Session is reused, so the block and flag vectors checked after this still hold the
  // big file's entries.
  EXPECT_EQ(download(s, dir / "empty"), "");
  EXPECT_TRUE(s.out.lasts.back());
  EXPECT_THAT(s.log, IsEmpty());
}

// A device name in any folder ("CON", "NUL") opens the device, not a file;
// a folder is no file either. Each is answered "cancel" before any read.
TEST(WinDriver, DownloadRefusals) {
  TempDir dir("tavo-files");
  struct Case {
    std::string name, path, log;
  } cases[] = {
      {"a folder", dir.path(), "non è un file regolare"},
      {"the null device", dir / "NUL", "non è un file regolare"},
      {"the console", dir / "CON", ""},
      {"a pipe by its device path", "\\\\.\\pipe\\tavo-test", "percorso non assoluto"},
      {"missing", dir / "missing", "download "},
  };
  // A fresh Session per case gives exactly one answer, the cancel with the same id 9, and one log
  // line. The console case checks only the count, since an empty substring matches any line. An
  // ack after the cancel must produce no block.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    ASSERT_THAT(s.send(json{{"action", "download"}, {"sub", "start"}, {"id", 9}, {"path", c.path}}), IsOk());
    ASSERT_EQ(s.out.answers.size(), 1u);
    EXPECT_EQ(s.out.answers[0], (json{{"action", "download"}, {"sub", "cancel"}, {"id", 9}}));
    ASSERT_EQ(s.log.size(), 1u);
    EXPECT_THAT(s.log[0], HasSubstr(c.log));
    EXPECT_THAT(s.send(json{{"action", "download"}, {"sub", "ack"}, {"id", 9}}), IsOk());
    EXPECT_THAT(s.out.blocks, IsEmpty());
  }
}

}  // namespace
}  // namespace tavo::devices::files
