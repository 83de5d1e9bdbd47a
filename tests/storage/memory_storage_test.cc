#include "storage/memory_storage.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "holds_contract.h"
#include "storage_contract.h"

namespace {

struct MemoryTraits {
  static std::unique_ptr<storage::Storage> Make() {
    return std::make_unique<storage::MemoryStorage>();
  }
  static constexpr bool kKeyValue = false;
};

}  // namespace

namespace storage_contract {
INSTANTIATE_TYPED_TEST_SUITE_P(Memory, StorageContract, MemoryTraits);
}  // namespace storage_contract
namespace holds_contract {
INSTANTIATE_TYPED_TEST_SUITE_P(Memory, HoldsContract, MemoryTraits);
}  // namespace holds_contract

namespace {

using storage_contract::Ids;
using storage_contract::Msg;

TEST(MemoryStorage, UpdateQueueCountHoldsUntilTheNextChange) {
  storage::MemoryStorage s;
  ASSERT_OK(s.EnqueueMessage("q", Msg("msg-1")));
  auto q = *s.GetQueue("q");
  q.MessageCount = 42;
  q.MaxSize = 7;
  ASSERT_OK(s.UpdateQueue(q));
  EXPECT_EQ(s.GetQueue("q")->MessageCount, 42);
  EXPECT_EQ(*s.GetMessageCount("q"), 1);
  ASSERT_OK(s.EnqueueMessage("q", Msg("msg-2")));
  EXPECT_EQ(s.GetQueue("q")->MessageCount, 2);
  EXPECT_EQ(s.GetQueue("q")->MaxSize, 7);
}

TEST(MemoryStorage, ArrivalOrderNotIdentifierOrder) {
  storage::MemoryStorage s;
  for (const char* id : {"msg-c", "msg-a", "msg-b"}) ASSERT_OK(s.EnqueueMessage("q", Msg(id)));
  ASSERT_OK(s.AcknowledgeMessage("q", "msg-a"));
  EXPECT_EQ(Ids(*s.ListMessages("q")), (std::vector<std::string>{"msg-c", "msg-b"}));
  EXPECT_EQ(s.DequeueMessage("q")->ID, "msg-c");
}

TEST(MemoryStorage, ExpiredMessageReturnsWhenTheClockGoesBack) {
  testing_support::ScopedClock clock;
  storage::MemoryStorage s;
  auto m = Msg("msg-1");
  m.ExpireAt = base::Now();
  ASSERT_OK(s.EnqueueMessage("q", m));
  ASSERT_OK(s.EnqueueMessage("q", Msg("msg-2")));
  clock->Advance(10);
  EXPECT_EQ(s.DequeueMessage("q")->ID, "msg-2");
  clock->Advance(5);
  EXPECT_EQ(s.DequeueMessage("q")->ID, "msg-2");  // still expired
  clock->Advance(-20);                            // the wall clock was set back before the expiry
  auto again = s.DequeueMessage("q");
  ASSERT_OK(again);
  EXPECT_EQ(again->ID, "msg-1");
}

TEST(MemoryStorage, UsedUpHeadDoesNotHideTheRest) {
  storage::MemoryStorage s;
  for (int i = 0; i < 1000; ++i) {
    auto m = Msg("msg-" + std::to_string(100000 + i));
    m.Deliveries = m.MaxDeliveries;
    ASSERT_OK(s.EnqueueMessage("q", m));
  }
  ASSERT_OK(s.EnqueueMessage("q", Msg("msg-fresh")));
  for (int round = 1; round <= 3; ++round) {
    auto m = s.DequeueMessage("q");
    ASSERT_OK(m);
    EXPECT_EQ(m->ID, "msg-fresh");
    EXPECT_EQ(m->Deliveries, round);
  }
  EXPECT_ERR_IS(s.DequeueMessage("q"), storage::ErrMessageNotFound);
  EXPECT_EQ(*s.GetMessageCount("q"), 1001);
}

TEST(MemoryStorage, CloseEmptiesAllButTotalAndSettings) {
  storage::MemoryStorage s;
  ASSERT_OK(s.EnqueueMessage("q", Msg("msg-1")));
  ASSERT_OK(s.AddNode(models::NewNode("node-a", "", "", 1)));
  ASSERT_OK(s.SaveUser(models::NewUser("admin", "h", "admin")));
  ASSERT_OK(s.SaveConfig(models::Config{.JWTSecret = "k"}));
  ASSERT_OK(s.Close());
  EXPECT_EQ(*s.GetQueueCount(), 0);
  EXPECT_EQ(*s.GetNodeCount(), 0);
  EXPECT_ERR_IS(s.GetQueue("q"), storage::ErrQueueNotFound);
  EXPECT_ERR_IS(s.DequeueMessage("q"), storage::ErrMessageNotFound);
  EXPECT_ERR_IS(s.GetUser("admin"), storage::ErrUserNotFound);
  EXPECT_TRUE((*s.ListQueues())->empty());
  EXPECT_EQ(*s.GetTotalMessages(), 1);
  EXPECT_EQ(s.GetConfig()->JWTSecret, "k");
}

}  // namespace

namespace {

// A filtered page that finds few matches in a deep queue walks it in steps,
// letting writers in between them instead of holding them up for the whole
// walk; the page is still exactly the matches in identifier order.
TEST(MemoryStorage, AFilteredPageLetsWritersInWhileItWalks) {
  constexpr int kDeep = 100'000;
  storage::MemoryStorage s;
  for (int i = 0; i < kDeep; ++i) {
    auto m = Msg(fmt::format("msg-a{:06}", i));
    if (i % 25'000 == 24'999) m.Deliveries = m.MaxDeliveries;
    ASSERT_OK(s.EnqueueMessage("q", m));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      // Into the queue being walked: pending messages, which the page
      // filtered by exhausted ones never shows.
      ASSERT_OK(s.EnqueueMessage("q", Msg(fmt::format("msg-w{:09}", i))));
      written.fetch_add(1);
      // A writer that comes now and then, not one that queues up on the lock.
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  while (written.load() == 0) std::this_thread::yield();
  int most = 0;
  for (int round = 0; round < 5; ++round) {
    const int before = written.load();
    auto page = s.ListMessagePage("q", {.state = storage::MessageState::kExhausted, .limit = 10});
    most = std::max(most, written.load() - before);
    ASSERT_OK(page);
    EXPECT_EQ(
        storage_contract::PageIds(*page),
        (std::vector<std::string>{"msg-a024999", "msg-a049999", "msg-a074999", "msg-a099999"}));
  }
  stop = true;
  writer.join();
  // Held out for the whole walk, at most the write under way when it began
  // would finish during it.
  EXPECT_GE(most, 2);
}

}  // namespace

namespace {

using holds_contract::QueueWith;

storage::Result<models::Message> Take(storage::Storage& s, const std::string& queue) {
  return storage::Await<models::Message>(
      [&](auto done) { s.DequeueMessage(queue, storage::DeliveryOptions{}, std::move(done)); });
}

// A queue that names a dead-letter queue does not make it by being consumed
// from; the first move there does.
TEST(MemoryStorage, TheFirstMoveMakesTheDeadLetterQueue) {
  storage::MemoryStorage s;
  ASSERT_OK(s.CreateQueue(QueueWith("q", {.MaxDeliveries = 2, .DeadLetter = "dead"})));
  ASSERT_OK(s.EnqueueMessage("q", Msg("msg-1")));
  ASSERT_OK(Take(s, "q"));
  EXPECT_ERR_IS(s.GetQueue("dead"), storage::ErrQueueNotFound);
  auto last = Take(s, "q");
  ASSERT_OK(last);
  EXPECT_EQ(last->Deliveries, 2);
  auto moved = s.GetMessage("dead", "msg-1");
  ASSERT_OK(moved);
  EXPECT_EQ(moved->OriginQueue, "q");
  EXPECT_EQ(s.GetQueue("dead")->MessageCount, 1);
  EXPECT_ERR_IS(s.GetMessage("q", "msg-1"), storage::ErrMessageNotFound);
}

// Two queues that dead-letter into each other, each message moving at every
// delivery, with consumers racing on both: every delivery holds both queues'
// locks, so a store that took them in the order of each delivery would hang
// here. At the end every message is in exactly one of the two.
TEST(MemoryStorage, QueuesThatDeadLetterIntoEachOtherShareNoDeadlock) {
  storage::MemoryStorage s;
  ASSERT_OK(s.CreateQueue(QueueWith("a", {.MaxDeliveries = 1, .DeadLetter = "b"})));
  ASSERT_OK(s.CreateQueue(QueueWith("b", {.MaxDeliveries = 1, .DeadLetter = "a"})));
  constexpr int kMessages = 64;
  std::vector<std::string> ids;
  for (int i = 0; i < kMessages; ++i) {
    ids.push_back(fmt::format("msg-{:04}", i));
    const std::string queue = i % 2 == 0 ? "a" : "b";
    ASSERT_OK(s.EnqueueMessage(queue, Msg(ids.back(), queue)));
  }
  std::atomic<int> delivered{0};
  std::vector<std::thread> consumers;
  for (int t = 0; t < 4; ++t) {
    consumers.emplace_back([&, queue = std::string(t % 2 == 0 ? "a" : "b")] {
      for (int i = 0; i < 3000; ++i) {
        if (Take(s, queue)) delivered.fetch_add(1);
      }
    });
  }
  for (auto& t : consumers) t.join();
  EXPECT_GT(delivered.load(), 0);
  for (const auto& id : ids) {
    EXPECT_NE(s.GetMessage("a", id).has_value(), s.GetMessage("b", id).has_value()) << id;
  }
  EXPECT_EQ(*s.GetMessageCount("a") + *s.GetMessageCount("b"), kMessages);
  EXPECT_EQ(s.CountMessageStates("a")->held + s.CountMessageStates("b")->held, kMessages);
}

// Writers on different queues share the identifier index: the same
// identifiers sent to four queues at once, singly and in batches, go in
// exactly once each, and a queue deleted while writers fill it leaves no
// identifier taken behind.
TEST(MemoryStorage, RacingQueuesTakeEachIdentifierOnceAndADeletedQueueGivesItsBack) {
  storage::MemoryStorage s;
  constexpr int kIds = 400;
  auto id_of = [](int i) { return fmt::format("msg-{:05}", i); };
  std::atomic<int> accepted{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      const std::string queue = fmt::format("q{}", t);
      for (int i = 0; i < kIds; i += 4) {
        if (t % 2 == 0) {
          for (int j = i; j < i + 4; ++j) {
            if (s.EnqueueMessage(queue, Msg(id_of(j), queue))) accepted.fetch_add(1);
          }
        } else {
          std::vector<models::Message> batch;
          for (int j = i; j < i + 4; ++j) batch.push_back(Msg(id_of(j), queue));
          auto stored = storage::Await<void>(
              [&](auto done) { s.EnqueueMessages(queue, std::move(batch), std::move(done)); });
          if (stored) accepted.fetch_add(4);
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(accepted.load(), kIds);
  EXPECT_EQ(*s.GetTotalMessages(), kIds);
  for (int i = 0; i < kIds; ++i) {
    int held = 0;
    for (int t = 0; t < 4; ++t) held += s.GetMessage(fmt::format("q{}", t), id_of(i)) ? 1 : 0;
    EXPECT_EQ(held, 1) << id_of(i);
  }

  // A writer filling "doomed" while another thread deletes it again and
  // again: whatever the deletes took leaves the index too.
  std::atomic<bool> stop{false};
  std::vector<std::string> stored;
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      const std::string id = fmt::format("msg-d{:05}", i);
      if (s.EnqueueMessage("doomed", Msg(id, "doomed"))) stored.push_back(id);
    }
    stop = true;
  });
  std::thread deleter([&] {
    while (!stop.load()) (void)s.DeleteQueue("doomed");
  });
  writer.join();
  deleter.join();
  EXPECT_EQ(stored.size(), 2000u);
  for (const auto& id : stored) {
    if (s.GetMessage("doomed", id)) continue;
    EXPECT_TRUE(s.EnqueueMessage("again", Msg(id, "again")).has_value()) << id;
  }
}

}  // namespace
