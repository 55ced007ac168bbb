/*
 * Detects Wine by whether ntdll exports wine_get_version, which Windows' own ntdll lacks.
 */
#include <windows.h>

#include "support/wine.h"

namespace tavo::testsupport {

bool UnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

}  // namespace tavo::testsupport
