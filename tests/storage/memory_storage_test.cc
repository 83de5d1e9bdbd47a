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
      ASSERT_OK(s.EnqueueMessage("w", Msg(fmt::format("msg-w{:09}", i), "w")));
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
