// The file driver of a file session: the remote operator lists drives and
// folders, makes folders and empty files, renames, deletes, uploads and
// downloads. The relay tunnel hands it every message of the session that is
// not the tunnel's own; it answers through the session's output. At most one
// upload and one download are open at a time; the operator paces both, one
// acknowledgement per block.
//
// The driver acts with the agent's rights. Paths are taken as the operator
// sends them, but a relative path, a path holding a NUL byte, or a special
// file (folder, pipe, device, socket) where a regular file is needed is
// refused rather than acted upon. An upload is written to a temporary file
// beside its target and takes the target's name only once it is complete.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "devices/tunnel/tunnel.h"

namespace tavo::devices::files {

// Where the driver answers: JSON and data blocks, both as binary messages.
using Out = tunnel::Out;

// The largest data of one block; with its 4-byte header a block is at most
// 16,384 bytes.
inline constexpr std::size_t kBlockData = 16380;

// One data block: 0x01, 0x00 0x00, the last flag (0x01 or 0x00), the data.
std::string BuildBlock(bool last, std::string_view data);

// "2025-01-31T14:25:01.500Z": UTC, always three digits of milliseconds.
std::string FormatModified(std::chrono::system_clock::time_point t);

// Entry types.
inline constexpr int kTypeDrive = 1;
inline constexpr int kTypeFolder = 2;
inline constexpr int kTypeFile = 3;

// One row of a listing.
struct Entry {
  std::string Name;
  int Type = 0;
  std::optional<std::int64_t> Size;
  std::optional<std::int64_t> Free;
  std::string Modified;
  std::string DriveType;

  bool operator==(const Entry&) const = default;
};

// The row as the operator reads it: "n", "t", then "s", "f", "d", "dt" when
// they are there.
nlohmann::ordered_json EncodeEntry(const Entry& e);

// Why a path is refused before anything touches it.
inline const Error ErrRelativePath = Error::New("percorso non assoluto");
inline const Error ErrNULInPath = Error::New("il percorso contiene un byte NUL");
inline const Error ErrNotRegular = Error::New("non è un file regolare");
inline const Error ErrSymlink = Error::New("è un collegamento simbolico");

namespace internal {
class FileSystem;
class Upload;
class Download;
}  // namespace internal

using LogFunc = std::function<void(const std::string& line)>;

class Driver final : public tunnel::FileDriver {
 public:
  // A driver on the machine's own file system.
  explicit Driver(LogFunc log);
  // A driver on the given file system (tests).
  Driver(LogFunc log, std::shared_ptr<internal::FileSystem> fs);
  ~Driver() override;
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Ends an open download and abandons an open upload: an unfinished
  // upload never takes its target's name.
  Error Close() override;
  // Handles one message; an error only when sending an answer failed.
  Error Frame(std::string_view msg, Out& out) override;

 private:
  void logf(const std::string& line) const;
  void logUnanswered(std::string_view what, const Error& err) const;
  Error onCommand(const nlohmann::json& cmd, Out& out);
  Error onUploadData(std::string_view msg, Out& out);
  Error ls(const nlohmann::json& cmd, Out& out);
  void mkdir(const nlohmann::json& cmd);
  void mkfile(const nlohmann::json& cmd);
  void rename(const nlohmann::json& cmd);
  void rm(const nlohmann::json& cmd);
  Error upload(const nlohmann::json& cmd, Out& out);
  Error uploadEnd(bool cancel, Out& out);
  Error downloadCmd(const nlohmann::json& cmd, Out& out);
  void closeUpload();
  void closeDownload();

  LogFunc Log;
  std::shared_ptr<internal::FileSystem> fs_;
  std::unique_ptr<internal::Upload> upload_;
  nlohmann::json uploadID;  // null when the request had none
  std::string uploadTo;
  std::unique_ptr<internal::Download> download_;
  std::optional<nlohmann::json> downloadID;
  std::int64_t downloadSize = 0;
  std::int64_t downloadSent = 0;
};

// A new driver whose log lines go to log (which may be absent).
std::shared_ptr<Driver> New(LogFunc log);

}  // namespace tavo::devices::files
