// Temporary folders for tests: each a fresh, uniquely named folder below the
// system's temporary folder, removed with everything in it.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace tavo::testsupport {

// Makes a new folder "<tmp>/<prefix>-<random>" (mode 0755, whatever the
// umask) and returns its path.
Result<std::string> MakeTempDir(std::string_view prefix);

// A temporary folder that lives as long as this object.
class TempDir {
 public:
  // kOwnerOnly makes the folder itself reachable by its owner alone, as for
  // the tests that let other accounts probe what is inside.
  enum Access { kDefault, kOwnerOnly };
  explicit TempDir(std::string_view prefix = "tavo-test", Access access = kDefault);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the folder.
  std::string operator/(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace tavo::testsupport
