/*
 * Reports that tests never run under Wine on non-Windows builds.
 */
#include "support/wine.h"

namespace tavo::testsupport {

bool UnderWine() { return false; }

}  // namespace tavo::testsupport
