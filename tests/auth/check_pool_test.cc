/*
 * Checks the bounds and completion rules of CheckPool by holding its tasks at a Gate, so that the
 * counts stay still while they are read. TryRun blocks its caller until the task has run, or
 * returns false when the running and waiting places are full; Submit queues past that limit.
 * Because TryRun blocks, held calls need threads of their own, and the gate must open before those
 * threads are joined.
 */
#include "auth/check_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Holds the pool's tasks until released.
struct Gate {
  std::promise<void> open;
  // Members are initialised in declaration order, so open must stay above this line. A
  // shared_future lets many tasks wait on one promise.
  std::shared_future<void> opened = open.get_future().share();
};

TEST(CheckPool, RefusesBeyondRunningAndWaitingAndRunsEveryTaskTaken) {
  Gate gate;
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> running{0}, most{0};
  auto task = [&](int n) {
    return [&, n] {
      const int now = ++running;
      // Raises most to now if it is lower. A failed exchange reloads seen, so the loop ends once
      // another thread has stored an equal or higher count.
      for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      gate.opened.wait();
      --running;
      std::lock_guard lock(mu);
      order.push_back(n);
    };
  };
  {
    auth::CheckPool pool(2, 3);
    EXPECT_EQ(pool.threads(), 2u);
    std::vector<std::thread> callers;
    std::atomic<int> ran{0};
    for (int n = 0; n < 5; ++n) {
      callers.emplace_back([&, n] { ran += pool.TryRun(task(n)) ? 1 : 0; });
    }
    while (pool.Pending() != 5 || running != 2) std::this_thread::yield();
    EXPECT_FALSE(pool.TryRun(task(99)));  // refused at once, never run
    pool.Submit(task(5));                 // the pool's own work is never refused
    EXPECT_EQ(pool.Pending(), 6u);
    gate.open.set_value();
    for (auto& c : callers) c.join();
    EXPECT_EQ(ran.load(), 5);  // each caller came back once its task had run
    EXPECT_TRUE(pool.TryRun(task(6)));
  }  // the destructor runs what it took
  EXPECT_EQ(most.load(), 2);
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
}

TEST(CheckPool, RacingCallersNeverExceedTheBound) {
  Gate gate;
  auth::CheckPool pool(1, 2);
  std::atomic<int> ran{0}, refused{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&] {
      if (pool.TryRun([&] { gate.opened.wait(); })) {
        ++ran;
      } else {
        ++refused;
      }
    });
  }
  while (refused < 5) std::this_thread::yield();
  // One running plus two waiting: 8 callers less 5 refusals leaves 3 held at the gate.
  EXPECT_EQ(pool.Pending(), 3u);
  gate.open.set_value();
  for (auto& c : callers) c.join();
  EXPECT_EQ(ran.load(), 3);
  EXPECT_EQ(refused.load(), 5);
}

// A caller's next task never finds its last one still counted.
TEST(CheckPool, OneCallerAfterAnotherIsNeverRefused) {
  auth::CheckPool pool(1, 0);
  int sum = 0;
  // sum needs no lock because TryRun returns after its task has run.
  for (int i = 1; i <= 100; ++i) ASSERT_TRUE(pool.TryRun([&, i] { sum += i; })) << i;
  EXPECT_EQ(sum, 5050);
  // A request for zero threads still gets one; with none, TryRun would wait forever.
  auth::CheckPool zero(0, 0);
  EXPECT_EQ(zero.threads(), 1u);
  EXPECT_TRUE(zero.TryRun([] {}));
}

}  // namespace
