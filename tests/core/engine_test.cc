/*
 * Exercises the message engine through its public calls, then checks the same facts from several
 * sides: the returned result, the store, the client registry, the private counters and the log
 * lines. Time comes from a fake clock, so idle limits and holds are reached by advancing it, while
 * waits, sweep periods and polling run on real time. The fixtures stack the engine on a
 * fault-injecting store over memory, and the later one adds a layer that keeps completions back
 * until a test releases them. Declaration order in the fixtures matters, because the engine refers
 * to the clock and store declared before it and must be destroyed first.
 */
#include "core/engine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json_reader.h"
#include "core/wait_room.h"
#include "logger/logger.h"
#include "storage/badger/storage.h"
#include "storage/memory_storage.h"
#include "support/fake_clock.h"
#include "support/faulty_storage.h"
#include "support/later_storage.h"
#include "support/matchers.h"

namespace core {
// Reads the engine's own counters, which no operation reports.
struct EngineTestPeer {
  // Counts successful produces over the engine's life, a batch adding one per message. Sweeps and
  // evictions of producers do not lower it, which is why tests compare it with the registry size
  // separately.
  static int64_t Produced(const MessageEngine& e) { return e.msgProduced.Load(); }
  static int64_t Consumed(const MessageEngine& e) { return e.msgConsumed.Load(); }
};
}  // namespace core

namespace {

using base::Instant;
using core::EngineTestPeer;
using core::MessageEngine;
using storage::ErrMessageNotFound;
using storage::ErrQueueAlreadyExists;
using storage::ErrQueueNotFound;

// Durations are plain nanosecond counts, the unit that Advance and Instant::Add take here, so
// Advance(1) is one nanosecond.
constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMinute = 60 * kSecond;
// As a UTC time this is 2025-12-06T05:46:40Z, the text the JSON test expects for ConnectedAt.
const Instant kStart = Instant::FromUnix(1'765'000'000, 0);

using testing_support::FaultyStorage;
using testing_support::StoreOp;

// The in-memory store behind a FaultyStorage.
struct FaultyMemory {
  storage::MemoryStorage memory;
  // Holds a reference to memory, so it must stay declared after it: members are built top down and
  // destroyed bottom up.
  FaultyStorage faults{memory};

  // A single produce and a batch reach the store through different operations, so both are made to
  // fail and a test can use either form.
  void FailEnqueue(const base::Error& error) {
    faults.Fail(StoreOp::kEnqueueMessage, error);
    faults.Fail(StoreOp::kEnqueueMessages, error);
  }
  // These are the three counts that GetStats takes from the store; the producer and consumer
  // counts come from the engine's registry and are not affected.
  void FailCounts(const base::Error& error) {
    faults.Fail(StoreOp::kGetQueueCount, error);
    faults.Fail(StoreOp::kGetTotalMessages, error);
    faults.Fail(StoreOp::kGetNodeCount, error);
  }
  // Lets the struct be passed where a store is expected, and hands over the faulty layer rather
  // than memory, so an engine built on it meets the injected failures.
  operator storage::Storage&() { return faults; }
  // Direct calls made by a test go through the same faulty layer and are subject to the same
  // injected failures as the engine's own.
  storage::Storage* operator->() { return &faults; }
};

// Sends the process logger, at debug level in JSON form, to a file of its
// own for the life of the capture.
class LogCapture {
 public:
  LogCapture() {
    // The counter separates captures within one process and the process id separates test
    // processes running side by side, so no two of them share a log file.
    static std::atomic<int> n{0};
    path_ = testing::TempDir() + "engine_log_" + std::to_string(::getpid()) + "_" +
            std::to_string(n++) + ".log";
    // The reset comes before Init so that this capture's settings replace whatever logger setup an
    // earlier test left in the process.
    logger::ResetForTesting();
    logger::Init("debug", "json", "file", path_);
  }
  ~LogCapture() {
    // The logger lets go of the file before the file is removed.
    logger::ResetForTesting();
    ::unlink(path_.c_str());
  }

  // Every line written so far.
  std::vector<boost::json::object> Lines() const {
    // The file is read afresh on each call, so a result is a snapshot: a test that logs more must
    // call again to see the new lines.
    std::ifstream in(path_);
    std::vector<boost::json::object> lines;
    for (std::string line; std::getline(in, line);) {
      auto value = base::ParseJson(line);
      // A line that is not a JSON object fails the test but is skipped, so the remaining lines are
      // still returned and checked.
      EXPECT_TRUE(value.has_value() && value->is_object()) << line;
      if (value && value->is_object()) lines.push_back(value->as_object());
    }
    return lines;
  }
  // The lines with this message text.
  std::vector<boost::json::object> With(std::string_view message) const {
    // Matches the whole text, not a part of it. A line without a message key would make at() throw
    // and so fail the test.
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

// A missing key gives "<absent>", which keeps it apart from a key whose value is empty, such as
// the consumer of an anonymous acknowledgement. The value must be a string; numeric fields are
// read from the object directly with as_int64.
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

// Returns a copy rather than a pointer because callers pass the temporary list that GetProducers
// returns, which is gone at the end of the statement.
std::optional<core::Client> Find(const std::vector<core::Client>& clients, std::string_view id) {
  for (const auto& c : clients) {
    if (c.ID == id) return c;
  }
  return std::nullopt;
}

// With the default period of an hour the background sweep does not come round during a test, so
// clients go stale and are removed only where a test calls cleanupStaleConnections itself.
class EngineTest : public testing::Test {
 protected:
  explicit EngineTest(std::chrono::nanoseconds period = std::chrono::hours(1))
      : engine_(
            core::NewMessageEngine(store_, {.clock = &clock_.clock(), .sweep_period = period})) {}

  testing_support::FakeClock& clock() { return clock_.clock(); }
  Instant now() { return clock_.clock().Now(); }

  std::string Produce(std::string_view queue, std::string_view producer,
                      std::string_view address = "10.0.0.1") {
    // A failed produce is reported here and gives an empty identifier, so the calling test goes on
    // instead of stopping at this line.
    auto id = engine_->ProduceMessage(queue, "payload", producer, address);
    EXPECT_OK(id);
    return id.value_or("");
  }

  // Order matters from here down: the clock starts at kStart before anything reads it, the log is
  // captured before the engine can write to it, and the engine, declared last, is destroyed while
  // its clock and store still exist.
  testing_support::ScopedClock clock_{kStart};
  LogCapture log_;
  FaultyMemory store_;
  std::unique_ptr<MessageEngine> engine_;
};

// --- Producing ---

TEST_F(EngineTest, ProduceMakesQueueMessageAndProducerEntry) {
  // The queue is looked up first to show that it does not exist yet; the produce below creates it
  // without a CreateQueue call.
  EXPECT_ERR_IS(engine_->GetQueue("orders"), ErrQueueNotFound);

  auto id = engine_->ProduceMessage("orders", "hello", "", "10.0.0.1");
  ASSERT_OK(id);
  EXPECT_TRUE(id->starts_with("msg-")) << *id;

  auto queue = engine_->GetQueue("orders");
  ASSERT_OK(queue);
  EXPECT_EQ(queue->MessageCount, 1);
  auto messages = engine_->GetMessages("orders");
  ASSERT_OK(messages);
  // The result has two layers: the store's answer, and inside it a list that may be absent. Both
  // are checked before the double dereference.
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
  // No producer name was given, so the engine made one: "prod-" and eight letters or digits. The
  // same identifier must appear in the log line checked below.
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
  // Together with the first produce and the one just above, this makes three calls without a name
  // and hence three registry entries.
  Produce("orders", "");
  EXPECT_EQ(engine_->GetProducers().size(), 3u);
  EXPECT_EQ(engine_->GetStats()->ProducerCount, 3);
}

// A registry entry is keyed by the client's identifier alone. The second produce names another
// queue and address, yet only LastActiveAt moves, from kStart to one second later.
TEST_F(EngineTest, KnownProducerKeepsItsFirstQueueAndAddress) {
  Produce("a", "p1", "10.0.0.1");
  clock().Advance(kSecond);
  Produce("b", "p1", "10.0.0.2");

  auto producers = engine_->GetProducers();
  ASSERT_EQ(producers.size(), 1u);
  EXPECT_EQ(producers[0], (core::Producer{"p1", "a", "10.0.0.1", kStart, kStart.Add(kSecond)}));
  // The entry still says "a", but the message itself went to "b": the queue in the registry
  // records where the client was first seen, not where its messages go.
  EXPECT_OK(engine_->GetQueue("b"));
  ASSERT_EQ(log_.With("Message produced").size(), 2u);
  EXPECT_EQ(Str(log_.With("Message produced")[1], "producer"), "p1");
}

TEST_F(EngineTest, FailedProduceReturnsTheStoreErrorAndRegistersNothing) {
  // The same error object is injected and compared, which shows that the engine returns the
  // store's error without wrapping it in one of its own.
  const base::Error disk_full("disk full");
  store_.FailEnqueue(disk_full);

  EXPECT_ERR_IS(engine_->ProduceMessage("orders", "hello", "p1", "10.0.0.1"), disk_full);

  EXPECT_TRUE(engine_->GetProducers().empty());
  EXPECT_EQ(EngineTestPeer::Produced(*engine_), 0);
  EXPECT_TRUE(log_.With("Message produced").empty());
  auto lines = log_.With("Failed to enqueue message");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Str(lines[0], "level"), "ERROR");
  EXPECT_EQ(Str(lines[0], "error"), "disk full");
  EXPECT_EQ(Str(lines[0], "queue"), "orders");
  // The message identifier is made before the store is asked, so the error line can name a message
  // that was never stored, although the caller receives only the error.
  EXPECT_TRUE(Str(lines[0], "id").starts_with("msg-")) << Str(lines[0], "id");
}

// --- Consuming ---

TEST_F(EngineTest, ConsumeFromEmptyOrMissingQueueFailsQuietly) {
  ASSERT_OK(engine_->CreateQueue("empty"));
  // Consuming does not tell an empty queue from a missing one: both give ErrMessageNotFound, and
  // the missing queue is not created by the attempt.
  EXPECT_ERR_IS(engine_->ConsumeMessage("empty", "c1", "10.0.0.9"), ErrMessageNotFound);
  EXPECT_ERR_IS(engine_->ConsumeMessage("missing", "", "10.0.0.9"), ErrMessageNotFound);

  EXPECT_TRUE(engine_->GetConsumers().empty());
  EXPECT_EQ(EngineTestPeer::Consumed(*engine_), 0);
  // Finding nothing is an ordinary outcome for a consumer and writes no line at any level, unlike
  // a failed produce or acknowledgement, which is logged as an error.
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(EngineTest, UnacknowledgedMessageIsHandedOutThreeTimes) {
  const std::string id = Produce("jobs", "p1");

  for (int64_t delivery = 1; delivery <= 3; ++delivery) {
    // The clock moves before each consume, so the deliveries happen at one, two and three seconds.
    // The first and the last of these become the consumer's ConnectedAt and LastActiveAt below.
    clock().Advance(kSecond);
    auto m = engine_->ConsumeMessage("jobs", "c1", "10.0.0.9");
    ASSERT_OK(m);
    EXPECT_EQ(m->ID, id);
    EXPECT_EQ(m->Deliveries, delivery);
    EXPECT_EQ(m->Status, "delivered");
  }
  // With MaxDeliveries at 3 the message is exhausted after the loop and is no longer handed out,
  // even though nobody acknowledged it.
  EXPECT_ERR_IS(engine_->ConsumeMessage("jobs", "c1", "10.0.0.9"), ErrMessageNotFound);

  auto held = engine_->GetMessages("jobs");
  ASSERT_OK(held);
  ASSERT_EQ((*held)->size(), 1u);
  // An exhausted message stays in the queue with its count. It leaves only by acknowledgement,
  // purge or deletion of the queue, and a redrive can make it deliverable again.
  EXPECT_EQ((**held)[0].Deliveries, 3);

  auto consumers = engine_->GetConsumers();
  ASSERT_EQ(consumers.size(), 1u);
  EXPECT_EQ(consumers[0], (core::Consumer{"c1", "jobs", "10.0.0.9", kStart.Add(kSecond),
                                          kStart.Add(3 * kSecond)}));
  // The fourth, failed attempt is not counted.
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
  // The log line must carry the generated identifier, not the empty name the caller passed, or the
  // line could not be matched with the registry.
  EXPECT_EQ(Str(log_.With("Message consumed").at(0), "consumer"), consumers[0].ID);
}

// --- Acknowledging ---

TEST_F(EngineTest, AcknowledgeRefreshesOnlyARegisteredConsumer) {
  const std::string first = Produce("jobs", "p1");
  const std::string second = Produce("jobs", "p1");
  const std::string third = Produce("jobs", "p1");
  // A single consume is enough to register c1, and it delivers the first message only. The other
  // two messages are acknowledged below without ever having been delivered, which the engine
  // accepts.
  ASSERT_OK(engine_->ConsumeMessage("jobs", "c1", "10.0.0.9"));

  clock().Advance(kMinute);
  ASSERT_OK(engine_->AcknowledgeMessage("jobs", first, "c1"));
  auto consumers = engine_->GetConsumers();
  ASSERT_EQ(consumers.size(), 1u);
  EXPECT_EQ(consumers[0].LastActiveAt, kStart.Add(kMinute));
  EXPECT_EQ(engine_->GetProducers().at(0).LastActiveAt, kStart);         // producers untouched
  EXPECT_ERR_IS(store_->GetMessage("jobs", first), ErrMessageNotFound);  // gone for good
  EXPECT_EQ(engine_->GetQueue("jobs")->MessageCount, 2);

  // An empty or unknown consumer acknowledges without touching the registry.
  clock().Advance(kMinute);
  ASSERT_OK(engine_->AcknowledgeMessage("jobs", second, ""));
  ASSERT_OK(engine_->AcknowledgeMessage("jobs", third, "ghost"));
  // The list on the right was copied before the clock moved a second minute, so equality shows
  // both that "ghost" was not added and that c1 still has its earlier LastActiveAt.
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

  // Two ways to miss: an identifier that does not exist, and an existing one under the wrong
  // queue. A message is found only by queue and identifier together.
  EXPECT_ERR_IS(engine_->AcknowledgeMessage("jobs", "msg-nope", "c1"), ErrMessageNotFound);
  EXPECT_ERR_IS(engine_->AcknowledgeMessage("other", id, "c1"), ErrMessageNotFound);

  // The clock is a minute past the consume, so a refresh by either failed call would show here as
  // a later time.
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

  // The queue read back must equal the one CreateQueue returned, field by field, including its
  // creation time.
  EXPECT_EQ(engine_->GetQueue("q").value(), *created);
  auto list = engine_->ListQueues();
  ASSERT_OK(list);
  ASSERT_EQ((*list)->size(), 1u);
  EXPECT_EQ((**list)[0], *created);
  EXPECT_EQ(engine_->GetMessages("q").value()->size(), 0u);

  ASSERT_OK(engine_->DeleteQueue("q"));
  EXPECT_ERR_IS(engine_->DeleteQueue("q"), ErrQueueNotFound);
  EXPECT_ERR_IS(engine_->GetQueue("q"), ErrQueueNotFound);
  // Listing the messages of a missing queue gives ErrQueueNotFound, whereas consuming from one
  // gives ErrMessageNotFound. Callers that map errors to answers depend on this difference.
  EXPECT_ERR_IS(engine_->GetMessages("q"), ErrQueueNotFound);
  // Creating, reading and deleting queues writes no log line, and neither do the refused calls
  // above.
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(EngineTest, StatsCountStoreAndRegistryAndNeverFail) {
  Produce("a", "p1");
  Produce("a", "p2");
  Produce("b", "p1");
  ASSERT_OK(engine_->ConsumeMessage("a", "c1", "10.0.0.9"));
  // The node is put straight into the store, which is where the engine's NodeCount comes from.
  ASSERT_OK(store_->AddNode(models::NewNode("node-1", "0.0.0.0", "0.0.0.0", 9700)));
  clock().Advance(kSecond);

  auto stats = engine_->GetStats();
  ASSERT_OK(stats);
  // Three messages over queues a and b, and producers p1 and p2 counted once each although p1
  // produced twice. The three per-state fields stay 0 in this snapshot even with messages held;
  // CountMessageStates is the call that gives those figures. The timestamp is the fake clock's,
  // one second after the start.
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
  store_.FailCounts(base::Error("store offline"));
  stats = engine_->GetStats();
  ASSERT_OK(stats);
  EXPECT_EQ(stats->TotalMessages, 0);
  EXPECT_EQ(stats->QueueCount, 0);
  EXPECT_EQ(stats->NodeCount, 0);
  // The registry is the engine's own, so the client counts survive a store that gives nothing.
  EXPECT_EQ(stats->ProducerCount, 2);
  EXPECT_EQ(stats->ConsumerCount, 1);
}

// --- Registry: JSON form and sweep ---

// The observer hears of each success, with the delivery as handed out, and
// of no failure.
TEST(EngineObserverTest, ToldOfEachSuccessOnly) {
  struct Recorder : core::MessageObserver {
    void OnProduced(std::string_view queue) override {
      events.push_back("produced " + std::string(queue));
    }
    void OnDelivered(std::string_view queue, const models::Message& m) override {
      // Deliveries is read from the message as the consumer gets it, already including this
      // delivery: the first one reads 1/3, not 0/3.
      events.push_back("delivered " + std::string(queue) + " " + std::to_string(m.Deliveries) +
                       "/" + std::to_string(m.MaxDeliveries));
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
  for (int i = 0; i < 4; ++i)
    (void)engine->ConsumeMessage("q", "", "");  // the fourth finds nothing
  EXPECT_ERR_IS(engine->ConsumeMessage("other", "", ""), ErrMessageNotFound);
  // The message was exhausted by the loop, yet it can still be acknowledged once. The repeated
  // acknowledgement fails and must add no event.
  EXPECT_OK(engine->AcknowledgeMessage("q", *id, ""));
  EXPECT_ERR_IS(engine->AcknowledgeMessage("q", *id, ""), ErrMessageNotFound);
  const std::vector<std::string> want = {"produced q", "delivered q 1/3", "delivered q 2/3",
                                         "delivered q 3/3", "acknowledged q"};
  EXPECT_EQ(recorder.events, want);
}

TEST(ClientJsonTest, UpperCamelKeysInOrder) {
  // The second time is half a second after the first: 500,000,000 ns is written as ".5" without
  // trailing zeros, and a whole second is written with no fraction at all.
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
  // p-old and c-old were last active at the start and p-new one second later. At exactly five
  // minutes the old two are idle for the limit itself and stay. One nanosecond more removes them,
  // while p-new is still almost a second short of it.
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
  // The count in the statistics follows the sweep, so it agrees with the registry after entries
  // are removed.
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
  // A known client keeps its first queue, address and ConnectedAt, so the new values here prove
  // that the old entry was really gone and not merely refreshed.
  EXPECT_EQ(*fresh, (core::Producer{"p-old", "z", "10.0.0.7", now(), now()}));
}

// A registry larger than one slice of the sweep is swept whole.
TEST_F(EngineTest, SweepCoversALargeRegistry) {
  constexpr int kOld = 10'000;
  for (int i = 0; i < kOld; ++i) Produce("a", "p-old-" + std::to_string(i));
  // After this advance and the one nanosecond below, the ten thousand old producers are idle just
  // past the limit and p-new for a single nanosecond, so exactly one entry may remain.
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
  // A second engine on the fixture's store, with its own registry and a small bound; the fixture's
  // engine takes no part in this test.
  auto engine = core::NewMessageEngine(store_, {.clock = &clock(), .client_cap = kCap});
  auto produce = [&](std::string_view producer) {
    ASSERT_OK(engine->ProduceMessage("capped", "m", producer, "10.0.0.1"));
    // One nanosecond between calls gives each activity a time of its own, so there is no tie over
    // which entry is the least recently active.
    clock().Advance(1);
  };
  const Instant kept_since = now();
  produce("p-keep");
  for (int i = 0; i < 2'000; ++i) {
    produce("p-" + std::to_string(i));
    // Refreshing p-keep after each newcomer means that at most one entry in its shard can be more
    // recent when room is needed. With two places per shard it is therefore never the one to go.
    produce("p-keep");
  }
  // Each shard kept its most recently active: none of the first half is left.
  auto producers = engine->GetProducers();
  EXPECT_LE(producers.size(), kCap);
  // Half the bound is one entry for each of the 64 shards. The bound holds per shard, so an uneven
  // spread of names can leave the total below 128.
  EXPECT_GE(producers.size(), kCap / 2);
  for (const auto& p : producers) {
    if (p.ID == "p-keep") continue;
    // Dropping the two characters "p-" leaves the round number. The last thousand rounds give
    // about fifteen names per shard, enough to push out everything older; p-keep is skipped above
    // because it has no number.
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
  // An entry that had been evicted and made again would carry a later ConnectedAt, so this catches
  // a loss that mere presence would hide.
  EXPECT_EQ(Find(producers, "p-keep")->ConnectedAt, kept_since);  // never pushed out
  EXPECT_TRUE(Find(producers, "p-last").has_value());
  EXPECT_FALSE(Find(producers, "p-1999").has_value());
  ASSERT_OK(engine->GetStats());
  EXPECT_EQ(engine->GetStats()->ProducerCount, static_cast<int64_t>(producers.size()));

  // Consumers alike, on their own bound.
  for (int i = 0; i < 1'000; ++i) {
    // Even rounds are anonymous and odd ones named, so the last name is c-999 and the first c-1.
    // The queue holds over eight thousand messages, each good for three deliveries, so a thousand
    // unacknowledged consumes all find one.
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
  // The sum is 10,002: the first p-keep, two loops of 2,000 rounds with two produces each, p-last,
  // and four threads of 500. The counter takes no notice of evictions.
  EXPECT_EQ(EngineTestPeer::Produced(*engine), 1 + 4 * 2'000 + 1 + 2'000);
}

TEST_F(EngineTest, WallClockChangesMakeNoClientStaleOrFresh) {
  Produce("a", "p1");

  // The wall clock leaps a day ahead: the client is not idle.
  clock().SetWall(kStart.Add(24 * 60 * kMinute));
  // Only the wall clock has moved, by a day. Idle time is measured on the monotonic clock, which
  // stands still here, so the client is not stale.
  engine_->cleanupStaleConnections();
  EXPECT_EQ(engine_->GetProducers().size(), 1u);

  // The wall clock goes back a day while six minutes pass: the client is idle.
  clock().SetWall(kStart.Add(-24 * 60 * kMinute));
  // Six minutes on the monotonic clock exceed the five-minute limit, although the wall clock now
  // reads a day earlier than when the client was last active.
  clock().AdvanceMonotonic(6 * kMinute);
  engine_->cleanupStaleConnections();
  EXPECT_TRUE(engine_->GetProducers().empty());
}

// --- Lifecycle ---

TEST_F(EngineTest, StartAndStopActOnce) {
  ASSERT_OK(engine_->Stop());  // never started: nothing happens
  EXPECT_TRUE(log_.Lines().empty());

  ASSERT_OK(engine_->Start());
  // A second Start, like the second Stop below, succeeds and does nothing. The list of exactly
  // four log lines is what proves it.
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
  // All eight starts are joined before the first stop is made, so the two rounds do not overlap.
  // In each round one thread does the work and the other seven return success without logging.
  for (auto call : {&MessageEngine::Start, &MessageEngine::Stop}) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      // The raw pointer is needed because unique_ptr has no operator for calling through a pointer
      // to member.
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
  // The period is counted in real time, but whether a client is stale is judged by the fake clock,
  // so the frequent sweeps remove nothing until a test advances that clock.
  SweepingEngineTest() : EngineTest(std::chrono::milliseconds(1)) {}

  // Waits (in real time, generously) until the registry is empty.
  bool WaitUntilSwept() {
    for (int i = 0; i < 30'000; ++i) {
      // Watches the producer count only; consumers are not looked at. The limit of 30,000 rounds
      // of a millisecond means at least half a minute before giving up.
      if (engine_->GetStats()->ProducerCount == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
};

TEST_F(SweepingEngineTest, BackgroundTaskSweepsWhileRunningAndAgainAfterARestart) {
  // The second round shows that a stopped engine can be started again and gets a working sweep,
  // not just the log lines of one.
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
  // Twenty sweep periods of real time pass with a client ten minutes idle. A sweep still running
  // after Stop would have removed it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(engine_->GetProducers().size(), 1u);
  // One removal for each of the two runs. The third p1 is stale too but must not be among them.
  EXPECT_EQ(log_.With("Removed stale producer").size(), 2u);
}

TEST_F(SweepingEngineTest, DestroyingARunningEngineEndsItsTask) {
  ASSERT_OK(engine_->Start());
  // Destruction without Stop has to end the sweep thread by itself, and it does so without the
  // "stopped" line that Stop writes.
  engine_.reset();
  EXPECT_TRUE(log_.With("Message engine stopped").empty());
}

// --- Concurrency ---

TEST_F(SweepingEngineTest, ConcurrentTrafficKeepsCountsRight) {
  constexpr int kThreads = 4;
  constexpr int kMessages = 300;
  // Nothing is removed because this test does not advance the fake clock: every client is idle for
  // zero time however often the sweep runs.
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
        // Of 300 rounds a third each go to no name, the thread's own name and the shared one. Over
        // four threads that gives 400 anonymous producers, four own names and one shared.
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
        // The consumer may run ahead of its producer and find the queue empty or not yet created.
        // It tries again, and only successful consumes count toward the 300.
        if (!m) {
          std::this_thread::yield();
          continue;
        }
        ++got;
        // Acknowledging before the next consume is essential: an unacknowledged head would be
        // handed out again, and the loop would reach 300 without having seen every message.
        EXPECT_OK(engine_->AcknowledgeMessage(queue, m->ID, own));
      }
    });
  }
  std::thread reader([&] {
    while (!done) {
      (void)engine_->GetStats();
      (void)engine_->GetProducers();
      (void)engine_->GetConsumers();
      // Adds a second sweeper beside the background one, so sweeps also race each other and the
      // readers.
      engine_->cleanupStaleConnections();
    }
  });
  for (auto& t : threads) t.join();
  // Set only after the traffic threads have ended, so the reader overlaps all of it.
  done = true;
  reader.join();
  ASSERT_OK(engine_->Stop());

  const int total = kThreads * kMessages;
  EXPECT_EQ(EngineTestPeer::Produced(*engine_), total);
  EXPECT_EQ(EngineTestPeer::Consumed(*engine_), total);
  auto stats = engine_->GetStats();
  // All 1,200 messages have been acknowledged and the queues are empty, so this total counts
  // messages ever produced, not those still held.
  EXPECT_EQ(stats->TotalMessages, total);
  // With the numbers above this is 4 + 1 + 400 = 405, since each anonymous produce registers a
  // client of its own.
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
    // The callback keeps a pointer to this object, so the object must stay where it is until the
    // callback has run. It may run only once, because a promise accepts a single value.
    return [this](base::Result<T> result) {
      promise_.set_value({std::move(result), std::this_thread::get_id()});
    };
  }
  bool Ready() const {
    // A wait of zero seconds only looks at the state, so tests can assert that an operation is
    // still open without blocking.
    return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  // Waits for the completion.
  base::Result<T> Take() {
    // The future gives its value once, so Take may be called once per outcome.
    auto [result, thread] = future_.get();
    thread_ = thread;
    // A name from a structured binding is not moved implicitly on return, so without std::move the
    // result would be copied.
    return std::move(result);
  }
  // Meaningful only after Take, which is what copies the thread out of the future; before that it
  // is the empty identifier.
  std::thread::id thread() const { return thread_; }

 private:
  std::promise<std::pair<base::Result<T>, std::thread::id>> promise_;
  // Built from promise_, so it must remain declared after it.
  std::future<std::pair<base::Result<T>, std::thread::id>> future_ = promise_.get_future();
  std::thread::id thread_;
};

// Runs the engine over a store that answers from a delivery thread. Between Hold and Release
// finished operations stay queued, which lets a test look at the engine after the call has
// returned but before its completion has run.
class LaterEngineTest : public testing::Test {
 protected:
  LaterEngineTest() : engine_(core::NewMessageEngine(later_, {.clock = &clock_.clock()})) {}
  // Completions still queued refer to the engine: hand them out first.
  ~LaterEngineTest() override { later_.Drain(); }

  testing_support::FakeClock& clock() { return clock_.clock(); }

  testing_support::ScopedClock clock_{kStart};
  LogCapture log_;
  FaultyMemory faulty_;
  // Sits between the engine and the faulty store: an injected failure is produced below and then
  // delivered late like any other result.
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
  // The caller's completion runs on the store's delivery thread, not on the thread that made the
  // call, so whatever it touches must allow for that.
  EXPECT_EQ(produced.thread(), delivery);
  // Read straight after Take without further waiting. This works because the engine updates
  // registry, counter and log before it calls the caller's completion, an order that must be kept.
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
  // The clock has already moved a second, but the consumer is refreshed only when the store
  // confirms the acknowledgement.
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
  // Both operations were passed on at once and are held side by side; the second did not wait for
  // the first to complete.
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

// Purge and redrive answer in the completion, with the store's count, and
// log only a change; pages and counts pass the store through.
TEST_F(LaterEngineTest, QueueToolsAnswerAndLogInTheCompletion) {
  const auto delivery = later_.DeliveryThread();
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i)
    ids.push_back(engine_->ProduceMessage("tools", "m", "p1", "10.0.0.1").value_or(""));
  // Four consumes without acknowledgement: the first message takes three and is exhausted, the
  // second takes one, the third none. That gives the counts below, a total of three and one
  // message in each state.
  for (int i = 0; i < 4; ++i) ASSERT_OK(engine_->ConsumeMessage("tools", "c1", "10.0.0.2"));
  auto counts = engine_->CountMessageStates("tools");
  ASSERT_OK(counts);
  EXPECT_EQ(*counts, (storage::MessageStateCounts{3, 1, 1, 1}));
  // The filter picks out only the exhausted message, which is the first one produced.
  auto page = engine_->GetMessagePage("tools", {storage::MessageState::kExhausted, 10, ""});
  ASSERT_OK(page);
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ(page->front().ID, ids[0]);
  EXPECT_ERR_IS(engine_->CountMessageStates("missing"), ErrQueueNotFound);
  EXPECT_ERR_IS(engine_->GetMessagePage("missing", {}), ErrQueueNotFound);

  later_.Hold();
  Outcome<int64_t> redriven;
  engine_->RedriveMessages("tools", {}, redriven.Done());
  EXPECT_FALSE(redriven.Ready());
  EXPECT_TRUE(log_.With("Messages redriven").empty());
  later_.Release();
  // An empty list of identifiers addresses the whole queue, of which one message was exhausted.
  // The fallback of -1 keeps a failure apart from a valid answer of 0.
  EXPECT_EQ(redriven.Take().value_or(-1), 1);
  EXPECT_EQ(redriven.thread(), delivery);
  ASSERT_EQ(log_.With("Messages redriven").size(), 1u);
  EXPECT_EQ(Str(log_.With("Messages redriven")[0], "queue"), "tools");
  EXPECT_EQ(log_.With("Messages redriven")[0].at("redriven").as_int64(), 1);
  // The message is no longer exhausted after the first redrive, so naming it again changes
  // nothing. That is a success with 0, not an error.
  EXPECT_EQ(engine_->RedriveMessages("tools", {ids[0]}).value_or(-1), 0);  // nothing left: no line
  EXPECT_EQ(log_.With("Messages redriven").size(), 1u);

  later_.Hold();
  Outcome<int64_t> purged;
  engine_->PurgeQueue("tools", purged.Done());
  EXPECT_FALSE(purged.Ready());
  later_.Release();
  // A purge removes messages whatever their state: the redriven one, the one delivered once and
  // the untouched one.
  EXPECT_EQ(purged.Take().value_or(-1), 3);
  EXPECT_EQ(purged.thread(), delivery);
  ASSERT_EQ(log_.With("Queue purged").size(), 1u);
  EXPECT_EQ(log_.With("Queue purged")[0].at("removed").as_int64(), 3);
  EXPECT_EQ(engine_->PurgeQueue("tools").value_or(-1), 0);
  EXPECT_EQ(log_.With("Queue purged").size(), 1u);
  EXPECT_ERR_IS(engine_->PurgeQueue("missing"), ErrQueueNotFound);
  EXPECT_ERR_IS(engine_->RedriveMessages("missing", {}), ErrQueueNotFound);
  // Purging empties a queue but leaves it in place, which is also why the second purge answers 0
  // while a missing queue gives an error.
  EXPECT_OK(engine_->GetQueue("tools"));
}

TEST_F(LaterEngineTest, FailuresChangeNothingAndAreLoggedInTheCompletion) {
  // A consumer known from before, to see that a failed acknowledgement
  // leaves it alone.
  const std::string id = engine_->ProduceMessage("orders", "hello", "p0", "10.0.0.1").value_or("");
  ASSERT_OK(engine_->ConsumeMessage("orders", "c1", "10.0.0.2"));
  // Moves past the consumer's last activity so that a wrong refresh by the failed acknowledgement
  // would be visible as a later time.
  clock().Advance(kSecond);

  faulty_.FailEnqueue(base::Error("disk full"));
  // All five failing operations are started while completions are held, so the checks before
  // Release see the engine with every failure still undelivered.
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
  // Neither c2, whose consume found nothing, nor a newer time for c1 may appear.
  EXPECT_EQ(engine_->GetConsumers(),
            std::vector<core::Consumer>({{"c1", "orders", "10.0.0.2", kStart, kStart}}));
  // The one produce and one consume counted are those of the preparation above.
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
          // Half of the produces use the completion form, so blocking and non-blocking calls on
          // one engine are mixed across threads. The outcome lives in this scope, which Take keeps
          // open until the completion has run.
          engine_->ProduceMessage(queue, "m", producer, "10.0.0.1", produced.Done());
          EXPECT_OK(produced.Take());
        }
      }
      for (int i = 0; i < kEach; ++i) {
        auto message = engine_->ConsumeMessage(queue, consumer, "10.0.0.2");
        // Each thread has its own queue, filled with all 50 messages before this loop, so a
        // consume that finds nothing would be a lost message. The assertion ends this thread's
        // work, not the whole test.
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

// --- Waiting consumes and batches ---

namespace {

// Long enough that the waits using it are ended by a message, a cancellation or a release, and not
// by their deadline.
constexpr auto kLongWait = std::chrono::seconds(20);

std::vector<std::string> Ids(const storage::List<models::Message>& list) {
  std::vector<std::string> out;
  // A list may be absent altogether; that is treated like an empty one.
  if (list) {
    for (const auto& m : *list) out.push_back(m.ID);
  }
  return out;
}

// A waiting consume whose answer the test collects.
struct Waiting {
  Outcome<models::Message> outcome;
  // Handed to CancelWait to end the wait early. It is 0 when the engine did not let the call wait,
  // as after ReleaseWaiters or beyond the cap.
  uint64_t ticket = 0;
};

std::unique_ptr<Waiting> StartWait(MessageEngine& engine, std::string_view queue,
                                   std::chrono::nanoseconds wait = kLongWait) {
  // Allocated on the heap because the completion points at the outcome inside: the object may
  // change owner or go into a vector, but its address must not change.
  auto w = std::make_unique<Waiting>();
  w->ticket = engine.ConsumeMessage(queue, "", "10.0.0.2", wait, w->outcome.Done());
  return w;
}

TEST_F(EngineTest, WaitingConsumersAreServedOldestFirst) {
  auto first = StartWait(*engine_, "q");
  auto second = StartWait(*engine_, "q");
  auto other = StartWait(*engine_, "elsewhere");
  EXPECT_NE(first->ticket, 0u);
  EXPECT_FALSE(first->outcome.Ready());
  EXPECT_EQ(engine_->Waiters(), 3u);

  const std::string m1 = Produce("q", "p");
  auto got = first->outcome.Take();
  ASSERT_OK(got);
  EXPECT_EQ(got->ID, m1);
  EXPECT_EQ(got->Deliveries, 1);
  // The first message stays deliverable until acknowledged: the next waiter
  // gets it again, as a plain consume would.
  auto again = second->outcome.Take();
  ASSERT_OK(again);
  EXPECT_EQ(again->ID, m1);
  EXPECT_EQ(again->Deliveries, 2);
  EXPECT_FALSE(other->outcome.Ready());
  // Only the two waiters that were served are registered, each under a generated name. A consumer
  // that is still waiting is not in the registry.
  EXPECT_EQ(engine_->GetConsumers().size(), 2u);
  ASSERT_OK(engine_->AcknowledgeMessage("q", m1, ""));
  const std::string m2 = Produce("q", "p");

  // A message already there is handed out at once, without waiting.
  auto at_once = StartWait(*engine_, "q");
  EXPECT_EQ(at_once->outcome.Take()->ID, m2);
  engine_->CancelWait(other->ticket);
  // Cancelling does not drop the completion: the waiter is still answered, with the same error as
  // when nothing was found.
  EXPECT_ERR_IS(other->outcome.Take(), ErrMessageNotFound);
  EXPECT_EQ(engine_->Waiters(), 0u);
}

// A hold ends on the engine's timer, which wakes the queue's waiters without
// any consume polling; a settle the store fails is tried again a second
// later, and the waiter still gets the message.
TEST_F(EngineTest, HoldsEndOnTheirTimerAndAFailedSettleIsTriedAgain) {
  const std::string m = Produce("q", "p");
  // Await turns a completion form into a blocking call. The delivery option holds the message for
  // ten seconds, during which nobody else can get it.
  auto held = storage::Await<models::Message>([&](auto done) {
    engine_->ConsumeMessage("q", "c1", "10.0.0.2",
                            storage::DeliveryOptions{std::chrono::milliseconds(10'000)},
                            std::move(done));
  });
  ASSERT_OK(held);
  // Counts queues with a settle scheduled on the timer, here "q" with its one held message.
  EXPECT_EQ(engine_->DueQueues(), 1u);
  auto waiter = StartWait(*engine_, "q");
  EXPECT_FALSE(waiter->outcome.Ready());

  store_.faults.Fail(StoreOp::kSettleDue, base::Error("settle refused"));
  clock().Advance(10 * kSecond);
  // The fake clock has already reached the end of the hold, but the timer works on a thread of its
  // own, so the test polls in real time with a limit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (store_.faults.Calls(StoreOp::kSettleDue) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(store_.faults.Calls(StoreOp::kSettleDue), 1);
  // The failed settle's completion arms the timer again, a second on, just
  // after the call was counted.
  while (engine_->DueQueues() != 1u && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(waiter->outcome.Ready());
  EXPECT_EQ(engine_->DueQueues(), 1u);  // armed again, a second on

  // Healed before the clock moves, so that the retry one second on meets a working store.
  store_.faults.Heal(StoreOp::kSettleDue);
  clock().Advance(kSecond);
  auto got = waiter->outcome.Take();
  ASSERT_OK(got);
  EXPECT_EQ(got->ID, m);
  // The delivery to c1 counts although it was never acknowledged, so the waiter receives the
  // second one.
  EXPECT_EQ(got->Deliveries, 2);
  // The waiter asked for no hold, so its own delivery schedules nothing new.
  EXPECT_EQ(engine_->DueQueues(), 0u);
}

// A waiter answers "nothing" only when a plain consume at that moment would:
// each delivery that leaves a message deliverable hands the next waiter its
// turn, until the head is exhausted and nothing else is there.
TEST_F(EngineTest, WaitersTakeEveryDeliveryAPlainConsumeWouldGet) {
  std::vector<std::unique_ptr<Waiting>> waiting;
  for (int i = 0; i < 4; ++i) waiting.push_back(StartWait(*engine_, "q"));
  const std::string m1 = Produce("q", "p");
  for (int i = 0; i < 3; ++i) {
    auto got = waiting[i]->outcome.Take();
    ASSERT_OK(got);
    EXPECT_EQ(got->ID, m1);
    EXPECT_EQ(got->Deliveries, i + 1);
  }
  // Exhausted after its third delivery: the last waiter waits on, as a plain
  // consume finds nothing.
  EXPECT_ERR_IS(engine_->ConsumeMessage("q", "", "10.0.0.2"), ErrMessageNotFound);
  EXPECT_FALSE(waiting[3]->outcome.Ready());

  // A batch of two wakes two waiters; the head's deliveries then reach the
  // rest, and the second message the one after.
  for (int i = 0; i < 4; ++i) waiting.push_back(StartWait(*engine_, "q"));
  Outcome<std::vector<std::string>> produced;
  engine_->ProduceMessages("q", {"a", "b"}, "p", "10.0.0.1", produced.Done());
  auto ids = produced.Take();
  ASSERT_OK(ids);
  std::map<std::string, int> got;
  // Five waiters are left, one from before and four new. Message a gives its three deliveries and
  // b two. Only the totals are checked, not which waiter got which, since two waiters are woken at
  // the same time.
  for (int i = 3; i < 8; ++i) {
    auto m = waiting[i]->outcome.Take();
    ASSERT_OK(m);
    ++got[m->ID];
  }
  EXPECT_EQ(got[(*ids)[0]], 3);
  EXPECT_EQ(got[(*ids)[1]], 2);
  EXPECT_EQ(engine_->Waiters(), 0u);
}

TEST_F(EngineTest, WaitsEndAtTheirDeadlineOnDeletionAndOnRelease) {
  // The fake clock is not advanced here, so the wait ends by real time. The queue does not exist
  // yet, which does not prevent waiting on it.
  auto short_wait = StartWait(*engine_, "q", std::chrono::milliseconds(20));
  EXPECT_ERR_IS(short_wait->outcome.Take(), ErrMessageNotFound);  // answered eventually

  ASSERT_OK(engine_->CreateQueue("q"));
  auto on_q = StartWait(*engine_, "q");
  auto on_r = StartWait(*engine_, "r");
  ASSERT_OK(engine_->DeleteQueue("q"));
  EXPECT_ERR_IS(on_q->outcome.Take(), ErrMessageNotFound);
  // Deleting a queue answers the waiters of that queue only.
  EXPECT_FALSE(on_r->outcome.Ready());

  engine_->ReleaseWaiters();
  EXPECT_ERR_IS(on_r->outcome.Take(), ErrMessageNotFound);
  // From now on nobody waits: an empty queue answers at once.
  auto late = StartWait(*engine_, "r");
  EXPECT_EQ(late->ticket, 0u);
  EXPECT_ERR_IS(late->outcome.Take(), ErrMessageNotFound);
  EXPECT_EQ(engine_->Waiters(), 0u);
}

TEST_F(EngineTest, WaitersBeyondTheCapDoNotWait) {
  auto engine = core::NewMessageEngine(store_, {.clock = &clock(), .waiter_cap = 1});
  auto admitted = StartWait(*engine, "q");
  auto refused = StartWait(*engine, "q");
  // Beyond the cap the call turns into a plain consume, answered at once, and the waiter already
  // admitted keeps its place.
  EXPECT_EQ(refused->ticket, 0u);
  EXPECT_ERR_IS(refused->outcome.Take(), ErrMessageNotFound);
  EXPECT_EQ(engine->Waiters(), 1u);
  ASSERT_OK(engine->ProduceMessage("q", "m", "p", "10.0.0.1"));
  EXPECT_OK(admitted->outcome.Take());
}

TEST_F(EngineTest, BatchProduceIsOneCommitAndWakesAWaiterPerMessage) {
  std::vector<std::unique_ptr<Waiting>> waiting;
  for (int i = 0; i < 4; ++i) waiting.push_back(StartWait(*engine_, "q"));
  Outcome<std::vector<std::string>> produced;
  engine_->ProduceMessages("q", {"a", "b", "c"}, "p", "10.0.0.1", produced.Done());
  auto ids = produced.Take();
  ASSERT_OK(ids);
  ASSERT_EQ(ids->size(), 3u);
  // The identifiers come back in the order of the contents given, and the queue keeps the messages
  // in that order.
  EXPECT_EQ(Ids(*engine_->GetMessages("q")), *ids);
  // Delivered in order, an unacknowledged head is handed out again, so the
  // three woken waiters may all see it, and the fourth gets its turn after.
  for (int i = 0; i < 4; ++i) EXPECT_OK(waiting[i]->outcome.Take());
  EXPECT_EQ(engine_->GetProducers().size(), 1u);
  // Three messages in one call count as three produces, but the producer is registered once.
  EXPECT_EQ(EngineTestPeer::Produced(*engine_), 3);

  auto acked = [&](std::vector<std::string> list) {
    Outcome<std::vector<base::Status>> out;
    engine_->AcknowledgeMessages("q", std::move(list), "", out.Done());
    return out.Take();
  };
  // The batch succeeds as a whole and gives one status per identifier, in the order asked. The
  // repeated one succeeds first and is not found the second time, because its message is already
  // gone.
  auto results = acked({(*ids)[1], "msg-missing", (*ids)[1]});
  ASSERT_OK(results);
  ASSERT_EQ(results->size(), 3u);
  EXPECT_OK((*results)[0]);
  EXPECT_ERR_IS((*results)[1], ErrMessageNotFound);
  EXPECT_ERR_IS((*results)[2], ErrMessageNotFound);

  // A refused batch stores nothing and wakes nobody.
  auto on_r = StartWait(*engine_, "r");
  store_.FailEnqueue(base::Error("disk full"));
  Outcome<std::vector<std::string>> refused;
  engine_->ProduceMessages("r", {"d"}, "p", "10.0.0.1", refused.Done());
  EXPECT_ERR_TEXT(refused.Take(), "disk full");
  // The failure has been delivered by now, so a wake-up caused by it would already have been set
  // off.
  EXPECT_FALSE(on_r->outcome.Ready());
  engine_->CancelWait(on_r->ticket);
  EXPECT_ERR_IS(on_r->outcome.Take(), ErrMessageNotFound);
}

// On the key-value store, the waiting consumes one batch wakes commit their
// deliveries together after the producer has its answer: the log syncs a
// few times for all of them, not once per waiter, and no waiter is answered
// before the producer.
TEST(EngineOnKeyValueStoreTest, WaitersWokenByABatchShareTheirSyncs) {
  std::string dir = (std::filesystem::temp_directory_path() / "parvox-engine-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so dir holds the real path from here on.
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  // A database on disk, not in memory, because the test measures how often the log is synced.
  auto store = storage::BadgerStorage::Open(dir + "/db", /*in_memory=*/false);
  ASSERT_OK(store);
  auto engine = core::NewMessageEngine(**store, {});
  constexpr int kWaiters = 64;
  std::mutex mu;
  std::vector<std::string> events;
  std::vector<std::unique_ptr<Waiting>> waiting;
  for (int i = 0; i < kWaiters; ++i) {
    auto w = std::make_unique<Waiting>();
    w->ticket = engine->ConsumeMessage(
        "q", "", "10.0.0.2", kLongWait,
        [&, done = w->outcome.Done()](base::Result<models::Message> m) mutable {
          {
            std::lock_guard lock(mu);
            // Recorded before the outcome is set, so once Take has returned the entry is there.
            // That is what allows reading the list later without the lock.
            events.push_back("delivered");
          }
          done(std::move(m));
        });
    waiting.push_back(std::move(w));
  }
  // All 64 must be waiting before the baseline is taken, or a consumer served directly would not
  // show the shared commit.
  ASSERT_EQ(engine->Waiters(), static_cast<size_t>(kWaiters));
  const uint64_t before = (*store)->Figures()->syncs;
  Outcome<std::vector<std::string>> produced;
  engine->ProduceMessages(
      "q", std::vector<std::string>(kWaiters, "m"), "p", "10.0.0.1",
      [&, done = produced.Done()](base::Result<std::vector<std::string>> ids) mutable {
        {
          std::lock_guard lock(mu);
          events.push_back("produced");
        }
        done(std::move(ids));
      });
  ASSERT_OK(produced.Take());
  for (auto& w : waiting) EXPECT_OK(w->outcome.Take());
  const uint64_t syncs = (*store)->Figures()->syncs - before;
  EXPECT_GE(syncs, 2u);  // the batch, then the deliveries
  // A sync for each delivery would come to 64 besides the batch. The small range leaves room for
  // the deliveries to fall into a few groups.
  EXPECT_LE(syncs, 4u);
  EXPECT_EQ(events.front(), "produced");
  // A waiter's completion runs before its attempt hands the next waiter its
  // turn, on the store's sync thread: closing the store waits for that
  // before the engine goes.
  ASSERT_OK((*store)->Close());
  engine.reset();
  std::filesystem::remove_all(dir);
}

// Consumers that wait race producers of single messages and batches on one
// queue, the store completing on a thread of its own: every message's first
// delivery goes to exactly one consumer, and every wait is answered.
TEST_F(LaterEngineTest, RacingWaitersAndProducersShareEveryMessageOnce) {
  constexpr int kProducers = 3;
  constexpr int kRounds = 20;  // each: one single produce and a batch of 4
  // 3 producers times 20 rounds times 5 messages makes 300, the number of distinct identifiers at
  // which the consumers stop.
  constexpr int kTotal = kProducers * kRounds * 5;
  std::mutex mu;
  std::set<std::string> first;
  std::atomic<int> duplicates{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < 6; ++c) {
    threads.emplace_back([&, c] {
      const std::string consumer = "c" + std::to_string(c);
      while (true) {
        {
          std::lock_guard lock(mu);
          // The consumers have no other way to end: each returns once the shared set holds every
          // message.
          if (static_cast<int>(first.size()) == kTotal) return;
        }
        Outcome<models::Message> out;
        // The short wait brings an idle consumer back to the check above. One that starts waiting
        // after the last message has gone would otherwise sit out a long deadline.
        engine_->ConsumeMessage("q", consumer, "10.0.0.2", std::chrono::milliseconds(300),
                                out.Done());
        auto m = out.Take();
        if (!m) continue;
        {
          std::lock_guard lock(mu);
          // Only a first delivery is recorded. The same message may properly reach another
          // consumer before it is acknowledged, but then with a higher count; two deliveries
          // numbered 1 would mean it was handed out twice as new.
          if (m->Deliveries == 1 && !first.insert(m->ID).second) ++duplicates;
        }
        (void)engine_->AcknowledgeMessage("q", m->ID, consumer);
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      const std::string producer = "p" + std::to_string(p);
      for (int r = 0; r < kRounds; ++r) {
        EXPECT_OK(engine_->ProduceMessage("q", "m", producer, "10.0.0.1"));
        Outcome<std::vector<std::string>> batch;
        engine_->ProduceMessages("q", {"a", "b", "c", "d"}, producer, "10.0.0.1", batch.Done());
        EXPECT_OK(batch.Take());
      }
    });
  }
  for (auto& t : producers) t.join();
  for (auto& t : threads) t.join();
  EXPECT_EQ(duplicates.load(), 0);
  EXPECT_EQ(static_cast<int>(first.size()), kTotal);
  EXPECT_EQ(engine_->Waiters(), 0u);
}

// Waiters released by a deletion and by the shutdown while producers run:
// each is answered, none is left behind.
TEST_F(LaterEngineTest, DeletionAndShutdownReleaseEveryWaiter) {
  std::vector<std::unique_ptr<Waiting>> waiting;
  // Odd numbers wait on "q", which is created and deleted meanwhile, and even ones on "r", which
  // receives messages: 25 waiters each.
  for (int i = 0; i < 50; ++i) waiting.push_back(StartWait(*engine_, i % 2 ? "q" : "r"));
  std::thread producer([&] {
    for (int i = 0; i < 20; ++i) (void)engine_->ProduceMessage("r", "m", "p", "10.0.0.1");
  });
  std::thread deleter([&] {
    (void)engine_->CreateQueue("q");
    (void)engine_->DeleteQueue("q");
  });
  deleter.join();
  producer.join();
  // Called after both threads have finished, so it catches the waiters that neither a message nor
  // the deletion has answered. Either kind of answer is accepted below.
  engine_->ReleaseWaiters();
  for (auto& w : waiting) (void)w->outcome.Take();  // every wait ends
  EXPECT_EQ(engine_->Waiters(), 0u);
}

// A room for a store that other processes share looks again every recheck
// period, so a message that arrived with no wake still reaches the waiter;
// a room without one makes no attempt beyond the first until the deadline.
TEST(WaitRoomTest, OnlyARoomWithARecheckLooksAgainUnwoken) {
  for (const auto recheck : {std::chrono::milliseconds(20), std::chrono::milliseconds(0)}) {
    SCOPED_TRACE(recheck.count());
    core::WaitRoom room(10, recheck);
    std::atomic<bool> arrived{false};
    std::atomic<int> attempts{0};
    std::promise<base::Result<models::Message>> answer;
    // With a recheck the deadline is far away, so an answer can be put down to the second look.
    // Without one the wait runs to its deadline, and a second keeps the test short.
    const auto wait = recheck.count() > 0 ? std::chrono::seconds(20) : std::chrono::seconds(1);
    room.Wait(
        "q", core::WaitRoom::Clock::now() + wait,
        [&](storage::Completion<models::Message> done) {
          ++attempts;
          // The attempt answers through its completion at once, with nothing until the flag is
          // set. The room takes that as a reason to go on waiting, not as the final answer.
          if (!arrived.load()) return done(base::Fail(storage::ErrMessageNotFound));
          models::Message m;
          m.ID = "elsewhere";
          done(std::move(m));
        },
        [&](base::Result<models::Message> r) { answer.set_value(std::move(r)); });
    // The message "arrives" without any wake-up call to the room. The first attempt is expected to
    // have been made within Wait, before this line.
    arrived = true;
    auto result = answer.get_future().get();
    if (recheck.count() > 0) {
      ASSERT_OK(result);
      EXPECT_EQ(result->ID, "elsewhere");
    } else {
      EXPECT_FALSE(result.has_value());
      // The message was there long before the deadline, yet the room never looked: the deadline
      // itself makes no last attempt.
      EXPECT_EQ(attempts.load(), 1);
    }
  }
}

}  // namespace
