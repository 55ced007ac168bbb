// The part of libarchive that unpacks a restic release, reached through a
// table of functions. Only a download of restic reads an archive, and that
// happens once on a machine without restic, if ever; linked at start, the
// library and everything it brings (XML, ICU, half a dozen compressors)
// would sit in every agent's memory for nothing. The platform file loads it
// on first use.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include "common/error.h"

namespace tavo::restic::internal {

struct Libarchive {
  decltype(&archive_read_new) read_new;
  decltype(&archive_read_free) read_free;
  decltype(&archive_error_string) error_string;
  decltype(&archive_read_support_format_zip) support_format_zip;
  decltype(&archive_read_support_filter_bzip2) support_filter_bzip2;
  decltype(&archive_read_support_format_raw) support_format_raw;
  decltype(&archive_read_open_memory) open_memory;
  decltype(&archive_read_next_header) next_header;
  decltype(&archive_read_data) read_data;
  decltype(&archive_read_data_skip) data_skip;
  decltype(&archive_filter_code) filter_code;
  decltype(&archive_entry_pathname) entry_pathname;
};

// The library's functions, loaded at the first call and kept; an error
// naming the library when it cannot be loaded.
Result<const Libarchive*> libarchive();

}  // namespace tavo::restic::internal
