// What only the tests reach: the message reader, the id comparison, the path
// rules, and the file system the driver works on, with the machine's own
// implementation in the platform file.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "devices/files/files.h"

namespace tavo::devices::files::internal {

// ---- Messages -------------------------------------------------------------------

enum class FrameKind { kNothing, kCommand, kBlock };

struct ReadFrameResult {
  FrameKind Kind = FrameKind::kNothing;
  nlohmann::json Command;  // kCommand: the object
  bool Last = false;       // kBlock
  std::string Data;        // kBlock
};

// A command is a message that begins with "{" and decodes as a JSON object;
// a data block begins with 0x01 and has more than 3 bytes; anything else is
// nothing.
ReadFrameResult ReadFrame(std::string_view msg);

// Upload data: the message, less a leading 0x00.
std::string_view UnescapeUploadChunk(std::string_view msg);

// Two ids match when both are absent or their texts are equal: a string is
// its text, a number its shortest decimal form, anything else its compact
// JSON.
bool sameID(const std::optional<nlohmann::json>& a, const std::optional<nlohmann::json>& b);

// ---- Paths ----------------------------------------------------------------------

// Lexical clean-up of a path with "/" separators: repeated separators, "."
// and ".." folded away; "" gives ".".
std::string cleanSlash(std::string_view path);
// The two joined by "/" and cleaned; an empty element is left out, and two
// empty ones give "".
std::string joinSlash(std::string_view a, std::string_view b);

// The same for Windows paths: "/" read as "\", the volume ("C:" or
// "\\server\share") kept in front and never left by "..".
std::string cleanWindows(std::string_view path);
std::string joinWindows(std::string_view a, std::string_view b);
// A drive letter, a colon and a separator, or a share "\\server\share".
// Device paths ("\\?\...", "\\.\...") are not: they reach raw disks,
// pipes and consoles past the system's checks on names.
bool isAbsWindows(std::string_view path);
// The "dt" text of a Windows drive type (GetDriveTypeW's 2 to 6); empty
// for the others.
std::string driveTypeName(unsigned driveType);

// ---- The file system ------------------------------------------------------------

// An upload being written: under a temporary name until Finish.
class Upload {
 public:
  virtual ~Upload() = default;
  // Writes all of data.
  virtual Error Write(std::string_view data) = 0;
  // Makes the written data durable and gives it the target's name.
  virtual Error Finish() = 0;
  // Removes what was written; the target stays as it was.
  virtual Error Abandon() = 0;
};

// A regular file open for reading.
class Download {
 public:
  virtual ~Download() = default;
  // Up to buf.size() bytes; 0 at the end.
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
  // The size when it was opened; 0 when unknown.
  virtual std::int64_t Size() const = 0;
};

// Every call gets a path the driver has checked: absolute, without NUL.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual bool IsAbs(std::string_view path) const = 0;
  // The platform's path join, which also cleans.
  virtual std::string Join(std::string_view a, std::string_view b) const = 0;
  virtual std::vector<Entry> Drives() = 0;
  // The folder's entries sorted by name.
  virtual Result<std::vector<Entry>> ReadDir(const std::string& path) = 0;
  // The folder and its missing parents (0755).
  virtual Error MkdirAll(const std::string& path) = 0;
  // An empty file (0644) unless a regular file is there already.
  virtual Error MakeFile(const std::string& path) = 0;
  // Replaces an entry of the new name.
  virtual Error Rename(const std::string& from, const std::string& to) = 0;
  // A file or an empty folder.
  virtual Error Remove(const std::string& path) = 0;
  // A tree, without following links; a missing path is no error.
  virtual Error RemoveAll(const std::string& path) = 0;
  virtual Result<std::unique_ptr<Upload>> OpenUpload(const std::string& path, bool append) = 0;
  virtual Result<std::unique_ptr<Download>> OpenDownload(const std::string& path) = 0;
};

// The machine's own.
std::shared_ptr<FileSystem> osFileSystem();

// ---- Drives on Linux (pure, from the mount table) ----------------------------------

struct Mount {
  std::string MountPoint;
  std::string FSType;
  std::string Source;
  bool operator==(const Mount&) const = default;
};

// The mounts of /proc/self/mountinfo, octal escapes in paths decoded;
// malformed lines are skipped.
std::vector<Mount> parseMountinfo(std::string_view text);

// The drive type of a file system type, or empty when it is a pseudo file
// system that is no drive. removable: the block device says so.
std::string driveTypeOf(const Mount& m, bool removable);

// "/" first, then every real file system's mount point once (the last mount
// on a point is the one seen), sorted.
std::vector<Mount> driveMounts(const std::vector<Mount>& mounts);

}  // namespace tavo::devices::files::internal
