/*
 * Implements the latch, ticker and task group declared in sync.h. Done keeps one flag under its
 * mutex, and each of its waits uses that flag as the condition variable's predicate. Ticker stores
 * the time of its next tick and moves it past any missed ticks. TaskGroup records its threads
 * under a mutex, keeps the first error and cancels the shared context with it.
 */
#include "common/sync.h"

namespace tavo {

void Done::Close() {
  {
    MutexLock l(mu_);
    closed_ = true;
  }
  // Notifying after the lock is released is enough: closed_ was written under mu_, so a waiter
  // either sees it before sleeping or is already asleep and gets woken.
  cv_.notify_all();
}

bool Done::Closed() const {
  MutexLock l(mu_);
  return closed_;
}

void Done::Wait() const {
  MutexLock l(mu_);
  l.Wait(cv_, [this]() TAVO_REQUIRES(mu_) { return closed_; });
}

bool Done::WaitFor(SteadyClock::duration d) const {
  MutexLock l(mu_);
  return l.WaitUntil(cv_, SteadyClock::now() + d, [this]() TAVO_REQUIRES(mu_) { return closed_; });
}

bool Done::Wait(const Context& ctx) const {
  MutexLock l(mu_);
  return l.Wait(cv_, ctx, [this]() TAVO_REQUIRES(mu_) { return closed_; });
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
  // Example: period 300 ms, next_ at 300, now 1000; missed = 700/300 = 2, so next_ becomes 300 +
  // 900 = 1200.
  next_ += period_ * (missed + 1);
  return true;
}

void Ticker::Reset(SteadyClock::duration period) {
  period_ = period;
  next_ = SteadyClock::now() + period;
}

TaskGroup::TaskGroup(const Context& parent) : TaskGroup(WithCancelCause(parent)) {}

TaskGroup::TaskGroup(std::pair<Context, CancelCauseFunc> child)
    : ctx_(std::move(child.first)), cancel_(std::move(child.second)) {}

TaskGroup::~TaskGroup() {
  // Cancelling first makes tasks blocked on the context return, so the join below can finish.
  Cancel();
  (void)Wait();
}

void TaskGroup::Go(std::function<Error(const Context&)> task) {
  MutexLock l(mu_);
  threads_.emplace_back([this, task = std::move(task)] {
    Error err = task(ctx_);
    if (!err) return;
    {
      MutexLock l(mu_);
      if (first_) return;
      first_ = err;
    }
    cancel_(err);
  });
}

void TaskGroup::Cancel(Error cause) { cancel_(std::move(cause)); }

Error TaskGroup::Wait() {
  // A task may start another while the group waits: join until none is left.
  for (;;) {
    std::vector<std::thread> threads;
    {
      MutexLock l(mu_);
      // Threads that Go adds while these are being joined land in the emptied threads_ and are
      // picked up on the next pass.
      threads.swap(threads_);
    }
    if (threads.empty()) break;
    for (auto& t : threads) t.join();
  }
  MutexLock l(mu_);
  // Stays empty when every task returned no error, even if the group was cancelled.
  return first_;
}

}  // namespace tavo
