// The API server in this process over a store that completes its writes
// later, on a thread of its own, as the key-value store does after its log
// sync: the writing handlers hand their answer over without holding a thread.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/server.h"
#include "auth/auth.h"
#include "core/engine.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "node/manager.h"
#include "storage/memory_storage.h"
#include "support/fake_clock.h"
#include "support/faulty_storage.h"
#include "support/http_client.h"
#include "support/later_storage.h"
#include "support/matchers.h"

namespace {

using namespace std::chrono_literals;
using ::testing::MatchesRegex;
using testing_support::Client;
using testing_support::Reply;

std::string Request(std::string_view method, std::string_view target, std::string_view body = "") {
  return fmt::format(
      "{} {} HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      method, target, body.size(), body);
}

class ApiOverLaterStoreTest : public testing::Test {
 protected:
  ApiOverLaterStoreTest() {
    logger::Init("error", "text", "stderr", "");
    api::AppConfig config;
    config.Host = "127.0.0.1";
    config.Port = 0;
    config.EnableAuth = false;
    // Routes on the worker pool, as with a store whose calls may block.
    made_ = api::NewServer(config, *engine_, nodes_, *accounts_, later_,
                           {.web_dir = PARVOX_SOURCE_DIR "/web"});
  }
  void SetUp() override {
    ASSERT_OK(made_);
    server_ = std::move(*made_);
    ASSERT_OK(server_->Start());
  }
  void TearDown() override {
    later_.Drain();
    if (server_) {
      EXPECT_OK(server_->Stop());
    }
  }

  storage::MemoryStorage memory_;
  testing_support::LaterStorage later_{memory_};
  std::unique_ptr<core::MessageEngine> engine_ = core::NewMessageEngine(later_);
  node::Manager nodes_ = node::NewManager(later_);
  std::unique_ptr<auth::AuthManager> accounts_ =
      auth::NewAuthManager("a-signing-key-for-tests-only-0123456789", 3600, later_);
  base::Result<std::unique_ptr<api::Server>> made_;
  std::unique_ptr<api::Server> server_;
};

TEST_F(ApiOverLaterStoreTest, WaitingWritesHoldNoWorker) {
  // More producers than the server has worker threads (16): had each held a
  // worker until its write completed, the rest would never reach the store.
  constexpr size_t kProducers = 40;
  later_.Hold();
  std::vector<std::unique_ptr<Client>> clients;
  for (size_t i = 0; i < kProducers; ++i) {
    clients.push_back(std::make_unique<Client>(server_->Port()));
    ASSERT_TRUE(clients.back()->Send(
        Request("POST", "/api/v1/produce", fmt::format(R"({{"queue":"q","message":"m{}"}})", i))));
  }
  // Bounded only so that a server holding its workers fails rather than hangs.
  for (int i = 0; i < 20'000 && later_.Waiting() < kProducers; ++i)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(later_.Waiting(), kProducers);
  // Written, not yet durable: nobody has an answer.
  EXPECT_EQ(clients[0]->Read(100ms).status, 0);
  later_.Release();
  for (auto& client : clients) {
    Reply r = client->Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_THAT(
        r.body,
        MatchesRegex(R"(\{"data":\{"message_id":"msg-[^"]+","queue":"q"\},"success":true\})"));
    EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
  }
  EXPECT_EQ(engine_->GetStats()->TotalMessages, static_cast<int64_t>(kProducers));
}

TEST_F(ApiOverLaterStoreTest, AnswersAreThoseOfTheBlockingPath) {
  Client c(server_->Port());
  struct Case {
    std::string method, target, body;
    int status;
    std::string answer;  // a regular expression
  };
  const Case cases[] = {
      {"POST", "/api/v1/queues", R"({"name":"jobs"})", 200,
       R"(\{"data":\{.*"jobs".*\},"success":true\})"},
      {"POST", "/api/v1/queues", R"({"name":"jobs"})", 500,
       R"(\{"message":"queue already exists","success":false\})"},
      {"GET", "/api/v1/consume?queue=jobs", "", 404,
       R"(\{"message":"no message available","success":false\})"},
      {"GET", "/api/v1/consume", "", 400,
       R"(\{"message":"queue parameter is required","success":false\})"},
      {"POST", "/api/v1/produce", R"({"queue":"jobs"})", 400,
       R"(\{"message":"Key: 'Message' .*","success":false\})"},
      {"POST", "/api/v1/ack", R"({"queue":"jobs","message_id":"msg-none"})", 500,
       R"(\{"message":"message not found","success":false\})"},
      {"DELETE", "/api/v1/queues/none", "", 500,
       R"(\{"message":"queue not found","success":false\})"},
  };
  for (const auto& k : cases) {
    Reply r = c.Request(Request(k.method, k.target, k.body));
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.target;
    EXPECT_THAT(r.body, MatchesRegex(k.answer)) << k.method << " " << k.target;
  }

  // A whole cycle on one connection.
  Reply produced = c.Request(
      Request("POST", "/api/v1/produce", R"({"queue":"jobs","message":"hi","producer":"p1"})"));
  ASSERT_EQ(produced.status, 200);
  Reply consumed = c.Request(Request("GET", "/api/v1/consume?queue=jobs&consumer=c1"));
  ASSERT_EQ(consumed.status, 200);
  EXPECT_THAT(consumed.body,
              MatchesRegex(R"(\{"data":\{"message":\{.*"hi".*\}\},"success":true\})"));
  auto messages = engine_->GetMessages("jobs");
  ASSERT_OK(messages);
  ASSERT_EQ((*messages)->size(), 1u);
  const std::string message_id = (**messages)[0].ID;
  Reply acked = c.Request(
      Request("POST", "/api/v1/ack",
              fmt::format(R"({{"queue":"jobs","message_id":"{}","consumer":"c1"}})", message_id)));
  EXPECT_EQ(acked.status, 200);
  EXPECT_EQ(acked.body, R"({"success":true})");
  Reply deleted = c.Request(Request("DELETE", "/api/v1/queues/jobs"));
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, R"({"success":true})");
  EXPECT_EQ(engine_->GetProducers().size(), 1u);
  EXPECT_EQ(engine_->GetConsumers().size(), 1u);
}

// A redrive names at most 1,000 messages, as the batches do.
TEST_F(ApiOverLaterStoreTest, RedriveTakesAtMostABatchOfIdentifiers) {
  Client c(server_->Port());
  ASSERT_OK(engine_->ProduceMessage("q", "m", "p", "10.0.0.1"));
  auto ids = [](int n) {
    std::string body = R"({"message_ids":[)";
    for (int i = 0; i < n; ++i) body += fmt::format(R"({}"msg-{}")", i == 0 ? "" : ",", i);
    return body + "]}";
  };
  Reply over = c.Request(Request("POST", "/api/v1/queues/q/redrive", ids(1001)));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body,
            R"({"message":"message_ids: at most 1000 entries, got 1001","success":false})");
  Reply most = c.Request(Request("POST", "/api/v1/queues/q/redrive", ids(1000)));
  EXPECT_EQ(most.status, 200);
  EXPECT_EQ(most.body, R"({"data":{"redriven":0},"success":true})");
}

// Messages that grow much when escaped make a page shorter in messages, not
// larger than a few MiB; walking on from its next_after gives the rest, each
// message once.
TEST_F(ApiOverLaterStoreTest, APageIsBoundedInBytes) {
  constexpr int kMessages = 80;
  const std::string content(16 * 1024, '<');  // six bytes each in JSON
  std::vector<std::string> produced;
  for (int i = 0; i < kMessages; ++i) {
    auto id = engine_->ProduceMessage("big", content, "p", "10.0.0.1");
    ASSERT_OK(id);
    produced.push_back(*id);
  }
  Client c(server_->Port());
  std::vector<std::string> seen;
  std::string after;
  for (int pages = 0; pages < kMessages; ++pages) {
    Reply r = c.Request(Request("GET", "/api/v1/queues/big/messages?limit=1000" +
                                           (after.empty() ? "" : "&after=" + after)));
    ASSERT_EQ(r.status, 200);
    EXPECT_LT(r.body.size(), 5u << 20);
    auto answer = boost::json::parse(r.body).as_object();
    EXPECT_EQ(answer.at("success"), true);
    const auto& data = answer.at("data").as_object();
    for (const auto& m : data.at("messages").as_array()) {
      seen.emplace_back(m.at("id").as_string().c_str());
    }
    if (data.at("next_after").is_null()) break;
    after = data.at("next_after").as_string().c_str();
    EXPECT_EQ(after, seen.back());
  }
  EXPECT_EQ(seen, produced);
  // The whole queue, without paging, is one answer as before.
  Reply whole = c.Request(Request("GET", "/api/v1/queues/big/messages"));
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body.starts_with(R"({"data":[{)"));
  EXPECT_TRUE(whole.body.ends_with(R"(}],"success":true})"));
}

// Making and starting the server report their failures to the caller, who
// decides what becomes of the process.
TEST(ApiServer, FailuresToMakeOrStartAreReturned) {
  logger::Init("error", "text", "stderr", "");
  storage::MemoryStorage store;
  auto engine = core::NewMessageEngine(store);
  node::Manager nodes = node::NewManager(store);
  auto accounts = auth::NewAuthManager("a-signing-key-for-tests-only-0123456789", 3600, store);
  api::AppConfig config;
  config.Host = "127.0.0.1";
  const api::ServerOptions web{.web_dir = PARVOX_SOURCE_DIR "/web"};

  const api::ServerOptions nowhere{.web_dir = "/parvox-no-such-web-dir"};
  EXPECT_EQ(nowhere.TemplatePattern(), "/parvox-no-such-web-dir/templates/*.html");
  auto missing = api::NewServer(config, *engine, nodes, *accounts, store, nowhere);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(),
              ::testing::StartsWith("template: pattern /parvox-no-such-web-dir/templates/*.html "
                                    "matches no files"));

  auto first = api::NewServer(config, *engine, nodes, *accounts, store, web);
  ASSERT_OK(first);
  ASSERT_OK((*first)->Start());
  config.Port = (*first)->Port();
  auto second = api::NewServer(config, *engine, nodes, *accounts, store, web);
  ASSERT_OK(second);
  auto taken = (*second)->Start();
  ASSERT_FALSE(taken);
  EXPECT_THAT(taken.error().Message(),
              ::testing::StartsWith(fmt::format("listen tcp 127.0.0.1:{}: ", config.Port)));

  config.Port = 70000;
  auto third = api::NewServer(config, *engine, nodes, *accounts, store, web);
  ASSERT_OK(third);
  auto out_of_range = (*third)->Start();
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(out_of_range.error().Message(),
            "listen tcp 127.0.0.1:70000: address 127.0.0.1:70000: invalid port");
  EXPECT_OK((*first)->Stop());
}

// Beyond the cap, the queues with series of their own are the first seen,
// not the first listed: each of them shows its own messages in flight, and
// queue="_other" sums those of every other queue.
TEST(StoreSourcesTest, InFlightFollowsTheQueuesWithSeries) {
  constexpr int kQueues = static_cast<int>(metrics::Metrics::kMaxQueues) + 500;
  storage::MemoryStorage store;
  metrics::Metrics figures(api::StoreSources(store));
  for (int i = 0; i < kQueues; ++i) {
    const std::string queue = fmt::format("q{:04}", i);
    // Queue i holds i % 2 messages handed out, and one that is not.
    for (int m = 0; m < 2; ++m) {
      ASSERT_OK(store.EnqueueMessage(
          queue, models::NewMessage(fmt::format("msg-{}-{}", i, m), queue, "m")));
    }
    if (i % 2 == 1) ASSERT_OK(store.DequeueMessage(queue));
  }
  // Seen last first: the queues that get series are the last 1,000 listed.
  for (int i = kQueues - 1; i >= 0; --i) figures.OnProduced(fmt::format("q{:04}", i));

  const std::string text = figures.Exposition();
  int series = 0;
  int64_t other = 0;
  for (int i = 0; i < kQueues; ++i) {
    const bool own = i >= kQueues - static_cast<int>(metrics::Metrics::kMaxQueues);
    if (!own) {
      other += i % 2;
      continue;
    }
    const std::string line =
        fmt::format("parvox_queue_messages_in_flight{{queue=\"q{:04}\"}} {}\n", i, i % 2);
    if (text.find(line) != std::string::npos) ++series;
  }
  EXPECT_EQ(series, static_cast<int>(metrics::Metrics::kMaxQueues));
  EXPECT_NE(
      text.find(fmt::format("parvox_queue_messages_in_flight{{queue=\"_other\"}} {}\n", other)),
      std::string::npos);
  // The exhausted gauge follows the same queues, from the same counts.
  EXPECT_NE(text.find("parvox_queue_messages_exhausted{queue=\"_other\"} 0\n"), std::string::npos);
  EXPECT_NE(text.find(fmt::format("parvox_queue_messages_exhausted{{queue=\"q{:04}\"}} 0\n",
                                  kQueues - 1)),
            std::string::npos);
}

// Scrapes in quick succession list the store's queues once a second; the
// counters stay live in every scrape.
TEST(StoreSourcesTest, QueueLevelsAreReadAtMostOnceASecond) {
  testing_support::ScopedClock clock;
  storage::MemoryStorage memory;
  testing_support::FaultyStorage store(memory);
  metrics::Metrics figures(api::StoreSources(store));
  ASSERT_OK(store.EnqueueMessage("q", models::NewMessage("msg-1", "q", "m")));
  figures.OnProduced("q");
  EXPECT_NE(figures.Exposition().find("parvox_queue_messages_held{queue=\"q\"} 1\n"),
            std::string::npos);
  ASSERT_OK(store.EnqueueMessage("q", models::NewMessage("msg-2", "q", "m")));
  figures.OnProduced("q");
  const std::string again = figures.Exposition();
  EXPECT_EQ(store.Calls(testing_support::StoreOp::kListQueues), 1);
  EXPECT_NE(again.find("parvox_messages_produced_total{queue=\"q\"} 2\n"), std::string::npos);
  clock->AdvanceMonotonic(1'000'000'000);
  EXPECT_NE(figures.Exposition().find("parvox_queue_messages_held{queue=\"q\"} 2\n"),
            std::string::npos);
  EXPECT_EQ(store.Calls(testing_support::StoreOp::kListQueues), 2);
}

// The figures and the probes, on the API port (behind the token gate) and on
// the metrics listener (without it).
class FiguresTest : public testing::Test {
 protected:
  FiguresTest() {
    logger::Init("error", "text", "stderr", "");
    api::AppConfig config;
    config.Host = "127.0.0.1";
    config.Port = 0;
    config.EnableAuth = true;
    config.MetricsAddress = "127.0.0.1:0";
    made_ = api::NewServer(config, *engine_, nodes_, *accounts_, later_,
                           {.web_dir = PARVOX_SOURCE_DIR "/web", .metrics = &figures_});
  }
  void SetUp() override {
    ASSERT_OK(made_);
    server_ = std::move(*made_);
    ASSERT_OK(server_->Start());
    ASSERT_OK(server_->StartMetrics());
  }
  void TearDown() override {
    later_.Drain();
    if (server_) (void)server_->Stop();
  }

  storage::MemoryStorage memory_;
  testing_support::LaterStorage later_{memory_};
  metrics::Metrics figures_{api::StoreSources(later_)};
  std::unique_ptr<core::MessageEngine> engine_ =
      core::NewMessageEngine(later_, {.observer = &figures_});
  node::Manager nodes_ = node::NewManager(later_);
  std::unique_ptr<auth::AuthManager> accounts_ =
      auth::NewAuthManager("a-signing-key-for-tests-only-0123456789", 3600, later_);
  base::Result<std::unique_ptr<api::Server>> made_;
  std::unique_ptr<api::Server> server_;
};

TEST_F(FiguresTest, ProbesAndScrapes) {
  ASSERT_NE(server_->MetricsPort(), 0);
  ASSERT_NE(server_->MetricsPort(), server_->Port());
  ASSERT_OK(engine_->ProduceMessage("q", "m", "", ""));
  Client api(server_->Port());
  Client figures(server_->MetricsPort());
  struct Case {
    Client* client;
    std::string target;
    int status;
    std::string body;  // a part of the answer
  };
  const Case cases[] = {
      {&api, "/livez", 200, "ok"},
      {&api, "/readyz", 200, "ok"},
      {&figures, "/livez", 200, "ok"},
      {&figures, "/readyz", 200, "ok"},
      // The token gate stands in front of the API port's figures only.
      {&api, "/metrics", 302, ""},
      {&api, "/api/v1/stats/totals", 302, ""},
      {&figures, "/metrics", 200, "\nparvox_messages_produced_total{queue=\"q\"} 1\n"},
      // The metrics listener serves nothing else.
      {&figures, "/api/v1/stats", 404, "404 page not found"},
      {&figures, "/dashboard", 404, "404 page not found"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.target);
    Reply r = k.client->Request(Request("GET", k.target));
    EXPECT_EQ(r.status, k.status);
    EXPECT_THAT(r.body, ::testing::HasSubstr(k.body));
    if (k.status == 200 && k.target != "/metrics") {
      EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
    }
  }
  Reply scraped = figures.Request(Request("GET", "/metrics"));
  EXPECT_EQ(scraped.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  // Requests are counted by route pattern; the scrape's own request is
  // answered after it was built.
  EXPECT_THAT(scraped.body,
              ::testing::HasSubstr(
                  R"(parvox_http_requests_total{method="GET",route="/livez",code="200"} 1)"));
  EXPECT_THAT(scraped.body,
              ::testing::HasSubstr(
                  R"(parvox_http_requests_total{method="GET",route="/metrics",code="302"} 1)"));
  EXPECT_THAT(scraped.body, ::testing::HasSubstr(R"(parvox_queue_messages_held{queue="q"} 1)"));

  // With a token the API port serves them too.
  auto login = accounts_->RegisterUser("viewer", "a-long-password", "user");
  ASSERT_OK(login);
  auto token = accounts_->Login("viewer", "a-long-password");
  ASSERT_OK(token);
  const std::string bearer = "Authorization: Bearer " + token->Token + "\r\n";
  Reply metrics = api.Request(fmt::format("GET /metrics HTTP/1.1\r\nHost: t\r\n{}\r\n", bearer));
  EXPECT_EQ(metrics.status, 200);
  EXPECT_THAT(metrics.body, ::testing::HasSubstr(R"(parvox_messages_produced_total{queue="q"} 1)"));
  Reply totals =
      api.Request(fmt::format("GET /api/v1/stats/totals HTTP/1.1\r\nHost: t\r\n{}\r\n", bearer));
  EXPECT_EQ(totals.status, 200);
  EXPECT_EQ(totals.body,
            R"({"data":{"acknowledged":0,"delivered":0,"produced":1},"success":true})");

  // A store that would refuse writes is not ready, on both ports.
  later_.SetWritable(base::Fail("IO error: No space left on device"));
  for (Client* c : {&api, &figures}) {
    Reply r = c->Request(Request("GET", "/readyz"));
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "store not writable: IO error: No space left on device");
  }
  EXPECT_EQ(api.Request(Request("GET", "/livez")).status, 200);
}

// While the server stops, waiting for a request in progress, the metrics
// listener still answers and says it is not ready.
TEST_F(FiguresTest, NotReadyWhileStopping) {
  later_.Hold();
  Client producer(server_->Port());
  auto login = accounts_->RegisterUser("writer", "a-long-password", "user");
  ASSERT_OK(login);
  auto token = accounts_->Login("writer", "a-long-password");
  ASSERT_OK(token);
  const std::string body = R"({"queue":"q","message":"m"})";
  ASSERT_TRUE(producer.Send(
      fmt::format("POST /api/v1/produce HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer {}\r\n"
                  "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                  token->Token, body.size(), body)));
  // The write is made and waits for its completion.
  for (int i = 0; i < 5000 && later_.Waiting() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(later_.Waiting(), 1u);

  std::thread stopper([&] { EXPECT_OK(server_->Stop()); });
  Client figures(server_->MetricsPort());
  Reply r;
  // Until Stop has begun the answer is still 200.
  for (int i = 0; i < 5000; ++i) {
    r = figures.Request(Request("GET", "/readyz"));
    if (r.status != 200) break;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "shutting down");
  EXPECT_EQ(figures.Request(Request("GET", "/livez")).status, 200);
  later_.Release();
  EXPECT_EQ(producer.Read().status, 200);
  stopper.join();
}

// One queue's totals since the process started, read by the queue's page.
class QueueTotalsTest : public testing::Test {
 protected:
  QueueTotalsTest() {
    logger::Init("error", "text", "stderr", "");
    api::AppConfig config;
    config.Host = "127.0.0.1";
    config.EnableAuth = false;
    made_ = api::NewServer(config, *engine_, nodes_, *accounts_, memory_,
                           {.web_dir = PARVOX_SOURCE_DIR "/web", .metrics = &figures_});
  }
  void SetUp() override {
    ASSERT_OK(made_);
    server_ = std::move(*made_);
    ASSERT_OK(server_->Start());
  }
  void TearDown() override {
    if (server_) (void)server_->Stop();
  }

  storage::MemoryStorage memory_;
  metrics::Metrics figures_{api::StoreSources(memory_)};
  std::unique_ptr<core::MessageEngine> engine_ =
      core::NewMessageEngine(memory_, {.observer = &figures_});
  node::Manager nodes_ = node::NewManager(memory_);
  std::unique_ptr<auth::AuthManager> accounts_ =
      auth::NewAuthManager("a-signing-key-for-tests-only-0123456789", 3600, memory_);
  base::Result<std::unique_ptr<api::Server>> made_;
  std::unique_ptr<api::Server> server_;
};

TEST_F(QueueTotalsTest, CountsEachQueuesTraffic) {
  Client c(server_->Port());
  // "a/b" travels escaped, as one path segment; "a" is another queue.
  for (std::string_view body :
       {R"({"queue":"a/b","message":"one"})", R"({"queue":"a/b","message":"two"})",
        R"({"queue":"a","message":"x"})"}) {
    ASSERT_EQ(c.Request(Request("POST", "/api/v1/produce", body)).status, 200);
  }
  // Without a hold a delivered message is handed out again: three deliveries
  // use up "one" (two of them redeliveries, the last exhausting it), the
  // fourth hands out "two", which is acknowledged.
  std::string last;
  for (int i = 0; i < 4; ++i) {
    Reply r = c.Request(Request("GET", "/api/v1/consume?queue=a%2Fb"));
    ASSERT_EQ(r.status, 200) << r.body;
    last = std::string(boost::json::parse(r.body).at("data").at("message").at("id").as_string());
  }
  ASSERT_EQ(c.Request(Request("POST", "/api/v1/ack",
                              fmt::format(R"({{"queue":"a/b","message_id":"{}"}})", last)))
                .status,
            200);
  ASSERT_OK(engine_->CreateQueue("quiet"));

  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/api/v1/queues/a%2Fb/totals", 200,
       R"({"data":{"acknowledged":1,"counted":true,"delivered":4,"exhausted":1,"produced":2,)"
       R"("redelivered":2},"success":true})"},
      {"/api/v1/queues/a/totals", 200,
       R"({"data":{"acknowledged":0,"counted":true,"delivered":0,"exhausted":0,"produced":1,)"
       R"("redelivered":0},"success":true})"},
      {"/api/v1/queues/quiet/totals", 200,
       R"({"data":{"acknowledged":0,"counted":true,"delivered":0,"exhausted":0,"produced":0,)"
       R"("redelivered":0},"success":true})"},
      // As GET /api/v1/queues/:name answers a missing queue.
      {"/api/v1/queues/none/totals", 404, R"({"message":"queue not found","success":false})"},
      {"/api/v1/queues/a%2Fnone/totals", 404, R"({"message":"queue not found","success":false})"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.target);
    Reply r = c.Request(Request("GET", k.target));
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.body, k.body);
  }
}

// A queue first seen once the figures hold their most queues is counted with
// the others under "_other": its totals are unknown, not zero.
TEST_F(QueueTotalsTest, AQueueBeyondTheLimitAnswersNoTotals) {
  for (std::size_t i = 0; i < metrics::Metrics::kMaxQueues; ++i) {
    figures_.OnProduced(fmt::format("seen-{}", i));
  }
  Client c(server_->Port());
  ASSERT_EQ(
      c.Request(Request("POST", "/api/v1/produce", R"({"queue":"late","message":"m"})")).status,
      200);
  Reply r = c.Request(Request("GET", "/api/v1/queues/late/totals"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"data":{"acknowledged":null,"counted":false,"delivered":null,"exhausted":null,)"
            R"("produced":null,"redelivered":null},"success":true})");
}

// The metrics listener stays open to its probes, whatever other clients do:
// scrapes that hang, connections held open silent or idle.
class MetricsListenerTest : public testing::Test {
 protected:
  MetricsListenerTest() {
    logger::Init("error", "text", "stderr", "");
    api::AppConfig config;
    config.Host = "127.0.0.1";
    config.EnableAuth = true;
    config.MetricsAddress = "127.0.0.1:0";
    // /readyz on the workers, as with the key-value store.
    made_ = api::NewServer(config, *engine_, nodes_, *accounts_, memory_,
                           {.web_dir = PARVOX_SOURCE_DIR "/web", .metrics = &figures_});
  }
  void SetUp() override {
    ASSERT_OK(made_);
    server_ = std::move(*made_);
    ASSERT_OK(server_->Start());
    ASSERT_OK(server_->StartMetrics());
  }
  void TearDown() override {
    Release();
    if (server_) (void)server_->Stop();
  }

  // Scrapes hang in the figures' source until released.
  metrics::Sources HangingSources() {
    metrics::Sources sources;
    sources.queues = [this] {
      std::unique_lock lock(mu_);
      ++hanging_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return !hold_; });
      return std::vector<metrics::QueueLevel>{};
    };
    return sources;
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  Reply Probe(std::string_view path, const char* source = nullptr) {
    Client c(server_->MetricsPort(), source);
    return c.Request(Request("GET", path));
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = true;
  int hanging_ = 0;
  storage::MemoryStorage memory_;
  metrics::Metrics figures_{HangingSources()};
  std::unique_ptr<core::MessageEngine> engine_ = core::NewMessageEngine(memory_);
  node::Manager nodes_ = node::NewManager(memory_);
  std::unique_ptr<auth::AuthManager> accounts_ =
      auth::NewAuthManager("a-signing-key-for-tests-only-0123456789", 3600, memory_);
  base::Result<std::unique_ptr<api::Server>> made_;
  std::unique_ptr<api::Server> server_;
};

TEST_F(MetricsListenerTest, ProbesNeverWaitBehindScrapes) {
  std::vector<std::unique_ptr<Client>> scrapers;
  for (int i = 0; i < 2; ++i) {
    scrapers.push_back(std::make_unique<Client>(server_->MetricsPort()));
    ASSERT_TRUE(scrapers.back()->Send(Request("GET", "/metrics")));
  }
  {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 20s, [this] { return hanging_ == 2; }));
  }
  // A third scrape is turned away at once; the probes answer.
  Reply third = Probe("/metrics");
  EXPECT_EQ(third.status, 503);
  EXPECT_EQ(third.Header("retry-after"), "1");
  EXPECT_EQ(Probe("/readyz").status, 200);
  EXPECT_EQ(Probe("/livez").status, 200);
  Release();
  for (auto& c : scrapers) EXPECT_EQ(c->Read(20s).status, 200);
}

TEST_F(MetricsListenerTest, HeldConnectionsCannotCrowdOutProbes) {
  Release();
  {
    // One address opens more silent connections than the listener holds.
    std::vector<std::unique_ptr<Client>> silent;
    for (int i = 0; i < 70; ++i) silent.push_back(std::make_unique<Client>(server_->MetricsPort()));
    EXPECT_EQ(Probe("/livez").status, 200);
    EXPECT_EQ(Probe("/readyz").status, 200);
  }
  // Many addresses fill the listener with idle kept-alive connections.
  std::vector<std::unique_ptr<Client>> idle;
  for (int a = 2; a < 12; ++a) {
    const std::string source = fmt::format("127.0.0.{}", a);
    for (int i = 0; i < 8; ++i) {
      idle.push_back(std::make_unique<Client>(server_->MetricsPort(), source.c_str()));
      (void)idle.back()->Request(Request("GET", "/livez"));
    }
  }
  EXPECT_EQ(Probe("/readyz", "127.0.0.20").status, 200);
  EXPECT_EQ(Probe("/livez", "127.0.0.21").status, 200);
}

}  // namespace
