// Whether the tests run under Wine, so that a portable test can skip what
// Wine does not do as Windows does (and say so), never on Windows itself.
#pragma once

namespace tavo::testsupport {

bool UnderWine();

}  // namespace tavo::testsupport
