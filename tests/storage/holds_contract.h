/*
 * Runs one set of typed test cases against a store that a traits type makes, pinning down how
 * holds, delays, delivery limits and dead-letter moves must behave. The fixture turns the store's
 * callback operations into blocking calls, so a case reads as a sequence of steps with a result
 * after each. Time stands still until a case advances the fake clock. Advancing alone is not what
 * the cases rely on: they then settle the queue, which ends due holds and delays, moves used-up
 * messages and reports when the next one is due. Cases check both the returned record and a fresh
 * read, so a store that answers correctly but keeps something else fails.
 */
#pragma once

// Queue settings, holds, delays and dead letters, as every Storage must keep
// them: written once and run against each store, like storage_contract.h
// (the same traits type instantiates it):
//
//   INSTANTIATE_TYPED_TEST_SUITE_P(Memory, HoldsContract, MemoryTraits);
//
// Every case runs on a fake process clock, so a hold ends when the test
// moves the clock, not when time passes.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "models/models.h"
#include "storage/message_state.h"
#include "storage/storage.h"
#include "support/fake_clock.h"
#include "support/matchers.h"

namespace holds_contract {

using namespace std::chrono_literals;
using models::Message;
using storage::ErrMessageNotFound;
using storage::ErrQueueNotFound;

// The body is derived from the identifier, so a case can recognise a message's content after it
// has moved to another queue: "a" carries "body of a".
inline Message HMsg(const std::string& id, const std::string& queue) {
  return models::NewMessage(id, queue, "body of " + id);
}

// Takes the settings by value so that callers can pass a braced list naming only the fields they
// care about; the rest keep their defaults.
inline models::Queue QueueWith(const std::string& name, models::QueueSettings settings) {
  auto q = models::NewQueue(name);
  q.Settings = std::move(settings);
  return q;
}

// Holds the store and the clock for one case. GoogleTest builds a new fixture object for each
// case, so the clock and the store_ pointer are not carried over from one case to the next.
template <typename Traits>
class HoldsContract : public testing::Test {
 protected:
  void SetUp() override { store_ = Traits::Make(); }
  // Closes the store explicitly while both members are still alive. The null check covers a setup
  // that produced no store, and the result of closing is dropped because no case judges it here.
  void TearDown() override {
    if (store_) (void)store_->Close();
  }
  storage::Storage& s() { return *store_; }
  testing_support::FakeClock& clock() { return clock_.clock(); }
  base::Instant Now() { return clock_->Now(); }
  // The fake clock counts in nanoseconds, so the step is converted first: 1999ms becomes
  // 1,999,000,000. Nothing is settled here; a case that needs due holds or delays to take effect
  // calls Settle afterwards.
  void Advance(std::chrono::milliseconds d) {
    clock_->Advance(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  }

  // Blocks until the store answers. Leaving out the hold and passing zero are different requests:
  // an empty optional takes the queue's own hold setting, while 0ms overrides it and leaves the
  // message without a hold.
  storage::Result<Message> Dequeue(const std::string& queue,
                                   std::optional<std::chrono::milliseconds> hold = std::nullopt) {
    return storage::Await<Message>([&](auto done) {
      s().DequeueMessage(queue, storage::DeliveryOptions{hold}, std::move(done));
    });
  }
  storage::Result<storage::Settled> Settle(const std::string& queue) {
    return storage::Await<storage::Settled>(
        [&](auto done) { s().SettleDue(queue, std::move(done)); });
  }
  // The new hold is counted from the moment of the call and replaces the old end, so it can
  // shorten a hold as well as lengthen it.
  storage::Result<Message> Extend(const std::string& queue, const std::string& id,
                                  std::chrono::milliseconds hold) {
    return storage::Await<Message>(
        [&](auto done) { s().ExtendHold(queue, id, hold, std::move(done)); });
  }
  storage::Result<Message> Release(const std::string& queue, const std::string& id) {
    return storage::Await<Message>([&](auto done) { s().ReleaseHold(queue, id, std::move(done)); });
  }
  storage::Result<models::Queue> SetSettings(const std::string& queue,
                                             models::QueueSettings settings) {
    return storage::Await<models::Queue>(
        [&](auto done) { s().SetQueueSettings(queue, settings, std::move(done)); });
  }
  // Uses a non-fatal check and falls back to zero counts, because GoogleTest's fatal assertions
  // cannot be used in a function that returns a value. A failed count therefore marks the case as
  // failed and lets it go on.
  storage::MessageStateCounts Counts(const std::string& queue) {
    auto counts = s().CountMessageStates(queue);
    EXPECT_TRUE(counts.has_value()) << queue;
    return counts.value_or(storage::MessageStateCounts{});
  }
  // Enqueues one at a time in the order given. Cases depend on that order, since they expect the
  // earliest deliverable message to be handed out first.
  void Enqueue(const std::string& queue, std::initializer_list<std::string> ids) {
    for (const auto& id : ids) ASSERT_OK(s().EnqueueMessage(queue, HMsg(id, queue)));
  }

  // Declared first: the store is made and closed while the fake clock runs.
  testing_support::ScopedClock clock_;
  // Members are destroyed in reverse order of declaration, so the store goes before the clock.
  // Swapping the two would let the store outlive the clock it runs on.
  std::unique_ptr<storage::Storage> store_;
};

TYPED_TEST_SUITE_P(HoldsContract);

TYPED_TEST_P(HoldsContract, SettingsAreKeptWithTheQueue) {
  // Inside a typed test the fixture is a dependent base class, so its members are reached through
  // this->. The local reference only shortens the calls that follow.
  auto& s = this->s();
  ASSERT_OK(s.CreateQueue(models::NewQueue("plain")));
  EXPECT_EQ(s.GetQueue("plain")->Settings, models::QueueSettings{});

  models::QueueSettings settings{.Hold = 30s, .MaxDeliveries = 5, .DeadLetter = "dlq", .Delay = 2s};
  ASSERT_OK(s.CreateQueue(QueueWith("work", settings)));
  EXPECT_EQ(s.GetQueue("work")->Settings, settings);
  auto listed = s.ListQueues();
  ASSERT_OK(listed);
  for (const auto& q : **listed) {
    EXPECT_EQ(q.Settings, q.Name == "work" ? settings : models::QueueSettings{}) << q.Name;
  }

  // Replaced as a whole; the record handed back carries them.
  models::QueueSettings hold_only{.Hold = 1500ms};
  auto changed = this->SetSettings("work", hold_only);
  ASSERT_OK(changed);
  EXPECT_EQ(changed->Name, "work");
  EXPECT_EQ(changed->Settings, hold_only);
  EXPECT_EQ(s.GetQueue("work")->Settings, hold_only);
  EXPECT_ERR_IS(this->SetSettings("missing", hold_only), ErrQueueNotFound);
}

TYPED_TEST_P(HoldsContract, EnqueueTakesTheQueuesLimitAndDelay) {
  auto& s = this->s();
  std::vector<std::pair<std::string, base::Instant>> due;
  // Guards the list in case the listener is called on a thread other than the test's.
  std::mutex due_mu;
  s.SetDueListener([&](std::string_view queue, base::Instant at) {
    std::lock_guard lock(due_mu);
    due.emplace_back(std::string(queue), at);
  });
  ASSERT_OK(s.CreateQueue(QueueWith("slow", {.MaxDeliveries = 5, .Delay = 10s})));
  const auto t0 = this->Now();
  this->Enqueue("slow", {"a"});
  // A message with a time of its own keeps it.
  auto own = HMsg("b", "slow");
  // Shorter than the queue's 10s delay, so the two rules give different results: a becomes due
  // after 10s and b after 3s.
  own.AvailableAt = storage::After(t0, 3s);
  ASSERT_OK(s.EnqueueMessage("slow", own));

  auto a = s.GetMessage("slow", "a");
  ASSERT_OK(a);
  EXPECT_EQ(a->MaxDeliveries, 5);
  ASSERT_TRUE(a->AvailableAt.has_value());
  EXPECT_EQ(*a->AvailableAt, storage::After(a->Timestamp, 10s));
  EXPECT_EQ(s.GetMessage("slow", "b")->AvailableAt, storage::After(t0, 3s));
  {
    std::lock_guard lock(due_mu);
    // One report for each delayed enqueue, whether the time came from the queue or from the
    // message itself.
    EXPECT_EQ(due.size(), 2u);
    for (const auto& [queue, at] : due) EXPECT_EQ(queue, "slow");
  }
  EXPECT_EQ(this->Counts("slow").delayed, 2);
  EXPECT_ERR_IS(this->Dequeue("slow"), ErrMessageNotFound);

  this->Advance(3s);
  auto settled = this->Settle("slow");
  ASSERT_OK(settled);
  EXPECT_GE(settled->deliverable, 1);
  EXPECT_EQ(settled->holds_ended, 0);  // a delay is not a hold
  ASSERT_TRUE(settled->next.has_value());
  // With b now deliverable, the only time left to wait for is the end of a's delay.
  EXPECT_EQ(*settled->next, *a->AvailableAt);
  // Held (until a's delay ends), so that nothing else of the queue is
  // deliverable: a is still delayed.
  auto got = this->Dequeue("slow", 7s);
  ASSERT_OK(got);
  EXPECT_EQ(got->ID, "b");
  EXPECT_ERR_IS(this->Dequeue("slow"), ErrMessageNotFound);

  // The clock now stands 10s after the start. Both a's delay and b's 7s hold, taken at 3s, end at
  // this instant, and a comes out first.
  this->Advance(7s);
  ASSERT_OK(this->Settle("slow"));
  EXPECT_EQ(this->Dequeue("slow")->ID, "a");
  // Nothing is left to wait for: b's hold was settled above, and a was just delivered from a queue
  // that has no hold setting.
  EXPECT_FALSE(this->Settle("slow")->next.has_value());

  // A requeue is not a produce: the record goes in as it is.
  auto back = HMsg("c", "slow");
  // Differs from the queue's limit of 5, so reading back 2 shows that the requeue did not apply
  // the queue's settings. The missing time below shows the same for its 10s delay.
  back.MaxDeliveries = 2;
  ASSERT_OK(s.RequeueMessage("slow", back));
  EXPECT_EQ(s.GetMessage("slow", "c")->MaxDeliveries, 2);
  EXPECT_FALSE(s.GetMessage("slow", "c")->AvailableAt.has_value());
  // A queue made by an enqueue has no settings.
  this->Enqueue("fresh", {"d"});
  EXPECT_EQ(s.GetQueue("fresh")->Settings, models::QueueSettings{});
  EXPECT_FALSE(s.GetMessage("fresh", "d")->AvailableAt.has_value());
  // The listener captures locals of this case by reference, so it is removed before they go out of
  // scope.
  s.SetDueListener(nullptr);
}

// Follows three messages through a 2s hold and two 5s holds to show when each can be consumed
// again.
TYPED_TEST_P(HoldsContract, AHoldWithholdsTheMessageFromEveryConsumeUntilItEnds) {
  auto& s = this->s();
  this->Enqueue("q", {"a", "b", "c"});
  const auto t0 = this->Now();
  auto a = this->Dequeue("q", 2s);
  ASSERT_OK(a);
  EXPECT_EQ(a->ID, "a");
  EXPECT_EQ(a->Deliveries, 1);
  EXPECT_EQ(a->Status, "delivered");
  EXPECT_EQ(a->AvailableAt, storage::After(t0, 2s));
  EXPECT_EQ(s.GetMessage("q", "a")->AvailableAt, storage::After(t0, 2s));
  // A consume without a hold of its own takes the queue's (none here).
  auto b = this->Dequeue("q");
  ASSERT_OK(b);
  EXPECT_EQ(b->ID, "b");
  EXPECT_FALSE(b->AvailableAt.has_value());
  // b stays deliverable, a does not.
  EXPECT_EQ(this->Dequeue("q", 5s)->ID, "b");
  EXPECT_EQ(this->Dequeue("q", 5s)->ID, "c");
  EXPECT_ERR_IS(this->Dequeue("q"), ErrMessageNotFound);
  auto counts = this->Counts("q");
  EXPECT_EQ(counts.held, 3);
  EXPECT_EQ(counts.on_hold, 3);
  EXPECT_EQ(counts.pending + counts.delivered + counts.exhausted + counts.delayed, 0);

  // Stops one millisecond short of the 2s hold to pin the boundary: at 1999ms the message is still
  // withheld, and at exactly 2000ms a settle frees it.
  this->Advance(1999ms);
  ASSERT_OK(this->Settle("q"));
  EXPECT_ERR_IS(this->Dequeue("q"), ErrMessageNotFound);
  this->Advance(1ms);
  auto settled = this->Settle("q");
  ASSERT_OK(settled);
  EXPECT_GE(settled->deliverable, 1);
  EXPECT_EQ(settled->holds_ended, 1);
  EXPECT_EQ(settled->next, storage::After(t0, 5s));
  counts = this->Counts("q");
  EXPECT_EQ(counts.on_hold, 2);
  EXPECT_EQ(counts.delivered, 1);
  // Delivered without a hold this time, so a no longer counts as on hold. Only b and c do, and
  // acknowledging b leaves one.
  auto again = this->Dequeue("q");
  ASSERT_OK(again);
  EXPECT_EQ(again->ID, "a");
  EXPECT_EQ(again->Deliveries, 2);
  // Acknowledging a held message takes it out for good.
  ASSERT_OK(s.AcknowledgeMessage("q", "b"));
  EXPECT_EQ(this->Counts("q").on_hold, 1);
}

TYPED_TEST_P(HoldsContract, TheQueuesHoldAppliesUnlessAConsumeGivesItsOwn) {
  ASSERT_OK(this->s().CreateQueue(QueueWith("q", {.Hold = 10s})));
  this->Enqueue("q", {"a", "b"});
  EXPECT_EQ(this->Dequeue("q")->ID, "a");  // held by the queue's setting
  // A hold of zero: the message stays deliverable, as without settings.
  EXPECT_EQ(this->Dequeue("q", 0ms)->ID, "b");
  // Getting b a second time proves that the zero hold was honoured; had the queue's 10s applied,
  // there would be nothing to deliver.
  auto b = this->Dequeue("q", 0ms);
  ASSERT_OK(b);
  EXPECT_EQ(b->ID, "b");
  EXPECT_FALSE(b->AvailableAt.has_value());
  EXPECT_EQ(this->Counts("q").on_hold, 1);
}

TYPED_TEST_P(HoldsContract, ExtendAndReleaseActOnlyOnAHeldMessage) {
  auto& s = this->s();
  this->Enqueue("q", {"a", "b"});
  this->Enqueue("other", {"c"});
  const auto t0 = this->Now();
  ASSERT_OK(this->Dequeue("q", 2s));

  this->Advance(1s);
  // Called 1s into the hold, so the new end is 1s + 5s = 6s after the start, not the old end of 2s
  // plus 5s. The delivery count stays at 1, since an extension is not a delivery.
  auto extended = this->Extend("q", "a", 5s);
  ASSERT_OK(extended);
  EXPECT_EQ(extended->AvailableAt, storage::After(t0, 6s));
  EXPECT_EQ(extended->Deliveries, 1);
  EXPECT_EQ(s.GetMessage("q", "a")->AvailableAt, storage::After(t0, 6s));
  // Now 3s after the start, past the original end at 2s but before the extended one at 6s. A store
  // that kept the old end would hand out a here.
  this->Advance(2s);
  ASSERT_OK(this->Settle("q"));
  EXPECT_EQ(this->Dequeue("q", 0ms)->ID, "b");  // a is still held

  // Not held: pending (b was delivered without a hold), in another queue,
  // unknown, or a queue that does not hold it.
  EXPECT_ERR_IS(this->Extend("q", "b", 1s), ErrMessageNotFound);
  EXPECT_ERR_IS(this->Extend("other", "c", 1s), ErrMessageNotFound);
  EXPECT_ERR_IS(this->Extend("other", "a", 1s), ErrMessageNotFound);
  EXPECT_ERR_IS(this->Release("q", "nope"), ErrMessageNotFound);
  EXPECT_ERR_IS(this->Release("other", "a"), ErrMessageNotFound);

  // Released: deliverable at once, no settle needed, deliveries unchanged.
  auto released = this->Release("q", "a");
  ASSERT_OK(released);
  EXPECT_EQ(released->Deliveries, 1);
  EXPECT_EQ(released->Queue, "q");
  // The first release ended the hold, so a second one has nothing to act on and is refused like an
  // unknown message.
  EXPECT_ERR_IS(this->Release("q", "a"), ErrMessageNotFound);
  auto got = this->Dequeue("q", 0ms);
  ASSERT_OK(got);
  EXPECT_EQ(got->ID, "a");
  EXPECT_EQ(got->Deliveries, 2);
}

TYPED_TEST_P(HoldsContract, ADeliveryWithoutHoldThatUsesTheLimitDeadLettersAtOnce) {
  auto& s = this->s();
  // The dead-letter queue has a limit of its own, different from the source's 2, so the check on
  // the moved message shows which queue the limit was taken from.
  ASSERT_OK(s.CreateQueue(QueueWith("dlq", {.MaxDeliveries = 7})));
  ASSERT_OK(s.CreateQueue(QueueWith("q", {.MaxDeliveries = 2, .DeadLetter = "dlq"})));
  this->Enqueue("q", {"a"});
  EXPECT_EQ(this->Dequeue("q")->Deliveries, 1);
  EXPECT_OK(s.GetMessage("q", "a"));
  auto last = this->Dequeue("q");
  ASSERT_OK(last);
  EXPECT_EQ(last->Deliveries, 2);  // the consumer still gets its delivery
  EXPECT_ERR_IS(s.GetMessage("q", "a"), ErrMessageNotFound);
  auto moved = s.GetMessage("dlq", "a");
  ASSERT_OK(moved);
  EXPECT_EQ(moved->Queue, "dlq");
  EXPECT_EQ(moved->Content, "body of a");
  EXPECT_EQ(moved->Status, "pending");
  // The count starts again at zero in the new queue, which gives the message that queue's full
  // limit of 7. The 2 deliveries already used are kept in OriginDeliveries.
  EXPECT_EQ(moved->Deliveries, 0);
  EXPECT_EQ(moved->MaxDeliveries, 7);
  EXPECT_EQ(moved->OriginQueue, "q");
  EXPECT_EQ(moved->OriginDeliveries, 2);
  EXPECT_FALSE(moved->AvailableAt.has_value());
  EXPECT_EQ(s.GetQueue("q")->MessageCount, 0);
  EXPECT_EQ(s.GetQueue("dlq")->MessageCount, 1);
  EXPECT_EQ(this->Counts("q").held, 0);
  EXPECT_EQ(this->Counts("dlq").pending, 1);
  EXPECT_EQ(this->Dequeue("dlq")->ID, "a");
}

TYPED_TEST_P(HoldsContract, AHeldMessageDeadLettersWhenItsLastHoldEnds) {
  auto& s = this->s();
  ASSERT_OK(s.CreateQueue(QueueWith("q", {.Hold = 1s, .MaxDeliveries = 2, .DeadLetter = "dead"})));
  ASSERT_OK(s.CreateQueue(models::NewQueue("dead")));
  ASSERT_OK(s.CreateQueue(QueueWith("keep", {.Hold = 1s, .MaxDeliveries = 1})));
  this->Enqueue("q", {"a", "b"});
  this->Enqueue("keep", {"k"});
  ASSERT_OK(this->Dequeue("q"));  // a, held
  ASSERT_OK(this->Dequeue("q"));  // b, held
  ASSERT_OK(this->Dequeue("keep"));
  // Ends the first holds of a and b. Each has used one of two deliveries, so settling makes them
  // deliverable again instead of moving them. The hold in "keep" is over too, but that queue is
  // not settled until later.
  this->Advance(1s);
  ASSERT_OK(this->Settle("q"));
  EXPECT_EQ(this->Dequeue("q")->ID, "a");  // its last delivery, held again
  EXPECT_ERR_IS(s.GetMessage("dead", "a"), ErrMessageNotFound);
  // b's last delivery is released early: it moves with the release.
  EXPECT_EQ(this->Dequeue("q")->ID, "b");
  auto released = this->Release("q", "b");
  ASSERT_OK(released);
  EXPECT_EQ(released->Queue, "dead");
  EXPECT_EQ(released->OriginDeliveries, 2);
  EXPECT_OK(s.GetMessage("dead", "b"));
  EXPECT_ERR_IS(s.GetMessage("q", "b"), ErrMessageNotFound);

  this->Advance(1s);
  auto settled = this->Settle("q");
  ASSERT_OK(settled);
  // A hold that ends in a move counts both as ended and as dead-lettered, but not as deliverable.
  // Only a is counted, because b already moved with its release.
  EXPECT_EQ(settled->dead_lettered, 1);
  EXPECT_EQ(settled->dead_letter, "dead");
  EXPECT_EQ(settled->holds_ended, 1);
  EXPECT_EQ(settled->deliverable, 0);
  EXPECT_ERR_IS(s.GetMessage("q", "a"), ErrMessageNotFound);
  auto moved = s.GetMessage("dead", "a");
  ASSERT_OK(moved);
  EXPECT_EQ(moved->OriginQueue, "q");
  EXPECT_EQ(moved->OriginDeliveries, 2);
  EXPECT_EQ(s.GetQueue("dead")->MessageCount, 2);

  // Without a dead-letter queue the message stays, exhausted.
  settled = this->Settle("keep");
  ASSERT_OK(settled);
  EXPECT_EQ(settled->dead_lettered, 0);
  EXPECT_EQ(settled->holds_ended, 1);
  auto counts = this->Counts("keep");
  EXPECT_EQ(counts.exhausted, 1);
  EXPECT_EQ(counts.on_hold, 0);
  EXPECT_ERR_IS(this->Dequeue("keep"), ErrMessageNotFound);
  // Settling a queue that does not exist settles nothing.
  auto none = this->Settle("missing");
  ASSERT_OK(none);
  EXPECT_EQ(none->deliverable + none->dead_lettered + none->holds_ended, 0);
}

// Puts one message in each of four states, so that a page filtered by state must return exactly
// one identifier and the counts must add up to the four held.
TYPED_TEST_P(HoldsContract, PagesAndCountsKnowHeldAndDelayedMessages) {
  auto& s = this->s();
  this->Enqueue("q", {"a", "b", "c"});
  auto delayed = HMsg("d", "q");
  delayed.AvailableAt = storage::After(this->Now(), 1h);
  ASSERT_OK(s.EnqueueMessage("q", delayed));
  ASSERT_OK(this->Dequeue("q", 1min));  // a
  ASSERT_OK(this->Dequeue("q", 0ms));   // b, delivered without a hold

  using storage::MessageState;
  auto page = [&](MessageState state) {
    std::vector<std::string> ids;
    auto p = s.ListMessagePage("q", storage::PageRequest{state, 100, {}});
    EXPECT_TRUE(p.has_value());
    if (p) {
      for (const auto& m : *p) ids.push_back(m.ID);
    }
    return ids;
  };
  EXPECT_EQ(page(MessageState::kOnHold), std::vector<std::string>{"a"});
  EXPECT_EQ(page(MessageState::kDelayed), std::vector<std::string>{"d"});
  EXPECT_EQ(page(MessageState::kDelivered), std::vector<std::string>{"b"});
  EXPECT_EQ(page(MessageState::kPending), std::vector<std::string>{"c"});
  EXPECT_EQ(page(MessageState::kAny), (std::vector<std::string>{"a", "b", "c", "d"}));
  auto counts = this->Counts("q");
  EXPECT_EQ(
      counts,
      (storage::MessageStateCounts{
          .held = 4, .pending = 1, .delivered = 1, .exhausted = 0, .on_hold = 1, .delayed = 1}));
  // A purge takes held and delayed messages too; a settle then finds none.
  EXPECT_EQ(storage::Await<int64_t>([&](auto done) { s.PurgeQueue("q", std::move(done)); }), 4);
  // Goes past both the 1min hold and the 1h delay, so any entry the purge had left behind would be
  // due and would show up in the settle.
  this->Advance(2h);
  auto settled = this->Settle("q");
  ASSERT_OK(settled);
  EXPECT_EQ(settled->deliverable + settled->holds_ended, 0);
  EXPECT_EQ(this->Counts("q"), storage::MessageStateCounts{});
}

TYPED_TEST_P(HoldsContract, TheListenerLearnsOfEveryHoldAndOfThoseAlreadyKept) {
  auto& s = this->s();
  this->Enqueue("q", {"a", "b"});
  this->Enqueue("r", {"c"});
  const auto t0 = this->Now();
  ASSERT_OK(this->Dequeue("q", 4s));
  ASSERT_OK(this->Dequeue("q", 2s));
  // Keeps the earliest time reported for each queue, so the case does not depend on how many
  // reports arrive or in what order.
  std::map<std::string, base::Instant> earliest;
  std::mutex mu;
  auto listener = [&](std::string_view queue, base::Instant at) {
    std::lock_guard lock(mu);
    auto [it, fresh] = earliest.emplace(std::string(queue), at);
    if (!fresh && at < it->second) it->second = at;
  };
  // Installed only after both holds were taken, so these times can reach the listener only if the
  // store reports what it already keeps. For "q" the earliest is b's 2s, not a's 4s, and "r" has
  // no hold to report yet.
  s.SetDueListener(listener);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(earliest.size(), 1u);
    EXPECT_EQ(earliest["q"], storage::After(t0, 2s));
  }
  ASSERT_OK(this->Dequeue("r", 1s));
  // Cuts a's hold from 4s to 500ms. As the clock has not moved, the new end is 500ms after the
  // start and becomes the earliest for "q", ahead of b's 2s.
  ASSERT_OK(this->Extend("q", "a", 500ms));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(earliest["r"], storage::After(t0, 1s));
    EXPECT_EQ(earliest["q"], storage::After(t0, 500ms));
  }
  s.SetDueListener(nullptr);
}

// Eight threads drain 300 messages at once. The clock never moves here, so no 30s hold can end and
// no message may be delivered twice.
TYPED_TEST_P(HoldsContract, RacingConsumersWithAHoldNeverShareAMessage) {
  auto& s = this->s();
  constexpr int kMessages = 300;
  std::vector<Message> batch;
  for (int i = 0; i < kMessages; ++i) batch.push_back(HMsg(fmt::format("m{:04}", i), "q"));
  ASSERT_OK(storage::Await<void>(
      [&](auto done) { s.EnqueueMessages("q", std::move(batch), std::move(done)); }));
  std::mutex mu;
  // A multiset keeps repeated identifiers. The size check catches lost or extra deliveries, and
  // the comparison with a plain set catches a message given to two consumers.
  std::multiset<std::string> got;
  std::vector<std::thread> consumers;
  for (int t = 0; t < 8; ++t) {
    consumers.emplace_back([&] {
      for (;;) {
        auto m = this->Dequeue("q", 30s);
        // A consumer stops at its first unsuccessful dequeue, which is how the threads end once
        // every message is on hold.
        if (!m) return;
        std::lock_guard lock(mu);
        got.insert(m->ID);
      }
    });
  }
  for (auto& t : consumers) t.join();
  EXPECT_EQ(got.size(), static_cast<size_t>(kMessages));
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size());
  EXPECT_EQ(this->Counts("q").on_hold, kMessages);
}

// GoogleTest needs each case of a type-parameterized suite named here before the suite can be
// instantiated, so a new case must be added to this list as well.
REGISTER_TYPED_TEST_SUITE_P(
    HoldsContract, SettingsAreKeptWithTheQueue, EnqueueTakesTheQueuesLimitAndDelay,
    AHoldWithholdsTheMessageFromEveryConsumeUntilItEnds,
    TheQueuesHoldAppliesUnlessAConsumeGivesItsOwn, ExtendAndReleaseActOnlyOnAHeldMessage,
    ADeliveryWithoutHoldThatUsesTheLimitDeadLettersAtOnce,
    AHeldMessageDeadLettersWhenItsLastHoldEnds, PagesAndCountsKnowHeldAndDelayedMessages,
    TheListenerLearnsOfEveryHoldAndOfThoseAlreadyKept, RacingConsumersWithAHoldNeverShareAMessage);

}  // namespace holds_contract
