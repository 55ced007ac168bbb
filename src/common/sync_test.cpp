#include "common/sync.h"

#include <gtest/gtest.h>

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
  EXPECT_TRUE(t.Wait(ctx));  // the one held tick, at once
  EXPECT_LT(SteadyClock::now() - start, 200ms);
  EXPECT_TRUE(t.Wait(ctx));  // then the regular rhythm (at 1200 ms), not another held one
  EXPECT_GE(SteadyClock::now() - start, 100ms);
}

TEST(Ticker, WaitEndsWithTheContext) {
  Ticker t(1h);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms);
  EXPECT_FALSE(t.Wait(ctx));
  cancel();
}

}  // namespace
}  // namespace tavo
