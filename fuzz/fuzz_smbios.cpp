// The SMBIOS structure table as firmware hands it over: every byte is the
// table. Besides surviving any bytes, the structures must lie inside the
// input, and every value read from them must come out of it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json.h"
#include "devices/sysinfo/sysinfo.h"
#include "devices/sysinfo/sysinfo_internal.h"

namespace sysinfo = tavo::devices::sysinfo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view table(reinterpret_cast<const char*>(data), size);
  std::size_t covered = 0;
  for (const sysinfo::Structure& s : sysinfo::ParseSMBIOS(table)) {
    if (s.Data.size() < 4 || static_cast<unsigned char>(s.Data[1]) != s.Data.size()) std::abort();
    covered += s.Data.size();
    for (const auto& str : s.Strings) covered += str.size();
    if (covered > size) std::abort();
    for (std::size_t off = 0; off <= s.Data.size(); ++off) {
      const std::string text = s.Text(off);
      if (text.size() > size) std::abort();
      const std::string uuid = s.UUID(off);
      if (!uuid.empty() && uuid.size() != 36) std::abort();
    }
  }
  (void)sysinfo::InstalledMemoryBytes(table);
  // All the way to the message the server and the -inventory output get.
  sysinfo::internal::Found found;
  found.smbios = std::string(table);
  const sysinfo::Machine m = sysinfo::internal::machineFrom("linux", found);
  (void)tavo::EncodeIndented(m.SysInfo());
  return 0;
}
