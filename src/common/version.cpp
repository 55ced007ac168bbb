#include "common/version.h"

#include "common/sync.h"

namespace tavo {
namespace {
Synchronized<std::string>& cell() {
  static Synchronized<std::string> v;
  return v;
}
}  // namespace

void PublishVersion(std::string version) { cell().Set(std::move(version)); }

std::string PublishedVersion() {
  std::string v = cell().Get();
  return v.empty() ? "dev" : v;
}

}  // namespace tavo
