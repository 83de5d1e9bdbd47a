#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/time.h"
#include "metrics/metrics.h"

namespace metrics {

// Messages by state over every queue at one moment.
struct StateTotals {
  int64_t pending = 0;
  // Handed out and not yet acknowledged, on hold or not.
  int64_t in_flight = 0;
  int64_t exhausted = 0;
  friend bool operator==(const StateTotals&, const StateTotals&) = default;
};

// One reading: the message counters (cumulative, summed over every live
// node) and the state totals, if they could be read.
struct HistorySample {
  base::Instant at;
  MessageTotals totals;
  std::optional<StateTotals> states;
};

// Per-second rates of the counters between one sample and the one before.
struct HistoryRates {
  double produced = 0;
  double delivered = 0;
  double redelivered = 0;
  double acknowledged = 0;
  double exhausted = 0;
};

// One point of the history: a sample's time, its rates since the sample
// before it, its counters and its state totals.
struct HistoryPoint {
  base::Instant at;
  HistoryRates rates;
  MessageTotals totals;
  std::optional<StateTotals> states;
};

// The rates from `before` to `after`. A counter that went down (a node
// restarted or went away) counts as 0, as does a span that is not positive.
HistoryRates RatesBetween(const HistorySample& before, const HistorySample& after);

// The last `capacity` samples, oldest first.
//
// Operation: a ring of slots allocated once; a sample beyond the capacity
// takes the oldest one's slot. Thread-safety: every member may be called
// from any thread (one mutex, held for a copy).
class HistoryRing {
 public:
  // An hour at five seconds.
  static constexpr std::size_t kCapacity = 720;

  explicit HistoryRing(std::size_t capacity = kCapacity);
  HistoryRing(const HistoryRing&) = delete;
  HistoryRing& operator=(const HistoryRing&) = delete;

  void Push(const HistorySample& sample);
  std::size_t Size() const;
  std::size_t Capacity() const { return capacity_; }
  // The points of every sample but the oldest kept (which serves only as
  // the base of the next one's rates), oldest first; with `since`, only those
  // of samples taken after it.
  std::vector<HistoryPoint> Points(std::optional<base::Instant> since = std::nullopt) const;

 private:
  const std::size_t capacity_;
  mutable base::Mutex mu_;
  std::vector<HistorySample> slots_ GUARDED_BY(mu_);
  std::size_t next_ GUARDED_BY(mu_) = 0;
  std::size_t count_ GUARDED_BY(mu_) = 0;
};

// Takes a sample at once and then every `interval` on a thread of its own,
// pushing each into `ring` (borrowed: it must outlive the sampler). `read`
// is called on that thread only. Stop (or destruction) ends the wait at
// once and joins, after the reading under way if any.
class HistorySampler {
 public:
  HistorySampler(HistoryRing& ring, std::chrono::milliseconds interval,
                 std::function<HistorySample()> read);
  ~HistorySampler();
  HistorySampler(const HistorySampler&) = delete;
  HistorySampler& operator=(const HistorySampler&) = delete;

  void Stop();

 private:
  HistoryRing& ring_;
  const std::chrono::milliseconds interval_;
  const std::function<HistorySample()> read_;
  std::jthread thread_;
};

// The metadata under which a node publishes its totals with its heartbeat
// (models::kReservedMetadataPrefix keys), and the totals read back from a
// node record's metadata: nothing when it has none of those keys. A value
// that is not a count reads as 0.
std::map<std::string, std::string> PublishedTotals(const MessageTotals& totals);
std::optional<MessageTotals> ReadPublishedTotals(
    const std::map<std::string, std::string>& metadata);

}  // namespace metrics
