#pragma once

// The behaviour every Storage must show, written once and run against each
// store. A store's test file defines a traits type and instantiates the suite:
//
//   struct MemoryTraits {
//     static std::unique_ptr<storage::Storage> Make();
//     static constexpr bool kKeyValue = false;  // the key-value store's answers
//   };
//   INSTANTIATE_TYPED_TEST_SUITE_P(Memory, StorageContract, MemoryTraits);
//
// Where the stores may answer differently, a case asks the traits which
// answer to expect.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "models/models.h"
#include "storage/storage.h"
#include "support/fake_clock.h"
#include "support/matchers.h"

namespace storage_contract {

using models::Message;
using storage::ErrMessageNotFound;
using storage::ErrNodeNotFound;
using storage::ErrQueueAlreadyExists;
using storage::ErrQueueNotFound;
using storage::ErrUserNotFound;

inline Message Msg(const std::string& id, const std::string& queue = "q") {
  return models::NewMessage(id, queue, "body of " + id);
}

template <typename T>
std::vector<std::string> Ids(const storage::List<T>& list) {
  std::vector<std::string> out;
  if (list) {
    for (const auto& m : *list) out.push_back(m.ID);
  }
  return out;
}

template <typename Traits>
class StorageContract : public testing::Test {
 protected:
  void SetUp() override { store_ = Traits::Make(); }
  void TearDown() override {
    if (store_) (void)store_->Close();
  }
  storage::Storage& s() { return *store_; }

  void Enqueue(const std::string& queue, std::initializer_list<std::string> ids) {
    for (const auto& id : ids) ASSERT_OK(s().EnqueueMessage(queue, Msg(id, queue)));
  }

  std::unique_ptr<storage::Storage> store_;
};

TYPED_TEST_SUITE_P(StorageContract);

TYPED_TEST_P(StorageContract, QueueLifecycle) {
  auto& s = this->s();
  EXPECT_ERR_IS(s.GetQueue("q"), ErrQueueNotFound);
  ASSERT_OK(s.CreateQueue(models::NewQueue("q")));
  this->Enqueue("q", {"msg-1"});

  // A second create fails and leaves the queue, its messages and count alone.
  EXPECT_ERR_IS(s.CreateQueue(models::NewQueue("q")), ErrQueueAlreadyExists);
  EXPECT_EQ(s.CreateQueue(models::NewQueue("q")).error().Message(), "queue already exists");
  auto q = s.GetQueue("q");
  ASSERT_OK(q);
  EXPECT_EQ(q->MessageCount, 1);
  EXPECT_OK(s.GetMessage("q", "msg-1"));
  EXPECT_EQ(*s.GetQueueCount(), 1);

  EXPECT_ERR_IS(s.UpdateQueue(models::NewQueue("other")), ErrQueueNotFound);
  EXPECT_ERR_IS(s.DeleteQueue("other"), ErrQueueNotFound);
  ASSERT_OK(s.DeleteQueue("q"));
  EXPECT_ERR_IS(s.GetQueue("q"), ErrQueueNotFound);
  EXPECT_ERR_IS(s.AcknowledgeMessage("q", "msg-1"), ErrMessageNotFound);
  EXPECT_ERR_IS(s.GetMessage("q", "msg-1"), ErrMessageNotFound);
  EXPECT_EQ(*s.GetQueueCount(), 0);
}

TYPED_TEST_P(StorageContract, EnqueueCreatesTheQueue) {
  auto& s = this->s();
  this->Enqueue("fresh", {"msg-1"});
  auto q = s.GetQueue("fresh");
  ASSERT_OK(q);
  EXPECT_EQ(q->Name, "fresh");
  EXPECT_EQ(q->MessageCount, 1);
  EXPECT_EQ(q->MaxSize, 0);
  EXPECT_FALSE(q->CreatedAt.IsZero());
  EXPECT_ERR_IS(s.CreateQueue(models::NewQueue("fresh")), ErrQueueAlreadyExists);
}

TYPED_TEST_P(StorageContract, DeliveryOrderAndLimit) {
  auto& s = this->s();
  this->Enqueue("q", {"msg-1", "msg-2", "msg-3"});
  const std::vector<std::pair<std::string, int64_t>> expected = {
      {"msg-1", 1}, {"msg-1", 2}, {"msg-1", 3}, {"msg-2", 1}, {"msg-2", 2},
      {"msg-2", 3}, {"msg-3", 1}, {"msg-3", 2}, {"msg-3", 3}};
  for (const auto& [id, deliveries] : expected) {
    auto m = s.DequeueMessage("q");
    ASSERT_OK(m);
    EXPECT_EQ(m->ID, id);
    EXPECT_EQ(m->Deliveries, deliveries);
    EXPECT_EQ(m->Status, "delivered");
    EXPECT_FALSE(m->LastDeliveredAt.IsZero());
  }
  EXPECT_ERR_IS(s.DequeueMessage("q"), ErrMessageNotFound);
  // Used-up messages stay held: counted, listed, readable.
  EXPECT_EQ(s.GetQueue("q")->MessageCount, 3);
  EXPECT_EQ(Ids(*s.ListMessages("q")), (std::vector<std::string>{"msg-1", "msg-2", "msg-3"}));
  auto stored = s.GetMessage("q", "msg-2");
  ASSERT_OK(stored);
  EXPECT_EQ(stored->Deliveries, 3);
  EXPECT_EQ(stored->Status, "delivered");
}

TYPED_TEST_P(StorageContract, DequeueOfMissingOrEmptyQueue) {
  auto& s = this->s();
  EXPECT_ERR_IS(s.DequeueMessage("never"), ErrMessageNotFound);
  EXPECT_ERR_IS(s.GetQueue("never"), ErrQueueNotFound);  // not created by the attempt
  ASSERT_OK(s.CreateQueue(models::NewQueue("empty")));
  EXPECT_ERR_IS(s.DequeueMessage("empty"), ErrMessageNotFound);
}

TYPED_TEST_P(StorageContract, UndeliverableMessagesAreSteppedOver) {
  testing_support::ScopedClock clock;
  auto& s = this->s();
  Message acked = Msg("msg-1");
  acked.Status = "acknowledged";
  Message wrong_case = Msg("msg-2");
  wrong_case.Status = "Pending";
  Message used_up = Msg("msg-3");
  used_up.Deliveries = 3;
  Message expired = Msg("msg-4");
  expired.ExpireAt = base::Now();
  Message fine = Msg("msg-5");
  for (const auto& m : {acked, wrong_case, used_up, expired, fine}) ASSERT_OK(s.EnqueueMessage("q", m));

  // Expiring exactly now is not expired yet.
  auto first = s.DequeueMessage("q");
  ASSERT_OK(first);
  EXPECT_EQ(first->ID, "msg-4");

  clock->Advance(1);
  auto second = s.DequeueMessage("q");
  ASSERT_OK(second);
  EXPECT_EQ(second->ID, "msg-5");
  EXPECT_EQ(*s.GetMessageCount("q"), 5);
  EXPECT_EQ(Ids(*s.ListMessages("q")).size(), 5u);
}

TYPED_TEST_P(StorageContract, AcknowledgeRemovesForGood) {
  auto& s = this->s();
  this->Enqueue("q", {"msg-1", "msg-2", "msg-3"});
  this->Enqueue("other", {"msg-9"});

  // The wrong queue's name finds nothing and changes nothing.
  EXPECT_ERR_IS(s.AcknowledgeMessage("other", "msg-1"), ErrMessageNotFound);
  EXPECT_ERR_IS(s.GetMessage("other", "msg-1"), ErrMessageNotFound);
  EXPECT_EQ(s.GetQueue("q")->MessageCount, 3);

  ASSERT_OK(s.AcknowledgeMessage("q", "msg-2"));
  EXPECT_ERR_TEXT(s.AcknowledgeMessage("q", "msg-2"), "message not found");
  EXPECT_EQ(Ids(*s.ListMessages("q")), (std::vector<std::string>{"msg-1", "msg-3"}));
  EXPECT_OK(s.GetMessage("q", "msg-3"));
  EXPECT_EQ(s.GetQueue("q")->MessageCount, 2);
  EXPECT_EQ(*s.GetMessageCount("q"), 2);

  // The head, once acknowledged, gives way to the next message.
  ASSERT_OK(s.DequeueMessage("q"));
  ASSERT_OK(s.AcknowledgeMessage("q", "msg-1"));
  auto next = s.DequeueMessage("q");
  ASSERT_OK(next);
  EXPECT_EQ(next->ID, "msg-3");
  EXPECT_EQ(next->Deliveries, 1);
}

TYPED_TEST_P(StorageContract, DeleteMessage) {
  auto& s = this->s();
  this->Enqueue("q", {"msg-1", "msg-2"});
  ASSERT_OK(s.DeleteMessage("q", "msg-1"));
  EXPECT_EQ(Ids(*s.ListMessages("q")), (std::vector<std::string>{"msg-2"}));
  EXPECT_EQ(s.GetQueue("q")->MessageCount, 1);
  auto again = s.DeleteMessage("q", "msg-1");
  if (TypeParam::kKeyValue) {
    EXPECT_OK(again);
  } else {
    EXPECT_ERR_IS(again, ErrMessageNotFound);
  }
}

TYPED_TEST_P(StorageContract, RequeueKeepsFields) {
  auto& s = this->s();
  this->Enqueue("q", {"msg-1"});
  Message back = Msg("msg-0");
  back.Deliveries = 2;
  back.Status = "delivered";
  ASSERT_OK(s.RequeueMessage("q", back));
  auto stored = s.GetMessage("q", "msg-0");
  ASSERT_OK(stored);
  EXPECT_EQ(stored->Deliveries, 2);
  EXPECT_EQ(s.GetQueue("q")->MessageCount, 2);

  auto missing = s.RequeueMessage("nowhere", Msg("msg-7", "nowhere"));
  if (TypeParam::kKeyValue) {
    EXPECT_OK(missing);
    EXPECT_EQ(s.GetQueue("nowhere")->MessageCount, 1);
  } else {
    EXPECT_ERR_IS(missing, ErrQueueNotFound);
    EXPECT_ERR_IS(s.GetQueue("nowhere"), ErrQueueNotFound);
  }
}

TYPED_TEST_P(StorageContract, TotalsAndMissingQueues) {
  auto& s = this->s();
  this->Enqueue("q", {"msg-1", "msg-2", "msg-3"});
  for (const char* id : {"msg-1", "msg-2", "msg-3"}) ASSERT_OK(s.AcknowledgeMessage("q", id));
  EXPECT_EQ(s.GetQueue("q")->MessageCount, 0);
  this->Enqueue("q", {"msg-4"});
  ASSERT_OK(s.DeleteQueue("q"));
  this->Enqueue("r", {"msg-5"});

  auto total = s.GetTotalMessages();
  ASSERT_OK(total);
  auto list = s.ListMessages("missing");
  auto count = s.GetMessageCount("missing");
  if (TypeParam::kKeyValue) {
    EXPECT_EQ(*total, 1);  // held now
    ASSERT_OK(list);
    EXPECT_FALSE(list->has_value());  // no list: written as null
    EXPECT_EQ(*count, 0);
  } else {
    EXPECT_EQ(*total, 5);  // ever enqueued
    EXPECT_ERR_IS(list, ErrQueueNotFound);
    EXPECT_ERR_IS(count, ErrQueueNotFound);
  }
}

TYPED_TEST_P(StorageContract, EmptyListsAndOrder) {
  auto& s = this->s();
  auto queues = s.ListQueues();
  auto nodes = s.ListNodes();
  ASSERT_OK(queues);
  ASSERT_OK(nodes);
  ASSERT_OK(s.CreateQueue(models::NewQueue("empty")));
  auto messages = s.ListMessages("empty");
  ASSERT_OK(messages);
  if (TypeParam::kKeyValue) {
    EXPECT_FALSE(queues->has_value());
    EXPECT_FALSE(nodes->has_value());
    EXPECT_FALSE(messages->has_value());
  } else {
    ASSERT_TRUE(queues->has_value());
    EXPECT_TRUE((*queues)->empty());
    ASSERT_TRUE(nodes->has_value());
    EXPECT_TRUE((*nodes)->empty());
    ASSERT_TRUE(messages->has_value());
    EXPECT_TRUE((*messages)->empty());
  }

  for (const char* name : {"b", "a", "c"}) ASSERT_OK(s.CreateQueue(models::NewQueue(name)));
  std::vector<std::string> names;
  auto all = s.ListQueues();
  ASSERT_OK(all);
  for (const auto& q : **all) names.push_back(q.Name);
  if (TypeParam::kKeyValue) {
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "empty"}));
  } else {
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "empty"}));
  }
}

TYPED_TEST_P(StorageContract, DuplicateIdentifierIsRefused) {
  auto& s = this->s();
  this->Enqueue("q", {"msg-1"});
  ASSERT_OK(s.DequeueMessage("q"));
  EXPECT_FALSE(s.EnqueueMessage("q", Msg("msg-1")).has_value());
  EXPECT_FALSE(s.EnqueueMessage("other", Msg("msg-1", "other")).has_value());
  EXPECT_FALSE(s.RequeueMessage("q", Msg("msg-1")).has_value());
  // Nothing changed: one message, its delivery kept, no new queue.
  EXPECT_EQ(s.GetQueue("q")->MessageCount, 1);
  EXPECT_EQ(s.GetMessage("q", "msg-1")->Deliveries, 1);
  EXPECT_ERR_IS(s.GetQueue("other"), ErrQueueNotFound);
  ASSERT_OK(s.AcknowledgeMessage("q", "msg-1"));
  EXPECT_ERR_IS(s.GetMessage("q", "msg-1"), ErrMessageNotFound);
}

TYPED_TEST_P(StorageContract, NodesUsersAndSettings) {
  auto& s = this->s();
  auto node = models::NewNode("node-a", "10.0.0.1:9700", "host-a", 9700);
  ASSERT_OK(s.AddNode(node));
  node.Host = "host-b";
  ASSERT_OK(s.AddNode(node));  // replaces
  EXPECT_EQ(s.GetNode("node-a")->Host, "host-b");
  EXPECT_EQ(*s.GetNodeCount(), 1);
  EXPECT_ERR_IS(s.UpdateNode(models::NewNode("node-x", "", "", 0)), ErrNodeNotFound);
  node.Port = 1;
  ASSERT_OK(s.UpdateNode(node));
  EXPECT_EQ(s.GetNode("node-a")->Port, 1);
  ASSERT_OK(s.DeleteNode("node-a"));
  EXPECT_ERR_IS(s.DeleteNode("node-a"), ErrNodeNotFound);
  EXPECT_ERR_IS(s.GetNode("node-a"), ErrNodeNotFound);

  auto user = models::NewUser("alice", "$2a$10$hash", "user");
  ASSERT_OK(s.SaveUser(user));
  auto copy = s.GetUser("alice");
  ASSERT_OK(copy);
  copy->Role = "admin";  // a returned record is the caller's own
  EXPECT_EQ(s.GetUser("alice")->Role, "user");
  ASSERT_OK(s.SaveUser(*copy));
  EXPECT_EQ(s.GetUser("alice")->Role, "admin");
  EXPECT_EQ((*s.ListUsers())->size(), 1u);
  ASSERT_OK(s.DeleteUser("alice"));
  EXPECT_ERR_TEXT(s.DeleteUser("alice"), "user not found");
  EXPECT_ERR_IS(s.GetUser("alice"), ErrUserNotFound);

  EXPECT_ERR_TEXT(s.GetConfig(), "config not found");
  models::Config settings{"secret", 3600, 9700, true, base::Now()};
  ASSERT_OK(s.SaveConfig(settings));
  settings.Port = 9800;
  ASSERT_OK(s.SaveConfig(settings));
  auto got = s.GetConfig();
  ASSERT_OK(got);
  EXPECT_EQ(*got, settings);
}

TYPED_TEST_P(StorageContract, ConcurrentConsumersNeverShareADelivery) {
  auto& s = this->s();
  constexpr int kMessages = 40;
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_OK(s.EnqueueMessage("q", Msg("msg-" + std::to_string(1000 + i))));
  }
  std::mutex mu;
  std::set<std::pair<std::string, int64_t>> seen;
  std::atomic<int> duplicates{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kMessages * 3; ++i) {
        auto m = s.DequeueMessage("q");
        if (!m) continue;  // nothing left, or a conflict the caller may retry
        std::lock_guard lock(mu);
        if (!seen.emplace(m->ID, m->Deliveries).second) ++duplicates;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(duplicates.load(), 0);
  auto held = s.ListMessages("q");
  ASSERT_OK(held);
  for (const auto& m : **held) {
    for (int64_t d = 1; d <= m.Deliveries; ++d) EXPECT_TRUE(seen.contains({m.ID, d}));
  }
}

// --- Batches ---

inline storage::Status EnqueueAll(storage::Storage& s, const std::string& queue,
                                  std::vector<Message> messages) {
  return storage::Await<void>([&](storage::Completion<void> done) {
    s.EnqueueMessages(queue, std::move(messages), std::move(done));
  });
}

inline storage::Result<std::vector<storage::Status>> AcknowledgeAll(storage::Storage& s,
                                                                    const std::string& queue,
                                                                    std::vector<std::string> ids) {
  return storage::Await<std::vector<storage::Status>>(
      [&](storage::Completion<std::vector<storage::Status>> done) {
        s.AcknowledgeMessages(queue, std::move(ids), std::move(done));
      });
}

TYPED_TEST_P(StorageContract, BatchEnqueueIsAllOrNothing) {
  auto& s = this->s();
  this->Enqueue("q", {"msg-1"});
  ASSERT_OK(s.DequeueMessage("q"));
  struct Case {
    const char* name;
    std::string queue;
    std::vector<std::string> ids;
  };
  const std::vector<Case> refused = {
      {"given twice", "q", {"msg-5", "msg-6", "msg-5"}},
      {"held in the queue", "q", {"msg-5", "msg-1"}},
      {"held by another queue", "fresh", {"msg-5", "msg-1"}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    std::vector<Message> batch;
    for (const auto& id : c.ids) batch.push_back(Msg(id, c.queue));
    EXPECT_ERR_IS(EnqueueAll(s, c.queue, std::move(batch)), storage::ErrMessageAlreadyExists);
    // Nothing of the batch went in, and what was held is as it was.
    EXPECT_ERR_IS(s.GetMessage(c.queue, "msg-5"), ErrMessageNotFound);
    EXPECT_EQ(Ids(*s.ListMessages("q")), std::vector<std::string>{"msg-1"});
    EXPECT_EQ(s.GetMessage("q", "msg-1")->Deliveries, 1);
    EXPECT_ERR_IS(s.GetQueue("fresh"), ErrQueueNotFound);
  }

  const int64_t total = *s.GetTotalMessages();
  ASSERT_OK(EnqueueAll(s, "fresh",
                       {Msg("msg-7", "fresh"), Msg("msg-8", "fresh"), Msg("msg-9", "fresh")}));
  auto q = s.GetQueue("fresh");
  ASSERT_OK(q);
  EXPECT_EQ(q->MessageCount, 3);
  EXPECT_EQ(*s.GetTotalMessages(), total + 3);
  EXPECT_EQ(Ids(*s.ListMessages("fresh")), (std::vector<std::string>{"msg-7", "msg-8", "msg-9"}));
  EXPECT_EQ(s.DequeueMessage("fresh")->ID, "msg-7");
}

TYPED_TEST_P(StorageContract, BatchAcknowledgeAnswersEachInOrder) {
  auto& s = this->s();
  this->Enqueue("q", {"msg-1", "msg-2", "msg-3"});
  this->Enqueue("other", {"msg-4"});
  auto results =
      AcknowledgeAll(s, "q", {"msg-2", "msg-missing", "msg-1", "msg-2", "msg-4", "msg-1"});
  ASSERT_OK(results);
  const std::vector<bool> acknowledged = {true, false, true, false, false, false};
  ASSERT_EQ(results->size(), acknowledged.size());
  for (size_t i = 0; i < acknowledged.size(); ++i) {
    SCOPED_TRACE(i);
    if (acknowledged[i]) {
      EXPECT_OK((*results)[i]);
    } else {
      EXPECT_ERR_IS((*results)[i], ErrMessageNotFound);
    }
  }
  EXPECT_EQ(Ids(*s.ListMessages("q")), std::vector<std::string>{"msg-3"});
  EXPECT_EQ(s.GetQueue("q")->MessageCount, 1);
  EXPECT_OK(s.GetMessage("other", "msg-4"));  // another queue's message stays

  auto missing = AcknowledgeAll(s, "nowhere", {"msg-3"});
  ASSERT_OK(missing);
  ASSERT_EQ(missing->size(), 1u);
  EXPECT_ERR_IS(missing->front(), ErrMessageNotFound);
  EXPECT_OK(s.GetMessage("q", "msg-3"));
}

TYPED_TEST_P(StorageContract, RacingBatchesLoseAndDuplicateNothing) {
  auto& s = this->s();
  constexpr int kProducers = 3;
  constexpr int kBatches = 8;
  constexpr int kBatchSize = 10;
  constexpr int kTotal = kProducers * kBatches * kBatchSize;
  std::atomic<int> produced{0};
  std::atomic<int> producers_left{kProducers};
  std::atomic<int> acknowledged{0};
  std::mutex mu;
  std::set<std::string> first_deliveries;
  std::atomic<int> duplicates{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int b = 0; b < kBatches; ++b) {
        std::vector<Message> batch;
        for (int i = 0; i < kBatchSize; ++i) {
          batch.push_back(Msg(fmt::format("msg-{}-{:02}-{:02}", p, b, i)));
        }
        if (EnqueueAll(s, "q", std::move(batch))) produced += kBatchSize;
      }
      --producers_left;
    });
  }
  for (int c = 0; c < 3; ++c) {
    threads.emplace_back([&] {
      while (true) {
        // Read before looking: once producers are done, nothing found means
        // nothing is left to find.
        const bool last_look = producers_left.load() == 0;
        std::vector<std::string> taken;
        for (int i = 0; i < 5; ++i) {
          auto m = s.DequeueMessage("q");
          if (!m) break;
          taken.push_back(m->ID);
          std::lock_guard lock(mu);
          if (m->Deliveries == 1 && !first_deliveries.insert(m->ID).second) ++duplicates;
        }
        if (taken.empty()) {
          if (last_look) break;
          std::this_thread::yield();
          continue;
        }
        auto results = AcknowledgeAll(s, "q", taken);
        if (!results) continue;
        for (const auto& r : *results) acknowledged += r ? 1 : 0;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(produced.load(), kTotal);
  EXPECT_EQ(acknowledged.load(), kTotal);
  EXPECT_EQ(duplicates.load(), 0);
  EXPECT_EQ(static_cast<int>(first_deliveries.size()), kTotal);
  EXPECT_EQ(*s.GetMessageCount("q"), 0);
}

REGISTER_TYPED_TEST_SUITE_P(StorageContract, QueueLifecycle, EnqueueCreatesTheQueue,
                            DeliveryOrderAndLimit, DequeueOfMissingOrEmptyQueue,
                            UndeliverableMessagesAreSteppedOver, AcknowledgeRemovesForGood,
                            DeleteMessage, RequeueKeepsFields, TotalsAndMissingQueues,
                            EmptyListsAndOrder, DuplicateIdentifierIsRefused, NodesUsersAndSettings,
                            ConcurrentConsumersNeverShareADelivery, BatchEnqueueIsAllOrNothing,
                            BatchAcknowledgeAnswersEachInOrder,
                            RacingBatchesLoseAndDuplicateNothing);

}  // namespace storage_contract
