// The zip release of restic, downloaded from the network: any bytes are
// read without a fault, and whatever the reader takes out of an archive fits
// the program limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "backup/restic/restic_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view zip(reinterpret_cast<const char*>(data), size);
  auto program = tavo::restic::internal::programFromZip(zip);
  if (program && program->size() > tavo::restic::internal::kMaxProgram) std::abort();
  return 0;
}
