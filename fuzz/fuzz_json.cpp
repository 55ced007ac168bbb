// Any bytes through ParseJSON; what it accepts must come back unchanged
// through both encoders.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json.h"

namespace {

// True when `indented` is `compact` with JSON whitespace added only next to
// structural characters and outside strings: both are then one document.
// Linear in the indented text, which deep nesting makes quadratic in the
// input (the indentation of each level); parsing that back took seconds.
bool sameDocument(std::string_view compact, std::string_view indented) {
  const auto structural = [](char c) {
    return c == '[' || c == ']' || c == '{' || c == '}' || c == ',' || c == ':';
  };
  const auto space = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
  std::size_t i = 0, j = 0;
  bool inString = false;
  while (j < indented.size()) {
    if (!inString && space(indented[j])) {
      std::size_t k = j;
      while (k < indented.size() && space(indented[k])) ++k;
      const bool afterStructural = j > 0 && structural(indented[j - 1]);
      const bool beforeStructural = k < indented.size() && structural(indented[k]);
      if (!afterStructural && !beforeStructural) return false;
      j = k;
      continue;
    }
    const char c = indented[j];
    if (i >= compact.size() || compact[i] != c) return false;
    if (inString && c == '\\') {
      // The escaped character, whatever it is, is copied as it stands.
      ++i;
      ++j;
      if (j >= indented.size() || i >= compact.size() || compact[i] != indented[j]) return false;
    } else if (c == '"') {
      inString = !inString;
    }
    ++i;
    ++j;
  }
  return i == compact.size();
}

// Parsing the indented text back is kept for all but the deepest documents.
constexpr std::size_t kParseBackLimit = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = tavo::ParseJSON(text);
  if (!doc) return 0;
  const std::string compact = tavo::EncodeCompact(*doc);
  auto again = tavo::ParseJSON(compact);
  if (!again || *again != *doc) std::abort();
  const std::string indented = tavo::EncodeIndented(*doc);
  if (!sameDocument(compact, indented)) std::abort();
  if (indented.size() <= kParseBackLimit) {
    auto back = tavo::ParseJSON(indented);
    if (!back || *back != *doc) std::abort();
  }
  return 0;
}
