/*
 * These tests feed a Metrics object events through its On... calls and read the counts back in two
 * ways: as the text of Exposition(), searched by Sample and SeriesCount, and as the structs from
 * Totals and QueueTotals. Gauges and store figures come in through the callbacks of a Sources
 * value instead of events. Each test builds its own Metrics, so its expected numbers count from
 * zero. The last test runs writers and scrapers side by side and compares exact numbers only after
 * joining them all.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace metrics {
namespace {

// The value of the sample line that starts with `series` ("name{labels}"),
// or nothing.
std::optional<double> Sample(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The line must be longer than the series for the character after it to exist. That character
    // must be a space, so a bare name matches neither a longer name that begins with it nor the
    // same name with labels.
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
        line[series.size()] == ' ') {
      return std::stod(line.substr(series.size() + 1));
    }
  }
  // An absent series stays distinct from one whose value is 0; several tests depend on that
  // difference.
  return std::nullopt;
}

// Sample lines of the family `name` (its own lines, not those of _bucket etc.).
int SeriesCount(const std::string& text, const std::string& name) {
  std::istringstream in(text);
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    // The brace keeps out longer family names, comment lines and samples without labels. A line
    // shorter than the prefix is simply unequal, since compare clamps the length.
    if (line.compare(0, name.size() + 1, name + "{") == 0) ++n;
  }
  return n;
}

// The count includes the delivery being reported, so a first delivery is 1. Only the two fields
// that decide between redelivered and exhausted are set.
models::Message Delivered(int64_t deliveries, int64_t limit = 3) {
  models::Message m;
  m.Deliveries = deliveries;
  m.MaxDeliveries = limit;
  return m;
}

// Queue "a" reports deliveries 1, 2 and 3 against a limit of 3, giving 3 delivered, 2 redelivered
// (counts above 1) and 1 exhausted (count equal to the limit). Queue "b" reports 1 against 1, so
// it is exhausted without ever being redelivered.
TEST(MetricsTest, CountsMessagesPerQueue) {
  Metrics m;
  m.OnProduced("a");
  m.OnProduced("a");
  m.OnProduced("b");
  // One message of "a" delivered three times (its limit), then acknowledged.
  m.OnDelivered("a", Delivered(1));
  m.OnDelivered("a", Delivered(2));
  m.OnDelivered("a", Delivered(3));
  m.OnAcknowledged("a");
  // A message with a limit of one is exhausted by its first delivery.
  m.OnDelivered("b", Delivered(1, 1));

  const std::string text = m.Exposition();
  const struct {
    const char* series;
    double want;
  } cases[] = {
      {"parvox_messages_produced_total{queue=\"a\"}", 2},
      {"parvox_messages_produced_total{queue=\"b\"}", 1},
      {"parvox_messages_delivered_total{queue=\"a\"}", 3},
      {"parvox_messages_redelivered_total{queue=\"a\"}", 2},
      {"parvox_messages_exhausted_total{queue=\"a\"}", 1},
      {"parvox_messages_acknowledged_total{queue=\"a\"}", 1},
      {"parvox_messages_delivered_total{queue=\"b\"}", 1},
      {"parvox_messages_redelivered_total{queue=\"b\"}", 0},
      {"parvox_messages_exhausted_total{queue=\"b\"}", 1},
      {"parvox_messages_acknowledged_total{queue=\"b\"}", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.series);
    // A missing line yields no value, which equals no number, so the rows wanting 0 also require
    // the series to be written.
    EXPECT_EQ(Sample(text, tc.series), tc.want);
  }
  // Nothing spilled over: no _other series.
  EXPECT_EQ(text.find("_other"), std::string::npos);
  EXPECT_EQ(Sample(text, "parvox_build_info{version=\"" + std::string(Version()) + "\"}"), 1);

  // Totals adds up the queues: produced 2 + 1, delivered 3 + 1, redelivered 2 + 0, exhausted 1 +
  // 1.
  const MessageTotals totals = m.Totals();
  EXPECT_EQ(totals.produced, 3u);
  EXPECT_EQ(totals.delivered, 4u);
  EXPECT_EQ(totals.acknowledged, 1u);
  EXPECT_EQ(totals.redelivered, 2u);
  EXPECT_EQ(totals.exhausted, 2u);

  const auto a = m.QueueTotals("a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->produced, 2u);
  EXPECT_EQ(a->delivered, 3u);
  EXPECT_EQ(a->redelivered, 2u);
  EXPECT_EQ(a->exhausted, 1u);
  EXPECT_EQ(a->acknowledged, 1u);
  // A queue never counted has zeros, and asking makes it no series.
  const auto unseen = m.QueueTotals("unseen");
  ASSERT_TRUE(unseen.has_value());
  EXPECT_EQ(unseen->produced, 0u);
  EXPECT_EQ(m.Exposition().find("unseen"), std::string::npos);
}

// A client inventing queue names cannot grow the exposition past the cap:
// the names beyond it, and a queue named "_other", are summed under
// queue="_other", counters and gauges alike.
TEST(MetricsTest, QueueSeriesAreCapped) {
  constexpr int kExtra = 500;
  // The q999 and q1000 checks below hold only with a cap of 1000, which makes 1500 names here.
  constexpr int kQueues = static_cast<int>(Metrics::kMaxQueues) + kExtra;
  Sources sources;
  sources.queues = [] {
    std::vector<QueueLevel> levels;
    for (int i = 0; i < kQueues; ++i) levels.push_back({"q" + std::to_string(i), 2, std::nullopt});
    levels.push_back({"_other", 5, std::nullopt});
    return levels;
  };
  Metrics m(sources);
  // Order matters: q0 to q999 arrive first and take the series, leaving the last 500 names to be
  // folded together.
  for (int i = 0; i < kQueues; ++i) m.OnProduced("q" + std::to_string(i));
  m.OnProduced("_other");

  const std::string text = m.Exposition();
  // The extra one is the _other series.
  const int per_family = static_cast<int>(Metrics::kMaxQueues) + 1;
  // Nothing was delivered or acknowledged here, yet those families must list the same queues, with
  // zeros.
  for (const char* family : {"parvox_messages_produced_total", "parvox_messages_delivered_total",
                             "parvox_messages_acknowledged_total", "parvox_queue_messages_held"}) {
    SCOPED_TRACE(family);
    EXPECT_EQ(SeriesCount(text, family), per_family);
  }
  EXPECT_EQ(Sample(text, "parvox_messages_produced_total{queue=\"q0\"}"), 1);
  // 500 folded names plus the queue really called "_other" make 501. The gauge below adds levels
  // the same way: 500 queues holding 2 each, plus 5, is 1005.
  EXPECT_EQ(Sample(text, "parvox_messages_produced_total{queue=\"_other\"}"), kExtra + 1);
  EXPECT_EQ(Sample(text, "parvox_queue_messages_held{queue=\"_other\"}"), 2 * kExtra + 5);
  // The first names seen keep their own series; the later ones never get one.
  EXPECT_TRUE(Sample(text, "parvox_messages_produced_total{queue=\"q999\"}").has_value());
  EXPECT_FALSE(Sample(text, "parvox_messages_produced_total{queue=\"q1000\"}").has_value());
  // Folding loses no counts: the total is 1501, one for each name.
  EXPECT_EQ(m.Totals().produced, static_cast<uint64_t>(kQueues + 1));
  // A queue without series of its own has no totals of its own either.
  EXPECT_EQ(m.QueueTotals("q0")->produced, 1u);
  // A folded queue answers with no value instead of zeros, because its counts cannot be told apart
  // from the others in _other.
  EXPECT_FALSE(m.QueueTotals("q1000").has_value());
  EXPECT_FALSE(m.QueueTotals("_other").has_value());

  // Still so after more invented names.
  for (int i = 0; i < 5000; ++i) m.OnProduced("x" + std::to_string(i));
  EXPECT_EQ(SeriesCount(m.Exposition(), "parvox_messages_produced_total"), per_family);
}

// Queue names are the client's bytes: label values come out escaped and as
// UTF-8, and names that read alike share one series.
TEST(MetricsTest, LabelValuesAreEscapedUtf8) {
  Metrics m;
  m.OnProduced("a\"b\\c\nd");
  m.OnProduced("bad\xff");
  // Both invalid bytes become U+FFFD, so the two names end as one label. Separate series would
  // print the same label set twice; the single one counts 1 + 1 = 2.
  m.OnProduced("bad\xfe");
  const std::string text = m.Exposition();
  // The newline has to come out as a backslash and an n, or the sample would break across two
  // lines and Sample could not find it.
  EXPECT_EQ(Sample(text, "parvox_messages_produced_total{queue=\"a\\\"b\\\\c\\nd\"}"), 1);
  EXPECT_EQ(Sample(text, "parvox_messages_produced_total{queue=\"bad\xEF\xBF\xBD\"}"), 2);
}

// Replacement goes byte by byte, not once per broken sequence: the three bytes of the surrogate
// give three U+FFFD, and the four past the Unicode range give four.
TEST(MetricsTest, ValidUtf8ReplacesEachBadByte) {
  // One literal is split before its "b" because b is a hex digit and would otherwise be read as
  // part of the \xFF escape.
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC3", "\xEF\xBF\xBD"},                                                  // cut short
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(ValidUtf8(tc.in), tc.want);
  }
}

TEST(MetricsTest, RequestsByRoutePatternAndStatus) {
  Metrics m;
  // The last field is the duration in nanoseconds, so this request took 2 ms.
  m.OnRequest({"GET", "/api/v1/queues/:name", 200, 2'000'000});
  m.OnRequest({"GET", "/api/v1/queues/:name", 404, 1'000});
  m.OnRequest({"DELETE", "/api/v1/queues/:name", 200, 1'000});
  // Empty method and route stand for a request that matched no route. Its series carries
  // route="unmatched" and no method label.
  m.OnRequest({"", "", 404, 1'000});
  m.OnConnectionOpened();
  m.OnConnectionOpened();
  m.OnConnectionClosed();

  const std::string text = m.Exposition();
  // The closing brace is left off so that each check can append a further label, code or le, or
  // close the set itself.
  const std::string get = R"(method="GET",route="/api/v1/queues/:name")";
  EXPECT_EQ(Sample(text, "parvox_http_requests_total{" + get + R"(,code="200"})"), 1);
  EXPECT_EQ(Sample(text, "parvox_http_requests_total{" + get + R"(,code="404"})"), 1);
  EXPECT_EQ(
      Sample(
          text,
          R"(parvox_http_requests_total{method="DELETE",route="/api/v1/queues/:name",code="200"})"),
      1);
  EXPECT_EQ(Sample(text, R"(parvox_http_requests_total{route="unmatched",code="404"})"), 1);
  // The duration histogram has no code label, so the 200 and the 404 fall into the same one.
  EXPECT_EQ(Sample(text, "parvox_http_request_duration_seconds_count{" + get + "}"), 2);
  // 2 ms and 1 us: one in the 1 ms bucket, both in the 2.5 ms one.
  EXPECT_EQ(Sample(text, "parvox_http_request_duration_seconds_bucket{" + get + R"(,le="0.001"})"),
            1);
  EXPECT_EQ(Sample(text, "parvox_http_request_duration_seconds_bucket{" + get + R"(,le="0.0025"})"),
            2);
  EXPECT_EQ(Sample(text, "parvox_http_open_connections"), 1);
  EXPECT_EQ(Sample(text, "parvox_http_connections_total"), 2);
}

TEST(MetricsTest, StoreAndProcessFigures) {
  Sources sources;
  sources.commits = [] {
    // These buckets each hold only their own commits, while the exposition prints running sums: 3
    // in the first and 1 in the last read as 3, 3 and 4 at le 0.0001, 1 and +Inf. The count is
    // their sum, and the nanoseconds are printed as 2.5 seconds.
    storage::CommitFigures f;
    f.buckets[0] = 3;
    f.buckets.back() = 1;
    f.duration_nanos = 2'500'000'000;
    f.syncs = 4;
    f.failed_syncs = 1;
    return std::optional(f);
  };
  sources.queues = [] {
    // The numbers are messages held, in flight and exhausted. An unset one leaves its line out
    // instead of printing 0, as checked for "b" below.
    return std::vector<QueueLevel>{{"a", 7, 2, 1}, {"b", 1, std::nullopt, std::nullopt}};
  };
  const std::string text = Metrics(sources).Exposition();
  EXPECT_EQ(Sample(text, "parvox_store_commit_duration_seconds_count"), 4);
  EXPECT_EQ(Sample(text, "parvox_store_commit_duration_seconds_sum"), 2.5);
  EXPECT_EQ(Sample(text, R"(parvox_store_commit_duration_seconds_bucket{le="0.0001"})"), 3);
  EXPECT_EQ(Sample(text, R"(parvox_store_commit_duration_seconds_bucket{le="1"})"), 3);
  EXPECT_EQ(Sample(text, R"(parvox_store_commit_duration_seconds_bucket{le="+Inf"})"), 4);
  EXPECT_EQ(Sample(text, "parvox_store_syncs_total"), 4);
  EXPECT_EQ(Sample(text, "parvox_store_failed_syncs_total"), 1);
  EXPECT_EQ(Sample(text, R"(parvox_queue_messages_held{queue="a"})"), 7);
  EXPECT_EQ(Sample(text, R"(parvox_queue_messages_in_flight{queue="a"})"), 2);
  EXPECT_FALSE(Sample(text, R"(parvox_queue_messages_in_flight{queue="b"})").has_value());
  EXPECT_EQ(Sample(text, R"(parvox_queue_messages_exhausted{queue="a"})"), 1);
  EXPECT_FALSE(Sample(text, R"(parvox_queue_messages_exhausted{queue="b"})").has_value());
  // These values describe the running test process, so only their presence and sign can be
  // checked.
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                           "process_virtual_memory_bytes", "process_start_time_seconds",
                           "process_open_fds", "process_max_fds"}) {
    SCOPED_TRACE(name);
    auto value = Sample(text, name);
    ASSERT_TRUE(value.has_value());
    EXPECT_GE(*value, 0);
  }
  EXPECT_GT(*Sample(text, "process_resident_memory_bytes"), 0);

  // Without sources, their families are left out.
  const std::string bare = Metrics().Exposition();
  EXPECT_EQ(bare.find("parvox_store_"), std::string::npos);
  EXPECT_EQ(bare.find("parvox_queue_messages_held"), std::string::npos);
}

// Many threads count on many queues (more than the cap) while others
// scrape; once they are done, every count is there.
TEST(MetricsTest, CountsStayExactUnderRacingWritersAndScrapes) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 4000;
  constexpr int kQueueNames = 1500;
  Metrics m;
  std::atomic<bool> done{false};
  std::vector<std::thread> scrapers;
  std::atomic<int> scrapes{0};
  for (int i = 0; i < 2; ++i) {
    scrapers.emplace_back([&] {
      while (!done.load()) {
        const std::string text = m.Exposition();
        // An upper bound is all that holds here, since the writers may still be adding queues.
        EXPECT_LE(SeriesCount(text, "parvox_messages_produced_total"),
                  static_cast<int>(Metrics::kMaxQueues) + 1);
        scrapes.fetch_add(1);
      }
    });
  }
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing t while the thread
    // runs.
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The multiplier spreads the starting points: thread 0 begins at q0, thread 1 at 7919 %
        // 1500 = q419. With 4000 steps each thread passes through all 1500 names, so the cap is
        // surely reached.
        const std::string queue = "q" + std::to_string((t * 7919 + i) % kQueueNames);
        m.OnProduced(queue);
        m.OnDelivered(queue, Delivered(1 + i % 3));
        if (i % 2 == 0) m.OnAcknowledged(queue);
        m.OnRequest({"POST", "/api/v1/produce", 200, i});
      }
    });
  }
  // The writers finish before the flag is set, so scraping overlaps the writing to its end. The
  // exact comparisons need both groups joined.
  for (auto& w : writers) w.join();
  done = true;
  for (auto& s : scrapers) s.join();
  EXPECT_GT(scrapes.load(), 0);

  const MessageTotals totals = m.Totals();
  EXPECT_EQ(totals.produced, static_cast<uint64_t>(kThreads * kPerThread));
  EXPECT_EQ(totals.delivered, static_cast<uint64_t>(kThreads * kPerThread));
  EXPECT_EQ(totals.acknowledged, static_cast<uint64_t>(kThreads * kPerThread / 2));

  // The exposition sums to the same, _other included.
  const std::string text = m.Exposition();
  std::istringstream in(text);
  double produced = 0, exhausted = 0;
  for (std::string line; std::getline(in, line);) {
    // The brace skips comment lines, and the value is whatever follows the last space. Whole
    // numbers of this size add up exactly in a double.
    if (line.starts_with("parvox_messages_produced_total{"))
      produced += std::stod(line.substr(line.rfind(' ') + 1));
    if (line.starts_with("parvox_messages_exhausted_total{"))
      exhausted += std::stod(line.substr(line.rfind(' ') + 1));
  }
  EXPECT_EQ(produced, kThreads * kPerThread);
  // Every third delivery is a message's third.
  int want_exhausted = 0;
  // The count reaches 3 at i = 2, 5, ... 3998, which is 1333 times per thread and 10664 over eight
  // threads.
  for (int i = 0; i < kPerThread; ++i) want_exhausted += (1 + i % 3) == 3;
  EXPECT_EQ(exhausted, kThreads * want_exhausted);
  EXPECT_EQ(
      Sample(text,
             R"(parvox_http_requests_total{method="POST",route="/api/v1/produce",code="200"})"),
      kThreads * kPerThread);
  EXPECT_EQ(SeriesCount(text, "parvox_messages_produced_total"),
            static_cast<int>(Metrics::kMaxQueues) + 1);
}

}  // namespace
}  // namespace metrics
