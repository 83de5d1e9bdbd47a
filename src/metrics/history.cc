/*
 * Keeps a bounded in-memory history of message counters and derives per-second rates from it. The
 * sampler's thread calls `read` and pushes each result into the ring; Points later walks the ring
 * pair by pair and hands neighbours to RatesBetween. Separately, the counters are turned into
 * string metadata and back, both directions driven by one table of names and member pointers, so
 * the keys written and the keys looked up agree.
 */
#include "metrics/history.h"

#include <charconv>
#include <condition_variable>
#include <string_view>

#include "models/models.h"

namespace metrics {
namespace {

// The counters as published, by their key after the reserved prefix.
struct Published {
  std::string_view name;
  uint64_t MessageTotals::*field;
};
constexpr Published kPublished[] = {
    {"acknowledged", &MessageTotals::acknowledged}, {"delivered", &MessageTotals::delivered},
    {"exhausted", &MessageTotals::exhausted},       {"produced", &MessageTotals::produced},
    {"redelivered", &MessageTotals::redelivered},
};

std::string PublishedKey(std::string_view name) {
  return std::string(models::kReservedMetadataPrefix) + std::string(name);
}

double Rate(uint64_t before, uint64_t after, double seconds) {
  // Comes before the unsigned subtraction, where 5 after 9 would wrap to a huge number.
  if (after <= before || seconds <= 0) return 0;
  return static_cast<double>(after - before) / seconds;
}

}  // namespace

HistoryRates RatesBetween(const HistorySample& before, const HistorySample& after) {
  // Seconds and nanoseconds apart: the nanoseconds since 1970 of an instant
  // far from it (an unset one is in year 1) do not fit 64 bits.
  const double seconds =
      static_cast<double>(after.at.UnixSeconds() - before.at.UnixSeconds()) +
      static_cast<double>(after.at.Nanos() - before.at.Nanos()) / 1'000'000'000.0;
  const MessageTotals& a = before.totals;
  const MessageTotals& b = after.totals;
  return HistoryRates{
      .produced = Rate(a.produced, b.produced, seconds),
      .delivered = Rate(a.delivered, b.delivered, seconds),
      .redelivered = Rate(a.redelivered, b.redelivered, seconds),
      .acknowledged = Rate(a.acknowledged, b.acknowledged, seconds),
      .exhausted = Rate(a.exhausted, b.exhausted, seconds),
  };
}

// A capacity of 0 becomes 1, as Push and Points take indexes modulo the slot count. slots_ is
// sized from capacity_, so capacity_ must stay declared before it.
HistoryRing::HistoryRing(std::size_t capacity)
    : capacity_(capacity == 0 ? 1 : capacity), slots_(capacity_) {}

void HistoryRing::Push(const HistorySample& sample) {
  base::MutexLock lock(mu_);
  slots_[next_] = sample;
  next_ = (next_ + 1) % slots_.size();
  if (count_ < slots_.size()) ++count_;
}

std::size_t HistoryRing::Size() const {
  base::MutexLock lock(mu_);
  return count_;
}

std::vector<HistoryPoint> HistoryRing::Points(std::optional<base::Instant> since) const {
  std::vector<HistoryPoint> points;
  base::MutexLock lock(mu_);
  if (count_ < 2) return points;
  points.reserve(count_ - 1);
  // Size is added before count_ is taken off so that the unsigned value can't drop below zero.
  // With 5 slots, 3 pushes give (3 + 5 - 3) % 5 = 0; 7 pushes give (2 + 5 - 5) % 5 = 2, the slot
  // to be overwritten next.
  const std::size_t oldest = (next_ + slots_.size() - count_) % slots_.size();
  for (std::size_t i = 1; i < count_; ++i) {
    const HistorySample& before = slots_[(oldest + i - 1) % slots_.size()];
    const HistorySample& after = slots_[(oldest + i) % slots_.size()];
    // Only `after` is tested, so the first point returned may take its rates from a sample older
    // than `since`.
    if (since && !(*since < after.at)) continue;
    points.push_back({after.at, RatesBetween(before, after), after.totals, after.states});
  }
  return points;
}

HistorySampler::HistorySampler(HistoryRing& ring, std::chrono::milliseconds interval,
                               std::function<HistorySample()> read)
    : ring_(ring), interval_(interval), read_(std::move(read)) {
  thread_ = std::jthread([this](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    while (!stop.stop_requested()) {
      ring_.Push(read_());
      // The lock guards no data; the wait needs one. The predicate is constantly false, so a
      // spurious wakeup doesn't cut the interval short.
      std::unique_lock lock(mu);
      // Ends at once when a stop is requested.
      (void)cv.wait_for(lock, stop, interval_, [] { return false; });
    }
  });
}

HistorySampler::~HistorySampler() { Stop(); }

void HistorySampler::Stop() {
  // Makes a second call harmless, such as the destructor's after an explicit Stop.
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

std::map<std::string, std::string> PublishedTotals(const MessageTotals& totals) {
  std::map<std::string, std::string> out;
  for (const Published& p : kPublished) out[PublishedKey(p.name)] = std::to_string(totals.*p.field);
  return out;
}

std::optional<MessageTotals> ReadPublishedTotals(
    const std::map<std::string, std::string>& metadata) {
  std::optional<MessageTotals> totals;
  for (const Published& p : kPublished) {
    auto it = metadata.find(PublishedKey(p.name));
    if (it == metadata.end()) continue;
    if (!totals) totals.emplace();
    uint64_t value = 0;
    const std::string& text = it->second;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first non-digit without an error, so "12x" is caught only by the end
    // check.
    if (ec != std::errc() || end != text.data() + text.size()) value = 0;
    (*totals).*p.field = value;
  }
  return totals;
}

}  // namespace metrics
