#include "core/engine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json_reader.h"
#include "logger/logger.h"
#include "storage/memory_storage.h"
#include "support/fake_clock.h"
#include "support/matchers.h"
#include "support/later_storage.h"

namespace core {
// Reads the engine's own counters, which no operation reports.
struct EngineTestPeer {
  static int64_t Produced(const MessageEngine& e) { return e.msgProduced.load(); }
  static int64_t Consumed(const MessageEngine& e) { return e.msgConsumed.load(); }
};
}  // namespace core

namespace {

using base::Instant;
using core::EngineTestPeer;
using core::MessageEngine;
using storage::ErrMessageNotFound;
using storage::ErrQueueAlreadyExists;
using storage::ErrQueueNotFound;

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMinute = 60 * kSecond;
const Instant kStart = Instant::FromUnix(1'765'000'000, 0);

// The in-memory store with failures that can be switched on.
class FaultyStorage final : public storage::Storage {
 public:
  std::optional<base::Error> fail_enqueue;
  std::optional<base::Error> fail_counts;

  storage::MemoryStorage& inner() { return inner_; }

  storage::Status CreateQueue(const models::Queue& q) override { return inner_.CreateQueue(q); }
  storage::Result<models::Queue> GetQueue(std::string_view n) override {
    return inner_.GetQueue(n);
  }
  storage::Status UpdateQueue(const models::Queue& q) override { return inner_.UpdateQueue(q); }
  storage::Status DeleteQueue(std::string_view n) override { return inner_.DeleteQueue(n); }
  storage::Result<storage::List<models::Queue>> ListQueues() override {
    return inner_.ListQueues();
  }
  storage::Result<int64_t> GetQueueCount() override {
    if (fail_counts) return base::Fail(*fail_counts);
    return inner_.GetQueueCount();
  }
  storage::Status EnqueueMessage(std::string_view q, const models::Message& m) override {
    if (fail_enqueue) return base::Fail(*fail_enqueue);
    return inner_.EnqueueMessage(q, m);
  }
  storage::Result<models::Message> DequeueMessage(std::string_view q) override {
    return inner_.DequeueMessage(q);
  }
  storage::Result<models::Message> GetMessage(std::string_view q, std::string_view id) override {
    return inner_.GetMessage(q, id);
  }
  storage::Status AcknowledgeMessage(std::string_view q, std::string_view id) override {
    return inner_.AcknowledgeMessage(q, id);
  }
  storage::Status RequeueMessage(std::string_view q, const models::Message& m) override {
    return inner_.RequeueMessage(q, m);
  }
  storage::Status DeleteMessage(std::string_view q, std::string_view id) override {
    return inner_.DeleteMessage(q, id);
  }
  storage::Result<storage::List<models::Message>> ListMessages(std::string_view q) override {
    return inner_.ListMessages(q);
  }
  storage::Result<int64_t> GetMessageCount(std::string_view q) override {
    return inner_.GetMessageCount(q);
  }
  storage::Result<int64_t> GetTotalMessages() override {
    if (fail_counts) return base::Fail(*fail_counts);
    return inner_.GetTotalMessages();
  }
  storage::Status AddNode(const models::Node& n) override { return inner_.AddNode(n); }
  storage::Result<models::Node> GetNode(std::string_view id) override { return inner_.GetNode(id); }
  storage::Status UpdateNode(const models::Node& n) override { return inner_.UpdateNode(n); }
  storage::Status DeleteNode(std::string_view id) override { return inner_.DeleteNode(id); }
  storage::Result<storage::List<models::Node>> ListNodes() override { return inner_.ListNodes(); }
  storage::Result<int64_t> GetNodeCount() override {
    if (fail_counts) return base::Fail(*fail_counts);
    return inner_.GetNodeCount();
  }
  storage::Status SaveUser(const models::User& u) override { return inner_.SaveUser(u); }
  storage::Result<models::User> GetUser(std::string_view n) override { return inner_.GetUser(n); }
  storage::Result<storage::List<models::User>> ListUsers() override { return inner_.ListUsers(); }
  storage::Status DeleteUser(std::string_view n) override { return inner_.DeleteUser(n); }
  storage::Status SaveConfig(const models::Config& c) override { return inner_.SaveConfig(c); }
  storage::Result<models::Config> GetConfig() override { return inner_.GetConfig(); }
  storage::Status Close() override { return inner_.Close(); }

 private:
  storage::MemoryStorage inner_;
};

// Sends the process logger, at debug level in JSON form, to a file of its
// own for the life of the capture.
class LogCapture {
 public:
  LogCapture() {
    static std::atomic<int> n{0};
    path_ = testing::TempDir() + "engine_log_" + std::to_string(::getpid()) + "_" +
            std::to_string(n++) + ".log";
    logger::ResetForTesting();
    logger::Init("debug", "json", "file", path_);
  }
  ~LogCapture() {
    logger::ResetForTesting();
    ::unlink(path_.c_str());
  }

  // Every line written so far.
  std::vector<boost::json::object> Lines() const {
    std::ifstream in(path_);
    std::vector<boost::json::object> lines;
    for (std::string line; std::getline(in, line);) {
      auto value = base::ParseJson(line);
      EXPECT_TRUE(value.has_value() && value->is_object()) << line;
      if (value && value->is_object()) lines.push_back(value->as_object());
    }
    return lines;
  }
  // The lines with this message text.
  std::vector<boost::json::object> With(std::string_view message) const {
    std::vector<boost::json::object> out;
    for (auto& line : Lines()) {
      if (line.at("message").as_string() == message) out.push_back(line);
    }
    return out;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (auto& line : Lines()) out.emplace_back(line.at("message").as_string());
    return out;
  }

 private:
  std::string path_;
};

std::string Str(const boost::json::object& line, std::string_view key) {
  auto it = line.find(key);
  return it == line.end() ? "<absent>" : std::string(it->value().as_string());
}

template <typename T>
std::vector<T> Sorted(std::vector<T> clients) {
  std::sort(clients.begin(), clients.end(),
            [](const auto& a, const auto& b) { return a.ID < b.ID; });
  return clients;
}

std::optional<core::Client> Find(const std::vector<core::Client>& clients, std::string_view id) {
  for (const auto& c : clients) {
    if (c.ID == id) return c;
  }
  return std::nullopt;
}

class EngineTest : public testing::Test {
 protected:
  explicit EngineTest(std::chrono::nanoseconds period = std::chrono::hours(1))
      : engine_(
            core::NewMessageEngine(store_, {.clock = &clock_.clock(), .sweep_period = period})) {}

  testing_support::FakeClock& clock() { return clock_.clock(); }
  Instant now() { return clock_.clock().Now(); }

  std::string Produce(std::string_view queue, std::string_view producer,
                      std::string_view address = "10.0.0.1") {
    auto id = engine_->ProduceMessage(queue, "payload", producer, address);
    EXPECT_OK(id);
    return id.value_or("");
  }

  testing_support::ScopedClock clock_{kStart};
  LogCapture log_;
  FaultyStorage store_;
  std::unique_ptr<MessageEngine> engine_;
};

// --- Producing ---

TEST_F(EngineTest, ProduceMakesQueueMessageAndProducerEntry) {
  EXPECT_ERR_IS(engine_->GetQueue("orders"), ErrQueueNotFound);

  auto id = engine_->ProduceMessage("orders", "hello", "", "10.0.0.1");
  ASSERT_OK(id);
  EXPECT_TRUE(id->starts_with("msg-")) << *id;

  auto queue = engine_->GetQueue("orders");
  ASSERT_OK(queue);
  EXPECT_EQ(queue->MessageCount, 1);
  auto messages = engine_->GetMessages("orders");
  ASSERT_OK(messages);
  ASSERT_TRUE(messages->has_value());
  ASSERT_EQ((*messages)->size(), 1u);
  const models::Message& m = (**messages)[0];
  EXPECT_EQ(m.ID, *id);
  EXPECT_EQ(m.Queue, "orders");
  EXPECT_EQ(m.Content, "hello");
  EXPECT_EQ(m.Status, "pending");
  EXPECT_EQ(m.Deliveries, 0);
  EXPECT_EQ(m.MaxDeliveries, 3);

  auto producers = engine_->GetProducers();
  ASSERT_EQ(producers.size(), 1u);
  const core::Producer& p = producers[0];
  EXPECT_TRUE(std::regex_match(p.ID, std::regex("prod-[A-Za-z0-9]{8}"))) << p.ID;
  EXPECT_EQ(p.Queue, "orders");
  EXPECT_EQ(p.Address, "10.0.0.1");
  EXPECT_EQ(p.ConnectedAt, kStart);
  EXPECT_EQ(p.LastActiveAt, kStart);

  auto lines = log_.With("Message produced");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Str(lines[0], "level"), "DEBUG");
  EXPECT_EQ(Str(lines[0], "id"), *id);
  EXPECT_EQ(Str(lines[0], "queue"), "orders");
  EXPECT_EQ(Str(lines[0], "producer"), p.ID);
  EXPECT_EQ(EngineTestPeer::Produced(*engine_), 1);

  // Each anonymous produce is a new producer.
  Produce("orders", "");
  Produce("orders", "");
  EXPECT_EQ(engine_->GetProducers().size(), 3u);
  EXPECT_EQ(engine_->GetStats()->ProducerCount, 3);
}

TEST_F(EngineTest, KnownProducerKeepsItsFirstQueueAndAddress) {
  Produce("a", "p1", "10.0.0.1");
  clock().Advance(kSecond);
  Produce("b", "p1", "10.0.0.2");

  auto producers = engine_->GetProducers();
  ASSERT_EQ(producers.size(), 1u);
  EXPECT_EQ(producers[0], (core::Producer{"p1", "a", "10.0.0.1", kStart, kStart.Add(kSecond)}));
  EXPECT_OK(engine_->GetQueue("b"));
  ASSERT_EQ(log_.With("Message produced").size(), 2u);
  EXPECT_EQ(Str(log_.With("Message produced")[1], "producer"), "p1");
}

TEST_F(EngineTest, FailedProduceReturnsTheStoreErrorAndRegistersNothing) {
  const base::Error disk_full("disk full");
  store_.fail_enqueue = disk_full;

  EXPECT_ERR_IS(engine_->ProduceMessage("orders", "hello", "p1", "10.0.0.1"), disk_full);

  EXPECT_TRUE(engine_->GetProducers().empty());
  EXPECT_EQ(EngineTestPeer::Produced(*engine_), 0);
  EXPECT_TRUE(log_.With("Message produced").empty());
  auto lines = log_.With("Failed to enqueue message");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Str(lines[0], "level"), "ERROR");
  EXPECT_EQ(Str(lines[0], "error"), "disk full");
  EXPECT_EQ(Str(lines[0], "queue"), "orders");
  EXPECT_TRUE(Str(lines[0], "id").starts_with("msg-")) << Str(lines[0], "id");
}

// --- Consuming ---

TEST_F(EngineTest, ConsumeFromEmptyOrMissingQueueFailsQuietly) {
  ASSERT_OK(engine_->CreateQueue("empty"));
  EXPECT_ERR_IS(engine_->ConsumeMessage("empty", "c1", "10.0.0.9"), ErrMessageNotFound);
  EXPECT_ERR_IS(engine_->ConsumeMessage("missing", "", "10.0.0.9"), ErrMessageNotFound);

  EXPECT_TRUE(engine_->GetConsumers().empty());
  EXPECT_EQ(EngineTestPeer::Consumed(*engine_), 0);
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(EngineTest, UnacknowledgedMessageIsHandedOutThreeTimes) {
  const std::string id = Produce("jobs", "p1");

  for (int64_t delivery = 1; delivery <= 3; ++delivery) {
    clock().Advance(kSecond);
    auto m = engine_->ConsumeMessage("jobs", "c1", "10.0.0.9");
    ASSERT_OK(m);
    EXPECT_EQ(m->ID, id);
    EXPECT_EQ(m->Deliveries, delivery);
    EXPECT_EQ(m->Status, "delivered");
  }
  EXPECT_ERR_IS(engine_->ConsumeMessage("jobs", "c1", "10.0.0.9"), ErrMessageNotFound);

  auto held = engine_->GetMessages("jobs");
  ASSERT_OK(held);
  ASSERT_EQ((*held)->size(), 1u);
  EXPECT_EQ((**held)[0].Deliveries, 3);

  auto consumers = engine_->GetConsumers();
  ASSERT_EQ(consumers.size(), 1u);
  EXPECT_EQ(consumers[0], (core::Consumer{"c1", "jobs", "10.0.0.9", kStart.Add(kSecond),
                                          kStart.Add(3 * kSecond)}));
  EXPECT_EQ(EngineTestPeer::Consumed(*engine_), 3);

  auto lines = log_.With("Message consumed");
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) {
    EXPECT_EQ(Str(line, "level"), "DEBUG");
    EXPECT_EQ(Str(line, "id"), id);
    EXPECT_EQ(Str(line, "queue"), "jobs");
    EXPECT_EQ(Str(line, "consumer"), "c1");
  }
}

TEST_F(EngineTest, AnonymousConsumerGetsAnIdentifier) {
  Produce("jobs", "p1");
  ASSERT_OK(engine_->ConsumeMessage("jobs", "", "10.0.0.9"));
  auto consumers = engine_->GetConsumers();
  ASSERT_EQ(consumers.size(), 1u);
  EXPECT_TRUE(std::regex_match(consumers[0].ID, std::regex("cons-[A-Za-z0-9]{8}")))
      << consumers[0].ID;
  EXPECT_EQ(Str(log_.With("Message consumed").at(0), "consumer"), consumers[0].ID);
}

// --- Acknowledging ---

TEST_F(EngineTest, AcknowledgeRefreshesOnlyARegisteredConsumer) {
  const std::string first = Produce("jobs", "p1");
  const std::string second = Produce("jobs", "p1");
  const std::string third = Produce("jobs", "p1");
  ASSERT_OK(engine_->ConsumeMessage("jobs", "c1", "10.0.0.9"));

  clock().Advance(kMinute);
  ASSERT_OK(engine_->AcknowledgeMessage("jobs", first, "c1"));
  auto consumers = engine_->GetConsumers();
  ASSERT_EQ(consumers.size(), 1u);
  EXPECT_EQ(consumers[0].LastActiveAt, kStart.Add(kMinute));
  EXPECT_EQ(engine_->GetProducers().at(0).LastActiveAt, kStart);        // producers untouched
  EXPECT_ERR_IS(store_.GetMessage("jobs", first), ErrMessageNotFound);  // gone for good
  EXPECT_EQ(engine_->GetQueue("jobs")->MessageCount, 2);

  // An empty or unknown consumer acknowledges without touching the registry.
  clock().Advance(kMinute);
  ASSERT_OK(engine_->AcknowledgeMessage("jobs", second, ""));
  ASSERT_OK(engine_->AcknowledgeMessage("jobs", third, "ghost"));
  EXPECT_EQ(engine_->GetConsumers(), consumers);
  EXPECT_EQ(engine_->GetMessages("jobs").value()->size(), 0u);

  auto lines = log_.With("Message acknowledged");
  ASSERT_EQ(lines.size(), 3u);
  const struct {
    std::string id, consumer;
  } want[] = {{first, "c1"}, {second, ""}, {third, "ghost"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Str(lines[i], "level"), "DEBUG");
    EXPECT_EQ(Str(lines[i], "id"), want[i].id);
    EXPECT_EQ(Str(lines[i], "queue"), "jobs");
    EXPECT_EQ(Str(lines[i], "consumer"), want[i].consumer);
  }
}

TEST_F(EngineTest, AcknowledgingAMessageTheQueueDoesNotHoldFails) {
  const std::string id = Produce("jobs", "p1");
  ASSERT_OK(engine_->ConsumeMessage("jobs", "c1", "10.0.0.9"));
  clock().Advance(kMinute);

  EXPECT_ERR_IS(engine_->AcknowledgeMessage("jobs", "msg-nope", "c1"), ErrMessageNotFound);
  EXPECT_ERR_IS(engine_->AcknowledgeMessage("other", id, "c1"), ErrMessageNotFound);

  EXPECT_EQ(engine_->GetConsumers().at(0).LastActiveAt, kStart);  // not refreshed
  EXPECT_TRUE(log_.With("Message acknowledged").empty());
  auto lines = log_.With("Failed to acknowledge message");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Str(lines[0], "level"), "ERROR");
  EXPECT_EQ(Str(lines[0], "error"), "message not found");
  EXPECT_EQ(Str(lines[0], "queue"), "jobs");
  EXPECT_EQ(Str(lines[0], "id"), "msg-nope");
  EXPECT_EQ(Str(lines[1], "queue"), "other");
  EXPECT_EQ(Str(lines[1], "id"), id);
}

// --- Queues and statistics ---

TEST_F(EngineTest, QueueOperationsPassTheStoreThrough) {
  auto created = engine_->CreateQueue("q");
  ASSERT_OK(created);
  EXPECT_EQ(created->Name, "q");
  EXPECT_EQ(created->MessageCount, 0);
  EXPECT_EQ(created->CreatedAt, kStart);
  EXPECT_ERR_IS(engine_->CreateQueue("q"), ErrQueueAlreadyExists);

  EXPECT_EQ(engine_->GetQueue("q").value(), *created);
  auto list = engine_->ListQueues();
  ASSERT_OK(list);
  ASSERT_EQ((*list)->size(), 1u);
  EXPECT_EQ((**list)[0], *created);
  EXPECT_EQ(engine_->GetMessages("q").value()->size(), 0u);

  ASSERT_OK(engine_->DeleteQueue("q"));
  EXPECT_ERR_IS(engine_->DeleteQueue("q"), ErrQueueNotFound);
  EXPECT_ERR_IS(engine_->GetQueue("q"), ErrQueueNotFound);
  EXPECT_ERR_IS(engine_->GetMessages("q"), ErrQueueNotFound);
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(EngineTest, StatsCountStoreAndRegistryAndNeverFail) {
  Produce("a", "p1");
  Produce("a", "p2");
  Produce("b", "p1");
  ASSERT_OK(engine_->ConsumeMessage("a", "c1", "10.0.0.9"));
  ASSERT_OK(store_.AddNode(models::NewNode("node-1", "0.0.0.0", "0.0.0.0", 9700)));
  clock().Advance(kSecond);

  auto stats = engine_->GetStats();
  ASSERT_OK(stats);
  EXPECT_EQ(*stats, (models::Stats{.TotalMessages = 3,
                                   .QueueCount = 2,
                                   .NodeCount = 1,
                                   .ProducerCount = 2,
                                   .ConsumerCount = 1,
                                   .PendingMessages = 0,
                                   .DeliveredMessages = 0,
                                   .AcknowledgedMessages = 0,
                                   .Timestamp = kStart.Add(kSecond)}));

  // Counts the store cannot give are 0; the snapshot still succeeds.
  store_.fail_counts = base::Error("store offline");
  stats = engine_->GetStats();
  ASSERT_OK(stats);
  EXPECT_EQ(stats->TotalMessages, 0);
  EXPECT_EQ(stats->QueueCount, 0);
  EXPECT_EQ(stats->NodeCount, 0);
  EXPECT_EQ(stats->ProducerCount, 2);
  EXPECT_EQ(stats->ConsumerCount, 1);
}

// --- Registry: JSON form and sweep ---

// The observer hears of each success, with the delivery as handed out, and
// of no failure.
TEST(EngineObserverTest, ToldOfEachSuccessOnly) {
  struct Recorder : core::MessageObserver {
    void OnProduced(std::string_view queue) override { events.push_back("produced " + std::string(queue)); }
    void OnDelivered(std::string_view queue, const models::Message& m) override {
      events.push_back("delivered " + std::string(queue) + " " + std::to_string(m.Deliveries) + "/" +
                       std::to_string(m.MaxDeliveries));
    }
    void OnAcknowledged(std::string_view queue) override {
      events.push_back("acknowledged " + std::string(queue));
    }
    std::vector<std::string> events;
  } recorder;
  storage::MemoryStorage store;
  auto engine = core::NewMessageEngine(store, {.observer = &recorder});
  auto id = engine->ProduceMessage("q", "m", "", "");
  ASSERT_OK(id);
  for (int i = 0; i < 4; ++i) (void)engine->ConsumeMessage("q", "", "");  // the fourth finds nothing
  EXPECT_ERR_IS(engine->ConsumeMessage("other", "", ""), ErrMessageNotFound);
  EXPECT_OK(engine->AcknowledgeMessage("q", *id, ""));
  EXPECT_ERR_IS(engine->AcknowledgeMessage("q", *id, ""), ErrMessageNotFound);
  const std::vector<std::string> want = {"produced q", "delivered q 1/3", "delivered q 2/3",
                                         "delivered q 3/3", "acknowledged q"};
  EXPECT_EQ(recorder.events, want);
}

TEST(ClientJsonTest, UpperCamelKeysInOrder) {
  const core::Client client{"prod-1", "orders", "10.0.0.1", kStart, kStart.Add(500'000'000)};
  base::JsonWriter w;
  core::WriteJson(w, client);
  EXPECT_EQ(std::move(w).Finish().value(),
            R"({"ID":"prod-1","Queue":"orders","Address":"10.0.0.1",)"
            R"("ConnectedAt":"2025-12-06T05:46:40Z","LastActiveAt":"2025-12-06T05:46:40.5Z"})");
}

TEST_F(EngineTest, EmptyRegistriesGiveEmptyLists) {
  EXPECT_TRUE(engine_->GetProducers().empty());
  EXPECT_TRUE(engine_->GetConsumers().empty());
  base::JsonWriter w;
  w.BeginArray();
  for (const auto& p : engine_->GetProducers()) core::WriteJson(w, p);
  w.EndArray();
  EXPECT_EQ(std::move(w).Finish().value(), "[]");
}

TEST_F(EngineTest, SweepRemovesClientsIdleForMoreThanFiveMinutes) {
  Produce("a", "p-old");
  ASSERT_OK(engine_->ConsumeMessage("a", "c-old", "10.0.0.9"));
  clock().Advance(kSecond);
  Produce("a", "p-new");

  // Exactly five minutes idle stays.
  clock().Advance(5 * kMinute - kSecond);
  engine_->cleanupStaleConnections();
  EXPECT_EQ(engine_->GetProducers().size(), 2u);
  EXPECT_EQ(engine_->GetConsumers().size(), 1u);
  EXPECT_TRUE(log_.With("Removed stale producer").empty());

  // One nanosecond more goes.
  clock().Advance(1);
  engine_->cleanupStaleConnections();
  auto producers = engine_->GetProducers();
  ASSERT_EQ(producers.size(), 1u);
  EXPECT_EQ(producers[0].ID, "p-new");
  EXPECT_TRUE(engine_->GetConsumers().empty());
  EXPECT_EQ(engine_->GetStats()->ProducerCount, 1);

  auto removed_producers = log_.With("Removed stale producer");
  ASSERT_EQ(removed_producers.size(), 1u);
  EXPECT_EQ(Str(removed_producers[0], "level"), "DEBUG");
  EXPECT_EQ(Str(removed_producers[0], "id"), "p-old");
  EXPECT_EQ(Str(removed_producers[0], "queue"), "a");
  auto removed_consumers = log_.With("Removed stale consumer");
  ASSERT_EQ(removed_consumers.size(), 1u);
  EXPECT_EQ(Str(removed_consumers[0], "id"), "c-old");
  EXPECT_EQ(Str(removed_consumers[0], "queue"), "a");

  // The next activity under a swept identifier makes a fresh entry.
  Produce("z", "p-old", "10.0.0.7");
  auto fresh = Find(engine_->GetProducers(), "p-old");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(*fresh, (core::Producer{"p-old", "z", "10.0.0.7", now(), now()}));
}

// A registry larger than one slice of the sweep is swept whole.
TEST_F(EngineTest, SweepCoversALargeRegistry) {
  constexpr int kOld = 10'000;
  for (int i = 0; i < kOld; ++i) Produce("a", "p-old-" + std::to_string(i));
  clock().Advance(5 * kMinute);
  Produce("a", "p-new");
  clock().Advance(1);
  engine_->cleanupStaleConnections();
  auto producers = engine_->GetProducers();
  ASSERT_EQ(producers.size(), 1u);
  EXPECT_EQ(producers[0].ID, "p-new");
}

// Each kind of registry entry is bounded; the least recently active go first,
// and a client that keeps coming back stays.
TEST_F(EngineTest, RegistryIsBoundedLeastRecentlyActiveFirstOut) {
  EXPECT_EQ(core::EngineOptions{}.client_cap, 100'000u);
  constexpr std::size_t kCap = 128;  // two entries in each of the 64 shards
  auto engine = core::NewMessageEngine(store_, {.clock = &clock(), .client_cap = kCap});
  auto produce = [&](std::string_view producer) {
    ASSERT_OK(engine->ProduceMessage("capped", "m", producer, "10.0.0.1"));
    clock().Advance(1);
  };
  const Instant kept_since = now();
  produce("p-keep");
  for (int i = 0; i < 2'000; ++i) {
    produce("p-" + std::to_string(i));
    produce("p-keep");
  }
  // Each shard kept its most recently active: none of the first half is left.
  auto producers = engine->GetProducers();
  EXPECT_LE(producers.size(), kCap);
  EXPECT_GE(producers.size(), kCap / 2);
  for (const auto& p : producers) {
    if (p.ID == "p-keep") continue;
    EXPECT_GE(std::stoi(p.ID.substr(2)), 1'000) << p.ID;
  }
  for (int i = 0; i < 2'000; ++i) {
    produce("");  // anonymous: a new identifier each
    produce("p-keep");
  }
  produce("p-last");
  producers = engine->GetProducers();
  EXPECT_LE(producers.size(), kCap);
  ASSERT_TRUE(Find(producers, "p-keep").has_value());
  EXPECT_EQ(Find(producers, "p-keep")->ConnectedAt, kept_since);  // never pushed out
  EXPECT_TRUE(Find(producers, "p-last").has_value());
  EXPECT_FALSE(Find(producers, "p-1999").has_value());
  ASSERT_OK(engine->GetStats());
  EXPECT_EQ(engine->GetStats()->ProducerCount, static_cast<int64_t>(producers.size()));

  // Consumers alike, on their own bound.
  for (int i = 0; i < 1'000; ++i) {
    ASSERT_OK(engine->ConsumeMessage("capped", i % 2 == 0 ? "" : "c-" + std::to_string(i), "a"));
    clock().Advance(1);
  }
  auto consumers = engine->GetConsumers();
  EXPECT_LE(consumers.size(), kCap);
  EXPECT_TRUE(Find(consumers, "c-999").has_value());
  EXPECT_FALSE(Find(consumers, "c-1").has_value());

  // The idle rule still holds.
  clock().Advance(5 * kMinute + 1);
  engine->cleanupStaleConnections();
  EXPECT_TRUE(engine->GetProducers().empty());
  EXPECT_TRUE(engine->GetConsumers().empty());

  // Racing anonymous producers never push the registry past its bound.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) (void)engine->ProduceMessage("capped", "m", "", "a");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(engine->GetProducers().size(), kCap);
  EXPECT_EQ(EngineTestPeer::Produced(*engine), 1 + 4 * 2'000 + 1 + 2'000);
}

TEST_F(EngineTest, WallClockChangesMakeNoClientStaleOrFresh) {
  Produce("a", "p1");

  // The wall clock leaps a day ahead: the client is not idle.
  clock().SetWall(kStart.Add(24 * 60 * kMinute));
  engine_->cleanupStaleConnections();
  EXPECT_EQ(engine_->GetProducers().size(), 1u);

  // The wall clock goes back a day while six minutes pass: the client is idle.
  clock().SetWall(kStart.Add(-24 * 60 * kMinute));
  clock().AdvanceMonotonic(6 * kMinute);
  engine_->cleanupStaleConnections();
  EXPECT_TRUE(engine_->GetProducers().empty());
}

// --- Lifecycle ---

TEST_F(EngineTest, StartAndStopActOnce) {
  ASSERT_OK(engine_->Stop());  // never started: nothing happens
  EXPECT_TRUE(log_.Lines().empty());

  ASSERT_OK(engine_->Start());
  ASSERT_OK(engine_->Start());
  // The next tick is an hour away; Stop must not wait for it.
  ASSERT_OK(engine_->Stop());
  ASSERT_OK(engine_->Stop());

  EXPECT_EQ(log_.Messages(),
            (std::vector<std::string>{"Message engine starting", "Message engine started",
                                      "Message engine stopping", "Message engine stopped"}));
  for (const auto& line : log_.Lines()) EXPECT_EQ(Str(line, "level"), "INFO");
}

TEST_F(EngineTest, ConcurrentStartAndStopCallsActOnce) {
  for (auto call : {&MessageEngine::Start, &MessageEngine::Stop}) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] { EXPECT_OK((engine_.get()->*call)()); });
    }
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(log_.Messages(),
            (std::vector<std::string>{"Message engine starting", "Message engine started",
                                      "Message engine stopping", "Message engine stopped"}));
}

TEST_F(EngineTest, MessagingWorksTheSameBeforeDuringAndAfterRunning) {
  Produce("a", "p1");
  ASSERT_OK(engine_->Start());
  Produce("a", "p1");
  ASSERT_OK(engine_->Stop());
  Produce("a", "p1");
  EXPECT_EQ(engine_->GetQueue("a")->MessageCount, 3);
  EXPECT_EQ(engine_->GetProducers().size(), 1u);  // stopping leaves the registry alone
}

// An engine whose sweep runs every millisecond of real time.
class SweepingEngineTest : public EngineTest {
 protected:
  SweepingEngineTest() : EngineTest(std::chrono::milliseconds(1)) {}

  // Waits (in real time, generously) until the registry is empty.
  bool WaitUntilSwept() {
    for (int i = 0; i < 30'000; ++i) {
      if (engine_->GetStats()->ProducerCount == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
};

TEST_F(SweepingEngineTest, BackgroundTaskSweepsWhileRunningAndAgainAfterARestart) {
  for (int run = 0; run < 2; ++run) {
    Produce("a", "p1");
    ASSERT_OK(engine_->Start());
    clock().Advance(5 * kMinute + 1);
    EXPECT_TRUE(WaitUntilSwept()) << "run " << run;
    ASSERT_OK(engine_->Stop());
  }
  // Stopped: no sweep removes a stale client any more.
  Produce("a", "p1");
  clock().Advance(10 * kMinute);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(engine_->GetProducers().size(), 1u);
  EXPECT_EQ(log_.With("Removed stale producer").size(), 2u);
}

TEST_F(SweepingEngineTest, DestroyingARunningEngineEndsItsTask) {
  ASSERT_OK(engine_->Start());
  engine_.reset();
  EXPECT_TRUE(log_.With("Message engine stopped").empty());
}

// --- Concurrency ---

TEST_F(SweepingEngineTest, ConcurrentTrafficKeepsCountsRight) {
  constexpr int kThreads = 4;
  constexpr int kMessages = 300;
  ASSERT_OK(engine_->Start());  // the sweep runs throughout, removing nothing

  std::atomic<int> anonymous{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    const std::string queue = "q" + std::to_string(t);
    // Producer t: its own identifier, a shared one, or none.
    threads.emplace_back([&, t, queue] {
      const std::string own = "p" + std::to_string(t);
      for (int i = 0; i < kMessages; ++i) {
        std::string_view producer = i % 3 == 0 ? "" : i % 3 == 1 ? std::string_view(own) : "shared";
        if (producer.empty()) ++anonymous;
        EXPECT_OK(engine_->ProduceMessage(queue, "m", producer, "10.0.0.1"));
      }
    });
    // Consumer t: the only one of queue t, so every message is handed out once.
    threads.emplace_back([&, t, queue] {
      const std::string own = "c" + std::to_string(t);
      for (int got = 0; got < kMessages;) {
        auto m = engine_->ConsumeMessage(queue, own, "10.0.0.2");
        if (!m) {
          std::this_thread::yield();
          continue;
        }
        ++got;
        EXPECT_OK(engine_->AcknowledgeMessage(queue, m->ID, own));
      }
    });
  }
  std::thread reader([&] {
    while (!done) {
      (void)engine_->GetStats();
      (void)engine_->GetProducers();
      (void)engine_->GetConsumers();
      engine_->cleanupStaleConnections();
    }
  });
  for (auto& t : threads) t.join();
  done = true;
  reader.join();
  ASSERT_OK(engine_->Stop());

  const int total = kThreads * kMessages;
  EXPECT_EQ(EngineTestPeer::Produced(*engine_), total);
  EXPECT_EQ(EngineTestPeer::Consumed(*engine_), total);
  auto stats = engine_->GetStats();
  EXPECT_EQ(stats->TotalMessages, total);
  EXPECT_EQ(stats->ProducerCount, kThreads + 1 + anonymous.load());
  EXPECT_EQ(stats->ConsumerCount, kThreads);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(engine_->GetQueue("q" + std::to_string(t))->MessageCount, 0);
  }
  std::set<std::string> ids;
  for (const auto& p : engine_->GetProducers()) ids.insert(p.ID);
  EXPECT_EQ(ids.size(), engine_->GetProducers().size());
  EXPECT_TRUE(ids.contains("shared"));
}

}  // namespace

// --- Completion forms over a store that completes later ---

namespace {

// What a completion received, and on which thread.
template <typename T>
class Outcome {
 public:
  storage::Completion<T> Done() {
    return [this](base::Result<T> result) {
      promise_.set_value({std::move(result), std::this_thread::get_id()});
    };
  }
  bool Ready() const { return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  // Waits for the completion.
  base::Result<T> Take() {
    auto [result, thread] = future_.get();
    thread_ = thread;
    return std::move(result);
  }
  std::thread::id thread() const { return thread_; }

 private:
  std::promise<std::pair<base::Result<T>, std::thread::id>> promise_;
  std::future<std::pair<base::Result<T>, std::thread::id>> future_ = promise_.get_future();
  std::thread::id thread_;
};

class LaterEngineTest : public testing::Test {
 protected:
  LaterEngineTest() : engine_(core::NewMessageEngine(later_, {.clock = &clock_.clock()})) {}
  // Completions still queued refer to the engine: hand them out first.
  ~LaterEngineTest() override { later_.Drain(); }

  testing_support::FakeClock& clock() { return clock_.clock(); }

  testing_support::ScopedClock clock_{kStart};
  LogCapture log_;
  FaultyStorage faulty_;
  testing_support::LaterStorage later_{faulty_};
  std::unique_ptr<MessageEngine> engine_;
};

TEST_F(LaterEngineTest, RegistryCountersAndLinesChangeOnlyInTheCompletion) {
  const auto delivery = later_.DeliveryThread();

  later_.Hold();
  Outcome<std::string> produced;
  engine_->ProduceMessage("orders", "hello", "p1", "10.0.0.1", produced.Done());
  EXPECT_FALSE(produced.Ready());
  EXPECT_TRUE(engine_->GetProducers().empty());
  EXPECT_EQ(EngineTestPeer::Produced(*engine_), 0);
  EXPECT_TRUE(log_.With("Message produced").empty());
  later_.Release();
  auto id = produced.Take();
  ASSERT_OK(id);
  EXPECT_EQ(produced.thread(), delivery);
  EXPECT_EQ(engine_->GetProducers(),
            std::vector<core::Producer>({{"p1", "orders", "10.0.0.1", kStart, kStart}}));
  EXPECT_EQ(EngineTestPeer::Produced(*engine_), 1);
  ASSERT_EQ(log_.With("Message produced").size(), 1u);
  EXPECT_EQ(Str(log_.With("Message produced")[0], "id"), *id);

  later_.Hold();
  Outcome<models::Message> consumed;
  engine_->ConsumeMessage("orders", "c1", "10.0.0.2", consumed.Done());
  EXPECT_FALSE(consumed.Ready());
  EXPECT_TRUE(engine_->GetConsumers().empty());
  EXPECT_EQ(EngineTestPeer::Consumed(*engine_), 0);
  later_.Release();
  auto message = consumed.Take();
  ASSERT_OK(message);
  EXPECT_EQ(consumed.thread(), delivery);
  EXPECT_EQ(message->ID, *id);
  EXPECT_EQ(message->Deliveries, 1);
  EXPECT_EQ(engine_->GetConsumers(),
            std::vector<core::Consumer>({{"c1", "orders", "10.0.0.2", kStart, kStart}}));
  EXPECT_EQ(EngineTestPeer::Consumed(*engine_), 1);
  EXPECT_EQ(log_.With("Message consumed").size(), 1u);

  clock().Advance(kSecond);
  later_.Hold();
  Outcome<void> acked;
  engine_->AcknowledgeMessage("orders", *id, "c1", acked.Done());
  EXPECT_FALSE(acked.Ready());
  EXPECT_EQ(engine_->GetConsumers()[0].LastActiveAt, kStart);
  EXPECT_TRUE(log_.With("Message acknowledged").empty());
  later_.Release();
  EXPECT_OK(acked.Take());
  EXPECT_EQ(acked.thread(), delivery);
  EXPECT_EQ(engine_->GetConsumers()[0].LastActiveAt, kStart.Add(kSecond));
  EXPECT_EQ(log_.With("Message acknowledged").size(), 1u);

  later_.Hold();
  Outcome<models::Queue> created;
  engine_->CreateQueue("jobs", created.Done());
  Outcome<void> deleted;
  engine_->DeleteQueue("orders", deleted.Done());
  EXPECT_FALSE(created.Ready());
  EXPECT_FALSE(deleted.Ready());
  EXPECT_EQ(later_.Waiting(), 2u);
  later_.Release();
  auto queue = created.Take();
  ASSERT_OK(queue);
  EXPECT_EQ(queue->Name, "jobs");
  EXPECT_EQ(queue->MessageCount, 0);
  EXPECT_OK(deleted.Take());
  EXPECT_EQ(created.thread(), delivery);
  EXPECT_EQ(deleted.thread(), delivery);
  EXPECT_ERR_IS(engine_->GetQueue("orders"), ErrQueueNotFound);
}

TEST_F(LaterEngineTest, FailuresChangeNothingAndAreLoggedInTheCompletion) {
  // A consumer known from before, to see that a failed acknowledgement
  // leaves it alone.
  const std::string id = engine_->ProduceMessage("orders", "hello", "p0", "10.0.0.1").value_or("");
  ASSERT_OK(engine_->ConsumeMessage("orders", "c1", "10.0.0.2"));
  clock().Advance(kSecond);

  faulty_.fail_enqueue = base::Error("disk full");
  later_.Hold();
  Outcome<std::string> produced;
  engine_->ProduceMessage("orders", "lost", "p1", "10.0.0.1", produced.Done());
  Outcome<models::Message> consumed;
  engine_->ConsumeMessage("empty", "c2", "10.0.0.2", consumed.Done());
  Outcome<void> acked;
  engine_->AcknowledgeMessage("orders", "msg-unknown", "c1", acked.Done());
  Outcome<models::Queue> created;
  engine_->CreateQueue("orders", created.Done());
  Outcome<void> deleted;
  engine_->DeleteQueue("missing", deleted.Done());
  // Nothing is logged before the store completes.
  EXPECT_TRUE(log_.With("Failed to enqueue message").empty());
  EXPECT_TRUE(log_.With("Failed to acknowledge message").empty());
  later_.Release();

  EXPECT_ERR_TEXT(produced.Take(), "disk full");
  EXPECT_ERR_IS(consumed.Take(), ErrMessageNotFound);
  EXPECT_ERR_IS(acked.Take(), ErrMessageNotFound);
  EXPECT_ERR_IS(created.Take(), ErrQueueAlreadyExists);
  EXPECT_ERR_IS(deleted.Take(), ErrQueueNotFound);

  EXPECT_EQ(engine_->GetProducers().size(), 1u);
  EXPECT_EQ(engine_->GetConsumers(),
            std::vector<core::Consumer>({{"c1", "orders", "10.0.0.2", kStart, kStart}}));
  EXPECT_EQ(EngineTestPeer::Produced(*engine_), 1);
  EXPECT_EQ(EngineTestPeer::Consumed(*engine_), 1);
  auto enqueue_lines = log_.With("Failed to enqueue message");
  ASSERT_EQ(enqueue_lines.size(), 1u);
  EXPECT_EQ(Str(enqueue_lines[0], "error"), "disk full");
  EXPECT_EQ(Str(enqueue_lines[0], "queue"), "orders");
  auto ack_lines = log_.With("Failed to acknowledge message");
  ASSERT_EQ(ack_lines.size(), 1u);
  EXPECT_EQ(Str(ack_lines[0], "id"), "msg-unknown");
  EXPECT_EQ(Str(ack_lines[0], "error"), "message not found");
  EXPECT_EQ(engine_->GetMessages("orders")->value().size(), 1u);
  EXPECT_EQ(engine_->GetMessages("orders")->value()[0].ID, id);
}

TEST_F(LaterEngineTest, BlockingFormsWaitForTheCompletionUnderConcurrency) {
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string queue = "q" + std::to_string(t);
      const std::string producer = "p" + std::to_string(t);
      const std::string consumer = "c" + std::to_string(t);
      for (int i = 0; i < kEach; ++i) {
        if (i % 2 == 0) {
          EXPECT_OK(engine_->ProduceMessage(queue, "m", producer, "10.0.0.1"));
        } else {
          // The completion form and a wait of the caller's own.
          Outcome<std::string> produced;
          engine_->ProduceMessage(queue, "m", producer, "10.0.0.1", produced.Done());
          EXPECT_OK(produced.Take());
        }
      }
      for (int i = 0; i < kEach; ++i) {
        auto message = engine_->ConsumeMessage(queue, consumer, "10.0.0.2");
        ASSERT_OK(message);
        EXPECT_OK(engine_->AcknowledgeMessage(queue, message->ID, consumer));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(EngineTestPeer::Produced(*engine_), kThreads * kEach);
  EXPECT_EQ(EngineTestPeer::Consumed(*engine_), kThreads * kEach);
  EXPECT_EQ(engine_->GetProducers().size(), static_cast<size_t>(kThreads));
  EXPECT_EQ(engine_->GetConsumers().size(), static_cast<size_t>(kThreads));
  EXPECT_EQ(engine_->GetStats()->TotalMessages, kThreads * kEach);
}

}  // namespace
