// The driver's protocol on a made-up file system: the messages it reads, the
// answers and blocks it sends, its log lines, and how it behaves when the
// file system fails under it.
#include "devices/files/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "devices/files/files_internal.h"
#include "support/matchers.h"

namespace tavo::devices::files {
namespace {

using internal::FrameKind;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What the driver sent, in order: JSON answers and data blocks.
class Recorder final : public Out {
 public:
  // One record per send: `block` picks which fields apply. An answer uses `value`, a block uses
  // `last` and `data`.
  struct Sent {
    bool block = false;
    json value;  // an answer
    bool last = false;
    std::string data;
  };
  // Every send returns `fail`, which is empty by default. Setting it makes each send fail with
  // that error, so tests can see whether the driver passes it back.
  Error JSON(const json& value) override {
    sent.push_back({false, value, false, ""});
    return fail;
  }
  Error Block(bool last, std::string_view data) override {
    sent.push_back({true, nullptr, last, std::string(data)});
    return fail;
  }
  // Answers only, in order, with blocks filtered out.
  std::vector<json> answers() const {
    std::vector<json> out;
    for (const auto& s : sent) {
      if (!s.block) out.push_back(s.value);
    }
    return out;
  }
  std::vector<Sent> sent;
  Error fail;
};

// A file system in memory: files and the calls made on it.
class FakeFS final : public internal::FileSystem {
 public:
  // Writes collect in `pending` and reach `files` only on `Finish`. That mirrors the real driver,
  // where data becomes visible under the target name only when the upload is done.
  struct FakeUpload final : internal::Upload {
    FakeUpload(FakeFS* fs, std::string path) : fs(fs), path(std::move(path)) {}
    Error Write(std::string_view data) override {
      if (fs->failWrites) return Error::New("write " + path + ": no space left on device");
      pending += data;
      return {};
    }
    Error Finish() override {
      // With `failFinish` set, the data is never stored. The test then sees that the driver
      // reports the failure instead of success.
      if (fs->failFinish) return Error::New("rename " + path + ": device or resource busy");
      fs->files[path] = pending;
      return {};
    }
    // Records the call and discards `pending`; `files` is untouched.
    Error Abandon() override {
      fs->calls.push_back("abandon " + path);
      return {};
    }
    FakeFS* fs;
    std::string path;
    std::string pending;
  };
  struct FakeDownload final : internal::Download {
    FakeDownload(FakeFS* fs, std::string data, std::int64_t size)
        : fs(fs), data(std::move(data)), size(size) {}
    // While `failReads` is above zero, each read fails once and counts it down. After that, it
    // copies from `pos` up to the buffer size and returns 0 at the end of the data.
    Result<std::size_t> Read(std::span<char> buf) override {
      if (fs->failReads > 0) {
        --fs->failReads;
        return Error::New("read: input/output error");
      }
      const std::size_t n = std::min(buf.size(), data.size() - pos);
      std::copy_n(data.data() + pos, n, buf.data());
      pos += n;
      return n;
    }
    // May differ from the data's length when `sizes` holds a value for the path, which lets a test
    // pretend the file shrank after opening.
    std::int64_t Size() const override { return size; }
    FakeFS* fs;
    std::string data;
    std::int64_t size;
    std::size_t pos = 0;
  };

  // Absolute means a leading '/'; an empty path is relative.
  bool IsAbs(std::string_view p) const override { return !p.empty() && p[0] == '/'; }
  std::string Join(std::string_view a, std::string_view b) const override {
    return internal::joinSlash(a, b);
  }
  std::vector<Entry> Drives() override { return drives; }
  // Always fails after recording the call, so any listing of a real folder ends in the "no such
  // file" path.
  Result<std::vector<Entry>> ReadDir(const std::string& path) override {
    calls.push_back("readdir " + path);
    return Error::New("open " + path + ": no such file or directory");
  }
  Error MkdirAll(const std::string& path) override { return record("mkdir " + path); }
  Error MakeFile(const std::string& path) override { return record("mkfile " + path); }
  Error Rename(const std::string& from, const std::string& to) override {
    return record("rename " + from + " " + to);
  }
  Error Remove(const std::string& path) override { return record("remove " + path); }
  Error RemoveAll(const std::string& path) override { return record("removeall " + path); }
  Result<std::unique_ptr<internal::Upload>> OpenUpload(const std::string& path,
                                                       bool append) override {
    calls.push_back(std::string(append ? "append " : "create ") + path);
    // Any path containing "denied" fails to open. That is how tests reach the open-failure answer.
    if (path.find("denied") != std::string::npos) {
      return Error::New("open " + path + ": permission denied");
    }
    return std::unique_ptr<internal::Upload>(std::make_unique<FakeUpload>(this, path));
  }
  Result<std::unique_ptr<internal::Download>> OpenDownload(const std::string& path) override {
    calls.push_back("download " + path);
    const auto it = files.find(path);
    if (it == files.end()) return Error::New("open " + path + ": no such file or directory");
    // The reported size comes from `sizes` if set, otherwise from the stored data. For example,
    // data "abc" with `sizes` 5 reports 5.
    const auto size = sizes.contains(path) ? sizes[path] : std::int64_t(it->second.size());
    return std::unique_ptr<internal::Download>(
        std::make_unique<FakeDownload>(this, it->second, size));
  }

  // Every call is recorded, and it fails only if its exact text, such as "mkdir /x", is in `fail`.
  Error record(std::string call) {
    calls.push_back(call);
    return fail.contains(call) ? Error::New("no: " + call) : Error();
  }

  // `drives` is returned as-is for an empty "ls" path. `calls` keeps every file-system call in
  // order, for tests to compare.
  std::vector<Entry> drives;
  std::map<std::string, std::string> files;
  std::map<std::string, std::int64_t> sizes;  // a recorded size other than the data's
  std::set<std::string> fail;
  std::vector<std::string> calls;
  bool failWrites = false;
  bool failFinish = false;
  int failReads = 0;
};

struct Fixture {
  // As in the posix tests, `log` and `out` are declared before `driver`, so they outlive it. The
  // driver shares ownership of `fs` with the fixture, which lets tests change its flags between
  // frames.
  Fixture()
      : fs(std::make_shared<FakeFS>()),
        driver([this](const std::string& l) { log.push_back(l); }, fs) {}
  Error raw(std::string_view msg) { return driver.Frame(msg, out); }
  Error send(const json& cmd) { return driver.Frame(cmd.dump(), out); }
  std::shared_ptr<FakeFS> fs;
  std::vector<std::string> log;
  Recorder out;
  Driver driver;
};

// ---- Pieces ---------------------------------------------------------------------------

TEST(BuildBlock, HeaderThenData) {
  // A four-byte header, then the data. Only the header's last byte changes with the last flag: 0
  // here, 1 below.
  EXPECT_EQ(BuildBlock(false, "ab"), std::string("\x01\x00\x00\x00"
                                                 "ab",
                                                 6));
  // An empty last block is the header alone.
  EXPECT_EQ(BuildBlock(true, ""), std::string("\x01\x00\x00\x01", 4));
}

TEST(FormatModified, AlwaysMilliseconds) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // A whole-second time still gets ".000". 5 ms gives ".005".
  const std::chrono::system_clock::time_point t(seconds(1738333501));
  EXPECT_EQ(FormatModified(t), "2025-01-31T14:25:01.000Z");
  EXPECT_EQ(FormatModified(t + milliseconds(5)), "2025-01-31T14:25:01.005Z");
  // 999999 µs is cut to ".999", not rounded up into the next second.
  EXPECT_EQ(FormatModified(t + std::chrono::microseconds(999999)), "2025-01-31T14:25:01.999Z");
}

TEST(EncodeEntry, KeysInOrderAndOnlyWhenSet) {
  Entry drive{"/", kTypeDrive, 100, 40, "", "fixed"};
  // Keys are written in a fixed order: n, t, s, f, d, dt. Optional numbers are left out when
  // absent, and strings when empty.
  EXPECT_EQ(EncodeEntry(drive).dump(), R"({"n":"/","t":1,"s":100,"f":40,"dt":"fixed"})");
  Entry file{"a.txt", kTypeFile, 0, std::nullopt, "2025-01-31T14:25:01.000Z", ""};
  // A size of 0 is present, so it is written; only a missing size is left out.
  EXPECT_EQ(EncodeEntry(file).dump(),
            R"({"n":"a.txt","t":3,"s":0,"d":"2025-01-31T14:25:01.000Z"})");
  Entry bare{"x", kTypeFile, std::nullopt, std::nullopt, "", ""};
  EXPECT_EQ(EncodeEntry(bare).dump(), R"({"n":"x","t":3})");
}

TEST(ReadFrame, Kinds) {
  struct Case {
    std::string name;
    std::string msg;
    FrameKind want;
    bool last = false;
    std::string data;
  };
  // Only a frame that begins with '{' and parses as a JSON object is a command. Arrays, broken
  // JSON, leading space and plain text are nothing. A frame of at least four header bytes is a
  // block, even with no data after the header. Three bytes is nothing.
  const Case cases[] = {
      {"command", R"({"action":"ls"})", FrameKind::kCommand, false, ""},
      {"json array is nothing", R"([1,2])", FrameKind::kNothing, false, ""},
      {"broken json", R"({"action":)", FrameKind::kNothing, false, ""},
      {"leading space is nothing", R"( {"action":"ls"})", FrameKind::kNothing, false, ""},
      {"block", std::string("\x01\x00\x00\x01xy", 6), FrameKind::kBlock, true, "xy"},
      {"block without data", std::string("\x01\x00\x00\x00z", 5), FrameKind::kBlock, false, "z"},
      {"header alone is nothing", std::string("\x01\x00\x00\x01", 4), FrameKind::kBlock, true, ""},
      {"short block is nothing", std::string("\x01\x00\x00", 3), FrameKind::kNothing, false, ""},
      {"empty", "", FrameKind::kNothing, false, ""},
      {"text", "hello", FrameKind::kNothing, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = internal::ReadFrame(c.msg);
    EXPECT_EQ(r.Kind, c.want);
    if (c.want == FrameKind::kBlock) {
      EXPECT_EQ(r.Last, c.last);
      EXPECT_EQ(r.Data, c.data);
    }
  }
}

TEST(UnescapeUploadChunk, DropsOneLeadingZero) {
  // Only one leading zero is dropped. "\0\0a" keeps its second zero, and text without a leading
  // zero, or an empty chunk, passes unchanged.
  EXPECT_EQ(internal::UnescapeUploadChunk(std::string("\0{x", 3)), "{x");
  EXPECT_EQ(internal::UnescapeUploadChunk(std::string("\0\0a", 3)), std::string("\0a", 2));
  EXPECT_EQ(internal::UnescapeUploadChunk("abc"), "abc");
  EXPECT_EQ(internal::UnescapeUploadChunk(""), "");
}

TEST(SameID, Texts) {
  struct Case {
    std::string name;
    std::optional<json> a, b;
    bool want;
  };
  // IDs match by their text. 7, 7.0 and "7" all match, and true matches "true". A string that
  // holds quote marks does not match the bare one. Two absent IDs match, but one absent never
  // matches a present one.
  const Case cases[] = {
      {"both absent", std::nullopt, std::nullopt, true},
      {"one absent", json(1), std::nullopt, false},
      {"number and its string", json(7), json("7"), true},
      {"float with no fraction", json(7.0), json("7"), true},
      {"fraction", json(2.5), json("2.5"), true},
      {"different numbers", json(7), json(8), false},
      {"string and quoted string", json("7"), json("\"7\""), false},
      {"bool and its text", json(true), json("true"), true},
      {"equal objects", json{{"a", 1}}, json{{"a", 1}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::sameID(c.a, c.b), c.want);
    // Checked in both orders, since the comparison must not depend on which side is the stored ID.
    EXPECT_EQ(internal::sameID(c.b, c.a), c.want);
  }
}

TEST(JoinSlash, CleansLikeThePlatformJoin) {
  struct Case {
    std::string a, b, want;
  };
  // The result is cleaned: repeated and trailing slashes and "." are removed, and ".." is
  // resolved. At the root ".." stays at "/", for example "/a" + "b/../../.." gives "/". A relative
  // path can climb to "..". An empty side leaves the other unchanged.
  const Case cases[] = {
      {"/tmp", "x", "/tmp/x"},
      {"/tmp/", "x", "/tmp/x"},
      {"/", "x", "/x"},
      {"/tmp", "../etc", "/etc"},
      {"/", "..", "/"},
      {"/a/./b//", "c/", "/a/b/c"},
      {"", "x", "x"},
      {"/tmp", "", "/tmp"},
      {"", "", ""},
      {"a", "../..", ".."},
      {"/a", "b/../../..", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " + " + c.b);
    EXPECT_EQ(internal::joinSlash(c.a, c.b), c.want);
  }
}

TEST(JoinWindows, CleansLikeTheWindowsJoin) {
  struct Case {
    std::string a, b, want;
  };
  // Forward slashes are accepted and written back as backslashes. ".." stops at the drive root
  // ("C:\\") or at the share root of a "\\\\server\\share" path, which keeps its trailing
  // backslash.
  const Case cases[] = {
      {"C:\\Users", "x", "C:\\Users\\x"},
      {"C:\\Users\\", "x", "C:\\Users\\x"},
      {"C:/Users/a", "b", "C:\\Users\\a\\b"},
      {"C:\\", "x", "C:\\x"},
      {"C:\\Users", "..\\..\\..\\Windows", "C:\\Windows"},
      {"C:\\", "..", "C:\\"},
      {"C:\\a\\.\\b\\\\", "c\\", "C:\\a\\b\\c"},
      {"\\\\server\\share", "x", "\\\\server\\share\\x"},
      {"\\\\server\\share\\a", "..\\..\\..", "\\\\server\\share\\"},
      {"", "x", "x"},
      {"C:\\tmp", "", "C:\\tmp"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " + " + c.b);
    EXPECT_EQ(internal::joinWindows(c.a, c.b), c.want);
  }
}

TEST(JoinWindows, Absolute) {
  struct Case {
    std::string path;
    bool want;
  };
  // Absolute means a drive letter followed by a separator, or a server and a share. A bare drive,
  // a drive-relative path, a rooted path without a drive, and a server alone are all not absolute.
  const Case cases[] = {
      {"C:\\", true},
      {"c:/Users", true},
      {"\\\\server\\share", true},
      {"\\\\server\\share\\x", true},
      {"C:", false},
      {"C:Users", false},
      {"\\Users", false},
      {"Users", false},
      {"", false},
      {"\\\\server", false},
      {"\\\\server\\", false},
      // The device namespace: raw disks, pipes, consoles.
      {"\\\\.\\PhysicalDrive0", false},
      {"\\\\?\\C:\\Windows", false},
      {"//./pipe/x", false},
      {"\\??\\C:\\Windows", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(internal::isAbsWindows(c.path), c.want);
  }
}

TEST(DriveType, Names) {
  // Codes 2 to 6 have names; every other code, including those past the table, gives an empty
  // name.
  const std::pair<unsigned, std::string> cases[] = {
      {0, ""}, {1, ""}, {2, "removable"}, {3, "fixed"}, {4, "network"}, {5, "cdrom"}, {6, "ramdisk"}, {7, ""},
  };
  for (const auto& [type, want] : cases) {
    SCOPED_TRACE(type);
    EXPECT_EQ(internal::driveTypeName(type), want);
  }
}

// ---- Commands ---------------------------------------------------------------------------

TEST(Driver, LsOfEmptyPathListsTheDrives) {
  Fixture f;
  // The second drive has no size and no free count, so its encoded entry must leave out "s" and
  // "f".
  f.fs->drives = {{"/", kTypeDrive, 1000, 500, "", "fixed"},
                  {"/mnt/nas", kTypeDrive, std::nullopt, std::nullopt, "", "network"}};
  ASSERT_THAT(f.send(json{{"action", "ls"}, {"path", ""}, {"reqid", 4}}), testsupport::IsOk());
  ASSERT_EQ(f.out.sent.size(), 1u);
  const json& a = f.out.sent[0].value;
  // The empty path and the "reqid" are both echoed on the answer.
  EXPECT_EQ(a["path"], "");
  EXPECT_EQ(a["reqid"], 4);
  ASSERT_EQ(a["dir"].size(), 2u);
  for (const auto& d : a["dir"]) {
    EXPECT_EQ(d["t"], 1);
    EXPECT_FALSE(d.contains("d"));
  }
  EXPECT_EQ(a["dir"][0], json::parse(R"({"n":"/","t":1,"s":1000,"f":500,"dt":"fixed"})"));
  EXPECT_EQ(a["dir"][1], json::parse(R"({"n":"/mnt/nas","t":1,"dt":"network"})"));
}

TEST(Driver, LsAnswers) {
  struct Case {
    std::string name;
    json cmd;
    json want;
    std::vector<std::string> log;
  };
  // "reqid" is copied only when the key exists, even when its value is null. A relative path is
  // refused with its own log text. A non-string path is read as "", which lists the fixture's
  // drives: none, so an empty array and no log line.
  const Case cases[] = {
      {"missing folder",
       {{"action", "ls"}, {"path", "/nope"}, {"reqid", "r1"}},
       {{"path", "/nope"}, {"reqid", "r1"}, {"dir", nullptr}},
       {R"(ls "/nope": open /nope: no such file or directory)"}},
      {"no reqid key, no reqid",
       {{"action", "ls"}, {"path", "/nope"}},
       {{"path", "/nope"}, {"dir", nullptr}},
       {R"(ls "/nope": open /nope: no such file or directory)"}},
      {"null reqid kept",
       {{"action", "ls"}, {"path", "/nope"}, {"reqid", nullptr}},
       {{"path", "/nope"}, {"reqid", nullptr}, {"dir", nullptr}},
       {R"(ls "/nope": open /nope: no such file or directory)"}},
      {"relative path refused",
       {{"action", "ls"}, {"path", "etc"}},
       {{"path", "etc"}, {"dir", nullptr}},
       {R"(ls "etc": open etc: percorso non assoluto)"}},
      {"path not a string is empty",
       {{"action", "ls"}, {"path", 5}},
       {{"path", ""}, {"dir", json::array()}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_THAT(f.send(c.cmd), testsupport::IsOk());
    EXPECT_THAT(f.out.answers(), ElementsAre(c.want));
    EXPECT_EQ(f.log, c.log);
  }
}

TEST(Driver, NULInPathNeverReachesTheFileSystem) {
  Fixture f;
  // A path with an embedded zero byte. A file system call taking a C string would cut it at
  // "/etc/passwd".
  const std::string evil("/etc/passwd\0.txt", 16);
  ASSERT_THAT(f.send(json{{"action", "ls"}, {"path", evil}}), testsupport::IsOk());
  ASSERT_THAT(f.send(json{{"action", "mkfile"}, {"path", evil}}), testsupport::IsOk());
  ASSERT_THAT(f.send(json{{"action", "upload"}, {"path", evil}, {"reqid", 1}}),
              testsupport::IsOk());
  ASSERT_THAT(f.send(json{{"action", "download"}, {"sub", "start"}, {"id", 2}, {"path", evil}}),
              testsupport::IsOk());
  ASSERT_THAT(
      f.send(json{{"action", "rm"}, {"path", "/etc"}, {"delfiles", {std::string("passwd\0x", 8)}}}),
      testsupport::IsOk());
  // No command reaches the file system. Each one is refused with a log line that mentions NUL.
  EXPECT_THAT(f.fs->calls, IsEmpty());
  // Only ls, upload and download answer. mkfile and rm are refused silently toward the caller.
  EXPECT_THAT(f.out.answers(),
              ElementsAre(json{{"path", evil}, {"dir", nullptr}},
                          json{{"action", "uploaderror"}, {"reqid", 1}},
                          json{{"action", "download"}, {"sub", "cancel"}, {"id", 2}}));
  ASSERT_EQ(f.log.size(), 5u);
  for (const auto& l : f.log) EXPECT_THAT(l, ::testing::HasSubstr("NUL"));
}

TEST(Driver, UnansweredCommands) {
  struct Case {
    std::string name;
    json cmd;
    std::vector<std::string> calls;
    std::vector<std::string> log;
    std::set<std::string> fail = {};
  };
  // The suffix on failures of commands that have no answer.
  const std::string tail = " (il protocollo non ha modo di dirlo al chiamante)";
  // mkdir passes its path uncleaned ("/a//b"), while rename and rm join onto "path" and clean. A
  // new name that leaves the folder is refused. Non-string entries in "delfiles" are skipped, and
  // only the boolean true selects RemoveAll. A failing entry does not stop the next. "", "." and
  // "..", which would name the folder itself or its parent, are refused even with "rec". An
  // unknown action, a non-string action or one in a different case does nothing.
  const Case cases[] = {
      {"mkdir as given", {{"action", "mkdir"}, {"path", "/a//b"}}, {"mkdir /a//b"}, {}},
      {"mkdir failure logged",
       {{"action", "mkdir"}, {"path", "/x"}},
       {"mkdir /x"},
       {"mkdir: no: mkdir /x" + tail},
       {"mkdir /x"}},
      {"mkdir relative",
       {{"action", "mkdir"}, {"path", "x"}},
       {},
       {"mkdir: mkdir x: percorso non assoluto" + tail}},
      {"mkfile", {{"action", "mkfile"}, {"path", "/a/f"}}, {"mkfile /a/f"}, {}},
      {"rename joins and cleans",
       {{"action", "rename"}, {"path", "/a/"}, {"oldname", "x"}, {"newname", "y"}},
       {"rename /a/x /a/y"},
       {}},
      {"rename out of the folder refused",
       {{"action", "rename"}, {"path", "/a"}, {"oldname", "x"}, {"newname", "../y"}},
       {},
       {R"(rename: rename "../y": non è il nome di una voce della cartella)" + tail}},
      {"rm each string in order",
       {{"action", "rm"}, {"path", "/a"}, {"delfiles", {"x", 3, "y"}}},
       {"remove /a/x", "remove /a/y"},
       {}},
      {"rm rec true",
       {{"action", "rm"}, {"path", "/a"}, {"rec", true}, {"delfiles", {"t"}}},
       {"removeall /a/t"},
       {}},
      {"rm rec not a bool",
       {{"action", "rm"}, {"path", "/a"}, {"rec", "yes"}, {"delfiles", {"t"}}},
       {"remove /a/t"},
       {}},
      {"rm failure logged, next tried",
       {{"action", "rm"}, {"path", "/a"}, {"delfiles", {"x", "y"}}},
       {"remove /a/x", "remove /a/y"},
       {"rm /a/x: no: remove /a/x" + tail},
       {"remove /a/x"}},
      {"rm of the folder itself refused",
       {{"action", "rm"}, {"path", "/"}, {"rec", true}, {"delfiles", {"", ".", ".."}}},
       {},
       {R"(rm /: remove "": non è il nome di una voce della cartella)" + tail,
        R"(rm /: remove ".": non è il nome di una voce della cartella)" + tail,
        R"(rm /: remove "..": non è il nome di una voce della cartella)" + tail}},
      {"rm delfiles not an array", {{"action", "rm"}, {"path", "/a"}, {"delfiles", "x"}}, {}, {}},
      {"unknown action", {{"action", "format"}, {"path", "/"}}, {}, {}},
      {"action not a string", {{"action", 1}, {"path", "/"}}, {}, {}},
      {"action compared exactly", {{"action", "MKDIR"}, {"path", "/x"}}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.fs->fail = c.fail;
    ASSERT_THAT(f.send(c.cmd), testsupport::IsOk());
    // None of these commands sends anything back, whatever the outcome.
    EXPECT_THAT(f.out.sent, IsEmpty());
    EXPECT_EQ(f.fs->calls, c.calls);
    EXPECT_EQ(f.log, c.log);
  }
}

// ---- Upload -----------------------------------------------------------------------------

TEST(Driver, UploadAnswers) {
  struct Case {
    std::string name;
    json cmd;
    std::vector<json> want;
    std::vector<std::string> calls;
  };
  // "path" and "name" are joined. A missing "reqid" answers null. "append" selects append mode.
  // Without a string "path" nothing is answered or opened. An empty path joined with "f" is
  // relative and refused before the file system is called.
  const Case cases[] = {
      {"path joined with name",
       {{"action", "upload"}, {"path", "/d"}, {"name", "f"}, {"reqid", 9}},
       {{{"action", "uploadstart"}, {"reqid", 9}}},
       {"create /d/f"}},
      {"without reqid: null",
       {{"action", "upload"}, {"path", "/d/f"}},
       {{{"action", "uploadstart"}, {"reqid", nullptr}}},
       {"create /d/f"}},
      {"append",
       {{"action", "upload"}, {"path", "/d/f"}, {"append", true}, {"reqid", "a"}},
       {{{"action", "uploadstart"}, {"reqid", "a"}}},
       {"append /d/f"}},
      {"path not a string: ignored", {{"action", "upload"}, {"name", "f"}, {"reqid", 1}}, {}, {}},
      {"open fails",
       {{"action", "upload"}, {"path", "/denied"}},
       {{{"action", "uploaderror"}, {"reqid", nullptr}}},
       {"create /denied"}},
      {"relative target",
       {{"action", "upload"}, {"path", ""}, {"name", "f"}, {"reqid", 2}},
       {{{"action", "uploaderror"}, {"reqid", 2}}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_THAT(f.send(c.cmd), testsupport::IsOk());
    EXPECT_EQ(f.out.answers(), c.want);
    EXPECT_EQ(f.fs->calls, c.calls);
  }
}

TEST(Driver, UploadDataAcksAndUnescapes) {
  Fixture f;
  ASSERT_THAT(f.send(json{{"action", "upload"}, {"path", "/f"}, {"reqid", 5}}),
              testsupport::IsOk());
  // The escaped JSON is written as data. "\0\0z" loses one zero and keeps the second. A frame
  // shaped like a block is written byte for byte while an upload is open.
  ASSERT_THAT(f.raw(std::string("\0{\"a\":1}", 8)), testsupport::IsOk());
  ASSERT_THAT(f.raw(std::string("\0\0z", 3)), testsupport::IsOk());
  ASSERT_THAT(f.raw(std::string("\x01\x00\x00\x01q", 5)), testsupport::IsOk());
  ASSERT_THAT(f.raw(""), testsupport::IsOk());  // nothing: not data
  ASSERT_THAT(f.send(json{{"action", "uploaddone"}}), testsupport::IsOk());
  const json ack = {{"action", "uploadack"}, {"reqid", 5}};
  // Three data frames bring three acks. The empty frame brings none, and "uploaddone" echoes the
  // "reqid".
  EXPECT_THAT(f.out.answers(), ElementsAre(json{{"action", "uploadstart"}, {"reqid", 5}}, ack, ack,
                                           ack, json{{"action", "uploaddone"}, {"reqid", 5}}));
  // 7 bytes of JSON, then "\0z", then the 5-byte frame as it came: 14 bytes.
  EXPECT_EQ(f.fs->files["/f"], std::string("{\"a\":1}\0z\x01\x00\x00\x01q", 14));
}

TEST(Driver, DataWithoutUploadIsIgnored) {
  Fixture f;
  // With no upload open, data, "uploaddone" and "uploadcancel" all send nothing and reach no
  // file-system call.
  ASSERT_THAT(f.raw("some bytes"), testsupport::IsOk());
  ASSERT_THAT(f.send(json{{"action", "uploaddone"}}), testsupport::IsOk());
  ASSERT_THAT(f.send(json{{"action", "uploadcancel"}}), testsupport::IsOk());
  EXPECT_THAT(f.out.sent, IsEmpty());
  EXPECT_THAT(f.fs->calls, IsEmpty());
}

TEST(Driver, UploadWriteFailureKeepsTheUploadOpen) {
  Fixture f;
  ASSERT_THAT(f.send(json{{"action", "upload"}, {"path", "/f"}, {"reqid", 1}}),
              testsupport::IsOk());
  f.fs->failWrites = true;
  ASSERT_THAT(f.raw("abc"), testsupport::IsOk());
  f.fs->failWrites = false;
  ASSERT_THAT(f.raw("def"), testsupport::IsOk());
  // The write error is answered with "uploaderror" without a "reqid" key. The upload stays open,
  // so the next chunk is written and acked normally.
  EXPECT_THAT(f.out.answers(), ElementsAre(json{{"action", "uploadstart"}, {"reqid", 1}},
                                           json{{"action", "uploaderror"}},
                                           json{{"action", "uploadack"}, {"reqid", 1}}));
  EXPECT_THAT(f.log, ElementsAre("upload: scrittura fallita: write /f: no space left on device"));
}

TEST(Driver, UploadCancelAbandons) {
  Fixture f;
  ASSERT_THAT(f.send(json{{"action", "upload"}, {"path", "/f"}, {"reqid", "u"}}),
              testsupport::IsOk());
  ASSERT_THAT(f.raw("partial"), testsupport::IsOk());
  ASSERT_THAT(f.send(json{{"action", "uploadcancel"}}), testsupport::IsOk());
  // The cancel is answered with the upload's "reqid". The data never reaches `files`, since only
  // `Finish` stores it.
  EXPECT_EQ(f.out.answers().back(), (json{{"action", "uploadcancel"}, {"reqid", "u"}}));
  EXPECT_THAT(f.fs->calls, ElementsAre("create /f", "abandon /f"));
  EXPECT_FALSE(f.fs->files.contains("/f"));
  // Nothing is open any more: more bytes are no data.
  ASSERT_THAT(f.raw("late"), testsupport::IsOk());
  // Three answers: start, ack, cancel. The late bytes add nothing.
  EXPECT_EQ(f.out.sent.size(), 3u);
}

TEST(Driver, NewUploadAndCloseAbandonTheOpenOne) {
  Fixture f;
  ASSERT_THAT(f.send(json{{"action", "upload"}, {"path", "/a"}}), testsupport::IsOk());
  ASSERT_THAT(f.send(json{{"action", "upload"}, {"path", "/b"}}), testsupport::IsOk());
  ASSERT_THAT(f.driver.Close(), testsupport::IsOk());
  // A second upload abandons the open one before opening its own. Close abandons whatever is still
  // open.
  EXPECT_THAT(f.fs->calls, ElementsAre("create /a", "abandon /a", "create /b", "abandon /b"));
  EXPECT_EQ(f.out.sent.size(), 2u);  // two uploadstart, nothing for the abandoned
}

TEST(Driver, UploadThatCannotTakeItsNameSaysError) {
  Fixture f;
  ASSERT_THAT(f.send(json{{"action", "upload"}, {"path", "/f"}, {"reqid", 3}}),
              testsupport::IsOk());
  // The data was written, but the final step fails. The caller gets "uploaderror", not
  // "uploaddone".
  f.fs->failFinish = true;
  ASSERT_THAT(f.send(json{{"action", "uploaddone"}}), testsupport::IsOk());
  EXPECT_EQ(f.out.answers().back(), (json{{"action", "uploaderror"}, {"reqid", 3}}));
  EXPECT_THAT(f.log, ElementsAre(R"(upload "/f": rename /f: device or resource busy)"));
}

// ---- Download ---------------------------------------------------------------------------

// The blocks a whole download of the file sends, the operator acking each.
std::vector<Recorder::Sent> downloadAll(Fixture& f, const std::string& path, int maxAcks = 100) {
  EXPECT_THAT(f.send(json{{"action", "download"}, {"sub", "start"}, {"id", 3}, {"path", path}}),
              testsupport::IsOk());
  std::vector<Recorder::Sent> blocks;
  for (int i = 0; i < maxAcks; ++i) {
    const std::size_t before = f.out.sent.size();
    EXPECT_THAT(
        f.send(json{{"action", "download"}, {"sub", i == 0 ? "startack" : "ack"}, {"id", 3}}),
        testsupport::IsOk());
    if (f.out.sent.size() == before) break;
    blocks.push_back(f.out.sent.back());
    if (blocks.back().last) break;
  }
  return blocks;
}

TEST(Driver, DownloadBlocks) {
  struct Case {
    std::string name;
    std::size_t size;
    std::vector<std::size_t> blocks;  // the last one flagged
  };
  // Blocks carry at most 16380 data bytes, so 40000 splits into 16380 + 16380 + 7240. An empty
  // file sends one last block of header alone.
  const Case cases[] = {
      {"empty file: one 4-byte block", 0, {0}},
      {"exactly one block", 16380, {16380}},
      {"one byte more", 16381, {16380, 1}},
      {"three blocks", 40000, {16380, 16380, 7240}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::string data(c.size, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    f.fs->files["/f"] = data;
    const auto blocks = downloadAll(f, "/f");
    ASSERT_EQ(blocks.size(), c.blocks.size());
    std::string got;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_EQ(blocks[i].data.size(), c.blocks[i]);
      // Only the final block carries the last flag.
      EXPECT_EQ(blocks[i].last, i + 1 == blocks.size());
      got += blocks[i].data;
    }
    EXPECT_EQ(got, data);
    // The start answer echoes the id and comes before any block. No data is sent until the first
    // ack.
    EXPECT_EQ(f.out.answers().front(), (json{{"action", "download"}, {"sub", "start"}, {"id", 3}}));
    // Done: further acks send nothing.
    const auto n = f.out.sent.size();
    ASSERT_THAT(f.send(json{{"action", "download"}, {"sub", "ack"}, {"id", 3}}),
                testsupport::IsOk());
    EXPECT_EQ(f.out.sent.size(), n);
  }
}

TEST(Driver, DownloadAcksMatchByText) {
  Fixture f;
  f.fs->files["/f"] = std::string(20000, 'x');
  ASSERT_THAT(f.send(json{{"action", "download"}, {"sub", "start"}, {"id", 3}, {"path", "/f"}}),
              testsupport::IsOk());
  // An ack with a different id, an ack with no id, and an unknown "sub" are all ignored. Only the
  // start answer has been sent so far.
  ASSERT_THAT(f.send(json{{"action", "download"}, {"sub", "ack"}, {"id", 4}}), testsupport::IsOk());
  ASSERT_THAT(f.send(json{{"action", "download"}, {"sub", "ack"}}), testsupport::IsOk());
  ASSERT_THAT(f.send(json{{"action", "download"}, {"sub", "nope"}, {"id", 3}}),
              testsupport::IsOk());
  EXPECT_EQ(f.out.sent.size(), 1u);
  // The string "3" matches the numeric id 3, because IDs compare by text. The 20000-byte file's
  // first block is therefore sent, and it is not last.
  ASSERT_THAT(f.send(json{{"action", "download"}, {"sub", "ack"}, {"id", "3"}}),
              testsupport::IsOk());
  ASSERT_EQ(f.out.sent.size(), 2u);
  EXPECT_TRUE(f.out.sent[1].block);
  EXPECT_FALSE(f.out.sent[1].last);
}

TEST(Driver, SecondStartCancelsTheFirst) {
  Fixture f;
  f.fs->files["/a"] = "aaa";
  f.fs->files["/b"] = "bb";
  // The second start cancels the first before answering its own start. The later ack for id 1 then
  // finds nothing and sends nothing.
  ASSERT_THAT(f.send(json{{"action", "download"}, {"sub", "start"}, {"id", 1}, {"path", "/a"}}),
              testsupport::IsOk());
  ASSERT_THAT(f.send(json{{"action", "download"}, {"sub", "start"}, {"id", 2}, {"path", "/b"}}),
              testsupport::IsOk());
  ASSERT_THAT(f.send(json{{"action", "download"}, {"sub", "ack"}, {"id", 1}}), testsupport::IsOk());
  ASSERT_THAT(f.send(json{{"action", "download"}, {"sub", "ack"}, {"id", 2}}), testsupport::IsOk());
  ASSERT_EQ(f.out.sent.size(), 4u);
  EXPECT_EQ(f.out.sent[0].value, (json{{"action", "download"}, {"sub", "start"}, {"id", 1}}));
  EXPECT_EQ(f.out.sent[1].value, (json{{"action", "download"}, {"sub", "cancel"}, {"id", 1}}));
  EXPECT_EQ(f.out.sent[2].value, (json{{"action", "download"}, {"sub", "start"}, {"id", 2}}));
  EXPECT_EQ(f.out.sent[3].data, "bb");
  EXPECT_TRUE(f.out.sent[3].last);
}

TEST(Driver, DownloadStartFailureAndStop) {
  Fixture f;
  ASSERT_THAT(
      f.send(json{{"action", "download"}, {"sub", "start"}, {"id", "x"}, {"path", "/none"}}),
      testsupport::IsOk());
  // An open failure answers "cancel" with the requested id and logs the path and the error.
  EXPECT_EQ(f.out.answers().back(), (json{{"action", "download"}, {"sub", "cancel"}, {"id", "x"}}));
  EXPECT_THAT(f.log, ElementsAre(R"(download "/none": open /none: no such file or directory)"));

  f.fs->files["/f"] = std::string(20000, 'y');
  ASSERT_THAT(f.send(json{{"action", "download"}, {"sub", "start"}, {"path", "/f"}}),
              testsupport::IsOk());
  // A start without "id" echoes null.
  EXPECT_EQ(f.out.answers().back(),
            (json{{"action", "download"}, {"sub", "start"}, {"id", nullptr}}));
  // "stop" ends the download, so the following ack sends no more of the 20000 bytes.
  ASSERT_THAT(f.send(json{{"action", "download"}, {"sub", "stop"}}), testsupport::IsOk());
  const auto n = f.out.sent.size();
  ASSERT_THAT(f.send(json{{"action", "download"}, {"sub", "ack"}}), testsupport::IsOk());
  EXPECT_EQ(f.out.sent.size(), n);
}

TEST(Driver, ShortFileAndReadErrorsSendEmptyBlocksUntilTheSize) {
  Fixture f;
  f.fs->files["/f"] = "abc";
  // Data "abc" under a recorded size of 5, with the first read failing.
  f.fs->sizes["/f"] = 5;  // it shrank after the start
  f.fs->failReads = 1;
  ASSERT_THAT(f.send(json{{"action", "download"}, {"sub", "start"}, {"id", 1}, {"path", "/f"}}),
              testsupport::IsOk());
  for (int i = 0; i < 3; ++i) {
    ASSERT_THAT(f.send(json{{"action", "download"}, {"sub", "ack"}, {"id", 1}}),
                testsupport::IsOk());
  }
  // The start answer plus one block per ack. The failed read gives an empty block, then "abc",
  // then an empty block because the data ran out 2 bytes short. None is last, since 5 bytes were
  // never reached.
  ASSERT_EQ(f.out.sent.size(), 4u);
  EXPECT_EQ(f.out.sent[1].data, "");  // the read error
  EXPECT_EQ(f.out.sent[2].data, "abc");
  EXPECT_EQ(f.out.sent[3].data, "");  // at the end, short of the size
  for (int i = 1; i < 4; ++i) EXPECT_FALSE(f.out.sent[i].last);
}

TEST(Driver, SendErrorsAreReturned) {
  Fixture f;
  f.fs->files["/f"] = "abc";
  // Every send fails from here on. Each command that sends something must return that error from
  // `Frame`.
  f.out.fail = Error::New("relay gone");
  EXPECT_EQ(f.send(json{{"action", "ls"}, {"path", ""}}).Text(), "relay gone");
  EXPECT_EQ(
      f.send(json{{"action", "download"}, {"sub", "start"}, {"id", 1}, {"path", "/f"}}).Text(),
      "relay gone");
  EXPECT_EQ(f.send(json{{"action", "download"}, {"sub", "ack"}, {"id", 1}}).Text(), "relay gone");
  EXPECT_EQ(f.send(json{{"action", "upload"}, {"path", "/u"}}).Text(), "relay gone");
  // The upload opened even though its answer failed, so these bytes are data, and their ack's
  // failure is returned.
  EXPECT_EQ(f.raw("data").Text(), "relay gone");
  // mkdir sends nothing, so the failing output never shows.
  EXPECT_THAT(f.send(json{{"action", "mkdir"}, {"path", "/d"}}), testsupport::IsOk());
}

// An upload and a download run at once in one session, each keeping its own state.
TEST(Driver, UploadAndDownloadAtOnce) {
  Fixture f;
  f.fs->files["/src"] = "download me";
  ASSERT_THAT(f.send(json{{"action", "upload"}, {"path", "/dst"}, {"reqid", 1}}),
              testsupport::IsOk());
  ASSERT_THAT(f.send(json{{"action", "download"}, {"sub", "start"}, {"id", 2}, {"path", "/src"}}),
              testsupport::IsOk());
  ASSERT_THAT(f.raw("up"), testsupport::IsOk());
  ASSERT_THAT(f.send(json{{"action", "download"}, {"sub", "startack"}, {"id", 2}}),
              testsupport::IsOk());
  ASSERT_THAT(f.send(json{{"action", "uploaddone"}}), testsupport::IsOk());
  EXPECT_EQ(f.fs->files["/dst"], "up");
  // Sent in order: uploadstart, download start, uploadack, then the download's only block, flagged
  // last.
  EXPECT_EQ(f.out.sent[3].data, "download me");
  EXPECT_TRUE(f.out.sent[3].last);
}

}  // namespace
}  // namespace tavo::devices::files
