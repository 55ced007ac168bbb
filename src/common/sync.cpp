#include "common/sync.h"

namespace tavo {

void Done::Close() {
  {
    std::lock_guard l(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool Done::Closed() const {
  std::lock_guard l(mu_);
  return closed_;
}

void Done::Wait() const {
  std::unique_lock l(mu_);
  cv_.wait(l, [this] { return closed_; });
}

bool Done::WaitFor(SteadyClock::duration d) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, d, [this] { return closed_; });
}

bool Done::Wait(const Context& ctx) const {
  std::unique_lock l(mu_);
  return cv_.wait(l, ctx.Token(), [this] { return closed_; });
}

Ticker::Ticker(SteadyClock::duration period)
    : period_(period), next_(SteadyClock::now() + period) {}

bool Ticker::Wait(const Context& ctx) {
  auto now = SteadyClock::now();
  if (now < next_ && !SleepUntil(ctx, next_)) return false;
  if (ctx.Done()) return false;
  now = SteadyClock::now();
  // Skip every tick that was missed beyond the one being delivered now.
  auto missed = (now - next_) / period_;
  next_ += period_ * (missed + 1);
  return true;
}

void Ticker::Reset(SteadyClock::duration period) {
  period_ = period;
  next_ = SteadyClock::now() + period;
}

}  // namespace tavo
