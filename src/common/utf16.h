// Text at the Windows API boundary: the programs keep UTF-8 everywhere and
// convert only where a wide (UTF-16) call is made. Used by *_win.cpp files.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "common/error.h"

namespace tavo::win {

// UTF-16 of UTF-8 text; "invalid UTF-8" for bytes that are not UTF-8 (they
// would otherwise name another file or pass another argument).
Result<std::wstring> Widen(std::string_view utf8);
// UTF-8 of UTF-16 text; a lone surrogate becomes U+FFFD.
std::string Narrow(std::wstring_view utf16);
// The calling thread's last Windows error, as a code of the system category.
std::error_code LastError();

}  // namespace tavo::win
