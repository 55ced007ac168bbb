// Named points in the write paths where a test can make the process die at
// once, as a power cut or SIGKILL would, to show that every file it owns is
// left whole (old or new) and that the next start recovers.
//
// The knob is the environment variable TAVO_CRASH_POINT=<point>:<n>, read
// once by Arm at the program's start (and taken out of the environment then,
// so that no child inherits it): the process kills itself the n-th time it
// reaches <point>. A point may be named alone ("secfile.synced") or with the
// subject it is reached for ("secfile.synced/jobs.json"). Unarmed, Reach is
// one atomic load. Only who sets the agent's own environment (root,
// for a root service) can arm it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavo::crashpoint {

inline constexpr std::string_view kVariable = "TAVO_CRASH_POINT";

// What the variable asks for.
struct Target {
  std::string point;  // "secfile.synced" or "secfile.synced/jobs.json"
  std::uint64_t n = 0;
};

// "<point>:<n>" with n from 1; nullopt for anything else (nothing is armed).
std::optional<Target> ParseTarget(std::string_view text);

// Reads and removes TAVO_CRASH_POINT. Call it once, first thing in main,
// while the process has one thread.
void Arm();
// Arms `t` directly (tests); nullopt disarms.
void ArmFor(std::optional<Target> t);

// Counts a visit of `point` (with `subject`, the file's name or another
// detail a test may pick, or empty) and kills the process on the armed one.
void Reach(std::string_view point, std::string_view subject = {});

// The armed point's visits so far (tests).
std::uint64_t Visits();

}  // namespace tavo::crashpoint
