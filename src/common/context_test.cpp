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
  auto [child, cancelChild] = WithTimeout(parent, 1h);
  EXPECT_EQ(child.Err(), ErrCanceled);
  cancelChild();
}

TEST(Context, DeadlineEndsContextAndRunsCallbacks) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  std::atomic<bool> called{false};
  OnCancel cb(ctx, [&] { called = true; });
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_FALSE(Sleep(ctx, 10s));
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(ctx.Cause(), ErrDeadlineExceeded);
  EXPECT_TRUE(called);
  cancel();
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
}

TEST(Context, ChildKeepsTheEarlierDeadline) {
  auto [parent, cancelParent] = WithTimeout(Context::Background(), 1h);
  auto [later, cancelLater] = WithTimeout(parent, 2h);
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

TEST(Context, OnCancelRunsAtOnceWhenAlreadyEndedAndNotAfterRemoval) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int calls = 0;
  {
    OnCancel cb(ctx, [&] { ++calls; });
  }
  cancel();
  EXPECT_EQ(calls, 0);
  OnCancel late(ctx, [&] { ++calls; });
  EXPECT_EQ(calls, 1);
}

TEST(Context, WithoutCancelOutlivesParent) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [report, cancelReport] = WithTimeout(WithoutCancel(parent), 1h);
  cancel();
  EXPECT_FALSE(report.Err());
  cancelReport();
}

}  // namespace
}  // namespace tavo
