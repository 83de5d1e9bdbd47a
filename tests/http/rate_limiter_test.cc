#include "http/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_clock.h"

namespace {

constexpr int64_t kSecond = 1'000'000'000;

int Admitted(http::RateLimiter& limiter, std::string_view client, int tries) {
  int n = 0;
  for (int i = 0; i < tries; ++i) n += limiter.Allow(client).allowed ? 1 : 0;
  return n;
}

TEST(RateLimiter, BurstThenRateThenRefusalWithRetryAfter) {
  testing_support::FakeClock clock;
  http::RateLimiter limiter(10, clock);
  // A full burst at once, then nothing until time passes.
  EXPECT_EQ(Admitted(limiter, "u:alice", 25), 10);
  const auto refused = limiter.Allow("u:alice");
  EXPECT_FALSE(refused.allowed);
  EXPECT_EQ(refused.retry_after_seconds, 1);
  // A tenth of a second buys one request.
  clock.AdvanceMonotonic(kSecond / 10);
  EXPECT_EQ(Admitted(limiter, "u:alice", 5), 1);
  // A quiet client builds its burst up again, never more than one burst.
  clock.AdvanceMonotonic(60 * kSecond);
  EXPECT_EQ(Admitted(limiter, "u:alice", 25), 10);
}

TEST(RateLimiter, ClientsAreCountedApart) {
  testing_support::FakeClock clock;
  http::RateLimiter limiter(3, clock);
  EXPECT_EQ(Admitted(limiter, "a:203.0.113.7", 10), 3);
  EXPECT_EQ(Admitted(limiter, "a:203.0.113.8", 10), 3);
  EXPECT_EQ(Admitted(limiter, "k:ingest", 10), 3);
  EXPECT_EQ(Admitted(limiter, "u:ingest", 10), 3);
}

TEST(RateLimiter, RetryAfterCoversTheWait) {
  testing_support::FakeClock clock;
  http::RateLimiter limiter(1, clock);
  EXPECT_TRUE(limiter.Allow("c").allowed);
  const auto refused = limiter.Allow("c");
  ASSERT_FALSE(refused.allowed);
  EXPECT_EQ(refused.retry_after_seconds, 1);
  clock.AdvanceMonotonic(refused.retry_after_seconds * kSecond);
  EXPECT_TRUE(limiter.Allow("c").allowed);
}

// Far more clients than the table holds: memory stays as it is, and a busy
// client keeps its count while the quiet ones make room for newcomers.
TEST(RateLimiter, ManyClientsFitTheFixedTable) {
  testing_support::FakeClock clock;
  http::RateLimiter limiter(2, clock);
  EXPECT_EQ(Admitted(limiter, "u:busy", 5), 2);
  for (int i = 0; i < 4 * static_cast<int>(http::RateLimiter::kSlots); ++i) {
    ASSERT_TRUE(limiter.Allow("a:client-" + std::to_string(i)).allowed);
    if (i % 1000 == 0) clock.AdvanceMonotonic(kSecond / 1000);
  }
  // Still refused: newcomers pushed out the quietest clients, never the one
  // whose use runs furthest ahead of the clock.
  EXPECT_FALSE(limiter.Allow("u:busy").allowed);
}

// Requests of one client racing on many threads: with the clock standing
// still exactly one burst gets through, however the threads interleave.
TEST(RateLimiter, RacingRequestsShareOneBurst) {
  testing_support::FakeClock clock;
  constexpr int kBurst = 500;
  http::RateLimiter limiter(kBurst, clock);
  std::atomic<int> admitted{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 200; ++i) {
        if (limiter.Allow("u:shared").allowed) admitted.fetch_add(1);
        // Newcomers racing for slots beside it.
        (void)limiter.Allow("a:other-" + std::to_string(i % 3));
      }
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), kBurst);
}

}  // namespace
