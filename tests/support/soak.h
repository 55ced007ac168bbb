// The sizes and seeds the reliability suites take from their environment
// (TAVO_SOAK_*, set by scripts/soak).
#pragma once

#include <cstdlib>

namespace tavo::testsupport {

// The whole positive number in the variable `name`, else `fallback`: a typo
// must not turn a suite into one that runs nothing.
inline long long SoakNumber(const char* name, long long fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  const long long n = std::strtoll(v, &end, 10);
  return (end != nullptr && *end == '\0' && n > 0) ? n : fallback;
}

}  // namespace tavo::testsupport
