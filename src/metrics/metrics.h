#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine.h"
#include "http/server.h"
#include "storage/storage.h"

namespace metrics {

// The version the build carries (parvox_build_info).
std::string_view Version();

// What the server reports about one queue at scrape time.
struct QueueLevel {
  std::string name;
  // Messages the queue holds.
  int64_t held = 0;
  // Messages handed out and neither acknowledged nor handed out for the last
  // time; nothing when the store cannot tell.
  std::optional<int64_t> in_flight;
  // Messages that used every delivery their limit allows; nothing when the
  // store cannot tell.
  std::optional<int64_t> exhausted;
};

// Messages moved since the process started, summed over every queue.
struct MessageTotals {
  uint64_t produced = 0;
  uint64_t delivered = 0;
  uint64_t acknowledged = 0;
  // Deliveries that were not a message's first.
  uint64_t redelivered = 0;
  // Deliveries that used the last one a message's limit allows.
  uint64_t exhausted = 0;
};

// Where the figures that are read at scrape time come from. Each may be
// null (its families are then left out) and is called on the scraping
// thread, possibly on several at once.
struct Sources {
  std::function<std::vector<QueueLevel>()> queues;
  std::function<std::optional<storage::CommitFigures>()> commits;
  // A queue's messages in flight, asked at scrape time for each listed queue
  // that `queues` gave none for: for every queue with series of its own, and
  // for the rest (summed under queue="_other") only with
  // `in_flight_of_every_queue`, where asking costs little. A queue asked
  // for nothing, or answered nothing, has no in-flight series; neither has
  // "_other" unless all of its queues had one.
  std::function<std::optional<int64_t>(std::string_view queue)> in_flight;
  bool in_flight_of_every_queue = true;
  // A queue's counts by state, asked in place of `in_flight` under the same
  // rule for a queue that `queues` gave no messages in flight or exhausted
  // for: one question gives both.
  std::function<std::optional<storage::MessageStateCounts>(std::string_view queue)> counts;
  // Scrapes within this time of the one that read the queue levels serve
  // those again (zero: every scrape reads them), so that frequent scrapes
  // of many queues cost the store little. Counters are always live.
  std::chrono::milliseconds levels_ttl{0};
};

// The process's figures in the Prometheus text exposition format.
//
// Operation: messages are counted per queue as the engine reports them
// (core::MessageObserver), requests per route and status and connections
// as the HTTP server reports them (http::Observer); the rest (queue depths,
// the store's commits, the process's own figures read from /proc) is read
// when scraped. Every counter is a relaxed atomic in a block found without
// a lock, so counting costs the request path no lock and no allocation
// once a queue or route has its block.
//
// Limitations: at most kMaxQueues queue names get series of their own, the
// first ones seen since the start; every other queue is counted under
// queue="_other" (a queue that is itself named "_other" too), so a client
// that invents queue names cannot grow the exposition without bound. Series
// stay once made, also for a queue that was deleted. Label values that are
// not UTF-8 are written with U+FFFD in place of each bad byte.
//
// Lifecycle: made before the engine and the server that report to it, and
// outlives both. Thread-safety: every member may be called from any thread.
class Metrics final : public prometheus::Collectable,
                      public http::Observer,
                      public core::MessageObserver {
 public:
  static constexpr std::size_t kMaxQueues = 1000;
  static constexpr std::string_view kOtherQueue = "_other";
  // The route label of requests that matched no route.
  static constexpr std::string_view kUnmatchedRoute = "unmatched";

  explicit Metrics(Sources sources = {});
  ~Metrics() override;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // core::MessageObserver. A delivery counts as delivered; one that is not
  // the message's first also as redelivered; one that uses the last
  // delivery the message's limit allows also as exhausted.
  void OnProduced(std::string_view queue) override;
  void OnDelivered(std::string_view queue, const models::Message& message) override;
  void OnAcknowledged(std::string_view queue) override;
  void OnHoldsEnded(std::string_view queue, int64_t count) override;
  void OnDeadLettered(std::string_view queue, int64_t count) override;

  // http::Observer.
  void OnRequest(const http::RequestFigures& figures) override;
  void OnConnectionOpened() override;
  void OnConnectionClosed() override;

  // Every family, built now.
  std::vector<prometheus::MetricFamily> Collect() const override;
  // Collect() in the text exposition format (version 0.0.4).
  std::string Exposition() const;
  // The content type of Exposition().
  static constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

  MessageTotals Totals() const;
  // One queue's totals since the process started; nothing for a queue
  // counted under kOtherQueue (or, when it is not itself named so, never
  // counted at all: zero).
  std::optional<MessageTotals> QueueTotals(std::string_view queue) const;

  // A request the rate limiter refused, on the route as registered (both
  // empty for one that matched none).
  void OnRateLimited(std::string_view method, std::string_view route);
  // How a request behind the token gate was admitted.
  enum class AuthKind { kToken = 0, kKey = 1, kAnonymous = 2 };
  void OnAuthenticated(AuthKind kind);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// `text` with each byte that is not part of a well-formed UTF-8 sequence
// replaced by U+FFFD.
std::string ValidUtf8(std::string_view text);

}  // namespace metrics
