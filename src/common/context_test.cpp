/*
 * Tests for the Context tree: cancellation and its cause flow from a parent to every descendant
 * but never upward, a deadline is enforced by the shared timer thread, Sleep wakes early when its
 * context ends, and OnCancel registrations run at once or not at all depending on when they are
 * made. Each test calls every cancel function it receives, including ones whose context has
 * already ended.
 */
#include "common/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tavo {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  auto bg = Context::Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_TRUE(Sleep(bg, 1ms));
}

TEST(Context, CancelEndsChildrenNotParents) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithCancel(child);
  cancelChild();
  EXPECT_EQ(child.Err(), ErrCanceled);
  EXPECT_EQ(grandchild.Err(), ErrCanceled);
  EXPECT_FALSE(parent.Err());
  cancelParent();
  cancelParent();  // a second call does nothing
  EXPECT_EQ(parent.Err(), ErrCanceled);
  cancelGrandchild();
}

TEST(Context, CauseReachesChildren) {
  const Error why = Error::New("durationTimeout");
  auto [parent, cancel] = WithCancelCause(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  // The child learns the cause through its parent-link callback, which copies the parent's err and
  // cause under the parent's lock.
  cancel(why);
  EXPECT_EQ(parent.Err(), ErrCanceled);
  EXPECT_EQ(parent.Cause(), why);
  EXPECT_EQ(child.Cause(), why);
  // The first cause wins.
  cancel(Error::New("later"));
  EXPECT_EQ(parent.Cause(), why);
  cancelChild();
}

TEST(Context, ChildOfEndedParentIsBornEnded) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  // The parent's token is already stopped, so the stop_callback set up in newChild runs inside its
  // constructor; the child is cancelled before WithDeadline sees it, and the 1h timer is never
  // kept.
  auto [child, cancelChild] = WithTimeout(parent, 1h);
  EXPECT_EQ(child.Err(), ErrCanceled);
  cancelChild();
}

TEST(Context, DeadlineEndsContextAndRunsCallbacks) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  std::atomic<bool> called{false};
  OnCancel cb(ctx, [&] { called = true; });
  ASSERT_TRUE(ctx.Deadline());
  // The timer thread cancels the context after about 50ms, which stops the token and wakes this
  // wait long before 10s.
  EXPECT_FALSE(Sleep(ctx, 10s));
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(ctx.Cause(), ErrDeadlineExceeded);
  EXPECT_TRUE(called);
  // cancel returns early once err is set, so a late cancel keeps ErrDeadlineExceeded.
  cancel();
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
}

TEST(Context, ChildKeepsTheEarlierDeadline) {
  auto [parent, cancelParent] = WithTimeout(Context::Background(), 1h);
  // 2h is later than the parent's 1h, so WithDeadline falls back to WithCancel and the child
  // copies the parent's deadline.
  auto [later, cancelLater] = WithTimeout(parent, 2h);
  // The 1min deadline is earlier and gets its own timer entry; the parent's cancel reaches it
  // first and removes that entry.
  auto [sooner, cancelSooner] = WithTimeout(parent, 1min);
  EXPECT_EQ(later.Deadline(), parent.Deadline());
  EXPECT_LT(*sooner.Deadline(), *parent.Deadline());
  cancelParent();
  EXPECT_EQ(sooner.Err(), ErrCanceled);
  cancelLater();
  cancelSooner();
}

TEST(Context, SleepEndsEarlyOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto start = SteadyClock::now();
  EXPECT_FALSE(Sleep(ctx, 1h));
  EXPECT_LT(SteadyClock::now() - start, 30s);
  t.join();
}

// A sleeper woken by a cancel returns while the cancel's wake-up may still be
// running on the other thread, and waits for it: that hand-over must never be
// lost, however the two threads meet.
TEST(Context, ASleeperWokenByACancelAlwaysReturns) {
  for (int round = 0; round < 500; ++round) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<bool> asleep{false}, woke{false};
    std::thread sleeper([&asleep, &woke, ctx = ctx] {
      asleep = true;
      (void)Sleep(ctx, 1h);
      woke = true;
    });
    while (!asleep) std::this_thread::yield();
    // A different gap before each cancel, e.g. round 70 yields 6 times, so the cancel lands at
    // varying points of the sleeper's wait.
    for (int spin = 0; spin < round % 64; ++spin) std::this_thread::yield();
    cancel();
    const auto limit = SteadyClock::now() + 10s;
    while (!woke && SteadyClock::now() < limit) std::this_thread::sleep_for(1ms);
    if (!woke) {
      // join would block forever on a sleeper that never woke.
      sleeper.detach();  // blocked for good: the process ends it
      FAIL() << "round " << round << ": the sleeper never returned";
    }
    sleeper.join();
  }
}

TEST(Context, OnCancelRunsAtOnceWhenAlreadyEndedAndNotAfterRemoval) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int calls = 0;
  {
    OnCancel cb(ctx, [&] { ++calls; });
  }
  // The registration was destroyed before the cancel, so its callback is gone.
  cancel();
  EXPECT_EQ(calls, 0);
  // The token is already stopped, so this callback runs inside the constructor on this thread.
  OnCancel late(ctx, [&] { ++calls; });
  EXPECT_EQ(calls, 1);
}

TEST(Context, WithoutCancelOutlivesParent) {
  auto [parent, cancel] = WithCancel(Context::Background());
  // WithoutCancel hands back Background, so report ends only at its own 1h deadline or
  // cancelReport.
  auto [report, cancelReport] = WithTimeout(WithoutCancel(parent), 1h);
  cancel();
  EXPECT_FALSE(report.Err());
  cancelReport();
}

}  // namespace
}  // namespace tavo
