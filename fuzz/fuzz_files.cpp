// The file driver, fed by a hostile operator. The first byte picks the
// reader:
//   0  a whole file session, message by message, on a file system in
//      memory: each message is a 16-bit big-endian length and the bytes;
//   1  one message (ReadFrame, UnescapeUploadChunk) and the path rules
//      (cleanSlash, joinSlash);
//   2  a mount table (parseMountinfo, driveMounts, driveTypeOf).
// Nothing may crash; the file system only ever sees absolute paths without
// NUL; no block is larger than a block may be, and no block follows the last
// one of a download.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "devices/files/files.h"
#include "devices/files/files_internal.h"

namespace files = tavo::devices::files;
namespace internal = tavo::devices::files::internal;
using tavo::Error;
using tavo::Result;

namespace {

// Each MemFS method that opens, lists, creates, renames or removes a path calls this first, so the
// run aborts the moment the driver hands the file system an empty path, a relative path or one
// holding a NUL.
void checkPath(const std::string& p) {
  if (p.empty() || p[0] != '/' || p.find('\0') != std::string::npos) std::abort();
}

// A fresh MemFS is built for every case-0 input, so each session starts from the same two files,
// "/f" with 40000 bytes and the empty "/e", and from nothing else.
class MemFS final : public internal::FileSystem {
 public:
  // An upload gathers its bytes in memory and only becomes a file on Finish, which stores it under
  // its path and replaces any file already there. The raw fs pointer relies on the MemFS outliving
  // the upload.
  struct Up final : internal::Upload {
    Up(MemFS* fs, std::string path) : fs(fs), path(std::move(path)) {}
    Error Write(std::string_view d) override {
      // The 1 MiB cap (1 << 20 = 1048576 bytes) bounds memory: with 1048000 bytes held, a
      // 1000-byte write makes 1049000, so it fails with "full" and nothing is appended.
      if (data.size() + d.size() > (1 << 20)) return Error::New("full");
      data += d;
      return {};
    }
    Error Finish() override {
      fs->files[path] = std::make_shared<const std::string>(std::move(data));
      return {};
    }
    Error Abandon() override { return {}; }
    MemFS* fs;
    std::string path;
    std::string data;
  };
  // A file's content is shared, never copied: the files of every input
  // start from the same large one.
  using Content = std::shared_ptr<const std::string>;
  // Reads walk the shared content from pos. With a 16384-byte buffer, "/f" yields 16384, 16384 and
  // 7232 bytes, then 0 for every later read.
  struct Down final : internal::Download {
    explicit Down(Content d) : data(std::move(d)) {}
    Result<std::size_t> Read(std::span<char> buf) override {
      // pos only ever grows by n, which is at most what remains, so the subtraction cannot wrap.
      const std::size_t n = std::min(buf.size(), data->size() - pos);
      std::copy_n(data->data() + pos, n, buf.data());
      pos += n;
      return n;
    }
    std::int64_t Size() const override { return static_cast<std::int64_t>(data->size()); }
    Content data;
    std::size_t pos = 0;
  };

  bool IsAbs(std::string_view p) const override { return !p.empty() && p[0] == '/'; }
  std::string Join(std::string_view a, std::string_view b) const override {
    return internal::joinSlash(a, b);
  }
  std::vector<files::Entry> Drives() override {
    return {{"/", files::kTypeDrive, 1, 1, "", "fixed"}};
  }
  // Every stored file is listed whatever directory is asked for, by its full path and with size 0.
  Result<std::vector<files::Entry>> ReadDir(const std::string& p) override {
    checkPath(p);
    std::vector<files::Entry> out;
    for (const auto& [name, data] : files) out.push_back({name, files::kTypeFile, 0, {}, "", ""});
    return out;
  }
  Error MkdirAll(const std::string& p) override { return touch(p); }
  Error MakeFile(const std::string& p) override { return touch(p); }
  // Renaming only checks both paths; the map stays as it was.
  Error Rename(const std::string& a, const std::string& b) override {
    checkPath(a);
    checkPath(b);
    return {};
  }
  Error Remove(const std::string& p) override { return erase(p); }
  Error RemoveAll(const std::string& p) override { return erase(p); }
  Result<std::unique_ptr<internal::Upload>> OpenUpload(const std::string& p, bool) override {
    checkPath(p);
    return std::unique_ptr<internal::Upload>(std::make_unique<Up>(this, p));
  }
  Result<std::unique_ptr<internal::Download>> OpenDownload(const std::string& p) override {
    checkPath(p);
    auto it = files.find(p);
    if (it == files.end()) return Error::New("missing");
    return std::unique_ptr<internal::Download>(std::make_unique<Down>(it->second));
  }

  // emplace leaves existing content alone, so touching "/f" keeps its 40000 bytes. Past 64 entries
  // it still succeeds but stores nothing, which bounds memory.
  Error touch(const std::string& p) {
    checkPath(p);
    if (files.size() < 64) files.emplace(p, empty());
    return {};
  }
  // Removing a path that is not stored fails with "missing", so a second remove of the same path
  // fails.
  Error erase(const std::string& p) {
    checkPath(p);
    return files.erase(p) ? Error() : Error::New("missing");
  }

  // Function-local statics are made once and shared by every input; the content is const, so no
  // session can change what the next one starts with.
  static Content empty() {
    static const Content e = std::make_shared<const std::string>();
    return e;
  }
  static Content large() {
    static const Content f = std::make_shared<const std::string>(40000, 'x');
    return f;
  }
  std::map<std::string, Content> files = {{"/f", large()}, {"/e", empty()}};
};

// Blocks may not exceed kBlockData, and once a block marked last arrives, any further block aborts
// until a JSON message with action "download" and sub "start" resets ended.
class CheckingOut final : public files::Out {
 public:
  Error JSON(const nlohmann::json& v) override {
    if (!v.is_object()) std::abort();
    if (v.contains("action") && v["action"] == "download" && v["sub"] == "start") ended = false;
    return {};
  }
  Error Block(bool last, std::string_view data) override {
    if (data.size() > files::kBlockData || ended) std::abort();
    if (last) ended = true;
    return {};
  }
  bool ended = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  switch (data[0] % 3) {
    case 0: {
      files::Driver d([](const std::string&) {}, std::make_shared<MemFS>());
      CheckingOut out;
      std::size_t pos = 0;
      while (pos + 2 <= in.size()) {
        // Two big-endian bytes give the length, so 0x01 0x02 means 258. substr cuts short a
        // message that runs past the input, and a single trailing byte is left unread.
        const std::size_t len =
            (static_cast<std::uint8_t>(in[pos]) << 8) | static_cast<std::uint8_t>(in[pos + 1]);
        pos += 2;
        const std::string_view msg = in.substr(pos, len);
        pos += msg.size();
        if (d.Frame(msg, out)) std::abort();  // this output never fails
      }
      (void)d.Close();
      break;
    }
    case 1: {
      const auto f = internal::ReadFrame(in);
      if (f.Kind == internal::FrameKind::kCommand && !f.Command.is_object()) std::abort();
      // A block frame's data is the input less its 4-byte header.
      if (f.Kind == internal::FrameKind::kBlock && f.Data.size() + 4 != in.size()) std::abort();
      // Unescaping may shorten the chunk by at most one byte.
      if (internal::UnescapeUploadChunk(in).size() + 1 < in.size()) std::abort();
      const std::string c = internal::cleanSlash(in);
      if (internal::cleanSlash(c) != c) std::abort();
      const std::size_t half = in.size() / 2;
      // The input's first half, made absolute, is joined with its second half; for "abcd" that is
      // "/ab" with "cd", and the result must stay absolute.
      const std::string j =
          internal::joinSlash("/" + std::string(in.substr(0, half)), in.substr(half));
      if (j.empty() || j[0] != '/') std::abort();
      break;
    }
    case 2: {
      const auto mounts = internal::parseMountinfo(in);
      const auto drives = internal::driveMounts(mounts);
      // Even empty or garbled mountinfo must yield a first drive mounted at "/".
      if (drives.empty() || drives[0].MountPoint != "/") std::abort();
      for (const auto& m : mounts) (void)internal::driveTypeOf(m, true);
      break;
    }
  }
  return 0;
}
