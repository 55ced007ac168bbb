// The bytes the stand-in writes for "bytes:N", so that a test knows exactly
// which tail to expect.
#pragma once

#include <cstddef>
#include <string>

namespace tavo::fleet::testing {

// Lines of 100 bytes: a four-digit number, 95 letters and a line feed,
// cut after n bytes.
inline std::string StandInBytes(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; out.size() < n; ++i) {
    std::string num = std::to_string(i % 10000);
    out += std::string(4 - num.size(), '0') + num;
    out += std::string(95, static_cast<char>('a' + i % 26));
    out += '\n';
  }
  out.resize(n);
  return out;
}

}  // namespace tavo::fleet::testing
