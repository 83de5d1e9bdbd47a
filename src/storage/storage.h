#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "models/models.h"

namespace storage {

using base::Error;
using base::Result;
using base::Status;

// A list a store hands out. The key-value store answers "no list" (nullopt,
// written to JSON as null) where it found nothing; the in-memory store
// answers an empty list.
template <typename T>
using List = std::optional<std::vector<T>>;

// The shared storage errors. Stores return these very values, so callers may
// recognise them with `error.Is(ErrQueueNotFound)`.
extern const Error ErrQueueNotFound;       // "queue not found"
extern const Error ErrMessageNotFound;     // "message not found"
extern const Error ErrNodeNotFound;        // "node not found"
extern const Error ErrQueueAlreadyExists;  // "queue already exists"
extern const Error ErrUserNotFound;        // "user not found"
// EnqueueMessage or RequeueMessage of an identifier the store holds already:
// "message already exists".
extern const Error ErrMessageAlreadyExists;
// The cause of every refusal of a store that is too busy to take an
// operation now (all its connections in use for longer than it waits): the
// operation did nothing, and may be tried again later. "store busy".
extern const Error ErrStoreBusy;

// GetConfig's answer when no settings record was saved: a new error each time.
Error ConfigNotFound();

// Which messages a page of ListMessagePage holds. A message waiting for its
// AvailableAt (see models::Message) is on hold (status "delivered") or
// delayed (status "pending"), whatever its deliveries. Otherwise it is
// exhausted once it has had as many deliveries as its limit allows
// (Deliveries >= MaxDeliveries), whatever its status; "pending" and
// "delivered" are the other messages of that status.
enum class MessageState { kAny, kPending, kDelivered, kExhausted, kOnHold, kDelayed };

// Longest page ListMessagePage hands out.
inline constexpr std::size_t kMaxPageSize = 1000;

struct PageRequest {
  MessageState state = MessageState::kAny;
  std::size_t limit = kMaxPageSize;  // 1 to kMaxPageSize
  // Empty: from the head of the queue. Otherwise the page starts with the
  // first message after this identifier in delivery order, whether or not
  // the identifier is still held.
  std::string after;
};

// How many messages a queue holds, by state (see MessageState).
struct MessageStateCounts {
  int64_t held = 0;  // every message of the queue
  int64_t pending = 0;
  int64_t delivered = 0;
  int64_t exhausted = 0;
  int64_t on_hold = 0;
  int64_t delayed = 0;
  friend bool operator==(const MessageStateCounts&, const MessageStateCounts&) = default;
};

// How a writing operation hands over its result: called exactly once, with
// the result, and for a success never before the change is durable (the
// key-value store: after the log sync that covers it; the in-memory store: at
// once). It may run on the calling thread before the operation returns (the
// in-memory store, or a failure found before anything was written) or later
// on a thread of the store's, which releases every other waiting answer in
// turn: it must not block and must not wait for the store.
template <typename T>
using Completion = std::move_only_function<void(Result<T>)>;

// Runs `start` with a completion and waits for its result on this thread:
// the blocking form of a completion-form operation.
template <typename T, typename Start>
Result<T> Await(Start&& start) {
  std::promise<Result<T>> promise;
  auto future = promise.get_future();
  std::forward<Start>(start)(
      Completion<T>([&promise](Result<T> result) { promise.set_value(std::move(result)); }));
  return future.get();
}

// What a store that commits through a log reports about its commits, for
// figures: counts since it opened, read without stopping its writers (the
// fields are read one by one, so a snapshot taken while commits finish may
// be off by those commits).
struct CommitFigures {
  // Upper bounds, in seconds, of the commit-duration buckets; a last bucket
  // takes every longer commit.
  static constexpr std::array<double, 12> kBounds = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                                     0.01,   0.025,   0.05,   0.1,   0.25,   1.0};
  // Commits by duration, from the change going into the log until its
  // answer was released (not cumulative; the last entry: above every bound).
  std::array<uint64_t, kBounds.size() + 1> buckets{};
  // Their durations summed, in nanoseconds.
  uint64_t duration_nanos = 0;
  // Syncs of the log, and those that failed.
  uint64_t syncs = 0;
  uint64_t failed_syncs = 0;
};

// How DequeueMessage hands a message out.
struct DeliveryOptions {
  // How long the delivery withholds the message from every consume (0: not
  // at all); nullopt: the queue's setting (models::QueueSettings::Hold).
  std::optional<std::chrono::milliseconds> hold;
};

// What SettleDue found.
struct Settled {
  // Messages of the queue whose hold or delay had ended and that may be
  // delivered now; at least 1 when there is any (it may be an estimate:
  // the engine wakes that many waiting consumes).
  int64_t deliverable = 0;
  // Messages moved to the queue's dead-letter queue, and its name.
  int64_t dead_lettered = 0;
  std::string dead_letter;
  // Holds that ended without an acknowledgement (the message deliverable
  // again, exhausted or dead-lettered), for figures.
  int64_t holds_ended = 0;
  // The earliest end of a hold or delay still ahead in the queue, if any.
  std::optional<base::Instant> next;
};

// Told by a store each time it puts a message of `queue` on hold or delays
// it, with the instant the hold or delay ends (AvailableAt). Called on the
// thread of the operation, possibly under the store's locks: it must be
// quick, must not block and must not call the store.
using DueListener = std::function<void(std::string_view queue, base::Instant at)>;
// Told by a store each time a delivery (not SettleDue, which reports its
// moves itself) moves a message of queue `from` to its dead-letter queue
// `to`. Called as a DueListener is, under the same rules.
using MoveListener = std::function<void(std::string_view from, std::string_view to)>;

// An API key made at run time: its name, its role and the SHA-256 of the
// key as 64 lower-case hex digits. The key itself is never stored.
struct ApiKeyRecord {
  std::string Name;
  std::string Role;
  std::string Hash;
  base::Instant CreatedAt;
  // Set now and then as the key is used (not at every use).
  std::optional<base::Instant> LastUsedAt;

  friend bool operator==(const ApiKeyRecord&, const ApiKeyRecord&) = default;
};

extern const Error ErrApiKeyNotFound;       // "api key not found"
extern const Error ErrApiKeyAlreadyExists;  // "api key already exists"

// The part of the store the account manager needs. Every Storage is one.
class UserStorage {
 public:
  virtual ~UserStorage() = default;

  // Removes the account. Fails with ErrUserNotFound when there is none.
  [[nodiscard]] virtual Status DeleteUser(std::string_view username) = 0;
  // Returns the account. Fails with ErrUserNotFound.
  [[nodiscard]] virtual Result<models::User> GetUser(std::string_view username) = 0;
  // Every account; no order is promised (the key-value store: byte order).
  [[nodiscard]] virtual Result<List<models::User>> ListUsers() = 0;
  // Stores the account under its Username, replacing any account there.
  [[nodiscard]] virtual Status SaveUser(const models::User& user) = 0;
};

// Every piece of server state: queues with their messages, cluster nodes,
// accounts and the one settings record.
//
// Operation: records are values. A store keeps its own copy of what it is
// given and hands out copies; a change to a returned record reaches the store
// only through a saving operation.
//
// Concurrency: every operation may be called from any thread at any time;
// each one is atomic with respect to every other on the same store, so no two
// concurrent DequeueMessage calls can count the same delivery of a message. A
// sequence of operations is not atomic.
//
// Limitations: nothing retries. The key-value store may fail any operation
// with an error of its medium (a transaction conflict among them).
class Storage : public UserStorage {
 public:
  // --- Writing operations in completion form ---
  // The same operations as the blocking ones below, the result handed to
  // `done` (see Completion) instead of returned. The request path uses these,
  // so that no thread waits for a disk sync. A store that answers at once
  // need not override them: by default each runs the blocking form and
  // completes on the calling thread.
  virtual void CreateQueue(const models::Queue& queue, Completion<void> done) {
    done(CreateQueue(queue));
  }
  virtual void DeleteQueue(std::string_view name, Completion<void> done) {
    done(DeleteQueue(name));
  }
  virtual void EnqueueMessage(std::string_view queue, const models::Message& message,
                              Completion<void> done) {
    done(EnqueueMessage(queue, message));
  }
  virtual void DequeueMessage(std::string_view queue, Completion<models::Message> done) {
    DequeueMessage(queue, DeliveryOptions{}, std::move(done));
  }
  virtual void AcknowledgeMessage(std::string_view queue, std::string_view id,
                                  Completion<void> done) {
    done(AcknowledgeMessage(queue, id));
  }

  // --- Queues ---
  // Stores a new queue with no messages, its counts as passed. Fails with
  // ErrQueueAlreadyExists (leaving the existing queue untouched).
  [[nodiscard]] virtual Status CreateQueue(const models::Queue& queue) = 0;
  // Returns the queue with its current MessageCount. Fails with ErrQueueNotFound.
  [[nodiscard]] virtual Result<models::Queue> GetQueue(std::string_view name) = 0;
  // Replaces the stored record of the queue named by queue.Name; its messages
  // are not touched. Fails with ErrQueueNotFound.
  [[nodiscard]] virtual Status UpdateQueue(const models::Queue& queue) = 0;
  // Removes the queue and every message it holds. Fails with ErrQueueNotFound.
  [[nodiscard]] virtual Status DeleteQueue(std::string_view name) = 0;
  // Every queue with its current MessageCount.
  [[nodiscard]] virtual Result<List<models::Queue>> ListQueues() = 0;
  [[nodiscard]] virtual Result<int64_t> GetQueueCount() = 0;

  // --- Messages ---
  // Appends the message at the end of the named queue, creating the queue
  // (as NewQueue makes it) when it does not exist. A message whose ID the
  // store already holds is refused and nothing changes.
  [[nodiscard]] virtual Status EnqueueMessage(std::string_view queue,
                                              const models::Message& message) = 0;
  // Hands out the first deliverable message of the queue (CanDeliver), with
  // one more delivery, status "delivered" and LastDeliveredAt now; the message
  // stays in its queue. Fails with ErrMessageNotFound when nothing is
  // deliverable, the queue is empty or does not exist.
  [[nodiscard]] virtual Result<models::Message> DequeueMessage(std::string_view queue) = 0;
  // Returns the held message. Fails with ErrMessageNotFound when the named
  // queue holds no message with that identifier.
  [[nodiscard]] virtual Result<models::Message> GetMessage(std::string_view queue,
                                                           std::string_view id) = 0;
  // Takes the message out of its queue for good. Fails with
  // ErrMessageNotFound when the named queue holds no such message.
  [[nodiscard]] virtual Status AcknowledgeMessage(std::string_view queue, std::string_view id) = 0;
  // Puts the message, its fields as they are, at the end of the named queue.
  // In memory: ErrQueueNotFound for a missing queue. Key-value: creates it.
  [[nodiscard]] virtual Status RequeueMessage(std::string_view queue,
                                              const models::Message& message) = 0;
  // Removes the message without acknowledging it. In memory:
  // ErrMessageNotFound when it is not held. Key-value: succeeds regardless.
  [[nodiscard]] virtual Status DeleteMessage(std::string_view queue, std::string_view id) = 0;
  // The queue's messages in delivery order, whatever their state. In memory:
  // ErrQueueNotFound for a missing queue. Key-value: no list, no error.
  [[nodiscard]] virtual Result<List<models::Message>> ListMessages(std::string_view queue) = 0;
  // Messages the queue holds. In memory: ErrQueueNotFound for a missing
  // queue. Key-value: 0.
  [[nodiscard]] virtual Result<int64_t> GetMessageCount(std::string_view queue) = 0;
  // In memory: messages ever enqueued. Key-value: messages held now.
  [[nodiscard]] virtual Result<int64_t> GetTotalMessages() = 0;

  // --- Batches, purge, redrive, pages ---
  // Appends every message, in order, at the end of the queue (creating it as
  // EnqueueMessage does) in one durable commit: all of them or none. An
  // identifier the store holds already, or one given twice, refuses the whole
  // batch with ErrMessageAlreadyExists.
  virtual void EnqueueMessages(std::string_view queue, std::vector<models::Message> messages,
                               Completion<void> done) = 0;
  // Acknowledges each identifier, in order, in one durable commit. The result
  // has one entry per identifier: success, or what AcknowledgeMessage would
  // fail with (ErrMessageNotFound; an identifier given twice is not found the
  // second time).
  virtual void AcknowledgeMessages(std::string_view queue, std::vector<std::string> ids,
                                   Completion<std::vector<Status>> done) = 0;
  // Removes every message of the queue in one durable commit and keeps the
  // queue (its MessageCount becomes 0). Hands back how many were removed.
  // Fails with ErrQueueNotFound.
  virtual void PurgeQueue(std::string_view queue, Completion<int64_t> done) = 0;
  // Gives exhausted messages a fresh set of deliveries in one durable commit:
  // status "pending", Deliveries 0; they keep their place in the queue. With
  // no `ids`, every exhausted message of the queue; otherwise those of the
  // listed identifiers that are held and exhausted (others are skipped).
  // Hands back how many were redriven. Fails with ErrQueueNotFound.
  virtual void RedriveMessages(std::string_view queue, std::vector<std::string> ids,
                               Completion<int64_t> done) = 0;
  // One page of the queue's messages in delivery order: at most page.limit
  // messages of page.state, starting after page.after. Costs in proportion to
  // the messages it looks at, never to the whole queue. Fails with
  // ErrQueueNotFound for a queue that does not exist (both stores).
  [[nodiscard]] virtual Result<std::vector<models::Message>> ListMessagePage(
      std::string_view queue, const PageRequest& page) = 0;
  // The queue's messages counted by state, from counts the store keeps as it
  // goes (not by reading every message). Fails with ErrQueueNotFound.
  [[nodiscard]] virtual Result<MessageStateCounts> CountMessageStates(std::string_view queue) = 0;
  // The counts of CountMessageStates summed over every queue. A queue
  // deleted while they are read counts as empty. By default asks each queue
  // ListQueues gives; a store others share answers in one statement.
  [[nodiscard]] virtual Result<MessageStateCounts> CountAllMessageStates();

  // --- Nodes ---
  // Stores the node under its ID, replacing any node there.
  [[nodiscard]] virtual Status AddNode(const models::Node& node) = 0;
  // Fails with ErrNodeNotFound.
  [[nodiscard]] virtual Result<models::Node> GetNode(std::string_view id) = 0;
  // Replaces the node stored under node.ID. Fails with ErrNodeNotFound.
  [[nodiscard]] virtual Status UpdateNode(const models::Node& node) = 0;
  // Fails with ErrNodeNotFound.
  [[nodiscard]] virtual Status DeleteNode(std::string_view id) = 0;
  [[nodiscard]] virtual Result<List<models::Node>> ListNodes() = 0;
  [[nodiscard]] virtual Result<int64_t> GetNodeCount() = 0;

  // --- API keys made at run time ---
  // Stores a new key. Fails with ErrApiKeyAlreadyExists when a key of that
  // name, or with that hash, is stored (which stays as it was).
  [[nodiscard]] virtual Status AddApiKey(const ApiKeyRecord& key) = 0;
  // The key whose Hash is `hash`. Fails with ErrApiKeyNotFound. Every
  // process sharing the store finds a key, and stops finding a deleted one,
  // as soon as the change is answered.
  [[nodiscard]] virtual Result<ApiKeyRecord> FindApiKey(std::string_view hash) = 0;
  // Every key, by name in byte order (an empty list for none).
  [[nodiscard]] virtual Result<std::vector<ApiKeyRecord>> ListApiKeys() = 0;
  // Sets the key's LastUsedAt. Fails with ErrApiKeyNotFound.
  [[nodiscard]] virtual Status TouchApiKey(std::string_view name, base::Instant at) = 0;
  // Removes the key. Fails with ErrApiKeyNotFound.
  [[nodiscard]] virtual Status DeleteApiKey(std::string_view name) = 0;

  // --- Holds, delays, delivery limits and dead-letter queues ---
  // A queue's settings (models::QueueSettings) are part of its record: kept
  // by CreateQueue, handed out by GetQueue and ListQueues, and surviving a
  // restart. A queue without settings behaves exactly as queues did before
  // they existed.
  //
  // EnqueueMessage and EnqueueMessages (not RequeueMessage) give each message
  // the queue's limit when it has one (MaxDeliveries), and, when the message
  // has no AvailableAt, the queue's delay (AvailableAt = Timestamp + Delay)
  // when it has one; a message with an AvailableAt in the future is delayed
  // until then. A queue created by an enqueue has no settings.
  //
  // A delayed or held message is not delivered before its AvailableAt, and
  // becomes deliverable again at the latest at the first SettleDue of its
  // queue after that instant (a store may find it sooner). A store calls its
  // DueListener each time it sets an AvailableAt in the future, or at least
  // each time that instant is the earliest of its queue's pending ones (the
  // SettleDue that ends the earliest reports the next in `next`).
  //
  // Dead letters: a message whose deliveries reach its limit in a queue
  // whose settings name a dead-letter queue moves there (a new record in
  // that queue, created as EnqueueMessage creates one: same ID, Content,
  // Timestamp and ExpireAt, status "pending", no deliveries, the dead-letter
  // queue's limit, OriginQueue the queue it left, OriginDeliveries its
  // deliveries; no AvailableAt) - at the delivery that used up its limit
  // when that delivery puts no hold on it, otherwise at the first SettleDue
  // after its hold ends, or when its hold is released. A move is one commit:
  // after a crash the message is in exactly one of the two queues.

  // DequeueMessage with a hold: the message handed out (the first
  // deliverable one, counted as the blocking form counts it) gets
  // AvailableAt = now + hold when the hold is not zero.
  virtual void DequeueMessage(std::string_view queue, const DeliveryOptions& options,
                              Completion<models::Message> done) = 0;
  // Replaces the queue's settings (its messages keep their limits and
  // delays) and hands back the queue's record. Fails with ErrQueueNotFound.
  virtual void SetQueueSettings(std::string_view queue, const models::QueueSettings& settings,
                                Completion<models::Queue> done) = 0;
  // A message on hold in the queue (status "delivered", AvailableAt after
  // now): its hold now ends `hold` from now. Hands back the message as
  // changed. Fails with ErrMessageNotFound for a message the queue does not
  // hold or that is not on hold. The deliveries do not change.
  virtual void ExtendHold(std::string_view queue, std::string_view id,
                          std::chrono::milliseconds hold, Completion<models::Message> done) = 0;
  // A message on hold in the queue: its hold ends now (AvailableAt = now),
  // so it is deliverable at once - or, exhausted in a queue with a
  // dead-letter queue, moves there in the same commit. Hands back the
  // message as it now is (in the dead-letter queue after a move). Fails as
  // ExtendHold does. The deliveries do not change.
  virtual void ReleaseHold(std::string_view queue, std::string_view id,
                           Completion<models::Message> done) = 0;
  // Ends every hold and delay of the queue that is due (AvailableAt at or
  // before now): counts them as their new state, makes them deliverable, and
  // moves the exhausted ones of a queue with a dead-letter queue, all in one
  // commit. A queue that does not exist settles nothing (no error).
  virtual void SettleDue(std::string_view queue, Completion<Settled> done) = 0;
  // Registers the listener (replacing any earlier one; null: none) and calls
  // it at once for every queue holding a message whose hold or delay has
  // not ended, with the earliest such end - what the engine arms its timers
  // with after a restart.
  virtual void SetDueListener(DueListener listener) = 0;
  // Registers the listener for moves at a delivery (replacing any earlier
  // one; null: none). By default a store tells nobody.
  virtual void SetMoveListener(MoveListener listener) { (void)listener; }

  // --- Settings record ---
  // Stores the one settings record, replacing an earlier one.
  [[nodiscard]] virtual Status SaveConfig(const models::Config& config) = 0;
  // Fails with ConfigNotFound() when none was saved.
  [[nodiscard]] virtual Result<models::Config> GetConfig() = 0;

  // Ends the store's life: the in-memory store drops its contents, the
  // key-value store closes its database.
  [[nodiscard]] virtual Status Close() = 0;

  // --- Health and figures ---
  // Whether a write could be taken now: fails with the reason it would be
  // refused (the key-value store: closed, its log failed, or its disk short
  // of space). Writes nothing. By default a store is always writable.
  [[nodiscard]] virtual Status Writable() { return {}; }
  // The commit figures of a store that commits through a log; none for a
  // store that does not (the default).
  virtual std::optional<CommitFigures> Figures() const { return std::nullopt; }

  // --- Event-loop threads ---
  // For a thread that runs an event loop (an HTTP server's I/O thread).
  // After RunTurnsOnThisThread, the changes this thread writes through the
  // completion forms do not sync one by one: their completions wait until
  // the thread calls SyncTurn, which makes everything it wrote since its
  // last turn durable with one sync and then runs those completions on this
  // thread. The thread must call SyncTurn each time it has run every ready
  // handler, before it waits for more work, and once before it ends. A
  // store that completes without waiting for a sync ignores both.
  virtual void RunTurnsOnThisThread() {}
  virtual void SyncTurn() {}
  // True when the completion forms never block the calling thread for long
  // (they decide, write and hand the wait for durability on), so that they
  // may run on an event loop's thread. False by default.
  virtual bool CompletesWithoutBlocking() const { return false; }

  // True when other processes change this store's messages too (several
  // nodes on one database), so a process does not see every message that
  // becomes deliverable. False by default.
  virtual bool SharedWithOtherProcesses() const { return false; }
  // Of `queues`, those that may hold a message deliverable now: what a
  // process waiting for messages of many queues looks at once per recheck,
  // instead of one delivery attempt per queue. A store others share answers
  // in one round trip; by default every queue given is named (an attempt
  // then finds out).
  [[nodiscard]] virtual Result<std::vector<std::string>> QueuesWithDeliverable(
      std::vector<std::string> queues) {
    return queues;
  }
};

}  // namespace storage
