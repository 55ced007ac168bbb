#include "common/os.h"

namespace tavo::os {

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != kSeparator && out.back() != '/') out += kSeparator;
  out += b;
  return out;
}

}  // namespace tavo::os
