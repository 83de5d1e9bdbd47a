#include "core/engine.h"

#include <algorithm>
#include <exception>
#include <set>
#include <utility>

#include "logger/logger.h"
#include "storage/message_state.h"
#include "utils/uuid.h"

namespace core {

namespace {

// Asked before each debug line below, so that the field list is not built on every message when
// debug logging is off.
bool debugEnabled() { return logger::Enabled(logger::LogLevel::kDebug); }

}  // namespace

void WriteJson(base::JsonWriter& w, const Client& client) {
  w.BeginObject();
  w.Key("ID").String(client.ID);
  w.Key("Queue").String(client.Queue);
  w.Key("Address").String(client.Address);
  w.Key("ConnectedAt").Time(client.ConnectedAt);
  w.Key("LastActiveAt").Time(client.LastActiveAt);
  w.EndObject();
}

std::unique_ptr<MessageEngine> NewMessageEngine(storage::Storage& store) {
  return std::make_unique<MessageEngine>(store);
}

std::unique_ptr<MessageEngine> NewMessageEngine(storage::Storage& store, EngineOptions options) {
  return std::make_unique<MessageEngine>(store, options);
}

// Only this engine's own operations and listeners wake its waiters. Messages stored by another
// process would go unnoticed, so a shared store gets a periodic recheck, while an unshared one is
// given a zero interval.
MessageEngine::MessageEngine(storage::Storage& store, EngineOptions options)
    : storage(&store),
      producers(options.client_cap),
      consumers(options.client_cap),
      clock_(options.clock),
      sweepPeriod_(options.sweep_period),
      observer_(options.observer),
      waits_(options.waiter_cap,
             store.SharedWithOtherProcesses() ? WaitRoom::Clock::duration(kSharedStoreRecheck)
                                              : WaitRoom::Clock::duration::zero(),
             // One question to the store per recheck for every queue with
             // waiters; a store that cannot answer gets an attempt each.
             [&store](std::vector<std::string> queues) {
               auto worth = store.QueuesWithDeliverable(queues);
               return worth ? std::move(*worth) : queues;
             }),
      due_([this](const std::string& queue) { SettleDue(queue); }) {
  // Set in the body because clock() reads clock_, which must be initialized first.
  startedAt = clock().Now();
  // Reports come under the store's locks: they only arm a timer, whose
  // thread does the rest.
  storage->SetDueListener([this](std::string_view queue, base::Instant at) { due_.At(queue, at); });
  // Arming the target queue for the present instant hands the wake-up to the timer thread, where
  // SettleDue lets at least one waiter there try. The instant comes from base::Now, the clock
  // DueTimers compares with, and not from the engine's own clock().
  storage->SetMoveListener([this](std::string_view from, std::string_view to) {
    if (observer_) observer_->OnDeadLettered(from, 1);
    due_.At(to, base::Now());
  });
}

MessageEngine::~MessageEngine() {
  // The listeners capture this, so they are taken off the store before the members they use are
  // destroyed.
  storage->SetDueListener(nullptr);
  storage->SetMoveListener(nullptr);
  // Ends a task still running (the process stops the engine itself; this is
  // for engines dropped without Stop) without the log lines of Stop.
  base::MutexLock lock(lifecycleMu_);
  // Joining alone would hang: the task watches stopCh and not the stop token that jthread owns, so
  // the signal has to be raised here first.
  if (wg.joinable()) {
    stopCh.request_stop();
    wg.join();
  }
}

// Supplies client times, idle checks and statistics. A null clock option selects the default
// clock; due timers and wait deadlines read clocks of their own.
const base::Clock& MessageEngine::clock() const {
  return clock_ != nullptr ? *clock_ : base::DefaultClock();
}

// --- Lifecycle ---

Status MessageEngine::Start() {
  // Start, Stop and the destructor hold this lock for their whole course, joins included, so the
  // background task must not take it.
  base::MutexLock lock(lifecycleMu_);
  bool expected = false;
  // A second Start finds the flag already true and reports success without launching another task.
  if (!started.compare_exchange_strong(expected, true)) return {};
  logger::Info("Message engine starting");
  // A previous run's task has ended in Stop; its signal stays raised, so each
  // run gets a signal of its own.
  stopCh = std::stop_source();
  try {
    // The token is passed explicitly because backgroundTask takes it as its last argument, which
    // ties the task to stopCh.
    wg = std::jthread(&MessageEngine::backgroundTask, this, stopCh.get_token());
  } catch (const std::exception& e) {
    // Without this reset a later Start would take the engine for running and return success with
    // no task behind it.
    started.store(false);
    base::Error error(std::string("failed to start background task: ") + e.what());
    logger::Error("Failed to start message engine", {{"error", error}});
    return base::Fail(error);
  }
  logger::Info("Message engine started");
  return {};
}

Status MessageEngine::Stop() {
  base::MutexLock lock(lifecycleMu_);
  bool expected = true;
  // Stopping an engine that is not started counts as success, so repeated calls are harmless.
  if (!started.compare_exchange_strong(expected, false)) return {};
  logger::Info("Message engine stopping");
  stopCh.request_stop();
  if (wg.joinable()) wg.join();
  logger::Info("Message engine stopped");
  return {};
}

// Sweeps once per period, the first time one full period after the start, until the token is
// signalled. Ticks follow the steady clock, so changes of the wall clock do not shift them.
void MessageEngine::backgroundTask(std::stop_token stop) {
  using SteadyClock = std::chrono::steady_clock;
  const auto period = std::chrono::duration_cast<SteadyClock::duration>(sweepPeriod_);
  auto next = SteadyClock::now() + period;
  // The mutex serves only the timed wait here; it is let go during the sweep and taken again
  // before the loop goes back to waiting.
  std::unique_lock lock(waitMu_);
  while (true) {
    // Wakes on the stop signal or at the tick, whichever comes first.
    waitCv_.wait_until(lock, stop, next, [] { return false; });
    if (stop.stop_requested()) break;
    if (SteadyClock::now() < next) continue;  // woken early: wait on
    lock.unlock();
    guardedSweep();
    lock.lock();
    next += period;
    // Ticks missed while sweeping are not made up: at most one is pending,
    // and it comes at once; later ticks keep to the same rhythm.
    const auto now = SteadyClock::now();
    // With a period of 10 s, a tick at 100 and a sweep that ends at 135, next is first 110; (135 -
    // 110) / 10 gives 2 whole periods, so it becomes 130. That has passed, so one sweep follows at
    // once and the next is set for 140. The test for a positive period prevents a division by
    // zero.
    if (period.count() > 0 && now >= next) next += ((now - next) / period) * period;
  }
}

// An exception that left the thread's function would terminate the process, so none gets out. The
// inner try is there because writing the log line can itself throw.
void MessageEngine::guardedSweep() {
  try {
    cleanupStaleConnections();
  } catch (const std::exception& e) {
    // A failed pass must not end the task; the next tick tries again.
    try {
      logger::Error("Stale client sweep failed", {{"error", std::string_view(e.what())}});
    } catch (...) {
    }
  } catch (...) {
  }
}

// --- Messaging ---
//
// The blocking forms wait on the completion forms, so each operation's logic
// is written once, in its completion.

Result<std::string> MessageEngine::ProduceMessage(std::string_view queueName, std::string content,
                                                  std::string_view producerID,
                                                  std::string_view address) {
  // Capturing by reference works because Await blocks this call until the completion has run, and
  // the content can be moved because the operation is started once.
  return storage::Await<std::string>([&](storage::Completion<std::string> done) {
    ProduceMessage(queueName, std::move(content), producerID, address, std::move(done));
  });
}

void MessageEngine::ProduceMessage(std::string_view queueName, std::string content,
                                   std::string_view producerID, std::string_view address,
                                   storage::Completion<std::string> done) {
  ProduceMessage(queueName, std::move(content), producerID, address, ProduceOptions{},
                 std::move(done));
}

void MessageEngine::ProduceMessage(std::string_view queueName, std::string content,
                                   std::string_view producerID, std::string_view address,
                                   const ProduceOptions& options,
                                   storage::Completion<std::string> done) {
  // The producer identifier is made before the message identifier.
  const bool fresh = producerID.empty();
  std::string producer = fresh ? utils::GenerateProducerID() : std::string(producerID);
  models::Message message =
      models::NewMessage(utils::GenerateMessageID(), std::string(queueName), std::move(content));
  if (options.delay) message.AvailableAt = storage::After(message.Timestamp, *options.delay);

  storage->EnqueueMessage(
      queueName, message,
      [this, id = message.ID, queue = std::string(queueName), producer = std::move(producer),
       address = std::string(address), fresh, done = std::move(done)](Status stored) mutable {
        if (!stored) {
          logger::Error("Failed to enqueue message",
                        {{"error", stored.error()}, {"queue", queue}, {"id", id}});
          return done(base::Fail(stored.error()));
        }
        registerProducer(producer, queue, address, fresh);
        msgProduced.Add(1);
        if (observer_) observer_->OnProduced(queue);
        if (debugEnabled()) {
          logger::Debug("Message produced", {{"id", id}, {"queue", queue}, {"producer", producer}});
        }
        // The producer hears first: the waiters woken here commit their
        // deliveries together, after its answer is out.
        done(std::string(id));
        onDeliverable(queue);
      });
}

Result<models::Message> MessageEngine::ConsumeMessage(std::string_view queueName,
                                                      std::string_view consumerID,
                                                      std::string_view address) {
  return storage::Await<models::Message>([&](storage::Completion<models::Message> done) {
    ConsumeMessage(queueName, consumerID, address, std::move(done));
  });
}

void MessageEngine::ConsumeMessage(std::string_view queueName, std::string_view consumerID,
                                   std::string_view address,
                                   storage::Completion<models::Message> done) {
  ConsumeMessage(queueName, consumerID, address, storage::DeliveryOptions{}, std::move(done));
}

void MessageEngine::ConsumeMessage(std::string_view queueName, std::string_view consumerID,
                                   std::string_view address,
                                   const storage::DeliveryOptions& delivery,
                                   storage::Completion<models::Message> done) {
  const bool fresh = consumerID.empty();
  std::string consumer = fresh ? utils::GenerateConsumerID() : std::string(consumerID);

  storage->DequeueMessage(
      queueName, delivery,
      [this, queue = std::string(queueName), consumer = std::move(consumer),
       address = std::string(address), fresh,
       done = std::move(done)](Result<models::Message> message) mutable {
        if (!message) return done(std::move(message));  // usually an empty queue: not worth a line
        registerConsumer(consumer, queue, address, fresh);
        msgConsumed.Add(1);
        if (observer_) observer_->OnDelivered(queue, *message);
        if (debugEnabled()) {
          logger::Debug("Message consumed",
                        {{"id", message->ID}, {"queue", queue}, {"consumer", consumer}});
        }
        done(std::move(message));
      });
}

Status MessageEngine::AcknowledgeMessage(std::string_view queueName, std::string_view messageID,
                                         std::string_view consumerID) {
  return storage::Await<void>([&](storage::Completion<void> done) {
    AcknowledgeMessage(queueName, messageID, consumerID, std::move(done));
  });
}

// Success refreshes the consumer's activity but registers nobody: acknowledging alone does not
// create a client entry. A refusal is logged and passed on with its error intact.
void MessageEngine::AcknowledgeMessage(std::string_view queueName, std::string_view messageID,
                                       std::string_view consumerID,
                                       storage::Completion<void> done) {
  storage->AcknowledgeMessage(
      queueName, messageID,
      [this, queue = std::string(queueName), id = std::string(messageID),
       consumer = std::string(consumerID), done = std::move(done)](Status acked) mutable {
        if (!acked) {
          logger::Error("Failed to acknowledge message",
                        {{"error", acked.error()}, {"queue", queue}, {"id", id}});
          return done(std::move(acked));
        }
        updateConsumerActivity(consumer);
        if (observer_) observer_->OnAcknowledged(queue);
        if (debugEnabled()) {
          logger::Debug("Message acknowledged",
                        {{"id", id}, {"queue", queue}, {"consumer", consumer}});
        }
        done({});
      });
}

// --- Waiting consumes and batches ---

uint64_t MessageEngine::ConsumeMessage(std::string_view queueName, std::string_view consumerID,
                                       std::string_view address, std::chrono::nanoseconds wait,
                                       storage::Completion<models::Message> done) {
  return ConsumeMessage(queueName, consumerID, address, wait, storage::DeliveryOptions{},
                        std::move(done));
}

// Returns the ticket that CancelWait takes. A wait of zero or less becomes a single plain attempt
// and returns 0, because nothing is left in the wait room to cancel.
uint64_t MessageEngine::ConsumeMessage(std::string_view queueName, std::string_view consumerID,
                                       std::string_view address, std::chrono::nanoseconds wait,
                                       const storage::DeliveryOptions& delivery,
                                       storage::Completion<models::Message> done) {
  if (wait <= std::chrono::nanoseconds::zero()) {
    ConsumeMessage(queueName, consumerID, address, delivery, std::move(done));
    return 0;
  }
  // Cut to the limit before the deadline is computed, so that a huge wait cannot overflow the
  // addition.
  wait = std::min<std::chrono::nanoseconds>(wait, kMaxConsumeWait);
  // The deadline is on the wait room's clock, so a clock given in the options does not move it.
  const auto deadline = WaitRoom::Clock::now() + wait;
  return waits_.Wait(
      queueName, deadline,
      [this, queue = std::string(queueName), consumer = std::string(consumerID),
       address = std::string(address), delivery](storage::Completion<models::Message> attempt) {
        // The captured values are passed without being moved, because this attempt may run several
        // times for one wait. With an empty consumer each attempt generates a new identifier, and
        // only the one that delivers is registered.
        ConsumeMessage(queue, consumer, address, delivery, std::move(attempt));
      },
      std::move(done));
}

void MessageEngine::CancelWait(uint64_t ticket) { waits_.Cancel(ticket); }

void MessageEngine::ReleaseWaiters() { waits_.ReleaseAll(); }

// The single way into the wait room for wake-ups; count is the number of messages that may now be
// taken, so that as many waiters can try.
void MessageEngine::onDeliverable(std::string_view queue, std::size_t count) {
  waits_.Wake(queue, count);
}

void MessageEngine::ProduceMessages(std::string_view queueName, std::vector<std::string> contents,
                                    std::string_view producerID, std::string_view address,
                                    storage::Completion<std::vector<std::string>> done) {
  ProduceMessages(queueName, std::move(contents), producerID, address, ProduceOptions{},
                  std::move(done));
}

void MessageEngine::ProduceMessages(std::string_view queueName, std::vector<std::string> contents,
                                    std::string_view producerID, std::string_view address,
                                    const ProduceOptions& options,
                                    storage::Completion<std::vector<std::string>> done) {
  const bool fresh = producerID.empty();
  std::string producer = fresh ? utils::GenerateProducerID() : std::string(producerID);
  std::vector<models::Message> messages;
  std::vector<std::string> ids;
  messages.reserve(contents.size());
  ids.reserve(contents.size());
  for (auto& content : contents) {
    messages.push_back(
        models::NewMessage(utils::GenerateMessageID(), std::string(queueName), std::move(content)));
    if (options.delay) {
      messages.back().AvailableAt = storage::After(messages.back().Timestamp, *options.delay);
    }
    ids.push_back(messages.back().ID);
  }
  storage->EnqueueMessages(
      queueName, std::move(messages),
      [this, ids = std::move(ids), queue = std::string(queueName), producer = std::move(producer),
       address = std::string(address), fresh, done = std::move(done)](Status stored) mutable {
        if (!stored) {
          logger::Error("Failed to enqueue messages",
                        {{"error", stored.error()},
                         {"queue", queue},
                         {"count", static_cast<int64_t>(ids.size())}});
          return done(base::Fail(stored.error()));
        }
        registerProducer(producer, queue, address, fresh);
        msgProduced.Add(static_cast<int64_t>(ids.size()));
        if (observer_) {
          for (std::size_t i = 0; i < ids.size(); ++i) observer_->OnProduced(queue);
        }
        if (debugEnabled()) {
          logger::Debug("Messages produced", {{"queue", queue},
                                              {"producer", producer},
                                              {"count", static_cast<int64_t>(ids.size())}});
        }
        const std::size_t count = ids.size();
        done(std::move(ids));
        onDeliverable(queue, count);
      });
}

// There are two levels of failure. An error of the whole call is logged and returned as such,
// while a refusal of single messages stays in their own statuses and is not logged here.
void MessageEngine::AcknowledgeMessages(std::string_view queueName, std::vector<std::string> ids,
                                        std::string_view consumerID,
                                        storage::Completion<std::vector<Status>> done) {
  // Taken before the list is moved to the store, for the log line of a failed call.
  const auto count = static_cast<int64_t>(ids.size());
  storage->AcknowledgeMessages(
      queueName, std::move(ids),
      [this, queue = std::string(queueName), consumer = std::string(consumerID), count,
       done = std::move(done)](Result<std::vector<Status>> results) mutable {
        if (!results) {
          logger::Error("Failed to acknowledge messages",
                        {{"error", results.error()}, {"queue", queue}, {"count", count}});
          return done(std::move(results));
        }
        int64_t acked = 0;
        // With three identifiers of which one is refused, acked is 2: the consumer's activity is
        // refreshed once and the observer is called twice.
        for (const auto& r : *results) acked += r ? 1 : 0;
        if (acked > 0) updateConsumerActivity(consumer);
        if (observer_) {
          for (int64_t i = 0; i < acked; ++i) observer_->OnAcknowledged(queue);
        }
        if (debugEnabled()) {
          logger::Debug("Messages acknowledged",
                        {{"queue", queue}, {"consumer", consumer}, {"count", acked}});
        }
        done(std::move(results));
      });
}

// --- Holds, delays, delivery limits and dead letters ---

Status CheckQueueSettings(std::string_view name, const models::QueueSettings& s) {
  // These checks need no store; CheckDeadLetter does the part that does. Both ends of the range
  // are accepted. The limits are written out in the error texts, so a changed constant needs a
  // changed text.
  if (s.Hold.count() < 0 || s.Hold > models::kMaxHold) {
    return base::Fail("hold must be between 0s and 12h");
  }
  if (s.Delay.count() < 0 || s.Delay > models::kMaxDelay) {
    return base::Fail("delay must be between 0s and 168h");
  }
  if (s.MaxDeliveries < 0 || s.MaxDeliveries > models::kMaxDeliveryLimit) {
    return base::Fail("max_deliveries must be between 1 and 1000");
  }
  // An empty name means that the queue has no dead-letter queue. The self-reference refused below
  // is the shortest loop; longer ones take a walk through the store.
  if (!s.DeadLetter.empty()) {
    if (auto st = models::CheckName("dead-letter queue name", s.DeadLetter); !st) return st;
    if (s.DeadLetter == name) return base::Fail("a queue cannot be its own dead-letter queue");
  }
  return {};
}

// If b sends to c and c to a, setting b as the dead-letter queue of a visits b, then c, then meets
// a and is refused. The queue lookups block the calling thread.
Status MessageEngine::CheckDeadLetter(std::string_view name,
                                      const models::QueueSettings& settings) {
  if (settings.DeadLetter.empty()) return {};
  // Follow the chain: a loop through `name` would pass messages round for
  // ever. A chain may end at a queue that no longer exists (moves recreate
  // it), but the first link must exist now.
  std::set<std::string, std::less<>> seen;
  std::string next = settings.DeadLetter;
  while (!next.empty()) {
    if (next == name) return base::Fail("dead-letter queues would form a loop");
    // If b and c point at each other, the walk from a returns to b, which is already in seen, and
    // stops. Without this test it would not end.
    if (!seen.insert(next).second) break;  // a loop that does not pass `name`
    auto queue = storage->GetQueue(next);
    if (!queue) {
      // Only a missing queue may end the chain; another store error leaves the rest of it unknown,
      // so the check fails with that error.
      if (!queue.error().Is(storage::ErrQueueNotFound)) return base::Fail(queue.error());
      // The set holds one name only while the first link is being looked up, which tells a missing
      // target from a missing queue further along.
      if (seen.size() == 1) return base::Fail("dead-letter queue not found");
      break;
    }
    next = queue->Settings.DeadLetter;
  }
  return {};
}

// The settings go to the store as given: neither CheckQueueSettings nor CheckDeadLetter is called
// here, so a caller that wants them runs them first.
void MessageEngine::CreateQueue(std::string_view name, const models::QueueSettings& settings,
                                storage::Completion<models::Queue> done) {
  models::Queue queue = models::NewQueue(std::string(name));
  queue.Settings = settings;
  // The completion keeps its own copy of the queue and answers with it, because the store reports
  // only a status.
  storage->CreateQueue(queue, [queue, done = std::move(done)](Status created) mutable {
    if (!created) return done(base::Fail(created.error()));
    done(std::move(queue));
  });
}

void MessageEngine::SetQueueSettings(std::string_view name, const models::QueueSettings& settings,
                                     storage::Completion<models::Queue> done) {
  storage->SetQueueSettings(
      name, settings,
      [queue = std::string(name), done = std::move(done)](Result<models::Queue> changed) mutable {
        // Failures are not logged here; the caller receives the error unchanged.
        if (changed) logger::Info("Queue settings changed", {{"queue", queue}});
        done(std::move(changed));
      });
}

// The store's answer goes straight to the caller: no waiter is woken, and the observer is not
// told.
void MessageEngine::ExtendHold(std::string_view queueName, std::string_view messageID,
                               std::chrono::milliseconds hold,
                               storage::Completion<models::Message> done) {
  storage->ExtendHold(queueName, messageID, hold, std::move(done));
}

void MessageEngine::ReleaseHold(std::string_view queueName, std::string_view messageID,
                                storage::Completion<models::Message> done) {
  storage->ReleaseHold(queueName, messageID,
                       [this, queue = std::string(queueName),
                        done = std::move(done)](Result<models::Message> released) mutable {
                         if (!released) return done(std::move(released));
                         if (observer_) observer_->OnHoldsEnded(queue, 1);
                         // Deliverable again in its queue, or moved on.
                         std::string where = released->Queue;
                         // The returned message names the queue it is in now. If a message
                         // released in jobs comes back with jobs-dead, one dead letter is counted
                         // for jobs and the waiters of jobs-dead are woken. The name is copied out
                         // first because done moves the message away.
                         if (where != queue && observer_) observer_->OnDeadLettered(queue, 1);
                         done(std::move(released));
                         onDeliverable(where);
                       });
}

// Runs on the timer thread, which serves every queue, so a slow store here holds up the others
// too. The timer has already forgotten this queue's instant, so both the failure path and the
// normal end must set the next one.
void MessageEngine::SettleDue(std::string_view queueName) {
  const std::string queue(queueName);
  auto settled = storage::Await<storage::Settled>([&](storage::Completion<storage::Settled> done) {
    storage->SettleDue(queue, std::move(done));
  });
  if (!settled) {
    // Tried again shortly: a store that failed now may take it later.
    logger::Warn("Could not end the holds due in a queue",
                 {{"queue", queue}, {"error", settled.error()}});
    // DueTimers keeps the earliest instant of a queue, so an earlier one reported in the meantime
    // is not pushed back by this retry.
    due_.At(queue, base::Now().Add(std::chrono::nanoseconds(std::chrono::seconds(1)).count()));
    return;
  }
  if (observer_ && settled->holds_ended > 0) observer_->OnHoldsEnded(queue, settled->holds_ended);
  // Moved messages count against the queue they left, but the waiters to wake are those of the
  // dead-letter queue, up to one for each message moved.
  if (settled->dead_lettered > 0) {
    if (observer_) observer_->OnDeadLettered(queue, settled->dead_lettered);
    logger::Info("Messages dead-lettered", {{"queue", queue},
                                            {"dead_letter", settled->dead_letter},
                                            {"count", settled->dead_lettered}});
    onDeliverable(settled->dead_letter, static_cast<std::size_t>(settled->dead_lettered));
  }
  // At least one waiter tries: a timer may also stand for messages moved in
  // from another queue, which no settle counts.
  onDeliverable(queue, static_cast<std::size_t>(std::max<int64_t>(settled->deliverable, 1)));
  // No value means that the store named no further instant; the queue then stays without a timer
  // until a listener reports one.
  if (settled->next) due_.At(queue, *settled->next);
}

// --- Queues ---

Result<models::Queue> MessageEngine::CreateQueue(std::string_view name) {
  return storage::Await<models::Queue>(
      [&](storage::Completion<models::Queue> done) { CreateQueue(name, std::move(done)); });
}

// Leaves the settings as NewQueue made them; otherwise it works like the form that takes settings.
void MessageEngine::CreateQueue(std::string_view name, storage::Completion<models::Queue> done) {
  models::Queue queue = models::NewQueue(std::string(name));
  storage->CreateQueue(queue, [queue, done = std::move(done)](Status created) mutable {
    if (!created) return done(base::Fail(created.error()));
    done(std::move(queue));
  });
}

Status MessageEngine::DeleteQueue(std::string_view name) {
  return storage::Await<void>(
      [&](storage::Completion<void> done) { DeleteQueue(name, std::move(done)); });
}

// Waiters are released before the caller hears of the deletion, and only if it succeeded; after a
// failure they go on waiting.
void MessageEngine::DeleteQueue(std::string_view name, storage::Completion<void> done) {
  storage->DeleteQueue(
      name, [this, queue = std::string(name), done = std::move(done)](Status deleted) mutable {
        // Whoever waits for a message of the queue hears at once that none came.
        if (deleted) waits_.ReleaseQueue(queue);
        done(std::move(deleted));
      });
}

// This lookup and the listings below have no completion form: they ask the store directly and
// answer on the calling thread.
Result<models::Queue> MessageEngine::GetQueue(std::string_view name) {
  return storage->GetQueue(name);
}

Result<storage::List<models::Queue>> MessageEngine::ListQueues() { return storage->ListQueues(); }

Result<storage::List<models::Message>> MessageEngine::GetMessages(std::string_view queueName) {
  return storage->ListMessages(queueName);
}

// --- Queue tools ---

Result<int64_t> MessageEngine::PurgeQueue(std::string_view queueName) {
  return storage::Await<int64_t>(
      [&](storage::Completion<int64_t> done) { PurgeQueue(queueName, std::move(done)); });
}

void MessageEngine::PurgeQueue(std::string_view queueName, storage::Completion<int64_t> done) {
  storage->PurgeQueue(queueName, [queue = std::string(queueName),
                                  done = std::move(done)](Result<int64_t> removed) mutable {
    // A purge that found nothing is not logged, and an error goes to the caller unlogged.
    if (removed && *removed > 0)
      logger::Info("Queue purged", {{"queue", queue}, {"removed", *removed}});
    done(std::move(removed));
  });
}

Result<int64_t> MessageEngine::RedriveMessages(std::string_view queueName,
                                               std::vector<std::string> ids) {
  return storage::Await<int64_t>([&](storage::Completion<int64_t> done) {
    RedriveMessages(queueName, std::move(ids), std::move(done));
  });
}

void MessageEngine::RedriveMessages(std::string_view queueName, std::vector<std::string> ids,
                                    storage::Completion<int64_t> done) {
  storage->RedriveMessages(
      queueName, std::move(ids),
      [this, queue = std::string(queueName),
       done = std::move(done)](Result<int64_t> redriven) mutable {
        // Read before the result is moved into done, as the wake-up afterwards still needs it. A
        // failure counts as 0 and so wakes nobody.
        const int64_t count = redriven ? *redriven : 0;
        if (count > 0) logger::Info("Messages redriven", {{"queue", queue}, {"redriven", count}});
        done(std::move(redriven));
        // Redriven messages are deliverable again: waiting consumers take them.
        if (count > 0) onDeliverable(queue, static_cast<std::size_t>(count));
      });
}

Result<std::vector<models::Message>> MessageEngine::GetMessagePage(
    std::string_view queueName, const storage::PageRequest& page) {
  return storage->ListMessagePage(queueName, page);
}

Result<storage::MessageStateCounts> MessageEngine::CountMessageStates(std::string_view queueName) {
  return storage->CountMessageStates(queueName);
}

// --- Statistics ---

Result<models::Stats> MessageEngine::GetStats() {
  models::Stats stats;
  // A count the store cannot give counts as 0; the snapshot itself never fails.
  stats.QueueCount = storage->GetQueueCount().value_or(0);
  stats.NodeCount = storage->GetNodeCount().value_or(0);
  stats.TotalMessages = storage->GetTotalMessages().value_or(0);
  // Client counts come from this engine's own registries, while the counts above come from the
  // store. When processes share a store, clients of the others are not included here.
  stats.ProducerCount = static_cast<int64_t>(producers.Size());
  stats.ConsumerCount = static_cast<int64_t>(consumers.Size());
  stats.Timestamp = clock().Now();
  return stats;
}

// --- Client registry ---

void MessageEngine::registerProducer(std::string_view id, std::string_view queue,
                                     std::string_view address, bool fresh) {
  // The registry is handed the engine's clock, so client times follow the clock given in the
  // options.
  producers.Register(id, queue, address, fresh, clock());
}

void MessageEngine::registerConsumer(std::string_view id, std::string_view queue,
                                     std::string_view address, bool fresh) {
  consumers.Register(id, queue, address, fresh, clock());
}

void MessageEngine::updateConsumerActivity(std::string_view id) {
  // An acknowledgement may come without a consumer identifier; there is then no client to refresh.
  if (id.empty()) return;
  consumers.Touch(id, clock());
}

std::vector<Producer> MessageEngine::GetProducers() const { return producers.Snapshot(); }

std::vector<Consumer> MessageEngine::GetConsumers() const { return consumers.Snapshot(); }

// Only the registries change here, and with them the client lists and counts. A client dropped as
// idle can still use its identifier, and its next successful produce or consume goes through
// Register again.
void MessageEngine::cleanupStaleConnections() {
  // One reading serves the whole sweep. The idle test is monotonic, so a
  // change of the wall clock makes no client stale or fresh.
  const int64_t now = clock().MonotonicNanos();
  // The two registries are swept one after the other, never locked together.
  producers.Sweep(now, kClientIdleTimeout.count(), "Removed stale producer");
  consumers.Sweep(now, kClientIdleTimeout.count(), "Removed stale consumer");
}

}  // namespace core
