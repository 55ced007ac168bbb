#include "common/crashpoint.h"

#include <atomic>
#include <charconv>

#include "common/os.h"

namespace tavo::crashpoint {

namespace platform {
// Ends the process at once, as SIGKILL does: no handler, no flush, no exit code of its own.
[[noreturn]] void die();
}  // namespace platform

namespace {
// Set before any other thread exists (Arm) or by a test; read by every Reach.
std::atomic<bool> armed{false};
Target target;
std::atomic<std::uint64_t> visits{0};
}  // namespace

std::optional<Target> ParseTarget(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view count = text.substr(colon + 1);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), n);
  if (ec != std::errc() || end != count.data() + count.size() || n == 0) return std::nullopt;
  return Target{std::string(text.substr(0, colon)), n};
}

void Arm() {
  const std::string value = os::Getenv(std::string(kVariable));
  if (value.empty()) return;
  os::Unsetenv(std::string(kVariable));
  ArmFor(ParseTarget(value));
}

void ArmFor(std::optional<Target> t) {
  armed.store(false);
  visits.store(0);
  if (!t) return;
  target = std::move(*t);
  armed.store(true, std::memory_order_release);
}

void Reach(std::string_view point, std::string_view subject) {
  if (!armed.load(std::memory_order_acquire)) return;
  const std::string_view want = target.point;
  bool match = want == point;
  if (!match && !subject.empty() && want.size() == point.size() + 1 + subject.size()) {
    match = want.substr(0, point.size()) == point && want[point.size()] == '/' &&
            want.substr(point.size() + 1) == subject;
  }
  if (!match) return;
  if (visits.fetch_add(1) + 1 == target.n) platform::die();
}

std::uint64_t Visits() { return visits.load(); }

}  // namespace tavo::crashpoint
