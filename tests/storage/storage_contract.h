/*
 * Checks a store through the Storage interface alone, so the same typed gtest cases run against
 * any implementation that a traits type can make. The fixture builds a fresh store before each
 * case and closes it after; cases fill it through enqueue calls and then compare what dequeues,
 * listings, counts and errors say about the same messages. Free helpers turn the callback-style
 * calls into ordinary return values and reduce message lists to identifiers for short comparisons.
 * The concurrent cases share one store between threads and join them before the final checks.
 * Every case must also be named in the registration list at the end.
 */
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
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "models/models.h"
#include "storage/message_state.h"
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

// The message's own queue field defaults to "q", so a case that writes to another queue generally
// passes the name here as well as to the store. The cases rely on the model's defaults: status
// "pending" and a limit of three deliveries.
inline Message Msg(const std::string& id, const std::string& queue = "q") {
  return models::NewMessage(id, queue, "body of " + id);
}

// A listing can be absent or present but empty, and both come back as an empty vector. Cases that
// care about the difference test has_value() on the list itself.
template <typename T>
std::vector<std::string> Ids(const storage::List<T>& list) {
  std::vector<std::string> out;
  if (list) {
    for (const auto& m : *list) out.push_back(m.ID);
  }
  return out;
}

// A page's identifiers.
inline std::vector<std::string> PageIds(const std::vector<Message>& page) {
  std::vector<std::string> out;
  for (const auto& m : page) out.push_back(m.ID);
  return out;
}

// The queue's messages counted by state from a full listing.
inline storage::MessageStateCounts CountListed(storage::Storage& s, const std::string& queue) {
  // A failed or absent listing yields all zeros, the same as an empty queue, so callers that must
  // notice a failure check the queue by another call first.
  storage::MessageStateCounts counts;
  auto listed = s.ListMessages(queue);
  if (!listed || !listed->has_value()) return counts;
  for (const auto& m : **listed) {
    // held goes up for every message, whatever its state. A message with an unrecognised status
    // therefore still counts here, which is why held can exceed the sum of the states.
    ++counts.held;
    storage::CountState(counts, storage::StateOf(m), 1);
  }
  return counts;
}

// PurgeQueue reports through a completion callback. Await hands one in and returns what it was
// called with, so the cases can treat the purge as an ordinary call giving the number removed.
inline storage::Result<int64_t> Purge(storage::Storage& s, std::string_view queue) {
  return storage::Await<int64_t>([&](auto done) { s.PurgeQueue(queue, std::move(done)); });
}
// An empty ids list, the default, asks for every exhausted message of the queue; a non-empty one
// limits the redrive to those identifiers. The result is how many messages were really reset, not
// how many were named.
inline storage::Result<int64_t> Redrive(storage::Storage& s, std::string_view queue,
                                        std::vector<std::string> ids = {}) {
  return storage::Await<int64_t>(
      [&](auto done) { s.RedriveMessages(queue, std::move(ids), std::move(done)); });
}
// after is an exclusive cursor: the page starts behind that identifier. The empty default starts
// at the beginning.
inline storage::Result<std::vector<Message>> Page(storage::Storage& s, std::string_view queue,
                                                  storage::MessageState state, size_t limit,
                                                  std::string after = {}) {
  return s.ListMessagePage(queue, storage::PageRequest{state, limit, std::move(after)});
}

// Holds one store per test case, so no case sees another's queues or messages.
template <typename Traits>
class StorageContract : public testing::Test {
 protected:
  void SetUp() override { store_ = Traits::Make(); }
  void TearDown() override {
    // The guard covers a Make() that returned no store. The result of Close is dropped on purpose,
    // as a case's verdict rests on its own checks.
    if (store_) (void)store_->Close();
  }
  storage::Storage& s() { return *store_; }

  // Messages go in one by one in the order given, which the delivery-order cases depend on. A
  // failed assertion leaves only this helper, not the calling case, as gtest's fatal assertions
  // return from the current function.
  void Enqueue(const std::string& queue, std::initializer_list<std::string> ids) {
    for (const auto& id : ids) ASSERT_OK(s().EnqueueMessage(queue, Msg(id, queue)));
  }

  std::unique_ptr<storage::Storage> store_;
};

// Declares the suite without any types. Each store's test file supplies its traits later, so the
// cases below are templates that reach the fixture through this->.
TYPED_TEST_SUITE_P(StorageContract);

TYPED_TEST_P(StorageContract, QueueLifecycle) {
  auto& s = this->s();
  EXPECT_ERR_IS(s.GetQueue("q"), ErrQueueNotFound);
  ASSERT_OK(s.CreateQueue(models::NewQueue("q")));
  this->Enqueue("q", {"msg-1"});

  // A second create fails and leaves the queue, its messages and count alone.
  EXPECT_ERR_IS(s.CreateQueue(models::NewQueue("q")), ErrQueueAlreadyExists);
  // The text is checked as well as the error's identity, so changing the wording breaks this case.
  EXPECT_EQ(s.CreateQueue(models::NewQueue("q")).error().Message(), "queue already exists");
  auto q = s.GetQueue("q");
  ASSERT_OK(q);
  EXPECT_EQ(q->MessageCount, 1);
  EXPECT_OK(s.GetMessage("q", "msg-1"));
  EXPECT_EQ(*s.GetQueueCount(), 1);

  // Update and delete need an existing queue; neither creates one.
  EXPECT_ERR_IS(s.UpdateQueue(models::NewQueue("other")), ErrQueueNotFound);
  EXPECT_ERR_IS(s.DeleteQueue("other"), ErrQueueNotFound);
  ASSERT_OK(s.DeleteQueue("q"));
  EXPECT_ERR_IS(s.GetQueue("q"), ErrQueueNotFound);
  // With the whole queue gone, message calls still answer that the message is not found, not that
  // the queue is. Callers see one error for both situations.
  EXPECT_ERR_IS(s.AcknowledgeMessage("q", "msg-1"), ErrMessageNotFound);
  EXPECT_ERR_IS(s.GetMessage("q", "msg-1"), ErrMessageNotFound);
  EXPECT_EQ(*s.GetQueueCount(), 0);
}

// Enqueueing to an unknown name makes the queue with a MaxSize of 0 and a creation time. From then
// on it is an ordinary queue, so creating it explicitly is refused.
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

// Without acknowledgement the head is handed out again until its three deliveries are spent, and
// only then does the next message come up. Three messages thus give nine deliveries, and the tenth
// attempt finds nothing.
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
  // A missing queue and an empty one give the same answer to a dequeue, so a consumer may poll a
  // name before any producer has used it.
  EXPECT_ERR_IS(s.DequeueMessage("never"), ErrMessageNotFound);
  EXPECT_ERR_IS(s.GetQueue("never"), ErrQueueNotFound);  // not created by the attempt
  ASSERT_OK(s.CreateQueue(models::NewQueue("empty")));
  EXPECT_ERR_IS(s.DequeueMessage("empty"), ErrMessageNotFound);
}

TYPED_TEST_P(StorageContract, UndeliverableMessagesAreSteppedOver) {
  // The clock must be in place before base::Now() is read below, since the case depends on time
  // standing still until Advance is called.
  testing_support::ScopedClock clock;
  auto& s = this->s();
  Message acked = Msg("msg-1");
  acked.Status = "acknowledged";
  Message wrong_case = Msg("msg-2");
  // Status is compared exactly, so "Pending" with a capital is not deliverable.
  wrong_case.Status = "Pending";
  Message used_up = Msg("msg-3");
  // Three deliveries already reach the default limit, so this message is passed over although its
  // status is still pending.
  used_up.Deliveries = 3;
  Message expired = Msg("msg-4");
  expired.ExpireAt = base::Now();
  Message fine = Msg("msg-5");
  for (const auto& m : {acked, wrong_case, used_up, expired, fine})
    ASSERT_OK(s.EnqueueMessage("q", m));

  // Expiring exactly now is not expired yet.
  auto first = s.DequeueMessage("q");
  ASSERT_OK(first);
  EXPECT_EQ(first->ID, "msg-4");

  // msg-4 has two deliveries left, so only its expiry can explain why the next dequeue moves on to
  // msg-5.
  clock->Advance(1);
  auto second = s.DequeueMessage("q");
  ASSERT_OK(second);
  EXPECT_EQ(second->ID, "msg-5");
  // Skipping is not removal: the acknowledged, misspelt, used-up and expired messages are all
  // still held, next to msg-5.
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

  // Takes a message from the middle, which must leave its neighbours in order and both ways of
  // counting in agreement.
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
  // A repeated delete is where the stores differ: the key-value store accepts it without
  // complaint, the other reports that the message is not there.
  if (TypeParam::kKeyValue) {
    EXPECT_OK(again);
  } else {
    EXPECT_ERR_IS(again, ErrMessageNotFound);
  }
}

// Requeue stores the message as it is given, with its delivery count, where a fresh start would
// set it back to 0. Here two of its three deliveries stay used.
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
  // The key-value store makes the missing queue on requeue, as an enqueue does. The other store
  // refuses and must not leave a queue behind.
  if (TypeParam::kKeyValue) {
    EXPECT_OK(missing);
    EXPECT_EQ(s.GetQueue("nowhere")->MessageCount, 1);
  } else {
    EXPECT_ERR_IS(missing, ErrQueueNotFound);
    EXPECT_ERR_IS(s.GetQueue("nowhere"), ErrQueueNotFound);
  }
}

// Five messages go in over the case: three are acknowledged, one vanishes with its queue and one
// stays in "r". The total is therefore 1 for a store that counts what is held and 5 for one that
// counts what ever came in.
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
  // Both listings are taken before anything is created, so they show how a store writes "nothing":
  // no list at all, or a list with no entries.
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
  // The key-value store must return names already sorted. The other promises no order, so its
  // names are sorted here before comparing and only the set is checked.
  if (TypeParam::kKeyValue) {
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "empty"}));
  } else {
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "empty"}));
  }
}

// Identifiers are unique across the whole store, not per queue, and requeue is bound by this as
// well as enqueue. The refusals are checked only as failures, without naming an error.
TYPED_TEST_P(StorageContract, DuplicateIdentifierIsRefused) {
  auto& s = this->s();
  this->Enqueue("q", {"msg-1"});
  // One delivery marks the stored message, so that a refused call that overwrote it would show up
  // as Deliveries going back to 0.
  ASSERT_OK(s.DequeueMessage("q"));
  EXPECT_FALSE(s.EnqueueMessage("q", Msg("msg-1")).has_value());
  EXPECT_FALSE(s.EnqueueMessage("other", Msg("msg-1", "other")).has_value());
  EXPECT_FALSE(s.RequeueMessage("q", Msg("msg-1")).has_value());
  // Nothing changed: one message, its delivery kept, no new queue.
  EXPECT_EQ(s.GetQueue("q")->MessageCount, 1);
  EXPECT_EQ(s.GetMessage("q", "msg-1")->Deliveries, 1);
  EXPECT_ERR_IS(s.GetQueue("other"), ErrQueueNotFound);
  // A single acknowledgement must be enough to make the identifier unknown; a second hidden copy
  // would still be found.
  ASSERT_OK(s.AcknowledgeMessage("q", "msg-1"));
  EXPECT_ERR_IS(s.GetMessage("q", "msg-1"), ErrMessageNotFound);
}

TYPED_TEST_P(StorageContract, NodesUsersAndSettings) {
  auto& s = this->s();
  auto node = models::NewNode("node-a", "10.0.0.1:9700", "host-a", 9700);
  ASSERT_OK(s.AddNode(node));
  // AddNode inserts or replaces, while UpdateNode works only on a node that exists. The count
  // staying at 1 proves that the second add did not make another entry.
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
  // Changing the returned user must not reach the store; the new role appears only once the copy
  // is saved.
  copy->Role = "admin";  // a returned record is the caller's own
  EXPECT_EQ(s.GetUser("alice")->Role, "user");
  ASSERT_OK(s.SaveUser(*copy));
  EXPECT_EQ(s.GetUser("alice")->Role, "admin");
  EXPECT_EQ((*s.ListUsers())->size(), 1u);
  ASSERT_OK(s.DeleteUser("alice"));
  EXPECT_ERR_TEXT(s.DeleteUser("alice"), "user not found");
  EXPECT_ERR_IS(s.GetUser("alice"), ErrUserNotFound);

  // A store starts without settings and says so with an error, not with default values. Saving
  // twice keeps the later record whole.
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
    // Starting at 1000 gives all identifiers the same length, so their text order matches the
    // order in which they are written.
    ASSERT_OK(s.EnqueueMessage("q", Msg("msg-" + std::to_string(1000 + i))));
  }
  std::mutex mu;
  std::set<std::pair<std::string, int64_t>> seen;
  std::atomic<int> duplicates{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // 40 messages with three deliveries each make 120 possible deliveries, and each of the four
      // threads tries that many times. Failed tries are not repeated, so the case does not demand
      // that all 120 happen.
      for (int i = 0; i < kMessages * 3; ++i) {
        auto m = s.DequeueMessage("q");
        if (!m) continue;  // nothing left, or a conflict the caller may retry
        std::lock_guard lock(mu);
        // Identifier and delivery number together name one delivery. Two consumers given the same
        // pair would mean that both had read the message before either one's count was stored.
        if (!seen.emplace(m->ID, m->Deliveries).second) ++duplicates;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(duplicates.load(), 0);
  auto held = s.ListMessages("q");
  ASSERT_OK(held);
  for (const auto& m : **held) {
    // A stored count of 2 needs both delivery 1 and delivery 2 to have reached a consumer. This
    // catches a store that raises the count for a delivery nobody received.
    for (int64_t d = 1; d <= m.Deliveries; ++d) EXPECT_TRUE(seen.contains({m.ID, d}));
  }
}

// --- Purge, redrive, pages, counts ---

TYPED_TEST_P(StorageContract, QueueToolsRefuseAMissingQueue) {
  // The queue tools report a missing queue as such, unlike dequeue and acknowledge, which answer
  // that the message is not found.
  auto& s = this->s();
  EXPECT_ERR_IS(Purge(s, "never"), ErrQueueNotFound);
  EXPECT_ERR_IS(Redrive(s, "never"), ErrQueueNotFound);
  EXPECT_ERR_IS(Redrive(s, "never", {"msg-1"}), ErrQueueNotFound);
  EXPECT_ERR_IS(Page(s, "never", storage::MessageState::kAny, 10), ErrQueueNotFound);
  EXPECT_ERR_IS(s.CountMessageStates("never"), ErrQueueNotFound);
  EXPECT_ERR_IS(s.GetQueue("never"), ErrQueueNotFound);  // not created by the attempts

  // An empty queue: nothing to remove, redrive or page, all counts 0.
  ASSERT_OK(s.CreateQueue(models::NewQueue("empty")));
  EXPECT_EQ(*Purge(s, "empty"), 0);
  EXPECT_EQ(*Redrive(s, "empty"), 0);
  EXPECT_TRUE(Page(s, "empty", storage::MessageState::kAny, 10)->empty());
  EXPECT_EQ(*s.CountMessageStates("empty"), storage::MessageStateCounts{});
}

// Producers keep writing while the queue is purged: every message they were
// told is stored is either among those the purge counted or still held
// afterwards, never both, and nothing purged comes back.
TYPED_TEST_P(StorageContract, PurgeUnderConcurrentProducersLosesAndResurrectsNothing) {
  auto& s = this->s();
  constexpr int kBefore = 300, kProducers = 4, kEach = 150;
  std::set<std::string> stored;
  for (int i = 0; i < kBefore; ++i) {
    const std::string id = "msg-0-" + std::to_string(100000 + i);
    ASSERT_OK(s.EnqueueMessage("q", Msg(id)));
    stored.insert(id);
  }
  // Nothing is acknowledged, so these 20 deliveries use up six messages and deliver a seventh
  // twice. All of them stay held, and the purge has to take them whatever their state.
  for (int i = 0; i < 20; ++i) ASSERT_OK(s.DequeueMessage("q"));  // some mid-delivery

  std::mutex mu;
  std::atomic<int> started{0};
  std::vector<std::thread> producers;
  for (int t = 1; t <= kProducers; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string id = "msg-" + std::to_string(t) + "-" + std::to_string(100000 + i);
        // Each producer reports in when a third of its 150 writes are behind it, and the purge
        // waits for all four. That makes it likely that writes land before, during and after it.
        if (i == kEach / 3) ++started;
        if (s.EnqueueMessage("q", Msg(id))) {
          std::lock_guard lock(mu);
          // Recorded only after the store said yes, possibly after the purge has already removed
          // the message. That does no harm, since the set is read only once the producers are
          // joined.
          stored.insert(id);
        }
      }
    });
  }
  while (started.load() < kProducers) std::this_thread::yield();
  auto removed = Purge(s, "q");
  // The producers are joined before the result is asserted: a fatal assertion would leave the
  // function, and destroying a thread that is still joinable ends the program.
  for (auto& p : producers) p.join();
  ASSERT_OK(removed);

  auto listed = s.ListMessages("q");
  ASSERT_OK(listed);
  const std::vector<std::string> held = Ids(*listed);
  const std::set<std::string> held_set(held.begin(), held.end());
  // The set and the list differ in size if any message is listed twice.
  EXPECT_EQ(held_set.size(), held.size());
  // The 300 messages written beforehand were all stored when the purge began, so it must count at
  // least those. Any surplus comes from the running producers.
  EXPECT_GE(*removed, kBefore);
  // Each stored message is counted once, as purged or as held. A lost message makes the left side
  // too small, and one both purged and kept makes it too large.
  EXPECT_EQ(static_cast<size_t>(*removed) + held.size(), stored.size());
  for (const auto& id : held) EXPECT_TRUE(stored.contains(id)) << id;
  // Every stored message not held now was purged: readable nowhere.
  for (const auto& id : stored) {
    if (!held_set.contains(id)) EXPECT_ERR_IS(s.GetMessage("q", id), ErrMessageNotFound);
  }
  // The queue stays, with what came after the purge.
  auto queue = s.GetQueue("q");
  ASSERT_OK(queue);
  EXPECT_EQ(queue->MessageCount, static_cast<int64_t>(held.size()));
  EXPECT_EQ(s.CountMessageStates("q")->held, static_cast<int64_t>(held.size()));
  EXPECT_EQ(*s.CountMessageStates("q"), CountListed(s, "q"));
  // A delivery after the purge hands out only what was kept.
  if (!held.empty()) {
    auto next = s.DequeueMessage("q");
    ASSERT_OK(next);
    EXPECT_TRUE(held_set.contains(next->ID)) << next->ID;
  }
  // The message just delivered is unacknowledged and so still held; the second purge must count it
  // with the rest.
  EXPECT_EQ(*Purge(s, "q"), static_cast<int64_t>(held.size()));
  EXPECT_EQ(s.GetQueue("q")->MessageCount, 0);
}

// The store-wide counts are the sum of every queue's, whatever the states.
TYPED_TEST_P(StorageContract, CountAllMessageStatesSumsEveryQueue) {
  auto& s = this->s();
  EXPECT_EQ(*s.CountAllMessageStates(), storage::MessageStateCounts{});
  this->Enqueue("a", {"msg-1", "msg-2", "msg-3"});
  this->Enqueue("b", {"msg-4", "msg-5"});
  ASSERT_OK(s.CreateQueue(models::NewQueue("empty")));
  Message once = Msg("msg-6");
  // A limit of 1 makes this message exhausted after a single delivery, which puts that state into
  // the sum as well.
  once.MaxDeliveries = 1;
  ASSERT_OK(s.EnqueueMessage("c", once));
  ASSERT_OK(s.DequeueMessage("a"));  // in flight
  ASSERT_OK(s.DequeueMessage("c"));  // used its only delivery
  auto all = s.CountAllMessageStates();
  ASSERT_OK(all);
  storage::MessageStateCounts sum;
  for (const char* q : {"a", "b", "c", "empty"}) {
    auto one = s.CountMessageStates(q);
    ASSERT_OK(one);
    sum.held += one->held;
    sum.pending += one->pending;
    sum.delivered += one->delivered;
    sum.exhausted += one->exhausted;
    sum.on_hold += one->on_hold;
    sum.delayed += one->delayed;
  }
  EXPECT_EQ(*all, sum);
  EXPECT_EQ(all->held, 6);
  // Pending are msg-2 and msg-3 in "a" and msg-4 and msg-5 in "b".
  EXPECT_EQ(all->pending, 4);
  // msg-1 and msg-6 have left pending. The check adds three states together, so it does not fix
  // which of them a store uses for a message in flight.
  EXPECT_EQ(all->delivered + all->on_hold + all->exhausted, 2);
}

TYPED_TEST_P(StorageContract, RedriveTouchesOnlyExhaustedMessages) {
  auto& s = this->s();
  this->Enqueue("q", {"msg-1", "msg-2", "msg-3"});
  Message used_up = Msg("msg-4");  // used up, whatever its status says
  // The status stays pending here, so the message is exhausted by its count alone.
  used_up.Deliveries = 3;
  Message no_limit = Msg("msg-5");  // exhausted, but no delivery is allowed at all
  no_limit.MaxDeliveries = 0;
  ASSERT_OK(s.EnqueueMessage("q", used_up));
  ASSERT_OK(s.EnqueueMessage("q", no_limit));
  this->Enqueue("other", {"msg-9"});
  for (int i = 0; i < 3; ++i) ASSERT_OK(s.DequeueMessage("q"));  // msg-1 used up
  ASSERT_OK(s.DequeueMessage("q"));                              // msg-2 delivered once
  // Uses up msg-9 in its own queue, so that naming it in a redrive of "q" can fail only because of
  // the queue and not because of its state.
  for (int i = 0; i < 3; ++i) ASSERT_OK(s.DequeueMessage("other"));
  // msg-1 by real deliveries, msg-4 by its given count and msg-5 by its limit of 0.
  EXPECT_EQ(s.CountMessageStates("q")->exhausted, 3);

  // Listed: only msg-4 is held here and exhausted; the rest are skipped.
  EXPECT_EQ(*Redrive(s, "q", {"msg-2", "msg-4", "msg-9", "missing", "msg-4", "msg-3"}), 1);
  auto four = s.GetMessage("q", "msg-4");
  ASSERT_OK(four);
  EXPECT_EQ(four->Status, "pending");
  EXPECT_EQ(four->Deliveries, 0);
  EXPECT_EQ(s.GetMessage("q", "msg-1")->Deliveries, 3);
  EXPECT_EQ(s.GetMessage("other", "msg-9")->Deliveries, 3);  // another queue's

  // All: msg-1; msg-5's limit allows nothing, so it stays as it is.
  EXPECT_EQ(*Redrive(s, "q"), 1);
  EXPECT_EQ(*Redrive(s, "q"), 0);
  auto one = s.GetMessage("q", "msg-1");
  ASSERT_OK(one);
  EXPECT_EQ(one->Status, "pending");
  EXPECT_EQ(one->Deliveries, 0);
  // A redrive resets status and count but keeps the time of the last delivery.
  EXPECT_FALSE(one->LastDeliveredAt.IsZero());
  auto two = s.GetMessage("q", "msg-2");
  EXPECT_EQ(two->Status, "delivered");
  EXPECT_EQ(two->Deliveries, 1);
  EXPECT_EQ(s.GetMessage("q", "msg-3")->Status, "pending");
  EXPECT_EQ(s.GetMessage("q", "msg-5")->Deliveries, 0);
  // Held 5; pending msg-1, msg-3 and msg-4; delivered msg-2; exhausted msg-5.
  EXPECT_EQ(*s.CountMessageStates("q"), (storage::MessageStateCounts{5, 3, 1, 1}));
  EXPECT_EQ(*s.CountMessageStates("q"), CountListed(s, "q"));

  // Deliverable again from their places, three more deliveries each.
  const std::vector<std::pair<std::string, int64_t>> expected = {
      {"msg-1", 1}, {"msg-1", 2}, {"msg-1", 3}, {"msg-2", 2}, {"msg-2", 3}, {"msg-3", 1},
      {"msg-3", 2}, {"msg-3", 3}, {"msg-4", 1}, {"msg-4", 2}, {"msg-4", 3}};
  for (const auto& [id, deliveries] : expected) {
    auto m = s.DequeueMessage("q");
    ASSERT_OK(m);
    EXPECT_EQ(m->ID, id);
    EXPECT_EQ(m->Deliveries, deliveries);
  }
  EXPECT_ERR_IS(s.DequeueMessage("q"), ErrMessageNotFound);
  EXPECT_EQ(Ids(*s.ListMessages("q")),
            (std::vector<std::string>{"msg-1", "msg-2", "msg-3", "msg-4", "msg-5"}));
}

TYPED_TEST_P(StorageContract, PagesFilterByState) {
  using storage::MessageState;
  auto& s = this->s();
  this->Enqueue("q", {"msg-1", "msg-2", "msg-3"});
  Message odd_status = Msg("msg-4");  // held, in none of the three states
  odd_status.Status = "acknowledged";
  Message used_up = Msg("msg-5");  // exhausted whatever its status
  used_up.Deliveries = 3;
  ASSERT_OK(s.EnqueueMessage("q", odd_status));
  ASSERT_OK(s.EnqueueMessage("q", used_up));
  // Three of the four go to msg-1 and one to msg-2, which gives one message used up by delivery
  // and one partly delivered.
  for (int i = 0; i < 4; ++i) ASSERT_OK(s.DequeueMessage("q"));  // msg-1 used up, msg-2 once

  const struct {
    MessageState state;
    std::vector<std::string> ids;
  } cases[] = {
      {MessageState::kAny, {"msg-1", "msg-2", "msg-3", "msg-4", "msg-5"}},
      {MessageState::kPending, {"msg-3"}},
      {MessageState::kDelivered, {"msg-2"}},
      {MessageState::kExhausted, {"msg-1", "msg-5"}},
  };
  // Each state is read twice, in one large page and then in steps of one, and both must give the
  // same identifiers. The steps show that a filter does not lose its place when messages of other
  // states lie between matches.
  for (const auto& c : cases) {
    auto page = Page(s, "q", c.state, storage::kMaxPageSize);
    ASSERT_OK(page);
    EXPECT_EQ(PageIds(*page), c.ids) << static_cast<int>(c.state);
    // One at a time, each page after the last one's identifier.
    std::vector<std::string> walked;
    // The empty cursor begins at the start, and the walk ends at the first empty page. With
    // kExhausted it goes from msg-1 straight to msg-5 and then finds nothing.
    for (std::string after;;) {
      auto one = Page(s, "q", c.state, 1, after);
      ASSERT_OK(one);
      if (one->empty()) break;
      ASSERT_EQ(one->size(), 1u);
      walked.push_back(one->front().ID);
      after = one->front().ID;
    }
    EXPECT_EQ(walked, c.ids) << static_cast<int>(c.state);
  }
  // A page holds whole records, the same as a listing.
  auto page = Page(s, "q", MessageState::kDelivered, 5);
  ASSERT_OK(page);
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ(page->front(), *s.GetMessage("q", "msg-2"));
  // The states add up to 4 against 5 held, because msg-4 with its "acknowledged" status is in none
  // of them.
  EXPECT_EQ(*s.CountMessageStates("q"), (storage::MessageStateCounts{5, 1, 1, 2}));
}

// Pages run in identifier order from any identifier, held or not. In the
// key-value store that is the delivery order; the in-memory store delivers a
// message that came with a lower identifier from the end, but pages it where
// its identifier sorts.
TYPED_TEST_P(StorageContract, PagesFollowIdentifierOrderFromAnyIdentifier) {
  auto& s = this->s();
  // The arrival order is deliberately unlike the sorted order, so a store that pages by arrival
  // fails at once.
  this->Enqueue("q", {"msg-b", "msg-d", "msg-f", "msg-a", "msg-e", "msg-c"});
  auto all = Page(s, "q", storage::MessageState::kAny, 100);
  ASSERT_OK(all);
  EXPECT_EQ(PageIds(*all),
            (std::vector<std::string>{"msg-a", "msg-b", "msg-c", "msg-d", "msg-e", "msg-f"}));
  auto two = Page(s, "q", storage::MessageState::kAny, 2, "msg-b");
  ASSERT_OK(two);
  EXPECT_EQ(PageIds(*two), (std::vector<std::string>{"msg-c", "msg-d"}));
  // The last identifier of a page is gone before the next page is asked for.
  ASSERT_OK(s.AcknowledgeMessage("q", "msg-d"));
  ASSERT_OK(s.AcknowledgeMessage("q", "msg-a"));
  // The cursor is a position in the order, not a reference to a held message, so it still works
  // after msg-d has been acknowledged.
  auto next = Page(s, "q", storage::MessageState::kAny, 2, "msg-d");
  ASSERT_OK(next);
  EXPECT_EQ(PageIds(*next), (std::vector<std::string>{"msg-e", "msg-f"}));
  // Identifiers that were never held, between and beyond the held ones.
  EXPECT_EQ(PageIds(*Page(s, "q", storage::MessageState::kAny, 10, "msg-bb")),
            (std::vector<std::string>{"msg-c", "msg-e", "msg-f"}));
  // '0' sorts before the letters, so everything still held follows this cursor.
  EXPECT_EQ(PageIds(*Page(s, "q", storage::MessageState::kAny, 10, "msg-0")),
            (std::vector<std::string>{"msg-b", "msg-c", "msg-e", "msg-f"}));
  EXPECT_TRUE(Page(s, "q", storage::MessageState::kAny, 10, "msg-z")->empty());
}

// One client walks a queue of a few thousand messages page by page while
// another acknowledges half of them: every message held throughout shows up
// exactly once, in order.
TYPED_TEST_P(StorageContract, PagesWalkAQueueUnderConcurrentAcknowledgements) {
  auto& s = this->s();
  constexpr int kMessages = 3000, kThreads = 8;
  // Even numbers are kept and odd ones acknowledged, 1500 each, so the removals lie between the
  // messages that must be found.
  std::vector<std::string> kept, acked;
  for (int i = 0; i < kMessages; ++i) {
    (i % 2 == 0 ? kept : acked).push_back("msg-" + std::to_string(100000 + i));
  }
  // Filled and acknowledged by several threads, so that a store that waits
  // for its disk shares the waits (the arrival order is mixed on the way).
  auto in_parallel = [](const std::vector<std::string>& ids, auto op) {
    std::vector<std::thread> threads;
    // Thread t takes items t, t + 8, t + 16 and so on, so each item is handled exactly once
    // without a shared counter.
    for (int t = 0; t < kThreads; ++t) {
      // ids is captured by reference and must outlive the threads, so it may not change until they
      // are joined; op is copied into each.
      threads.emplace_back([&ids, op, t] {
        for (size_t i = static_cast<size_t>(t); i < ids.size(); i += kThreads) op(ids[i]);
      });
    }
    return threads;
  };
  for (auto& t :
       in_parallel(kept, [&](const std::string& id) { EXPECT_OK(s.EnqueueMessage("q", Msg(id))); }))
    t.join();
  for (auto& t : in_parallel(
           acked, [&](const std::string& id) { EXPECT_OK(s.EnqueueMessage("q", Msg(id))); }))
    t.join();
  ASSERT_EQ(*s.GetMessageCount("q"), kMessages);
  // The shuffle spreads the removals over the whole queue, ahead of and behind the walker. It runs
  // after the filling threads are joined, as they read this vector.
  std::shuffle(acked.begin(), acked.end(), std::mt19937(7));
  std::atomic<bool> go{false};
  // These threads wait for go, which is set once the first page has been read, so the
  // acknowledgements run against the rest of the walk.
  auto acknowledgers = in_parallel(acked, [&](const std::string& id) {
    while (!go.load()) std::this_thread::yield();
    EXPECT_OK(s.AcknowledgeMessage("q", id));
  });

  std::vector<std::string> seen;
  std::string after;
  // The bound stops a cursor that does not advance from looping for ever. A correct walk of 3000
  // messages at 97 a page needs at most 31.
  for (int pages = 0; pages < kMessages; ++pages) {
    auto page = Page(s, "q", storage::MessageState::kAny, 97, after);
    ASSERT_OK(page);
    go = true;
    for (const auto& m : *page) seen.push_back(m.ID);
    // A short page means the end, so a store may not return fewer than 97 while more matching
    // messages follow.
    if (page->size() < 97) break;
    after = page->back().ID;
  }
  for (auto& t : acknowledgers) t.join();

  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  // Looking at neighbours finds every repeat only because the list is sorted, which the check
  // before it establishes.
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "a message came twice";
  const std::set<std::string> seen_set(seen.begin(), seen.end());
  for (const auto& id : kept) EXPECT_TRUE(seen_set.contains(id)) << id << " was skipped";
  // The 1500 kept messages may be more than one page can hold, so the expected size is capped at
  // the page limit.
  EXPECT_EQ(PageIds(*Page(s, "q", storage::MessageState::kAny, storage::kMaxPageSize)).size(),
            std::min<size_t>(kept.size(), storage::kMaxPageSize));
}

// After every step of a random mix of operations, the kept counts equal the
// counts of a full listing.
TYPED_TEST_P(StorageContract, CountsAgreeWithAFullListing) {
  auto& s = this->s();
  // The fixed seed makes the generator give the same numbers on each run, so a failing step can be
  // reached again.
  std::mt19937 rng(42);
  const std::vector<std::string> queues = {"q", "r"};
  int next_id = 100000;
  // Picks a held message at random, or an identifier that is never enqueued when there is none, so
  // that calls for unknown messages are part of the mix.
  auto pick = [&](const std::string& queue) -> std::string {
    auto listed = s.ListMessages(queue);
    if (!listed || !listed->has_value() || (*listed)->empty()) return "msg-none";
    return (**listed)[rng() % (*listed)->size()].ID;
  };
  for (int step = 0; step < 300; ++step) {
    const std::string& queue = queues[rng() % queues.size()];
    switch (rng() % 10) {
      case 0:
      case 1:
      case 2: {
        Message m = Msg("msg-" + std::to_string(next_id++), queue);
        // Counts run from 0 to 3, and 3 reaches the default limit, so some messages arrive already
        // exhausted.
        m.Deliveries = static_cast<int64_t>(rng() % 4);
        if (m.Deliveries > 0) m.Status = "delivered";
        // About one in eight gets a status outside the counted states, which must show in held
        // alone, even where the count is 3 or the status was just set to delivered, unless StateOf
        // ranks the count first.
        if (rng() % 8 == 0) m.Status = "acknowledged";
        ASSERT_OK(s.EnqueueMessage(queue, m));
        break;
      }
      case 3:
      case 4:
        (void)s.DequeueMessage(queue);
        break;
      case 5:
        (void)s.AcknowledgeMessage(queue, pick(queue));
        break;
      case 6:
        (void)s.DeleteMessage(queue, pick(queue));
        break;
      case 7:
        (void)Redrive(s, queue, {pick(queue), pick(queue)});
        break;
      case 8:
        // A redrive of everything happens in about 1 step in 40 and a purge in about 1 in 60. More
        // often, they would keep wiping out the variety of states that the other steps build up.
        if (rng() % 4 == 0) (void)Redrive(s, queue);
        break;
      case 9:
        if (rng() % 6 == 0) (void)Purge(s, queue);
        break;
    }
    for (const auto& q : queues) {
      auto counts = s.CountMessageStates(q);
      // Counting fails until a first enqueue has made the queue; after that both queues are
      // compared at each step, which also catches an operation that disturbs the other one.
      if (!counts) continue;  // not made yet
      ASSERT_EQ(*counts, CountListed(s, q)) << "queue " << q << " after step " << step;
    }
  }
}

// --- Batches ---

inline storage::Status EnqueueAll(storage::Storage& s, const std::string& queue,
                                  std::vector<Message> messages) {
  // The batch has a single status for all its messages, in line with being stored whole or not at
  // all.
  return storage::Await<void>([&](storage::Completion<void> done) {
    s.EnqueueMessages(queue, std::move(messages), std::move(done));
  });
}

// There are two levels of result: the outer one says whether the call worked, and the inner list
// has one answer per identifier in the order asked.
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
  // Leaves msg-1 with one delivery, so that a refused batch that replaced it would be noticed.
  ASSERT_OK(s.DequeueMessage("q"));
  struct Case {
    const char* name;
    std::string queue;
    std::vector<std::string> ids;
  };
  // Every batch starts with msg-5, which is acceptable by itself. A store that writes as it goes
  // would have stored it before meeting the clash.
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
    // The third batch is aimed at "fresh", and a refused batch must not create its queue.
    EXPECT_ERR_IS(s.GetQueue("fresh"), ErrQueueNotFound);
  }

  // Only the difference is checked, because the stores disagree on what the total counts; nothing
  // is removed in between, so it grows by 3 in either.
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
  // A missing queue does not fail the call: the outer result is fine and the identifier gets its
  // own not-found answer.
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
  // 3 producers x 8 batches x 10 messages = 240, the figure that the produced and acknowledged
  // counts and the first deliveries must all reach.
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
      // Counted down after the producer's last batch, whether or not every batch was stored, so
      // the consumers can always finish.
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
          // Only first deliveries must be unique. A message not yet acknowledged may be delivered
          // again, with a higher number, to this or another consumer.
          if (m->Deliveries == 1 && !first_deliveries.insert(m->ID).second) ++duplicates;
        }
        if (taken.empty()) {
          if (last_look) break;
          std::this_thread::yield();
          continue;
        }
        auto results = AcknowledgeAll(s, "q", taken);
        if (!results) continue;
        // taken can name a message more than once, and two consumers can hold the same one. Only
        // the acknowledgement that removes it succeeds, so the sum counts each message once.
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

// API keys made at run time: found by hash only, one name and one hash
// each, touched and deleted by name; racing adds of one name leave one.
TYPED_TEST_P(StorageContract, ApiKeysByNameAndHash) {
  auto& s = this->s();
  const std::string hash_a(64, 'a');
  const std::string hash_b(64, 'b');
  const base::Instant made = base::Instant::FromUnix(1'765'000'000, 0);
  const storage::ApiKeyRecord ingest{"ingest", "user", hash_a, made, std::nullopt};
  EXPECT_ERR_IS(s.FindApiKey(hash_a), storage::ErrApiKeyNotFound);
  auto none = s.ListApiKeys();
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());

  ASSERT_OK(s.AddApiKey(ingest));
  auto found = s.FindApiKey(hash_a);
  ASSERT_OK(found);
  EXPECT_EQ(*found, ingest);
  // One name, one hash: neither is taken twice, and the first stays.
  EXPECT_ERR_IS(s.AddApiKey({"ingest", "admin", hash_b, made, std::nullopt}),
                storage::ErrApiKeyAlreadyExists);
  EXPECT_ERR_IS(s.AddApiKey({"other", "admin", hash_a, made, std::nullopt}),
                storage::ErrApiKeyAlreadyExists);
  // A refused add must leave no trace under its hash, or the key would work without being listed
  // by name.
  EXPECT_ERR_IS(s.FindApiKey(hash_b), storage::ErrApiKeyNotFound);
  EXPECT_EQ(s.FindApiKey(hash_a)->Role, "user");
  // The name is no way in.
  EXPECT_ERR_IS(s.FindApiKey("ingest"), storage::ErrApiKeyNotFound);

  ASSERT_OK(s.AddApiKey({"backup", "admin", hash_b, made, std::nullopt}));
  const base::Instant used = made.Add(90LL * 1'000'000'000);
  ASSERT_OK(s.TouchApiKey("ingest", used));
  EXPECT_ERR_IS(s.TouchApiKey("nobody", used), storage::ErrApiKeyNotFound);
  auto listed = s.ListApiKeys();
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 2u);
  // backup was added second but comes first, so the list is ordered by name.
  EXPECT_EQ((*listed)[0].Name, "backup");
  EXPECT_EQ((*listed)[1].Name, "ingest");
  EXPECT_EQ((*listed)[1].LastUsedAt, used);
  // Touching a key moves its last use and leaves its creation time alone.
  EXPECT_EQ((*listed)[1].CreatedAt, made);

  ASSERT_OK(s.DeleteApiKey("ingest"));
  EXPECT_ERR_IS(s.FindApiKey(hash_a), storage::ErrApiKeyNotFound);
  EXPECT_ERR_IS(s.DeleteApiKey("ingest"), storage::ErrApiKeyNotFound);
  // Both the name and the hash are free again.
  ASSERT_OK(s.AddApiKey({"ingest", "admin", hash_a, made, std::nullopt}));
  EXPECT_EQ(s.FindApiKey(hash_a)->Role, "admin");

  constexpr int kThreads = 8;
  std::atomic<int> added{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Every thread has its own hash, '0' to '7' repeated, so the shared name is the only thing
      // they can clash on.
      const std::string hash(64, static_cast<char>('0' + t));
      if (s.AddApiKey({"raced", "user", hash, made, std::nullopt})) added.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(added.load(), 1);
  // Counts the hashes that lead to a key. The seven losers must not have left theirs behind, which
  // a store that writes the hash before it has won the name would do.
  int findable = 0;
  for (int t = 0; t < kThreads; ++t) {
    findable += s.FindApiKey(std::string(64, static_cast<char>('0' + t))).has_value() ? 1 : 0;
  }
  EXPECT_EQ(findable, 1);
}

// gtest needs each TYPED_TEST_P of the suite listed here by name. A new case has to be added to
// this list as well as written above.
REGISTER_TYPED_TEST_SUITE_P(
    StorageContract, QueueLifecycle, EnqueueCreatesTheQueue, DeliveryOrderAndLimit,
    DequeueOfMissingOrEmptyQueue, UndeliverableMessagesAreSteppedOver, AcknowledgeRemovesForGood,
    DeleteMessage, RequeueKeepsFields, TotalsAndMissingQueues, EmptyListsAndOrder,
    DuplicateIdentifierIsRefused, NodesUsersAndSettings, ConcurrentConsumersNeverShareADelivery,
    QueueToolsRefuseAMissingQueue, PurgeUnderConcurrentProducersLosesAndResurrectsNothing,
    CountAllMessageStatesSumsEveryQueue, RedriveTouchesOnlyExhaustedMessages, PagesFilterByState,
    PagesFollowIdentifierOrderFromAnyIdentifier, PagesWalkAQueueUnderConcurrentAcknowledgements,
    CountsAgreeWithAFullListing, BatchEnqueueIsAllOrNothing, BatchAcknowledgeAnswersEachInOrder,
    RacingBatchesLoseAndDuplicateNothing, ApiKeysByNameAndHash);

}  // namespace storage_contract
