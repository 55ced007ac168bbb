// What no other module reaches: the names of the two phases, as HookResult
// would carry them.
#pragma once

#include <string>
#include <string_view>

namespace tavo::hooks::internal {

// "pre" or "post".
using Phase = std::string;
inline constexpr std::string_view PhasePre = "pre";
inline constexpr std::string_view PhasePost = "post";

}  // namespace tavo::hooks::internal
