#pragma once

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
// time under the lock and goes on after the last one it looked at, so a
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
// a new one to the dead-letter queue under the same lock.
//
// Concurrency: one reader-writer lock guards everything; reads share it,
// every change (a delivery included) holds it alone. The store calls nothing
// outside itself but the clock while holding it.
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
  // Batches: one pass under the lock, all or nothing for an enqueue.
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
    models::Queue record;
    // Cells in arrival order; a null cell is a hole left by a message that
    // was acknowledged or deleted. cells[i] holds message number base + i.
    std::deque<Cell::Ptr> cells;
    uint64_t base = 0;
    size_t holes = 0;
    // Delivery resumes at this number (see the class comment).
    uint64_t cursor = 0;
    // Whether a message before the cursor was passed over as expired, and
    // the latest clock reading at which one was.
    bool expired_behind = false;
    base::Instant expired_as_of;

    // Held messages by state; `held` is size().
    MessageStateCounts counts;
    // The highest identifier that came into the queue, and the messages held
    // whose identifier was below it when they came, in identifier order.
    std::string top_id;
    struct ByID {
      using is_transparent = void;
      bool operator()(const Cell* a, const Cell* b) const { return a->ID() < b->ID(); }
      bool operator()(const Cell* a, std::string_view b) const { return a->ID() < b; }
      bool operator()(std::string_view a, const Cell* b) const { return a < b->ID(); }
    };
    std::set<Cell*, ByID> out_of_order;

    // Waiting messages by the end of their wait; an entry whose cell no
    // longer waits until that instant is stale and skipped.
    struct Timer {
      base::Instant at;
      uint64_t seq;
      bool operator>(const Timer& other) const { return at > other.at; }
    };
    std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers;
    // Positions behind the cursor whose messages became deliverable again.
    std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<>> returned;
    // Raised by each pack (which renumbers the cells).
    uint64_t packs = 0;

    uint64_t end() const { return base + cells.size(); }
    size_t size() const { return cells.size() - holes; }
  };
  // Hashing and equality that let string_view look up string keys.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <typename V>
  using Map = std::unordered_map<std::string, V, Hash, std::equal_to<>>;

  QueueState* findQueue(std::string_view name) const REQUIRES_SHARED(mu_);
  // The cell of `id` if the named queue holds it, or null.
  Cell* locate(std::string_view queue, std::string_view id) const REQUIRES_SHARED(mu_);
  void append(QueueState& q, const models::Message& message) REQUIRES(mu_);
  // Takes the message out of its queue and the index.
  void remove(Cell* cell) REQUIRES(mu_);
  // Drops the holes of a queue and numbers its messages afresh.
  void pack(QueueState& q) REQUIRES(mu_);
  // The cell at `seq`, or null for a hole or a number outside the queue.
  static Cell* cellAt(const QueueState& q, uint64_t seq);
  // Whether a delivery may hand the cell out at `now`.
  static bool deliverable(const Cell& cell, const base::Instant& now);
  // The delivery of a blocking or completion-form dequeue.
  Result<models::Message> dequeue(std::string_view queue, const DeliveryOptions& options)
      REQUIRES(mu_);
  // Counts one delivery of `cell` with `hold`; hands back the message as the
  // consumer gets it and whether it stays deliverable. The cell may be gone
  // afterwards (moved to the dead-letter queue).
  struct Delivery {
    models::Message message;
    bool deliverable_after;
  };
  Delivery deliver(QueueState& q, Cell* cell, const base::Instant& now,
                   std::chrono::milliseconds hold) REQUIRES(mu_);
  // Puts the cell on hold (or delays it) until `at`.
  void wait(QueueState& q, Cell& cell, base::Instant at) REQUIRES(mu_);
  // Ends the cell's wait (its hold released or its time come).
  void endWait(QueueState& q, Cell& cell, const base::Instant& now) REQUIRES(mu_);
  // The cell of a timer entry that is still current, or null.
  static Cell* timerCell(const QueueState& q, const QueueState::Timer& timer);
  // Drops stale entries from the top of the timer heap.
  static void dropStaleTimers(QueueState& q);
  // Whether the queue's settings name a dead-letter queue other than itself.
  static bool hasDeadLetter(const QueueState& q);
  // Moves the cell to its queue's dead-letter queue; hands back the new record.
  models::Message moveToDeadLetter(QueueState& q, Cell* cell) REQUIRES(mu_);
  QueueState& queueOrNew(std::string_view name) REQUIRES(mu_);
  // The first position (index into cells) from which the in-order messages
  // all have identifiers above `after`.
  static size_t firstInOrderAfter(const QueueState& q, std::string_view after);
  // A page walks at most this many messages under one hold of the lock.
  static constexpr size_t kPageStep = 4096;

  // Guards everything below.
  mutable base::SharedMutex mu_;
  Map<std::unique_ptr<QueueState>> queues_ GUARDED_BY(mu_);
  MessageIndex<Cell, &MemoryStorage::CellID> index_ GUARDED_BY(mu_);
  Map<models::Node> nodes_ GUARDED_BY(mu_);
  Map<models::User> users_ GUARDED_BY(mu_);
  // By name in byte order, and the names by hash.
  std::map<std::string, ApiKeyRecord, std::less<>> api_keys_ GUARDED_BY(mu_);
  Map<std::string> api_key_names_ GUARDED_BY(mu_);
  std::optional<models::Config> config_ GUARDED_BY(mu_);
  DueListener listener_ GUARDED_BY(mu_);
  MoveListener move_listener_ GUARDED_BY(mu_);
  int64_t total_msgs_ GUARDED_BY(mu_) = 0;
};

}  // namespace storage
