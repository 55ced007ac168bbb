/*
 * Loads libarchive by its soname on the first call of libarchive() and fills each slot of the
 * Libarchive table by name with dlsym. The outcome, either the table or the error, is kept in a
 * function-local static that every later call returns.
 */
#include <dlfcn.h>

#include <string>

#include "backup/restic/libarchive.h"

namespace tavo::restic::internal {

namespace {

// The soname of libarchive 3 (Debian's libarchive13).
constexpr const char* kSoname = "libarchive.so.13";

Result<Libarchive> load() {
  // RTLD_NOW resolves every symbol at load time, so a broken library fails here rather than at
  // some later call.
  void* lib = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    return Errorf("cannot unpack restic without {}: {}", kSoname,
                  why != nullptr ? why : "not found");
  }
  Libarchive l{};
  const char* missing = nullptr;
  auto find = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
    // Only the first unresolved name is kept, so the error names a single symbol even when several
    // are missing.
    if (fn == nullptr && missing == nullptr) missing = name;
  };
  find(l.read_new, "archive_read_new");
  find(l.read_free, "archive_read_free");
  find(l.error_string, "archive_error_string");
  find(l.support_format_zip, "archive_read_support_format_zip");
  find(l.support_filter_bzip2, "archive_read_support_filter_bzip2");
  find(l.support_format_raw, "archive_read_support_format_raw");
  find(l.open_memory, "archive_read_open_memory");
  find(l.next_header, "archive_read_next_header");
  find(l.read_data, "archive_read_data");
  find(l.data_skip, "archive_read_data_skip");
  find(l.filter_code, "archive_filter_code");
  find(l.entry_pathname, "archive_entry_pathname");
  if (missing != nullptr) {
    dlclose(lib);
    return Errorf("cannot unpack restic: {} has no {}", kSoname, missing);
  }
  // Kept loaded: the functions are used for as long as the process runs.
  return l;
}

}  // namespace

Result<const Libarchive*> libarchive() {
  // The static is initialised once, even across threads. A failure is cached too, so the load is
  // never retried.
  static const Result<Libarchive> lib = load();
  if (!lib) return lib.error();
  return &*lib;
}

}  // namespace tavo::restic::internal
