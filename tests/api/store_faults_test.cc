// The API server in this process over each store behind a FaultyStorage: a
// store operation that fails reaches the client as its route's answer, and
// the write it stood for leaves nothing behind.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "api/server.h"
#include "auth/auth.h"
#include "core/engine.h"
#include "logger/logger.h"
#include "node/manager.h"
#include "support/faulty_storage.h"
#include "support/http_client.h"
#include "support/matchers.h"
#include "support/stores.h"

namespace {

using ::testing::MatchesRegex;
using testing_support::Client;
using testing_support::FaultyStorage;
using testing_support::Reply;
using testing_support::StoreOp;

std::string Request(std::string_view method, std::string_view target, std::string_view body = "") {
  return fmt::format(
      "{} {} HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      method, target, body.size(), body);
}

template <typename Store>
class StoreFaultsTest : public testing::Test {
 protected:
  StoreFaultsTest() {
    logger::Init("error", "text", "stderr", "");
    api::AppConfig config;
    config.Host = "127.0.0.1";
    config.Port = 0;
    config.EnableAuth = false;
    made_ = api::NewServer(config, *engine_, nodes_, *accounts_, faulty_,
                           {.web_dir = PARVOX_SOURCE_DIR "/web"});
  }
  void SetUp() override {
    ASSERT_OK(made_);
    server_ = std::move(*made_);
    ASSERT_OK(server_->Start());
  }
  void TearDown() override {
    if (server_) EXPECT_OK(server_->Stop());
    (void)inner_->Close();
  }

  std::unique_ptr<storage::Storage> inner_ = Store::Make();
  FaultyStorage faulty_{*inner_};
  std::unique_ptr<core::MessageEngine> engine_ = core::NewMessageEngine(faulty_);
  node::Manager nodes_ = node::NewManager(faulty_);
  std::unique_ptr<auth::AuthManager> accounts_ =
      auth::NewAuthManager("a-signing-key-for-tests-only-0123456789", 3600, faulty_);
  base::Result<std::unique_ptr<api::Server>> made_;
  std::unique_ptr<api::Server> server_;
};

TYPED_TEST_SUITE(StoreFaultsTest, testing_support::Stores);

// What the store holds of queue "jobs": its one message and whether the
// queue is there, read from the store itself, past the faults.
struct Held {
  bool queue = false;
  int64_t messages = 0;
  int64_t deliveries = 0;
  bool other_queue = false;  // "made", which a failed create must not leave
  friend bool operator==(const Held&, const Held&) = default;
};

Held Look(storage::Storage& s, const std::string& id) {
  Held h;
  h.queue = s.GetQueue("jobs").has_value();
  auto messages = s.ListMessages("jobs");
  if (messages && *messages) h.messages = static_cast<int64_t>((*messages)->size());
  if (auto m = s.GetMessage("jobs", id)) h.deliveries = m->Deliveries;
  h.other_queue = s.GetQueue("made").has_value();
  return h;
}

TYPED_TEST(StoreFaultsTest, EachStoreFailureIsAnsweredAndWritesNothing) {
  auto& faulty = this->faulty_;
  auto made = this->engine_->CreateQueue("jobs");
  ASSERT_OK(made);
  auto produced = this->engine_->ProduceMessage("jobs", "first", "p1", "10.0.0.1");
  ASSERT_OK(produced);
  const std::string id = *produced;
  ASSERT_OK(faulty.AddNode(models::NewNode("node-x", "10.0.0.9:9700", "10.0.0.9", 9700)));
  const Held before = Look(this->faulty_.inner(), id);
  ASSERT_EQ(before, (Held{.queue = true, .messages = 1, .deliveries = 0}));

  const std::string disk_full = R"(\{"message":"disk full","success":false\})";
  struct Case {
    StoreOp op;
    std::string method, target, body;
    int status;
    std::string answer;  // a regular expression
  };
  const Case cases[] = {
      // Writes: the store's text, and nothing written.
      {StoreOp::kEnqueueMessage, "POST", "/api/v1/produce", R"({"queue":"jobs","message":"x"})",
       500, disk_full},
      {StoreOp::kEnqueueMessages, "POST", "/api/v1/produce/batch",
       R"({"queue":"jobs","messages":["a","b"]})", 500, disk_full},
      {StoreOp::kAcknowledgeMessage, "POST", "/api/v1/ack",
       fmt::format(R"({{"queue":"jobs","message_id":"{}"}})", id), 500, disk_full},
      {StoreOp::kAcknowledgeMessages, "POST", "/api/v1/ack/batch",
       fmt::format(R"({{"queue":"jobs","message_ids":["{}"]}})", id), 500, disk_full},
      {StoreOp::kCreateQueue, "POST", "/api/v1/queues", R"({"name":"made"})", 500, disk_full},
      {StoreOp::kDeleteQueue, "DELETE", "/api/v1/queues/jobs", "", 500, disk_full},
      {StoreOp::kPurgeQueue, "DELETE", "/api/v1/queues/jobs/messages", "", 500, disk_full},
      {StoreOp::kRedriveMessages, "POST", "/api/v1/queues/jobs/redrive", "", 500, disk_full},
      {StoreOp::kDeleteNode, "DELETE", "/api/v1/nodes/node-x", "", 500, disk_full},
      // A store that fails is no empty queue and no missing one: the routes
      // that answer 404 for those answer 503, to be tried again.
      {StoreOp::kDequeueMessage, "GET", "/api/v1/consume?queue=jobs", "", 503, disk_full},
      {StoreOp::kDequeueMessage, "GET", "/api/v1/consume?queue=jobs&wait=1s", "", 503, disk_full},
      {StoreOp::kGetQueue, "GET", "/api/v1/queues/jobs", "", 503, disk_full},
      {StoreOp::kListMessages, "GET", "/api/v1/queues/jobs/messages", "", 503, disk_full},
      // Other reads: the routes' own answers.
      {StoreOp::kListMessagePage, "GET", "/api/v1/queues/jobs/messages?limit=10", "", 500,
       disk_full},
      {StoreOp::kCountMessageStates, "GET", "/api/v1/queues/jobs/counts", "", 500, disk_full},
      {StoreOp::kListQueues, "GET", "/api/v1/queues", "", 500, disk_full},
      {StoreOp::kListNodes, "GET", "/api/v1/nodes", "", 500, disk_full},
      // Statistics count what the store fails to give as 0.
      {StoreOp::kGetTotalMessages, "GET", "/api/v1/stats", "", 200,
       R"(\{"data":\{"total_messages":0,"queue_count":1,.*\},"success":true\})"},
  };
  Client c(this->server_->Port());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method + " " + k.target);
    faulty.Fail(k.op, base::Error("disk full"));
    const int calls = faulty.Calls(k.op);
    Reply r = c.Request(Request(k.method, k.target, k.body));
    faulty.HealAll();
    EXPECT_EQ(r.status, k.status);
    EXPECT_THAT(r.body, MatchesRegex(k.answer));
    EXPECT_EQ(r.Header("retry-after"), k.status == 503 ? "1" : "");
    EXPECT_EQ(faulty.Calls(k.op), calls + 1) << "the route did not reach the failing operation";
    EXPECT_EQ(Look(faulty.inner(), id), before);
  }
  EXPECT_OK(faulty.inner().GetNode("node-x"));

  // Healed, the same store serves the same routes.
  Reply consumed = c.Request(Request("GET", "/api/v1/consume?queue=jobs"));
  EXPECT_EQ(consumed.status, 200);
  Reply acked = c.Request(
      Request("POST", "/api/v1/ack", fmt::format(R"({{"queue":"jobs","message_id":"{}"}})", id)));
  EXPECT_EQ(acked.status, 200);
}

}  // namespace
