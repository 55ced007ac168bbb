// The rules behind String and Code, for any version and commit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavo::devices::build::internal {

std::string textFor(std::string_view version, std::string_view commit);
std::uint32_t codeFor(std::string_view version);

}  // namespace tavo::devices::build::internal
