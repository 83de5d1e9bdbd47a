#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/striped_counter.h"
#include "storage/message_index.h"
#include "storage/storage.h"

namespace storage {

// The store that keeps everything in process memory; nothing survives the
// process.
//
// Operation: each queue keeps its messages in arrival order in a deque of
// cells, each message numbered by its arrival; the index maps an identifier
// to its queue and number, so acknowledging or deleting any message is a
// hash lookup and leaves a hole in its cell. Holes at the head are dropped at
// once; when holes elsewhere outnumber the messages, the queue is packed and
// renumbered. A per-queue cursor marks where delivery resumes: every message
// before it has used up its deliveries, carries a status that cannot be
// delivered, or had expired, so a delivery does not walk past them again. A
// message only leaves the deliverable part for good, except an expired one:
// if the clock ever reads earlier than when one was found expired, the next
// delivery walks the queue from its head again. Delivery and acknowledgement
// thus cost amortised O(1), whatever the depth and however many used-up
// messages sit at the head.
//
// Each queue counts its messages by state (MessageState) as they change, so
// CountMessageStates reads four numbers. Pages (ListMessagePage) follow
// identifier order, which is the delivery order of every message whose
// identifier sorts after all those that came into its queue before it (every
// message the engine makes: its identifiers grow with time). A message that
// arrives with a lower identifier (requeued, say) is delivered from its place
// at the end but paged where its identifier sorts: such messages are kept in
// a small ordered set of their own, and a page merges that set with the
// ascending run of the others, found by a binary search over the queue. So a
// page can start after any identifier, held or not, and never skips or
// repeats a message held throughout a walk. A page that filters by state
// may step over many messages for each it keeps: it walks kPageStep at a
// time under the queue's lock and goes on after the last one it looked at, so a
// deep queue holds writers up for one step, never for the whole walk.
// Purge and redrive are one pass over the queue.
//
// Holds and delays: a message that waits for its AvailableAt is marked
// waiting in its cell and stays so until its queue is settled (SettleDue) or
// its hold released; the cursor passes it like any message that cannot be
// delivered, and a per-queue timer heap (by AvailableAt) finds it when its
// time comes, so waiting messages cost nothing while they wait, however many
// lie at the head. One that becomes deliverable again behind the cursor goes
// into a second heap, by position, which delivery looks at before the
// cursor: the first deliverable message in queue order is still the one
// handed out. A dead-letter move takes the cell out of its queue and appends
// a new one to the dead-letter queue, holding both queues' locks.
//
// Concurrency: each queue has a reader-writer lock of its own; reads of a
// queue share it, every change (a delivery included) holds it alone. Queues
// are found by name in a table split into shards by a hash of the name, and
// the identifier index is split the same way by a hash of the identifier,
// each shard with its own lock, held only for the lookup or change (a batch
// holds the shards of all its identifiers at once, taken in order); the
// message total is atomic. So work on different queues shares no lock, and
// the threads of a server each serving their own queues never wait for one
// another. A delivery, release or settle that may move a message to the
// dead-letter queue holds that queue's lock too; the two are taken in
// address order, so queues that name each other never wait on each other.
// Lock order: queue locks, then table shards, then index shards. Nodes,
// users, API keys and the settings record, none of them on the message
// path, share one more lock. A queue keeps its own copy of the due and move
// listeners, and tells its due listener only of an instant earlier than any
// it still has pending (the earliest is always told: the settle that ends
// it reports the next). The store calls nothing outside itself but the
// clock and the listeners while holding a lock.
//
// Limitations: no bound on queue or store size. ListQueues, ListNodes and
// ListUsers follow hash order. After Close every read answers as for an
// empty store, except GetTotalMessages and GetConfig.
class MemoryStorage final : public Storage {
 public:
  MemoryStorage() = default;
  MemoryStorage(const MemoryStorage&) = delete;
  MemoryStorage& operator=(const MemoryStorage&) = delete;

  // The completion forms beside the blocking ones overridden here.
  using Storage::AcknowledgeMessage;
  using Storage::CreateQueue;
  using Storage::DeleteQueue;
  using Storage::DequeueMessage;
  using Storage::EnqueueMessage;

  Status CreateQueue(const models::Queue& queue) override;
  Result<models::Queue> GetQueue(std::string_view name) override;
  Status UpdateQueue(const models::Queue& queue) override;
  Status DeleteQueue(std::string_view name) override;
  Result<List<models::Queue>> ListQueues() override;
  Result<int64_t> GetQueueCount() override;

  Status EnqueueMessage(std::string_view queue, const models::Message& message) override;
  Result<models::Message> DequeueMessage(std::string_view queue) override;
  Result<models::Message> GetMessage(std::string_view queue, std::string_view id) override;
  Status AcknowledgeMessage(std::string_view queue, std::string_view id) override;
  // Batches: one pass under the queue's lock, all or nothing for an enqueue.
  void EnqueueMessages(std::string_view queue, std::vector<models::Message> messages,
                       Completion<void> done) override;
  void AcknowledgeMessages(std::string_view queue, std::vector<std::string> ids,
                           Completion<std::vector<Status>> done) override;
  Status RequeueMessage(std::string_view queue, const models::Message& message) override;
  Status DeleteMessage(std::string_view queue, std::string_view id) override;
  Result<List<models::Message>> ListMessages(std::string_view queue) override;
  Result<int64_t> GetMessageCount(std::string_view queue) override;
  Result<int64_t> GetTotalMessages() override;

  Status AddNode(const models::Node& node) override;
  Result<models::Node> GetNode(std::string_view id) override;
  Status UpdateNode(const models::Node& node) override;
  Status DeleteNode(std::string_view id) override;
  Result<List<models::Node>> ListNodes() override;
  Result<int64_t> GetNodeCount() override;

  Status SaveUser(const models::User& user) override;
  Result<models::User> GetUser(std::string_view username) override;
  Result<List<models::User>> ListUsers() override;
  Status DeleteUser(std::string_view username) override;

  Status AddApiKey(const ApiKeyRecord& key) override;
  Result<ApiKeyRecord> FindApiKey(std::string_view hash) override;
  Result<std::vector<ApiKeyRecord>> ListApiKeys() override;
  Status TouchApiKey(std::string_view name, base::Instant at) override;
  Status DeleteApiKey(std::string_view name) override;

  Status SaveConfig(const models::Config& config) override;
  Result<models::Config> GetConfig() override;

  Status Close() override;

  void PurgeQueue(std::string_view queue, Completion<int64_t> done) override;
  void RedriveMessages(std::string_view queue, std::vector<std::string> ids,
                       Completion<int64_t> done) override;
  Result<std::vector<models::Message>> ListMessagePage(std::string_view queue,
                                                       const PageRequest& page) override;
  Result<MessageStateCounts> CountMessageStates(std::string_view queue) override;

  // Holds, delays, delivery limits and dead letters (see Storage).
  void DequeueMessage(std::string_view queue, const DeliveryOptions& options,
                      Completion<models::Message> done) override;
  void SetQueueSettings(std::string_view queue, const models::QueueSettings& settings,
                        Completion<models::Queue> done) override;
  void ExtendHold(std::string_view queue, std::string_view id, std::chrono::milliseconds hold,
                  Completion<models::Message> done) override;
  void ReleaseHold(std::string_view queue, std::string_view id,
                   Completion<models::Message> done) override;
  void SettleDue(std::string_view queue, Completion<Settled> done) override;
  void SetDueListener(DueListener listener) override;
  void SetMoveListener(MoveListener listener) override;
  bool CompletesWithoutBlocking() const override { return true; }

 private:
  struct QueueState;

  // One held message, packed: the fixed fields, then its identifier and
  // content in the same allocation. Fields that messages made by the engine
  // never carry (an expiry, an acknowledgement time, a status other than the
  // three known ones, a Queue field other than the queue's name) live in an
  // extra record made only when needed. A million messages of 100 bytes thus
  // cost about 300 bytes each rather than 450.
  class Cell {
   public:
    struct Deleter {
      void operator()(Cell* cell) const;
    };
    using Ptr = std::unique_ptr<Cell, Deleter>;

    static Ptr Make(const models::Message& message, std::string_view queue_name, QueueState* queue,
                    uint64_t seq);

    std::string_view ID() const { return {text(), id_len_}; }
    models::Message ToMessage() const;
    // The fields the delivery rule reads and a delivery changes (status,
    // deliveries and their limit, expiry, last delivery), in a record
    // without identifier or content: the message record decides.
    models::Message DeliveryState() const;
    // Takes status, deliveries and last delivery from `m`, as a delivery
    // changed them.
    void SetDeliveryState(const models::Message& m);
    // The state the message counts under (see StateOf).
    MessageState State() const;
    // Whether a redrive gives it a fresh set of deliveries: exhausted, and
    // its limit allows at least one.
    bool Redrivable() const { return State() == MessageState::kExhausted && max_deliveries_ > 0; }
    // Status "pending" and no deliveries.
    void Redrive();
    // Whether its identifier sorted after every one that came into its queue
    // before it (see the class comment).
    bool InOrder() const { return in_order_; }
    void SetInOrder(bool in_order) { in_order_ = in_order; }
    // Waiting for its AvailableAt (as of the last settle of its queue).
    bool Waiting() const { return waiting_; }
    std::optional<base::Instant> AvailableAt() const {
      return extras_ ? extras_->available_at : std::nullopt;
    }
    void SetAvailableAt(base::Instant at, bool waiting);
    void EndWait() { waiting_ = false; }
    bool Delivered() const { return status_ == kDelivered; }
    bool Exhausted() const { return deliveries_ >= max_deliveries_; }

    QueueState* queue;
    uint64_t seq;

   private:
    enum Status : uint8_t { kPending, kDelivered, kAcknowledged, kOther };
    struct Extras {
      std::optional<base::Instant> expire_at;
      base::Instant acknowledged_at;
      std::optional<std::string> queue_field;  // when it differs from the queue's name
      std::string status;                      // when kOther
      std::optional<base::Instant> available_at;
      std::string origin_queue;
      int64_t origin_deliveries = 0;
    };

    Cell() = default;
    void setStatus(std::string_view status);
    std::string_view status() const;
    const char* text() const { return reinterpret_cast<const char*>(this + 1); }
    char* text() { return reinterpret_cast<char*>(this + 1); }

    int64_t deliveries_ = 0;
    int64_t max_deliveries_ = 0;
    base::Instant timestamp_;
    base::Instant last_delivered_at_;
    std::unique_ptr<Extras> extras_;
    uint32_t id_len_ = 0;
    uint32_t content_len_ = 0;
    Status status_ = kPending;
    bool in_order_ = true;
    bool waiting_ = false;
  };
  static std::string_view CellID(const Cell& cell) { return cell.ID(); }

  struct QueueState {
    QueueState(std::string queue_name, models::Queue queue_record, DueListener due,
               MoveListener move)
        : name(std::move(queue_name)),
          record(std::move(queue_record)),
          due_listener(std::move(due)),
          move_listener(std::move(move)) {}

    // The queue's name, never changed (a cell reads it without the lock).
    const std::string name;
    mutable base::SharedMutex mu;
    // Set when the queue is deleted (or the store closed): it is no longer
    // in the table, and an operation that found it before looks again.
    bool dropped GUARDED_BY(mu) = false;
    models::Queue record GUARDED_BY(mu);
    // Copies of the store's listeners (see SetDueListener).
    DueListener due_listener GUARDED_BY(mu);
    MoveListener move_listener GUARDED_BY(mu);
    // Cells in arrival order; a null cell is a hole left by a message that
    // was acknowledged or deleted. cells[i] holds message number base + i.
    std::deque<Cell::Ptr> cells GUARDED_BY(mu);
    uint64_t base GUARDED_BY(mu) = 0;
    size_t holes GUARDED_BY(mu) = 0;
    // Delivery resumes at this number (see the class comment).
    uint64_t cursor GUARDED_BY(mu) = 0;
    // Whether a message before the cursor was passed over as expired, and
    // the latest clock reading at which one was.
    bool expired_behind GUARDED_BY(mu) = false;
    base::Instant expired_as_of GUARDED_BY(mu);

    // Held messages by state; `held` is size().
    MessageStateCounts counts GUARDED_BY(mu);
    // The highest identifier that came into the queue, and the messages held
    // whose identifier was below it when they came, in identifier order.
    std::string top_id GUARDED_BY(mu);
    struct ByID {
      using is_transparent = void;
      bool operator()(const Cell* a, const Cell* b) const { return a->ID() < b->ID(); }
      bool operator()(const Cell* a, std::string_view b) const { return a->ID() < b; }
      bool operator()(std::string_view a, const Cell* b) const { return a < b->ID(); }
    };
    std::set<Cell*, ByID> out_of_order GUARDED_BY(mu);

    // Waiting messages by the end of their wait; an entry whose cell no
    // longer waits until that instant is stale and skipped.
    struct Timer {
      base::Instant at;
      uint64_t seq;
      bool operator>(const Timer& other) const { return at > other.at; }
    };
    std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers GUARDED_BY(mu);
    // Positions behind the cursor whose messages became deliverable again.
    std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<>> returned GUARDED_BY(mu);
    // Raised by each pack (which renumbers the cells).
    uint64_t packs GUARDED_BY(mu) = 0;

    uint64_t end() const REQUIRES_SHARED(mu) { return base + cells.size(); }
    size_t size() const REQUIRES_SHARED(mu) { return cells.size() - holes; }
  };
  using QueuePtr = std::shared_ptr<QueueState>;
  // Hashing and equality that let string_view look up string keys.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <typename V>
  using Map = std::unordered_map<std::string, V, Hash, std::equal_to<>>;

  // The queues' table and the identifier index are split into shards by
  // the top bits of a key's hash (an index shard places an identifier by the
  // low bits). A batch holds the index shards of all its identifiers at
  // once, so there are fewer of those.
  static constexpr size_t kTableShards = 64;
  static constexpr size_t kIndexShards = 32;
  static size_t tableShard(std::string_view name) { return Hash{}(name) >> 58; }
  static size_t indexShard(std::string_view id) { return Hash{}(id) >> 59; }
  static_assert(kTableShards == size_t{1} << 6 && kIndexShards == size_t{1} << 5);
  struct alignas(64) TableShard {
    mutable base::SharedMutex mu;
    Map<QueuePtr> queues GUARDED_BY(mu);
  };
  struct alignas(64) IndexShard {
    mutable base::Mutex mu;
    MessageIndex<Cell, &MemoryStorage::CellID> index GUARDED_BY(mu);
  };

  // The queue of that name in the table, or null. It may be dropped by the
  // time its lock is taken: a dropped queue is as good as none.
  QueuePtr findQueue(std::string_view name) const;
  // The queue of that name, made (with no settings) when there is none.
  QueuePtr queueOrNew(std::string_view name);
  // Makes a queue and enters it in its shard.
  QueuePtr makeQueue(TableShard& shard, std::string_view name, models::Queue record)
      REQUIRES(shard.mu);
  // Takes the queue out of the table and drops it: its messages leave the
  // index. Whether it was there.
  bool dropQueue(std::string_view name);
  // Every queue in the table.
  std::vector<QueuePtr> allQueues() const;

  // A queue's lock held for a change that may move a message to its
  // dead-letter queue, with that queue's lock too when its settings name one.
  class MoveLock;
  // Takes a MoveLock on the named queue; false when there is no such queue.
  // The dead-letter queue is made if need be when `make_target`; otherwise
  // only one that exists is locked, and an operation that finds it must
  // move a message there while there is none asks again with `make_target`
  // (so that a queue that merely names one does not make it).
  bool lockForMoves(std::string_view name, bool make_target, MoveLock& lock);
  // Erases every message of the queue from the index and empties it.
  void clearMessages(QueueState& q) REQUIRES(q.mu);

  // The cell of `id` if queue `q` holds it, or null.
  Cell* locate(const QueueState& q, std::string_view id) const REQUIRES_SHARED(q.mu);
  // Whether a message of any queue has that identifier.
  bool indexed(std::string_view id) const;
  // Enters the cells into the index, all or none: false (and nothing
  // entered) when an identifier is there already or twice among them.
  bool indexAll(const std::vector<Cell*>& cells);
  // Adds a made cell (its identifier already in the index) to the queue.
  void append(QueueState& q, Cell::Ptr cell, const models::Message& message) REQUIRES(q.mu);
  // Makes the message's cell and adds it to the queue; false (and nothing
  // changed) when its identifier is held already.
  bool appendNew(QueueState& q, const models::Message& message) REQUIRES(q.mu);
  // Takes the message out of its queue and the index.
  void remove(QueueState& q, Cell* cell) REQUIRES(q.mu);
  // Takes the cell out of its queue but leaves its identifier in the index
  // (for the cell that takes its place elsewhere).
  void unlink(QueueState& q, Cell* cell) REQUIRES(q.mu);
  // Drops the holes of a queue and numbers its messages afresh.
  static void pack(QueueState& q) REQUIRES(q.mu);
  // The cell at `seq`, or null for a hole or a number outside the queue.
  static Cell* cellAt(const QueueState& q, uint64_t seq) REQUIRES_SHARED(q.mu);
  // Whether a delivery may hand the cell out at `now`.
  static bool deliverable(const Cell& cell, const base::Instant& now);
  // The delivery of a blocking or completion-form dequeue; `target` is the
  // queue's dead-letter queue, locked too, or null when it names none.
  // `needs_target` is set (and nothing changed) when the delivery would
  // move the message to a dead-letter queue that is not there yet.
  Result<models::Message> dequeue(QueueState& q, QueueState* target, const DeliveryOptions& options,
                                  bool& needs_target) REQUIRES(q.mu);
  // Takes the locks a delivery needs and delivers.
  Result<models::Message> dequeue(std::string_view queue, const DeliveryOptions& options);
  // Counts one delivery of `cell` with `hold`; hands back the message as the
  // consumer gets it and whether it stays deliverable. The cell may be gone
  // afterwards (moved to the dead-letter queue).
  struct Delivery {
    models::Message message;
    bool deliverable_after;
  };
  Delivery deliver(QueueState& q, QueueState* target, Cell* cell, const base::Instant& now,
                   std::chrono::milliseconds hold) REQUIRES(q.mu);
  // Puts the cell on hold (or delays it) until `at`.
  static void wait(QueueState& q, Cell& cell, base::Instant at) REQUIRES(q.mu);
  // Adds a timer at `at`, telling the listener when it is the queue's
  // earliest.
  static void addTimer(QueueState& q, base::Instant at, uint64_t seq) REQUIRES(q.mu);
  // Ends the cell's wait (its hold released or its time come).
  static void endWait(QueueState& q, Cell& cell, const base::Instant& now) REQUIRES(q.mu);
  // The cell of a timer entry that is still current, or null.
  static Cell* timerCell(const QueueState& q, const QueueState::Timer& timer) REQUIRES_SHARED(q.mu);
  // Drops stale entries from the top of the timer heap.
  static void dropStaleTimers(QueueState& q) REQUIRES(q.mu);
  // Whether the queue's settings name a dead-letter queue other than itself.
  static bool hasDeadLetter(const QueueState& q) REQUIRES_SHARED(q.mu);
  // Moves the cell to its queue's dead-letter queue `target`; hands back
  // the new record.
  models::Message moveToDeadLetter(QueueState& q, QueueState& target, Cell* cell)
      REQUIRES(q.mu, target.mu);
  // The first position (index into cells) from which the in-order messages
  // all have identifiers above `after`.
  static size_t firstInOrderAfter(const QueueState& q, std::string_view after)
      REQUIRES_SHARED(q.mu);
  // A page walks at most this many messages under one hold of the lock.
  static constexpr size_t kPageStep = 4096;

  std::array<TableShard, kTableShards> table_;
  std::array<IndexShard, kIndexShards> index_;
  base::StripedCounter total_msgs_;

  // Guards the listeners each new queue copies.
  mutable base::SharedMutex listeners_mu_;
  DueListener listener_ GUARDED_BY(listeners_mu_);
  MoveListener move_listener_ GUARDED_BY(listeners_mu_);

  // Guards everything below.
  mutable base::SharedMutex mu_;
  Map<models::Node> nodes_ GUARDED_BY(mu_);
  Map<models::User> users_ GUARDED_BY(mu_);
  // By name in byte order, and the names by hash.
  std::map<std::string, ApiKeyRecord, std::less<>> api_keys_ GUARDED_BY(mu_);
  Map<std::string> api_key_names_ GUARDED_BY(mu_);
  std::optional<models::Config> config_ GUARDED_BY(mu_);
};

}  // namespace storage
