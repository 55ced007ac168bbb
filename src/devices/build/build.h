// The device agent's build: its version and commit texts (fixed when the
// program is built, both empty in a development build), the build text it
// prints and declares, and the numeric build code it announces.
#pragma once

#include <cstdint>
#include <string>

namespace tavo::devices::build {

// The version text, such as "1.3.4"; empty in a development build.
std::string Version();
// The commit text, such as "95a2c19"; empty in a development build.
std::string Commit();

// "1.3.4 (95a2c19)"; the version alone without a commit; "sviluppo" without
// a version.
std::string String();

// major × 10000 + minor × 100 + patch of the version (10304 for "1.3.4");
// 0 when the version is not three numbers from 0 to 99.
std::uint32_t Code();

}  // namespace tavo::devices::build
