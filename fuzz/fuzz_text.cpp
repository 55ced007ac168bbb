// The small text parsers: times and hexadecimal from the appliance, quoting
// of any text, and PEM bundles. The first byte picks the parser, the rest is
// its input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/crypto.h"
#include "common/strings.h"

namespace {

void rfc3339(std::string_view s) {
  auto t = tavo::ParseRFC3339(s);
  // A year outside 0..9999 in UTC has no RFC 3339 form to go back to.
  if (!t) return;
  const auto year = tavo::ToCivilUTC(*t).year;
  if (year < 0 || year > 9999) return;
  auto again = tavo::ParseRFC3339(tavo::FormatRFC3339(*t));
  if (!again || *again != *t) std::abort();
}

void unhex(std::string_view s) {
  auto bytes = tavo::Unhex(s);
  if (!bytes) return;
  if (tavo::Hex(*bytes) != tavo::ToLower(s)) std::abort();
}

void quote(std::string_view s) {
  const std::string q = tavo::Quote(s);
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') std::abort();
}

void pem(std::string_view s) {
  for (const auto& block : tavo::crypto::DecodeAllPEM(s)) {
    if (!block.headers.empty()) continue;
    auto again = tavo::crypto::DecodePEM(tavo::crypto::EncodePEM(block));
    if (!again || *again != block) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      rfc3339(text);
      break;
    case 1:
      unhex(text);
      break;
    case 2:
      quote(text);
      break;
    case 3:
      pem(text);
      break;
  }
  return 0;
}
