/*
 * Counts message, HTTP and connection events in relaxed atomics and renders them as Prometheus
 * text. The counting methods look up the block of a queue or route in a LabelTable and add to it;
 * labels that find the table full share its overflow block. Exposition serializes what Collect
 * builds, and Collect reads the queue levels first, through a short-lived cache, then copies the
 * counters into metric families. Totals and QueueTotals sum the same queue blocks. Each counter is
 * read on its own, so figures taken under load are not a snapshot of one moment.
 */
#include "metrics/metrics.h"

#include <prometheus/text_serializer.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "base/mutex.h"
#include "base/time.h"
#include "metrics/label_table.h"
#include "metrics/process.h"

namespace metrics {

#ifndef PARVOX_VERSION
#define PARVOX_VERSION "unknown"
#endif

std::string_view Version() { return PARVOX_VERSION; }

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Enough for counters: no increment is lost, and no other data is published through them, so they
// need no ordering among themselves.
constexpr auto kRelaxed = std::memory_order_relaxed;

// Upper bounds, in seconds, of the request-duration buckets.
constexpr std::array<double, 14> kRequestBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                   0.1,    0.25,  0.5,    1.0,   2.5,  5.0,   10.0};
// The two limits size by_status (599 - 100 + 1 = 500 slots) and are also what OnRequest clamps to,
// so the index stays inside the array.
constexpr int kMinStatus = 100;
constexpr int kMaxStatus = 599;
// Routes of the table; the server has a few dozen.
constexpr std::size_t kMaxRoutes = 256;

// Counters of one queue, or of all the queues that share the overflow block.
struct QueueBlock {
  std::atomic<uint64_t> produced{0};
  std::atomic<uint64_t> delivered{0};
  std::atomic<uint64_t> redelivered{0};
  std::atomic<uint64_t> acknowledged{0};
  std::atomic<uint64_t> exhausted{0};
  std::atomic<uint64_t> holds_ended{0};
  std::atomic<uint64_t> dead_lettered{0};

  // Decides whether the overflow block is worth listing. redelivered and exhausted need no look,
  // as OnDelivered raises them only along with delivered.
  bool Empty() const {
    return produced.load(kRelaxed) == 0 && delivered.load(kRelaxed) == 0 &&
           acknowledged.load(kRelaxed) == 0;
  }
};

struct RouteBlock {
  // By status, kMinStatus first; a status outside the range counts at its
  // nearer end.
  std::array<std::atomic<uint64_t>, kMaxStatus - kMinStatus + 1> by_status{};
  // Not cumulative; the last one above every bound.
  std::array<std::atomic<uint64_t>, kRequestBounds.size() + 1> buckets{};
  // Sum of the durations, kept as whole nanoseconds so that adding is exact; Collect divides by
  // 1e9.
  std::atomic<uint64_t> nanos{0};
  // Requests the rate limiter refused.
  std::atomic<uint64_t> rate_limited{0};
};

// Reads the number of continuation bytes off the lead byte, assembles the code point, then checks
// its range. Overlong forms, surrogates and values above 0x10FFFF are refused; empty text is
// valid.
bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    // Continuation bytes that must follow the lead byte, 1 to 3.
    size_t n;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (size_t k = 1; k <= n; ++k) {
      // A sequence cut off by the end of the text is invalid, and this must be known before the
      // byte is read.
      if (i + k >= s.size()) return false;
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Smallest code point that needs n continuation bytes; index 0 is unused because ASCII was
    // handled above. C0 80 yields 0, below 0x80, and is refused as overlong.
    static constexpr uint32_t kMinOf[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMinOf[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

ClientMetric::Label Label(std::string name, std::string value) {
  return ClientMetric::Label{std::move(name), std::move(value)};
}

MetricFamily Family(std::string name, std::string help, MetricType type) {
  MetricFamily family;
  family.name = std::move(name);
  family.help = std::move(help);
  family.type = type;
  return family;
}

// The serializer reads the field that matches the family's type, so the value has to go into that
// one. Any type but Counter is treated as a gauge here; histogram samples are made by
// HistogramMetric instead.
void AddValue(MetricFamily& family, std::vector<ClientMetric::Label> labels, double value) {
  ClientMetric m;
  m.label = std::move(labels);
  if (family.type == MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  family.metric.push_back(std::move(m));
}

// A histogram sample from non-cumulative bucket counts; its count is their
// sum, so the +Inf bucket and the count always agree.
template <typename Bounds, typename Counts>
ClientMetric HistogramMetric(std::vector<ClientMetric::Label> labels, const Bounds& bounds,
                             const Counts& counts, double sum_seconds) {
  ClientMetric m;
  m.label = std::move(labels);
  // `counts` must hold one entry more than `bounds`. With two bounds and counts 2, 3, 1 the
  // buckets become 2, 5 and, at +Inf, 6, which is the sample count too.
  uint64_t cumulative = 0;
  for (size_t i = 0; i < bounds.size(); ++i) {
    cumulative += counts[i];
    m.histogram.bucket.push_back(ClientMetric::Bucket{cumulative, bounds[i]});
  }
  cumulative += counts[bounds.size()];
  m.histogram.bucket.push_back(
      ClientMetric::Bucket{cumulative, std::numeric_limits<double>::infinity()});
  m.histogram.sample_count = cumulative;
  m.histogram.sample_sum = sum_seconds;
  return m;
}

}  // namespace

// Returns well-formed text as it is and otherwise puts U+FFFD in place of each bad byte. Names
// that differ only in their bad bytes thus come out equal and end up under one label.
std::string ValidUtf8(std::string_view text) {
  if (IsValidUtf8(text)) return std::string(text);
  std::string out;
  // A replacement takes three bytes for one, so the extra 8 cover four bad bytes before the string
  // has to grow.
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size();) {
    // The longest well-formed sequence starting here, else one bad byte.
    size_t len = 0;
    // Lengths are tried from 1 up and the first that validates is taken. That is exactly one
    // character, since no shorter part of a character is valid by itself.
    for (size_t n = 1; n <= 4 && i + n <= text.size(); ++n) {
      if (IsValidUtf8(text.substr(i, n))) {
        len = n;
        break;
      }
    }
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      // Moves on by one byte only, so what follows a broken sequence is kept: E2 82 41 becomes two
      // replacement characters and "A".
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

using QueueLevels = std::map<std::string, QueueLevel, std::less<>>;

struct Metrics::Impl {
  explicit Impl(Sources s) : sources(std::move(s)) {}

  // The queue levels by label, read from the sources, or those of the last
  // scrape while they are younger than sources.levels_ttl.
  QueueLevels queueLevels() {
    if (!sources.queues) return {};
    // Taken before the sources are read, so a slow reading counts towards the age of the cached
    // levels.
    const int64_t now = base::DefaultClock().MonotonicNanos();
    const int64_t ttl = std::chrono::nanoseconds(sources.levels_ttl).count();
    if (ttl > 0) {
      // Held for the lookup only, not while the sources are read. Scrapes that meet an expired
      // cache together may each read them, and the last to finish leaves its result.
      base::MutexLock lock(levelsMu);
      if (levelsRead && now - levelsAt < ttl) return cachedLevels;
    }
    // A label whose queues did not all tell their messages in flight gets
    // no such series: a partial sum would be wrong.
    QueueLevels levels;
    // Labels with at least one queue whose figure is unknown, kept apart for the two figures
    // because a queue may tell one and not the other.
    std::set<std::string, std::less<>> untold, untold_exhausted;
    for (QueueLevel& q : sources.queues()) {
      std::string label = ValidUtf8(q.name);
      // The lookup claims a block for a new label if there is room. Getting the overflow block
      // back, told by its address, means the queue is reported under kOtherQueue.
      const bool own = &queueBlockOf(label) != &queues.Overflow();
      if (!own) label = std::string(kOtherQueue);
      // Queues merged under kOtherQueue are asked one by one only if the sources call for it;
      // otherwise a figure they did not bring themselves stays unknown.
      const bool ask = own || sources.in_flight_of_every_queue;
      if ((!q.in_flight || !q.exhausted) && sources.counts && ask) {
        // Figures the queue already brought are kept; only the gaps are filled, for example 3
        // delivered and 2 on hold make 5 in flight. Sources are asked by the raw name, not by the
        // cleaned label. The in_flight source below serves only when there is no counts source.
        if (auto counts = sources.counts(q.name)) {
          if (!q.in_flight) q.in_flight = counts->delivered + counts->on_hold;
          if (!q.exhausted) q.exhausted = counts->exhausted;
        }
      } else if (!q.in_flight && sources.in_flight && ask) {
        q.in_flight = sources.in_flight(q.name);
      }
      // Several queues may add to one entry: those under kOtherQueue, and those whose names are
      // equal once cleaned.
      QueueLevel& level = levels[label];
      level.name = label;
      level.held += q.held;
      if (q.in_flight) {
        level.in_flight = level.in_flight.value_or(0) + *q.in_flight;
      } else {
        untold.insert(label);
      }
      if (q.exhausted) {
        level.exhausted = level.exhausted.value_or(0) + *q.exhausted;
      } else {
        untold_exhausted.insert(label);
      }
    }
    // Has to wait until the loop is over. If queues with 4, unknown and 2 share a label, a reset
    // at the second would let the third start a new sum of 2.
    for (const auto& label : untold) levels[label].in_flight.reset();
    for (const auto& label : untold_exhausted) levels[label].exhausted.reset();
    if (ttl > 0) {
      base::MutexLock lock(levelsMu);
      cachedLevels = levels;
      levelsAt = now;
      levelsRead = true;
    }
    return levels;
  }

  // The block of a queue: its own, or the shared one of "_other".
  QueueBlock& queueBlock(std::string_view name) {
    // Cleans the name just as queueLevels does, so that counters and levels meet under the same
    // label. Valid names, the usual case, are looked up without a copy.
    if (!IsValidUtf8(name)) {
      const std::string label = ValidUtf8(name);
      return queueBlockOf(label);
    }
    return queueBlockOf(name);
  }
  QueueBlock& queueBlockOf(std::string_view label) {
    // A queue that really bears this name must not get a block of its own, or Collect would list
    // two series with the same label.
    if (label == kOtherQueue) return queues.Overflow();
    return queues.Find(label);
  }

  const Sources sources;
  // Guards the levels of the last scrape, kept for sources.levels_ttl.
  base::Mutex levelsMu;
  QueueLevels cachedLevels GUARDED_BY(levelsMu);
  // Monotonic nanoseconds at which the cached levels were read.
  int64_t levelsAt GUARDED_BY(levelsMu) = 0;
  // Tells an unfilled cache from a filled one. With levelsAt at 0 alone, a clock reading below the
  // ttl would make the empty map look fresh.
  bool levelsRead GUARDED_BY(levelsMu) = false;
  internal::LabelTable<QueueBlock, kMaxQueues> queues;
  // Keyed by method, a space and the route ("GET /api/v1/queues/:name");
  // requests that matched no route under the empty key.
  internal::LabelTable<RouteBlock, kMaxRoutes> routes;
  // Signed, so that a value below zero stays recognizable and Collect can show it as 0.
  std::atomic<int64_t> open_connections{0};
  std::atomic<uint64_t> connections{0};
  // Requests behind the token gate, by how they were admitted (AuthKind).
  std::array<std::atomic<uint64_t>, 3> by_auth{};
};

Metrics::Metrics(Sources sources) : impl_(std::make_unique<Impl>(std::move(sources))) {}
Metrics::~Metrics() = default;

// --- Counting ---

void Metrics::OnProduced(std::string_view queue) {
  impl_->queueBlock(queue).produced.fetch_add(1, kRelaxed);
}

// Expects message.Deliveries to include this delivery. With a limit of 3, the second delivery
// counts as redelivered and the third as both redelivered and exhausted; with a limit of 1, the
// first is exhausted but not redelivered.
void Metrics::OnDelivered(std::string_view queue, const models::Message& message) {
  QueueBlock& block = impl_->queueBlock(queue);
  block.delivered.fetch_add(1, kRelaxed);
  if (message.Deliveries > 1) block.redelivered.fetch_add(1, kRelaxed);
  if (message.Deliveries >= message.MaxDeliveries) block.exhausted.fetch_add(1, kRelaxed);
}

void Metrics::OnAcknowledged(std::string_view queue) {
  impl_->queueBlock(queue).acknowledged.fetch_add(1, kRelaxed);
}

// `count` must not be negative, as it is added as an unsigned number.
void Metrics::OnHoldsEnded(std::string_view queue, int64_t count) {
  impl_->queueBlock(queue).holds_ended.fetch_add(static_cast<uint64_t>(count), kRelaxed);
}

void Metrics::OnDeadLettered(std::string_view queue, int64_t count) {
  impl_->queueBlock(queue).dead_lettered.fetch_add(static_cast<uint64_t>(count), kRelaxed);
}

void Metrics::OnRequest(const http::RequestFigures& figures) {
  // One buffer per thread: no allocation once it has grown to the longest key.
  thread_local std::string key;
  key.clear();
  // Without a route the key stays empty even if the method is known, so all unmatched requests
  // share one block instead of filling the table. Collect splits the key again at its first space.
  if (!figures.route.empty()) key.append(figures.method).append(" ").append(figures.route);
  RouteBlock& block = impl_->routes.Find(key);
  // A status of 0 is counted as 100 and one of 700 as 599, at indexes 0 and 499.
  const int status = std::clamp(figures.status, kMinStatus, kMaxStatus);
  block.by_status[static_cast<size_t>(status - kMinStatus)].fetch_add(1, kRelaxed);
  // A negative duration counts as 0; the cast to unsigned below depends on it.
  const int64_t nanos = std::max<int64_t>(0, figures.nanos);
  const double seconds = static_cast<double>(nanos) / 1e9;
  // Picks the first bound not below the duration, so one equal to a bound belongs to it, as
  // Prometheus' inclusive upper bounds require. 3 ms gives index 3 (0.005); 12 s is above every
  // bound and gives 14, the extra last slot.
  const size_t bucket =
      static_cast<size_t>(std::lower_bound(kRequestBounds.begin(), kRequestBounds.end(), seconds) -
                          kRequestBounds.begin());
  block.buckets[bucket].fetch_add(1, kRelaxed);
  block.nanos.fetch_add(static_cast<uint64_t>(nanos), kRelaxed);
}

// Builds the key exactly as OnRequest does, so that both write to the same block. Nothing is added
// to the status or duration counts here.
void Metrics::OnRateLimited(std::string_view method, std::string_view route) {
  thread_local std::string key;
  key.clear();
  if (!route.empty()) key.append(method).append(" ").append(route);
  impl_->routes.Find(key).rate_limited.fetch_add(1, kRelaxed);
}

void Metrics::OnAuthenticated(AuthKind kind) {
  // The enum's numeric value is the slot, so its order must match kAuthNames in Collect and its
  // values must stay below 3.
  impl_->by_auth[static_cast<size_t>(kind)].fetch_add(1, kRelaxed);
}

void Metrics::OnConnectionOpened() {
  impl_->open_connections.fetch_add(1, kRelaxed);
  impl_->connections.fetch_add(1, kRelaxed);
}

void Metrics::OnConnectionClosed() { impl_->open_connections.fetch_sub(1, kRelaxed); }

namespace {

// Adds to what `totals` already holds, so it can be called for block after block. holds_ended and
// dead_lettered are not carried over.
void AddTotals(MessageTotals& totals, const QueueBlock& b) {
  totals.produced += b.produced.load(kRelaxed);
  totals.delivered += b.delivered.load(kRelaxed);
  totals.acknowledged += b.acknowledged.load(kRelaxed);
  totals.redelivered += b.redelivered.load(kRelaxed);
  totals.exhausted += b.exhausted.load(kRelaxed);
}

}  // namespace

MessageTotals Metrics::Totals() const {
  MessageTotals totals;
  impl_->queues.ForEach([&](const std::string&, const QueueBlock& b) { AddTotals(totals, b); });
  // ForEach visits only labels with a block of their own, so the shared one is added separately.
  AddTotals(totals, impl_->queues.Overflow());
  return totals;
}

std::optional<MessageTotals> Metrics::QueueTotals(std::string_view queue) const {
  MessageTotals totals;
  // Get makes no block, so asking about an unknown name doesn't use up room in the table.
  if (const QueueBlock* block = impl_->queues.Get(queue)) {
    AddTotals(totals, *block);
    return totals;
  }
  // A queue without a block of its own: never counted, unless the table is
  // full and it shares the overflow block with others.
  if (queue == kOtherQueue || impl_->queues.Size() >= kMaxQueues) return std::nullopt;
  return totals;
}

// --- Scraping ---

std::vector<MetricFamily> Metrics::Collect() const {
  // The constness of this method doesn't reach through the pointer: reading the levels may claim
  // queue blocks and refresh the cache.
  Impl& impl = *impl_;
  std::vector<MetricFamily> out;

  MetricFamily build =
      Family("parvox_build_info", "The running build, in its labels.", MetricType::Gauge);
  AddValue(build, {Label("version", std::string(Version()))}, 1);
  out.push_back(std::move(build));

  // Queue levels first: a queue seen only here gets its block (if there is
  // room) before the counters are listed, so both name it alike.
  const QueueLevels levels = impl.queueLevels();

  // Per-queue counters, by queue name.
  std::vector<std::pair<std::string, const QueueBlock*>> queues;
  impl.queues.ForEach(
      [&](const std::string& label, const QueueBlock& b) { queues.emplace_back(label, &b); });
  // Labels are unique within the table, so the names alone decide the order and the pointers never
  // do.
  std::sort(queues.begin(), queues.end());
  const QueueBlock& other = impl.queues.Overflow();
  // Added after the sort, so it comes last. It is also listed, with zeros, when only the levels
  // mention it, so that a level series has its counters beside it.
  if (!other.Empty() || levels.contains(kOtherQueue)) queues.emplace_back(kOtherQueue, &other);
  struct CounterSpec {
    const char* name;
    const char* help;
    std::atomic<uint64_t> QueueBlock::*field;
  };
  // One row per counter family; the member pointer lets a single loop below read any of them.
  static constexpr CounterSpec kCounters[] = {
      {"parvox_messages_produced_total", "Messages stored by produce, per queue.",
       &QueueBlock::produced},
      {"parvox_messages_delivered_total",
       "Deliveries handed out by consume, redeliveries included, per queue.",
       &QueueBlock::delivered},
      {"parvox_messages_redelivered_total",
       "Deliveries that were not a message's first, per queue.", &QueueBlock::redelivered},
      {"parvox_messages_acknowledged_total", "Messages acknowledged, per queue.",
       &QueueBlock::acknowledged},
      {"parvox_messages_exhausted_total",
       "Deliveries that used the last one a message's limit allows, per queue.",
       &QueueBlock::exhausted},
      {"parvox_holds_ended_total",
       "Holds on delivered messages that ended without an acknowledgement (their time came or "
       "they were released), per queue.",
       &QueueBlock::holds_ended},
      {"parvox_messages_dead_lettered_total",
       "Messages moved to the queue's dead-letter queue, per queue.", &QueueBlock::dead_lettered},
  };
  for (const CounterSpec& spec : kCounters) {
    MetricFamily family = Family(spec.name, spec.help, MetricType::Counter);
    // Zeros are written too, so a queue has all its counter series as soon as it has a block.
    for (const auto& [label, block] : queues) {
      AddValue(family, {Label("queue", label)},
               static_cast<double>((block->*spec.field).load(kRelaxed)));
    }
    out.push_back(std::move(family));
  }
  if (impl.sources.queues) {
    MetricFamily held =
        Family("parvox_queue_messages_held", "Messages a queue holds now.", MetricType::Gauge);
    MetricFamily in_flight =
        Family("parvox_queue_messages_in_flight",
               "Messages handed out and not yet acknowledged, per queue.", MetricType::Gauge);
    MetricFamily exhausted =
        Family("parvox_queue_messages_exhausted",
               "Messages a queue holds that used every delivery their limit allows, per queue.",
               MetricType::Gauge);
    for (const auto& [label, level] : levels) {
      AddValue(held, {Label("queue", label)}, static_cast<double>(level.held));
      // An unknown figure leaves the series out, since a 0 would claim that nothing is in flight.
      if (level.in_flight) {
        AddValue(in_flight, {Label("queue", label)}, static_cast<double>(*level.in_flight));
      }
      if (level.exhausted) {
        AddValue(exhausted, {Label("queue", label)}, static_cast<double>(*level.exhausted));
      }
    }
    out.push_back(std::move(held));
    // These two families are dropped when no queue told the figure, whereas the held family is
    // kept even without samples.
    if (!in_flight.metric.empty()) out.push_back(std::move(in_flight));
    if (!exhausted.metric.empty()) out.push_back(std::move(exhausted));
  }

  // HTTP.
  std::vector<std::pair<std::string, const RouteBlock*>> routes;
  impl.routes.ForEach(
      [&](const std::string& key, const RouteBlock& b) { routes.emplace_back(key, &b); });
  std::sort(routes.begin(), routes.end());
  MetricFamily requests =
      Family("parvox_http_requests_total", "HTTP requests answered, by route and status code.",
             MetricType::Counter);
  MetricFamily limited =
      Family("parvox_http_rate_limited_total",
             "Requests the rate limiter refused (answered 429), by route.", MetricType::Counter);
  MetricFamily durations =
      Family("parvox_http_request_duration_seconds",
             "Time from a request's first byte until its answer was ready, by route.",
             MetricType::Histogram);
  // Writes the series of one route into the three families above, which it captures by reference,
  // so it must not run after they are moved into `out`. The labels come by value: the first uses
  // copy them and the histogram, built last, takes them over.
  auto addRoute = [&](std::vector<ClientMetric::Label> labels, const RouteBlock& block) {
    for (size_t i = 0; i < block.by_status.size(); ++i) {
      const uint64_t n = block.by_status[i].load(kRelaxed);
      // Codes never answered get no series; otherwise each route would bring 500 of them.
      if (n == 0) continue;
      auto with_code = labels;
      with_code.push_back(Label("code", std::to_string(kMinStatus + static_cast<int>(i))));
      AddValue(requests, std::move(with_code), static_cast<double>(n));
    }
    if (const uint64_t n = block.rate_limited.load(kRelaxed); n > 0) {
      AddValue(limited, labels, static_cast<double>(n));
    }
    std::array<uint64_t, kRequestBounds.size() + 1> counts{};
    // Each bucket is read once, so the cumulative buckets and the count are built from the same
    // numbers. The sum is read separately and may differ by requests finishing meanwhile.
    for (size_t i = 0; i < counts.size(); ++i) counts[i] = block.buckets[i].load(kRelaxed);
    durations.metric.push_back(
        HistogramMetric(std::move(labels), kRequestBounds, counts,
                        static_cast<double>(block.nanos.load(kRelaxed)) / 1e9));
  };
  for (const auto& [key, block] : routes) {
    const size_t space = key.find(' ');
    // Only the empty key has no space, as the others are joined with one.
    if (space == std::string::npos) {
      addRoute({Label("route", std::string(kUnmatchedRoute))}, *block);
    } else {
      // "GET /api/v1/queues/:name" splits at index 3 into the method "GET" and the route after the
      // space.
      addRoute({Label("method", key.substr(0, space)), Label("route", key.substr(space + 1))},
               *block);
    }
  }
  out.push_back(std::move(requests));
  out.push_back(std::move(limited));
  out.push_back(std::move(durations));
  MetricFamily by_auth =
      Family("parvox_http_requests_by_auth_total",
             "Requests behind the token gate, by how they were admitted: with an access token, "
             "with an API key, or anonymous (no gate, or refused by it).",
             MetricType::Counter);
  static constexpr std::array<std::string_view, 3> kAuthNames = {"token", "key", "anonymous"};
  for (size_t i = 0; i < kAuthNames.size(); ++i) {
    AddValue(by_auth, {Label("auth", std::string(kAuthNames[i]))},
             static_cast<double>(impl.by_auth[i].load(kRelaxed)));
  }
  out.push_back(std::move(by_auth));
  MetricFamily open =
      Family("parvox_http_open_connections", "HTTP connections open now.", MetricType::Gauge);
  AddValue(open, {},
           static_cast<double>(std::max<int64_t>(0, impl.open_connections.load(kRelaxed))));
  out.push_back(std::move(open));
  MetricFamily accepted =
      Family("parvox_http_connections_total", "HTTP connections accepted.", MetricType::Counter);
  AddValue(accepted, {}, static_cast<double>(impl.connections.load(kRelaxed)));
  out.push_back(std::move(accepted));

  // The store's commits.
  if (impl.sources.commits) {
    // The source may be set and still have nothing to tell; then, as without a source, all three
    // commit families are left out.
    if (std::optional<storage::CommitFigures> figures = impl.sources.commits()) {
      MetricFamily commit =
          Family("parvox_store_commit_duration_seconds",
                 "Time from a change entering the store's log until it was durable and answered.",
                 MetricType::Histogram);
      // The store's buckets must be non-cumulative, with one more than kBounds for the values
      // above the last bound.
      commit.metric.push_back(HistogramMetric({}, storage::CommitFigures::kBounds, figures->buckets,
                                              static_cast<double>(figures->duration_nanos) / 1e9));
      out.push_back(std::move(commit));
      MetricFamily syncs =
          Family("parvox_store_syncs_total", "Syncs of the store's log.", MetricType::Counter);
      AddValue(syncs, {}, static_cast<double>(figures->syncs));
      out.push_back(std::move(syncs));
      MetricFamily failed = Family("parvox_store_failed_syncs_total",
                                   "Syncs of the store's log that failed.", MetricType::Counter);
      AddValue(failed, {}, static_cast<double>(figures->failed_syncs));
      out.push_back(std::move(failed));
    }
  }

  AppendProcessFamilies(out);
  return out;
}

// Collects anew on each call; only the queue levels may come from an earlier scrape.
std::string Metrics::Exposition() const {
  return prometheus::TextSerializer().Serialize(Collect());
}

}  // namespace metrics
