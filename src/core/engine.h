#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"
#include "base/mutex.h"
#include "base/striped_counter.h"
#include "base/time.h"
#include "core/due_timers.h"
#include "core/registry.h"
#include "core/wait_room.h"
#include "models/models.h"
#include "storage/storage.h"

namespace core {

using base::Result;
using base::Status;

// One producer or consumer the engine has seen. `Queue` and `Address` are
// those of the call that created the entry and never change afterwards.
struct Client {
  std::string ID;
  std::string Queue;
  std::string Address;
  base::Instant ConnectedAt;
  base::Instant LastActiveAt;

  friend bool operator==(const Client&, const Client&) = default;
};
using Producer = Client;
using Consumer = Client;

// The JSON form of a registry entry, as the overview lists it:
// {"ID":..,"Queue":..,"Address":..,"ConnectedAt":..,"LastActiveAt":..},
// keys in this order and spelling, instants in RFC 3339.
void WriteJson(base::JsonWriter& w, const Client& client);

// Told about the messages an engine moves, for figures. Each call comes on
// the thread that completes the store's operation, right before the caller's
// completion, only for a success; several may come at once. Calls must be
// quick and must not block. Borrowed: it must outlive the engine.
class MessageObserver {
 public:
  virtual ~MessageObserver() = default;
  // One message stored.
  virtual void OnProduced(std::string_view queue) = 0;
  // One delivery handed out; `message` as the consumer gets it, its
  // Deliveries counting this one.
  virtual void OnDelivered(std::string_view queue, const models::Message& message) = 0;
  // One message acknowledged.
  virtual void OnAcknowledged(std::string_view queue) = 0;
  // `count` holds on messages of `queue` ended without an acknowledgement
  // (their time came, or a consumer released them).
  virtual void OnHoldsEnded(std::string_view queue, int64_t count) {
    (void)queue;
    (void)count;
  }
  // `count` messages of `queue` moved to its dead-letter queue.
  virtual void OnDeadLettered(std::string_view queue, int64_t count) {
    (void)queue;
    (void)count;
  }
};

// How a produce stores its messages.
struct ProduceOptions {
  // Not delivered before this long after the produce; nullopt: the queue's
  // delay, if it has one.
  std::optional<std::chrono::milliseconds> delay;
};

// Checks settings given for queue `name` as a client gives them: a hold and
// a delay from 0 to their longest, a delivery limit of 0 (the default) to
// models::kMaxDeliveryLimit, and a dead-letter queue named as queues are,
// other than `name`. Does not look at the store.
[[nodiscard]] Status CheckQueueSettings(std::string_view name, const models::QueueSettings& s);

// How an engine reads time and how often it sweeps; the defaults are those of
// the running server. Tests put a fake clock and a short period here.
struct EngineOptions {
  // Where registry times come from. Null: the process clock (base::DefaultClock),
  // looked up at each reading. A clock given here must outlive the engine.
  const base::Clock* clock = nullptr;
  // Time between two sweeps of the client registry (the first one comes one
  // period after Start). Measured on the steady clock of the machine.
  std::chrono::nanoseconds sweep_period = std::chrono::seconds(30);
  // Producers, and consumers, kept in the registry at most (see ClientRegistry).
  std::size_t client_cap = ClientRegistry::kDefaultCap;
  // Consumers waiting for a message at once, at most (see WaitRoom); the
  // server's connection cap by default.
  std::size_t waiter_cap = kDefaultWaiterCap;
  static constexpr std::size_t kDefaultWaiterCap = 10'000;
  // Told about every message produced, delivered and acknowledged (null:
  // nobody).
  MessageObserver* observer = nullptr;
};

// The longest a consume may wait for a message.
inline constexpr std::chrono::seconds kMaxConsumeWait{20};

// How often waiting consumes look again for messages another process put in
// a store it shares with this one (each queue with waiters, one attempt).
inline constexpr std::chrono::milliseconds kSharedStoreRecheck{250};

// Clients idle for longer than this are swept out of the registry.
inline constexpr std::chrono::nanoseconds kClientIdleTimeout = std::chrono::minutes(5);

// The message engine: the one object through which messages are produced,
// consumed and acknowledged and queues are created, read, listed and deleted.
// Queues and messages live in the store; the engine adds message and client
// identifiers, a registry of the producers and consumers it has seen, two
// counters and the log lines of the messaging path.
//
// Operation: every error returned is the store's, unchanged. Messaging,
// queue operations and statistics work the same whether the engine is
// started or not; only the sweep of idle clients needs Start. An entry of the
// registry is made by the first successful produce (consume) under its
// identifier, refreshed by later ones (and, for consumers, by successful
// acknowledgements), and removed by the sweep, once the client has been
// idle for more than kClientIdleTimeout on the monotonic clock: moving the
// wall clock makes no client stale or fresh. Each kind holds at most
// `client_cap` entries; a new client beyond that pushes out the least
// recently active ones. The registry lives in memory only.
//
// Completion forms: the writing operations of the request path (produce,
// consume, acknowledge, create and delete a queue) also come in a form that
// hands its result to a storage::Completion instead of returning it, so that
// no thread waits for the store's disk sync. Everything the operation does
// after the store call (registering or refreshing the client, the counters,
// the log lines) happens in the completion, right before `done` is called
// with the same result the blocking form would return; nothing of it happens
// before the store has completed. `done` is called exactly once, on the
// thread the store completes on: the calling thread before the call returns
// (the in-memory store, or a failure found before anything was written) or a
// thread of the store's that releases every other waiting answer in turn. So
// `done` must be quick and must not block, wait for the store or call a
// blocking form of this engine. The blocking forms wait on the completion
// forms (storage::Await).
//
// Concurrency: every operation may be called from any thread. No lock is
// held while the store is called. The two registries have locks of their
// own (see ClientRegistry), never held together. A produce is not atomic as
// a whole: another thread may see the message in the store before the
// producer appears in the registry.
//
// Lifecycle: created stopped. Start runs the background sweep on a thread of
// its own, Stop ends it (finishing a sweep in progress) and returns without
// waiting for the next tick. Concurrent Start or Stop calls act once. A
// stopped engine may be started again; it then sweeps with a new task and
// stop signal. The destructor ends a running task without logging.
//
// Ownership: borrows the store, which must outlive the engine and which the
// engine never closes. Not copyable or movable.
class MessageEngine {
 public:
  explicit MessageEngine(storage::Storage& store, EngineOptions options = {});
  ~MessageEngine();
  MessageEngine(const MessageEngine&) = delete;
  MessageEngine& operator=(const MessageEngine&) = delete;

  // Starts the background sweep. Does nothing on a running engine. Fails
  // only when the system cannot start a thread.
  [[nodiscard]] Status Start();
  // Ends the background sweep and waits for it. Does nothing on an engine
  // that is not running. Never fails.
  [[nodiscard]] Status Stop();

  // Makes a new pending message (limit 3 deliveries) and appends it to
  // `queueName`, which the store creates if it is missing. An empty
  // `producerID` is replaced by a new "prod-" identifier. On success the
  // producer is registered or refreshed and the new message identifier is
  // returned; on failure the store's error, and nothing else changes.
  [[nodiscard]] Result<std::string> ProduceMessage(std::string_view queueName, std::string content,
                                                   std::string_view producerID,
                                                   std::string_view address);
  // Hands out the first deliverable message of the queue, with its delivery
  // counted. An empty `consumerID` is replaced by a new "cons-" identifier.
  // On success the consumer is registered or refreshed. Fails with the
  // store's error (storage::ErrMessageNotFound when nothing is deliverable or
  // the queue does not exist), registering nothing and logging nothing.
  [[nodiscard]] Result<models::Message> ConsumeMessage(std::string_view queueName,
                                                       std::string_view consumerID,
                                                       std::string_view address);
  // Takes the message out of its queue for good, whatever its state. On
  // success a registered consumer is refreshed; an empty or unknown
  // `consumerID` changes nothing, and no consumer is ever made here. Fails
  // with the store's error (storage::ErrMessageNotFound).
  [[nodiscard]] Status AcknowledgeMessage(std::string_view queueName, std::string_view messageID,
                                          std::string_view consumerID);

  // The completion forms of the three above (see the class comment). The
  // arguments are copied as needed: they may go before `done` runs.
  void ProduceMessage(std::string_view queueName, std::string content, std::string_view producerID,
                      std::string_view address, storage::Completion<std::string> done);
  void ConsumeMessage(std::string_view queueName, std::string_view consumerID,
                      std::string_view address, storage::Completion<models::Message> done);
  // The same with a hold for the delivery (see storage::DeliveryOptions) and,
  // for a produce, a delay.
  void ConsumeMessage(std::string_view queueName, std::string_view consumerID,
                      std::string_view address, const storage::DeliveryOptions& delivery,
                      storage::Completion<models::Message> done);
  void ProduceMessage(std::string_view queueName, std::string content, std::string_view producerID,
                      std::string_view address, const ProduceOptions& options,
                      storage::Completion<std::string> done);
  void AcknowledgeMessage(std::string_view queueName, std::string_view messageID,
                          std::string_view consumerID, storage::Completion<void> done);

  // --- Waiting consumes and batches ---
  // ConsumeMessage that, finding nothing to deliver, waits up to `wait` (at
  // most kMaxConsumeWait) for a message of the queue: a produce into it
  // gives its oldest waiter a new attempt (see WaitRoom), and on a store
  // other processes share the oldest waiter also tries again every
  // kSharedStoreRecheck, which finds what they produced. `done` gets the
  // message, or ErrMessageNotFound when the wait ends, the queue is deleted,
  // the wait is cancelled or ReleaseWaiters runs; a wait of zero or less is
  // the plain completion form. Returns the ticket for CancelWait (0: the
  // call does not wait).
  uint64_t ConsumeMessage(std::string_view queueName, std::string_view consumerID,
                          std::string_view address, std::chrono::nanoseconds wait,
                          storage::Completion<models::Message> done);
  uint64_t ConsumeMessage(std::string_view queueName, std::string_view consumerID,
                          std::string_view address, std::chrono::nanoseconds wait,
                          const storage::DeliveryOptions& delivery,
                          storage::Completion<models::Message> done);
  // Ends the wait of a ticket (a client that went away). See WaitRoom::Cancel.
  void CancelWait(uint64_t ticket);
  // Answers every waiting consume now and lets none wait from now on: the
  // server calls it as it shuts down.
  void ReleaseWaiters();
  // `count` messages of `queue` became deliverable: wakes that many of its
  // waiting consumers. The produce paths call it; so may anything else that
  // makes messages deliverable.
  void onDeliverable(std::string_view queue, std::size_t count = 1);
  // Consumes waiting now.
  std::size_t Waiters() const { return waits_.Size(); }

  // ProduceMessage of every content, in order, in one store commit: all of
  // them or none. One producer entry is registered or refreshed. Hands back
  // the new identifiers in the order of `contents`.
  void ProduceMessages(std::string_view queueName, std::vector<std::string> contents,
                       std::string_view producerID, std::string_view address,
                       storage::Completion<std::vector<std::string>> done);
  void ProduceMessages(std::string_view queueName, std::vector<std::string> contents,
                       std::string_view producerID, std::string_view address,
                       const ProduceOptions& options,
                       storage::Completion<std::vector<std::string>> done);

  // --- Holds, delays, delivery limits and dead letters ---
  // A consume whose delivery puts a hold on its message withholds it from
  // every other consume until the hold ends; the engine ends holds and
  // delays when they are due (a timer per queue, armed by the store's
  // reports, see storage::DueListener) and wakes the queue's waiting
  // consumes, and those of its dead-letter queue for messages moved there.
  //
  // Extends the hold on a message of the queue from now (a consumer still at
  // work on it). ErrMessageNotFound for a message not on hold there.
  void ExtendHold(std::string_view queueName, std::string_view messageID,
                  std::chrono::milliseconds hold, storage::Completion<models::Message> done);
  // Ends the hold now (a consumer that gives the message up): deliverable
  // again at once, or moved to the dead-letter queue when exhausted.
  void ReleaseHold(std::string_view queueName, std::string_view messageID,
                   storage::Completion<models::Message> done);
  // Settings given for queue `name` whose dead-letter queue (if any) does
  // not exist, or from which a chain of dead-letter queues leads back to
  // `name`, fail with the reason; a store that cannot be read fails with
  // its error. Callers check settings with this and CheckQueueSettings
  // before they create a queue with them or set them.
  [[nodiscard]] Status CheckDeadLetter(std::string_view name,
                                       const models::QueueSettings& settings);
  // Creates a queue with settings; fails as CreateQueue does.
  void CreateQueue(std::string_view name, const models::QueueSettings& settings,
                   storage::Completion<models::Queue> done);
  // Replaces the queue's settings. Fails with storage::ErrQueueNotFound.
  void SetQueueSettings(std::string_view name, const models::QueueSettings& settings,
                        storage::Completion<models::Queue> done);
  // Ends what is due in the queue now, as its timer does. For tests, which
  // move a fake clock instead of waiting.
  void SettleDue(std::string_view queueName);
  // Queues with a timer armed.
  std::size_t DueQueues() const { return due_.Size(); }
  // AcknowledgeMessage of each identifier, in one store commit; the result
  // has one entry per identifier, in order (ErrMessageNotFound for one not
  // held, or given before). A registered consumer is refreshed when any was
  // acknowledged. Fails as a whole only when the store's commit fails.
  void AcknowledgeMessages(std::string_view queueName, std::vector<std::string> ids,
                           std::string_view consumerID,
                           storage::Completion<std::vector<Status>> done);

  // Stores a new empty queue and returns its record. Fails with
  // storage::ErrQueueAlreadyExists.
  [[nodiscard]] Result<models::Queue> CreateQueue(std::string_view name);
  // The store's DeleteQueue, GetQueue, ListQueues and ListMessages, results
  // and errors unchanged.
  [[nodiscard]] Status DeleteQueue(std::string_view name);
  // The completion forms of CreateQueue and DeleteQueue.
  void CreateQueue(std::string_view name, storage::Completion<models::Queue> done);
  void DeleteQueue(std::string_view name, storage::Completion<void> done);
  [[nodiscard]] Result<models::Queue> GetQueue(std::string_view name);
  [[nodiscard]] Result<storage::List<models::Queue>> ListQueues();
  [[nodiscard]] Result<storage::List<models::Message>> GetMessages(std::string_view queueName);

  // Queue tools: the store's PurgeQueue, RedriveMessages, ListMessagePage and
  // CountMessageStates, results and errors unchanged. A purge and a redrive
  // that change something are logged at level Info ("Queue purged",
  // "Messages redriven"). The writing two come in completion form as well.
  [[nodiscard]] Result<int64_t> PurgeQueue(std::string_view queueName);
  void PurgeQueue(std::string_view queueName, storage::Completion<int64_t> done);
  // No `ids`: every exhausted message of the queue.
  [[nodiscard]] Result<int64_t> RedriveMessages(std::string_view queueName,
                                                std::vector<std::string> ids);
  void RedriveMessages(std::string_view queueName, std::vector<std::string> ids,
                       storage::Completion<int64_t> done);
  [[nodiscard]] Result<std::vector<models::Message>> GetMessagePage(
      std::string_view queueName, const storage::PageRequest& page);
  [[nodiscard]] Result<storage::MessageStateCounts> CountMessageStates(std::string_view queueName);

  // A snapshot: the store's total messages, queue and node counts (a count
  // the store fails to give is 0), the registry sizes and the time. The
  // pending, delivered and acknowledged counts are always 0. Never fails.
  [[nodiscard]] Result<models::Stats> GetStats();

  // Copies of the registry entries, in no particular order; empty when there
  // are none. The copies may be read while the registry changes.
  std::vector<Producer> GetProducers() const;
  std::vector<Consumer> GetConsumers() const;

  // One sweep: removes every client idle for more than kClientIdleTimeout at
  // one reading of the clock, producers first, then consumers. The
  // background task runs it on each tick; calling it directly sweeps at once.
  void cleanupStaleConnections();

 private:
  friend struct EngineTestPeer;

  const base::Clock& clock() const;
  // `fresh`: the identifier was made for this call, so it is almost surely
  // unknown.
  void registerProducer(std::string_view id, std::string_view queue, std::string_view address,
                        bool fresh);
  void registerConsumer(std::string_view id, std::string_view queue, std::string_view address,
                        bool fresh);
  void updateConsumerActivity(std::string_view id);
  void backgroundTask(std::stop_token stop);
  // Runs one sweep, logging anything it throws instead of ending the task.
  void guardedSweep();

  storage::Storage* storage;  // borrowed
  ClientRegistry producers;
  ClientRegistry consumers;
  std::atomic<bool> started{false};
  // Raised once by Stop (a fresh one for each Start); the task waits on it.
  std::stop_source stopCh GUARDED_BY(lifecycleMu_){std::nostopstate};
  base::Instant startedAt;
  // Added to by every produce and delivery, from every I/O thread.
  base::StripedCounter msgProduced;
  base::StripedCounter msgConsumed;

  const base::Clock* const clock_;  // null: the process clock
  const std::chrono::nanoseconds sweepPeriod_;
  // Serialises Start and Stop; guards stopCh and wg. The task never takes it.
  base::Mutex lifecycleMu_;
  // The task's timer waits on these together with the stop signal.
  std::mutex waitMu_;
  std::condition_variable_any waitCv_;
  // The running background task; joining it is the wait for its end. It
  // waits on stopCh, not on its own stop source.
  std::jthread wg GUARDED_BY(lifecycleMu_);

  MessageObserver* const observer_;  // borrowed; null: nobody
  // Consumes that wait for a message. Destroyed (answering whoever still
  // waits) before everything its attempts use.
  WaitRoom waits_;
  // The timers that end holds and delays. Declared last: its thread ends
  // before anything it calls goes.
  DueTimers due_;
};

// A new engine over `store`: empty registries, counters at 0, not started.
std::unique_ptr<MessageEngine> NewMessageEngine(storage::Storage& store);
std::unique_ptr<MessageEngine> NewMessageEngine(storage::Storage& store, EngineOptions options);

}  // namespace core
