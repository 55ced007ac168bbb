/*
 * Exercises the sync primitives with real threads and clocks. The tests cover counting under
 * Synchronized, closing and timing out a Done, the single held Ticker tick, Queue order and close,
 * and TaskGroup ending by first error, by parent cancellation and by destruction.
 */
#include "common/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tavo {
namespace {

using namespace std::chrono_literals;

TEST(Synchronized, GuardsItsValue) {
  Synchronized<int> n(0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      // The Locked temporary holds the lock until the end of the full expression, so every
      // increment is guarded; 4 threads times 1000 gives 4000.
      for (int j = 0; j < 1000; ++j) ++*n.Lock();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(n.Get(), 4000);
  EXPECT_EQ(n.With([](int& v) { return v * 2; }), 8000);
}

TEST(Done, WaitersSeeTheClose) {
  Done d;
  EXPECT_FALSE(d.Closed());
  EXPECT_FALSE(d.WaitFor(1ms));
  std::thread t([&] { d.Close(); });
  // Returns whether Close ran before or after the wait began, because the predicate is checked
  // before sleeping.
  d.Wait();
  t.join();
  EXPECT_TRUE(d.Closed());
  EXPECT_TRUE(d.Wait(Context::Background()));
}

TEST(Done, WaitEndsWithTheContext) {
  Done d;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_FALSE(d.Wait(ctx));
  cancel();
}

TEST(Ticker, HoldsAtMostOneMissedTick) {
  Ticker t(300ms);
  std::this_thread::sleep_for(1000ms);  // three ticks pass unobserved
  auto ctx = Context::Background();
  auto start = SteadyClock::now();
  // Ticks fell at 300, 600 and 900 ms; at about 1000 ms next_ is 300, missed = 2, and next_ jumps
  // to 1200, so this returns at once.
  EXPECT_TRUE(t.Wait(ctx));  // the one held tick, at once
  EXPECT_LT(SteadyClock::now() - start, 200ms);
  EXPECT_TRUE(t.Wait(ctx));  // then the regular rhythm (at 1200 ms), not another held one
  // The second wait sleeps until 1200 ms, about 200 ms after start; the 100 ms bound leaves room
  // for scheduling delay.
  EXPECT_GE(SteadyClock::now() - start, 100ms);
}

TEST(Queue, PopsInOrderUntilClosed) {
  Queue<int> q;
  std::thread producer([&] {
    for (int i = 0; i < 100; ++i) q.Push(i);
    q.Close();
  });
  std::vector<int> got;
  while (auto v = q.Pop()) got.push_back(*v);
  producer.join();
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
  // The queue is closed and drained, and with no ready predicate PopUntil waits out the 1 ms and
  // returns nothing.
  EXPECT_EQ(q.PopUntil(SteadyClock::now() + 1ms), std::nullopt);
}

TEST(TaskGroup, TheFirstErrorCancelsTheOthers) {
  const Error boom = Error::New("boom");
  TaskGroup g(Context::Background());
  std::atomic<int> sawCancel{0};
  for (int i = 0; i < 3; ++i) {
    g.Go([&](const Context& ctx) {
      // Each waits for the group to end, as a loop waits for its stop.
      if (!Sleep(ctx, 1h)) sawCancel++;
      return Error{};
    });
  }
  // This error cancels the group's context with boom as its cause, so the three sleepers wake
  // early and Wait returns boom.
  g.Go([&](const Context&) { return boom; });
  EXPECT_EQ(g.Wait(), boom);
  EXPECT_EQ(sawCancel.load(), 3);
  EXPECT_EQ(g.ctx().Cause(), boom);
}

TEST(TaskGroup, ParentCancellationAndDestructionEndTheTasks) {
  auto [parent, cancel] = WithCancel(Context::Background());
  std::atomic<bool> ended{false};
  {
    TaskGroup g(parent);
    g.Go([&](const Context& ctx) {
      (void)Sleep(ctx, 1h);
      ended = true;
      return Error{};
    });
    // The group's context derives from parent, so cancelling it wakes the task.
    cancel();
    EXPECT_FALSE(g.Wait()) << "a cancelled task that returns no error is no error";
    EXPECT_TRUE(ended);
  }
  ended = false;
  {
    TaskGroup g(Context::Background());
    g.Go([&](const Context& ctx) {
      (void)Sleep(ctx, 1h);
      ended = true;
      return Error{};
    });
  }  // the destructor cancels and joins
  EXPECT_TRUE(ended);
}

TEST(Ticker, WaitEndsWithTheContext) {
  Ticker t(1h);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms);
  // The one-hour tick never comes; the context's 10 ms timeout ends the sleep and Wait returns
  // false.
  EXPECT_FALSE(t.Wait(ctx));
  cancel();
}

}  // namespace
}  // namespace tavo
