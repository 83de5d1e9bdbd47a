#include "metrics/history.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace metrics {
namespace {

base::Instant At(int64_t seconds) { return base::Instant::FromUnix(1'800'000'000 + seconds, 0); }

HistorySample Produced(int64_t seconds, uint64_t produced) {
  HistorySample s;
  s.at = At(seconds);
  s.totals.produced = produced;
  return s;
}

// Beyond its capacity the ring keeps the newest samples in their order, and
// the oldest kept serves only as the base of the next one's rates.
TEST(HistoryRingTest, WrapsAtCapacityKeepingTheNewest) {
  HistoryRing ring(4);
  EXPECT_TRUE(ring.Points().empty());
  for (int64_t i = 0; i < 11; ++i) {
    ring.Push(Produced(i * 5, static_cast<uint64_t>(i * 50)));
    EXPECT_LE(ring.Size(), 4u);
  }
  EXPECT_EQ(ring.Size(), 4u);
  EXPECT_EQ(ring.Capacity(), 4u);
  const auto points = ring.Points();
  ASSERT_EQ(points.size(), 3u);
  for (std::size_t i = 0; i < points.size(); ++i) {
    EXPECT_EQ(points[i].at, At(static_cast<int64_t>(40 + 5 * i)));
    EXPECT_EQ(points[i].rates.produced, 10);
  }
  // Only the samples taken after `since`.
  const auto newer = ring.Points(At(45));
  ASSERT_EQ(newer.size(), 1u);
  EXPECT_EQ(newer[0].at, At(50));
  EXPECT_TRUE(ring.Points(At(50)).empty());
  // The default ring holds an hour at five seconds.
  EXPECT_EQ(HistoryRing().Capacity(), 720u);
}

// A counter that goes down (a node restarted or left the sum) makes a rate
// of 0, never a negative one; so does a span that is not positive.
TEST(HistoryRingTest, RatesAreNeverNegative) {
  struct Case {
    const char* name;
    HistorySample before, after;
    double produced;
  };
  const Case cases[] = {
      {"rise", Produced(0, 100), Produced(4, 120), 5},
      {"no change", Produced(0, 100), Produced(5, 100), 0},
      {"drop", Produced(0, 100), Produced(5, 30), 0},
      {"clock went back", Produced(10, 100), Produced(5, 200), 0},
      {"same instant", Produced(5, 100), Produced(5, 200), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RatesBetween(c.before, c.after).produced, c.produced);
    HistoryRing ring(2);
    ring.Push(c.before);
    ring.Push(c.after);
    ASSERT_EQ(ring.Points().size(), 1u);
    EXPECT_GE(ring.Points()[0].rates.produced, 0);
  }
  // Every counter, each on its own.
  HistorySample before, after;
  before.totals = {
      .produced = 10, .delivered = 10, .acknowledged = 10, .redelivered = 10, .exhausted = 10};
  after.at = before.at.Add(2'000'000'000);
  after.totals = {
      .produced = 0, .delivered = 14, .acknowledged = 0, .redelivered = 12, .exhausted = 0};
  const HistoryRates r = RatesBetween(before, after);
  EXPECT_EQ(r.produced, 0);
  EXPECT_EQ(r.delivered, 2);
  EXPECT_EQ(r.acknowledged, 0);
  EXPECT_EQ(r.redelivered, 1);
  EXPECT_EQ(r.exhausted, 0);
}

// The sampler takes a sample at once, and its stop ends a long wait.
TEST(HistorySamplerTest, SamplesAtOnceAndStopsDuringItsWait) {
  HistoryRing ring(8);
  std::atomic<int> reads{0};
  {
    HistorySampler sampler(ring, std::chrono::hours(1), [&] {
      ++reads;
      return Produced(0, 1);
    });
    while (ring.Size() == 0) std::this_thread::yield();
  }  // would hang for an hour if the wait did not end
  EXPECT_EQ(reads.load(), 1);
  EXPECT_EQ(ring.Size(), 1u);
}

TEST(PublishedTotalsTest, RoundTripsThroughNodeMetadata) {
  const MessageTotals totals{
      .produced = 5, .delivered = 4, .acknowledged = 3, .redelivered = 2, .exhausted = 1};
  auto metadata = PublishedTotals(totals);
  for (const auto& [key, value] : metadata) {
    EXPECT_TRUE(key.starts_with(models::kReservedMetadataPrefix)) << key;
  }
  metadata["zone"] = "a";  // a key of someone else's is left alone
  auto read = ReadPublishedTotals(metadata);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->produced, 5u);
  EXPECT_EQ(read->delivered, 4u);
  EXPECT_EQ(read->acknowledged, 3u);
  EXPECT_EQ(read->redelivered, 2u);
  EXPECT_EQ(read->exhausted, 1u);

  EXPECT_FALSE(ReadPublishedTotals({{"zone", "a"}}).has_value());
  metadata["parvox.produced"] = "-3";
  metadata["parvox.delivered"] = "12x";
  read = ReadPublishedTotals(metadata);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->produced, 0u);
  EXPECT_EQ(read->delivered, 0u);
}

}  // namespace
}  // namespace metrics
