// What only enrolment's own file and its tests reach.
#pragma once

#include <string>
#include <string_view>

namespace tavo::enroll::internal {

// The 64 lower-case hexadecimal digits of the SHA-256 of the DER bytes.
std::string certFingerprint(std::string_view der);

}  // namespace tavo::enroll::internal
