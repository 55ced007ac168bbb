// The POSIX release of restic: the program itself, bzip2-compressed, read
// with libarchive (loaded on first use, libarchive_posix.cpp).
#include <memory>

#include "backup/restic/libarchive.h"
#include "backup/restic/restic_internal.h"

namespace tavo::restic {

namespace {

using internal::Libarchive;

struct ArchiveFree {
  const Libarchive* lib;
  void operator()(archive* a) const noexcept { lib->read_free(a); }
};

std::string archiveReason(const Libarchive& lib, archive* a) {
  const char* s = lib.error_string(a);
  return s != nullptr ? s : "unknown error";
}

// The current entry's data, whole, up to the largest program taken: a few
// kilobytes of bzip2 can unpack to gigabytes.
Result<std::string> readEntry(const Libarchive& lib, archive* a) {
  std::string data;
  char buf[64 << 10];
  for (;;) {
    la_ssize_t n = lib.read_data(a, buf, sizeof buf);
    if (n < 0) return Errorf("reading restic archive: {}", archiveReason(lib, a));
    if (n == 0) return data;
    if (static_cast<std::size_t>(n) > internal::kMaxProgram - data.size()) {
      return Error::New("reading restic archive: entry too large");
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

Result<std::string> internal::bzip2Program(std::string_view data) {
  auto loaded = internal::libarchive();
  if (!loaded) return loaded.error();
  const Libarchive& lib = **loaded;
  std::unique_ptr<archive, ArchiveFree> a(lib.read_new(), ArchiveFree{&lib});
  if (!a) return Error::New("reading restic archive: out of memory");
  // The POSIX release is the program itself, bzip2-compressed.
  lib.support_filter_bzip2(a.get());
  lib.support_format_raw(a.get());
  if (lib.open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) {
    return Errorf("reading restic archive: {}", archiveReason(lib, a.get()));
  }
  const Error noProgram = Error::New("no restic entry in restic archive");
  archive_entry* entry = nullptr;
  for (;;) {
    int r = lib.next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return noProgram;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      return Errorf("reading restic archive: {}", archiveReason(lib, a.get()));
    }
    // Without the bzip2 layer the raw reader would hand out any file as is.
    if (lib.filter_code(a.get(), 0) != ARCHIVE_FILTER_BZIP2) return noProgram;
    return readEntry(lib, a.get());
  }
}

}  // namespace tavo::restic
