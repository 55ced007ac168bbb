/*
 * Builds path strings. JoinPath adds the platform separator between two parts unless the first
 * already ends in either separator, and DirName keeps what precedes the last separator.
 */
#include "common/os.h"

namespace tavo::os {

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != kSeparator && out.back() != '/') out += kSeparator;
  out += b;
  return out;
}

std::string DirName(std::string_view path) {
#ifdef _WIN32
  const auto sep = path.find_last_of("\\/");
#else
  const auto sep = path.find_last_of('/');
#endif
  if (sep == std::string_view::npos) return "";
  if (sep == 0) return std::string(1, path[0]);
  return std::string(path.substr(0, sep));
}

}  // namespace tavo::os
