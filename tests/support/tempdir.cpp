#include "support/tempdir.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>

#include "common/os.h"

namespace tavo::testsupport {

namespace fs = std::filesystem;

Result<std::string> MakeTempDir(std::string_view prefix) {
  std::random_device rd;
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return Error::FromCode("temporary folder", ec);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path dir = base / fmt::format("{}-{:08x}", prefix, rd());
    if (fs::create_directory(dir, ec)) {
      // Writable by root alone whatever the umask: a base folder may be made
      // below it, and the agent refuses one below folders others may change.
      fs::permissions(dir, fs::perms(0755), ec);
      if (ec) return Error::FromCode(fmt::format("chmod {}", dir.string()), ec);
      return dir.string();
    }
    if (ec) return Error::FromCode(fmt::format("mkdir {}", dir.string()), ec);
  }
  return Error::New("no free temporary folder name");
}

TempDir::TempDir(std::string_view prefix, Access access) {
  auto dir = MakeTempDir(prefix);
  std::error_code ec;
  if (dir && access == kOwnerOnly) fs::permissions(*dir, fs::perms::owner_all, ec);
  if (ec) dir = tl::unexpected(Error::FromCode("chmod " + *dir, ec));
  if (!dir) {
    // Nothing a test could do without its folder.
    std::cerr << "cannot make a temporary folder: " << dir.error().Text() << "\n";
    std::abort();
  }
  path_ = *dir;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::operator/(std::string_view name) const { return os::JoinPath(path_, name); }

}  // namespace tavo::testsupport
