/*
 * Keeps queues with their messages, nodes, users, API keys and one settings record in memory. A
 * queue name leads through a sharded table to a QueueState, whose lock guards its deque of cells,
 * its cursor, timers and counts; a second sharded index, common to the queues, leads from a
 * message identifier to its cell. An operation finds the queue, locks it, looks at `dropped`, and
 * only then touches cells, taking index locks inside the queue lock. Delivery walks on from the
 * cursor, SettleDue ends holds and delays, and used-up messages move to a dead-letter queue with
 * both queues locked.
 */
#include "storage/memory_storage.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>
#include <utility>

#include "storage/message_state.h"

namespace storage {
namespace {

// Copies the values out in the map's own order. The caller must hold the lock that guards the map
// until this returns; the copies need no lock afterwards.
template <typename Map>
auto Values(const Map& map) {
  std::vector<typename Map::mapped_type> out;
  out.reserve(map.size());
  for (const auto& [key, value] : map) out.push_back(value);
  return out;
}

}  // namespace

// --- Cells ---

void MemoryStorage::Cell::Deleter::operator()(Cell* cell) const {
  // Make builds the cell by placement new in a block larger than sizeof(Cell), so destructor and
  // raw deallocation have to be called apart; a plain delete expression would not match that
  // allocation.
  cell->~Cell();
  ::operator delete(cell);
}

// One allocation holds the cell, then the identifier's bytes, then the content's: a 4-byte
// identifier with 10 bytes of content takes sizeof(Cell) + 14. `seq` must be the place the cell
// will take in the queue's deque, since lookups turn it straight into a deque index. The cell is
// neither indexed nor counted yet, so dropping it needs no undoing.
MemoryStorage::Cell::Ptr MemoryStorage::Cell::Make(const models::Message& m,
                                                   std::string_view queue_name, QueueState* queue,
                                                   uint64_t seq) {
  void* raw = ::operator new(sizeof(Cell) + m.ID.size() + m.Content.size());
  Ptr cell(new (raw) Cell());
  cell->queue = queue;
  cell->seq = seq;
  cell->deliveries_ = m.Deliveries;
  cell->max_deliveries_ = m.MaxDeliveries;
  cell->timestamp_ = m.Timestamp;
  cell->last_delivered_at_ = m.LastDeliveredAt;
  cell->id_len_ = static_cast<uint32_t>(m.ID.size());
  cell->content_len_ = static_cast<uint32_t>(m.Content.size());
  std::memcpy(cell->text(), m.ID.data(), m.ID.size());
  std::memcpy(cell->text() + m.ID.size(), m.Content.data(), m.Content.size());
  // The seldom used fields get a block of their own only when one of them is set, which keeps the
  // common cell small. The queue field is stored only where it differs from the queue's name;
  // ToMessage fills in the name otherwise.
  if (m.ExpireAt || !m.AcknowledgedAt.IsZero() || m.Queue != queue_name || m.AvailableAt ||
      !m.OriginQueue.empty()) {
    cell->extras_ = std::make_unique<Extras>();
    cell->extras_->expire_at = m.ExpireAt;
    cell->extras_->acknowledged_at = m.AcknowledgedAt;
    if (m.Queue != queue_name) cell->extras_->queue_field = m.Queue;
    cell->extras_->available_at = m.AvailableAt;
    cell->extras_->origin_queue = m.OriginQueue;
    cell->extras_->origin_deliveries = m.OriginDeliveries;
  }
  // Comes after the extras are made: an unknown status is kept in them, and making them later
  // would replace the block and lose that text.
  cell->setStatus(m.Status);
  return cell;
}

// Packs the three known statuses into an enum value and keeps the text of a different one in the
// extras. It does not touch the queue's counts, so a caller with a counted cell must take the old
// state out before and put the new one in after.
void MemoryStorage::Cell::setStatus(std::string_view status) {
  if (status == models::kStatusPending) {
    status_ = kPending;
  } else if (status == models::kStatusDelivered) {
    status_ = kDelivered;
  } else if (status == models::kStatusAcknowledged) {
    status_ = kAcknowledged;
  } else {
    status_ = kOther;
    if (!extras_) extras_ = std::make_unique<Extras>();
    extras_->status = status;
  }
}

std::string_view MemoryStorage::Cell::status() const {
  switch (status_) {
    case kPending:
      return models::kStatusPending;
    case kDelivered:
      return models::kStatusDelivered;
    case kAcknowledged:
      return models::kStatusAcknowledged;
    case kOther:
      break;
  }
  // Reached only with kOther, which setStatus sets together with making the extras, so the pointer
  // is not null here. The view points into the cell and lasts no longer than that text does.
  return extras_->status;
}

// Rebuilds a full record with its own copies of the texts, so the result stays valid once the
// queue's lock is released or the cell is gone.
models::Message MemoryStorage::Cell::ToMessage() const {
  models::Message m;
  m.ID.assign(text(), id_len_);
  m.Queue = extras_ && extras_->queue_field ? *extras_->queue_field : queue->name;
  m.Content.assign(text() + id_len_, content_len_);
  m.Timestamp = timestamp_;
  m.Status = status();
  m.Deliveries = deliveries_;
  m.MaxDeliveries = max_deliveries_;
  m.LastDeliveredAt = last_delivered_at_;
  if (extras_) {
    m.ExpireAt = extras_->expire_at;
    m.AcknowledgedAt = extras_->acknowledged_at;
    m.AvailableAt = extras_->available_at;
    m.OriginQueue = extras_->origin_queue;
    m.OriginDeliveries = extras_->origin_deliveries;
  }
  return m;
}

// `waiting` takes part in State(), so a counted cell must be taken out of the counts before a call
// that changes it. No timer is made here: wait and append add one themselves.
void MemoryStorage::Cell::SetAvailableAt(base::Instant at, bool waiting) {
  if (!extras_) extras_ = std::make_unique<Extras>();
  extras_->available_at = at;
  waiting_ = waiting;
}

// A partial message with just the fields the delivery rules look at. Identifier and content are
// left empty, which spares copying them for each cell a walk passes.
models::Message MemoryStorage::Cell::DeliveryState() const {
  models::Message m;
  m.Status = status();
  m.Deliveries = deliveries_;
  m.MaxDeliveries = max_deliveries_;
  m.LastDeliveredAt = last_delivered_at_;
  if (extras_) m.ExpireAt = extras_->expire_at;
  return m;
}

// Writes back what a delivery changes. The delivery limit and the expiry stay as the cell has
// them, even if `m` carries others.
void MemoryStorage::Cell::SetDeliveryState(const models::Message& m) {
  setStatus(m.Status);
  deliveries_ = m.Deliveries;
  last_delivered_at_ = m.LastDeliveredAt;
}

// The state under which the cell is counted. Waiting is looked at first, so a message on hold for
// its last delivery, say 3 of 3, counts as on hold and becomes exhausted only when the wait ends.
// Each change to a field read here must sit between a CountState of -1 and one of +1, or the
// counts drift.
MessageState MemoryStorage::Cell::State() const {
  if (waiting_) {
    if (status_ == kDelivered) return MessageState::kOnHold;
    if (status_ == kPending) return MessageState::kDelayed;
  }
  if (deliveries_ >= max_deliveries_) return MessageState::kExhausted;
  if (status_ == kPending) return MessageState::kPending;
  if (status_ == kDelivered) return MessageState::kDelivered;
  return MessageState::kAny;
}

// Gives the message its full number of deliveries back. The status is set directly because
// kPending needs no text in the extras.
void MemoryStorage::Cell::Redrive() {
  deliveries_ = 0;
  status_ = kPending;
}

// --- The table of queues and the index ---

// Holds a queue's lock and, when the queue names a dead-letter queue that is
// there (or was made for it), that queue's lock too, until it goes.
class MemoryStorage::MoveLock {
 public:
  MoveLock() = default;
  MoveLock(const MoveLock&) = delete;
  MoveLock& operator=(const MoveLock&) = delete;
  ~MoveLock() { release(); }

  QueueState& queue() const { return *queue_; }
  QueueState* target() const { return target_.get(); }

 private:
  friend class MemoryStorage;
  void release() NO_THREAD_SAFETY_ANALYSIS {
    // Unlocked before the pointers are let go: a queue dropped from the table may have its last
    // reference here, and its mutex would go with it.
    if (target_ != nullptr) target_->mu.unlock();
    if (queue_ != nullptr) queue_->mu.unlock();
    target_.reset();
    queue_.reset();
  }

  QueuePtr queue_;
  QueuePtr target_;
};

// The shared pointer keeps the queue alive after the table lock is released, but not in the table.
// It can be dropped before the caller gets its lock, so callers look at `dropped` once they hold
// it.
MemoryStorage::QueuePtr MemoryStorage::findQueue(std::string_view name) const {
  const TableShard& shard = table_[tableShard(name)];
  base::ReaderLock lock(shard.mu);
  auto it = shard.queues.find(name);
  return it == shard.queues.end() ? nullptr : it->second;
}

MemoryStorage::QueuePtr MemoryStorage::queueOrNew(std::string_view name) {
  if (QueuePtr q = findQueue(name)) return q;
  TableShard& shard = table_[tableShard(name)];
  base::WriterLock lock(shard.mu);
  // Looked up again under the writer lock, because another thread may have made the queue since
  // findQueue released the reader lock.
  auto it = shard.queues.find(name);
  if (it != shard.queues.end()) return it->second;
  return makeQueue(shard, name, models::NewQueue(std::string(name)));
}

// The caller holds the shard's writer lock and has seen that the name is absent; with the name
// present, emplace would keep the old queue and this would return one that is not in the table.
// The listeners are copied into the queue, so later calls need no listener lock.
MemoryStorage::QueuePtr MemoryStorage::makeQueue(TableShard& shard, std::string_view name,
                                                 models::Queue record) {
  DueListener due;
  MoveListener move;
  {
    base::ReaderLock lock(listeners_mu_);
    due = listener_;
    move = move_listener_;
  }
  auto q = std::make_shared<QueueState>(std::string(name), std::move(record), std::move(due),
                                        std::move(move));
  shard.queues.emplace(std::string(name), q);
  return q;
}

// Returns false when there is no such queue. `found` keeps the queue alive through the clearing,
// also when no other thread holds a pointer to it.
bool MemoryStorage::dropQueue(std::string_view name) {
  QueuePtr found;
  {
    TableShard& shard = table_[tableShard(name)];
    base::WriterLock lock(shard.mu);
    auto it = shard.queues.find(name);
    if (it == shard.queues.end()) return false;
    found = std::move(it->second);
    shard.queues.erase(it);
  }
  // Out of the table first: no queue lock is ever waited for under a table
  // lock. An operation that found the queue before sees it dropped.
  QueueState& q = *found;
  base::WriterLock lock(q.mu);
  q.dropped = true;
  clearMessages(q);
  return true;
}

// Collects pointers only, so that callers lock the queues after the table locks are gone. The
// shards are read one after another: the list is not a picture of a single moment, and a queue in
// it may be dropped by the time it is used.
std::vector<MemoryStorage::QueuePtr> MemoryStorage::allQueues() const {
  std::vector<QueuePtr> out;
  for (const TableShard& shard : table_) {
    base::ReaderLock lock(shard.mu);
    for (const auto& [name, q] : shard.queues) out.push_back(q);
  }
  return out;
}

// Returns false when the queue is missing or dropped, with nothing locked. Otherwise `held` owns
// the queue's lock, and the target's too if there is one. A null target means that the queue names
// no dead-letter queue, or that the one it names does not exist and `make_target` was false. With
// `make_target` true, a queue that names one comes back with a target.
bool MemoryStorage::lockForMoves(std::string_view name, bool make_target,
                                 MoveLock& held) NO_THREAD_SAFETY_ANALYSIS {
  for (;;) {
    QueuePtr q = findQueue(name);
    if (q == nullptr) return false;
    q->mu.lock();
    if (q->dropped) {
      q->mu.unlock();
      return false;
    }
    if (!hasDeadLetter(*q)) {
      held.queue_ = std::move(q);
      return true;
    }
    const std::string target_name = q->record.Settings.DeadLetter;
    // The table lock is taken here under a queue lock. That order cannot deadlock because no
    // thread waits for a queue lock while it holds a table lock.
    QueuePtr t = make_target ? queueOrNew(target_name) : findQueue(target_name);
    if (t == nullptr) {
      held.queue_ = std::move(q);
      return true;
    }
    // Only tried, not waited for: with A naming B and B naming A, two threads each holding their
    // own queue would otherwise wait for each other forever. The address-ordered way below is
    // taken only when the target is busy.
    if (t->mu.try_lock()) {
      if (!t->dropped) {
        held.queue_ = std::move(q);
        held.target_ = std::move(t);
        return true;
      }
      t->mu.unlock();
      q->mu.unlock();
      continue;
    }
    // Both in address order, so that two queues naming each other never
    // wait on each other; then everything is looked at again.
    q->mu.unlock();
    QueueState* first = std::less<>{}(q.get(), t.get()) ? q.get() : t.get();
    QueueState* second = first == q.get() ? t.get() : q.get();
    first->mu.lock();
    second->mu.lock();
    // Neither lock was held for a moment, so either queue may have been dropped and the settings
    // may name another target by now. If anything differs, the loop starts over from the name.
    if (!q->dropped && !t->dropped && hasDeadLetter(*q) &&
        q->record.Settings.DeadLetter == target_name) {
      held.queue_ = std::move(q);
      held.target_ = std::move(t);
      return true;
    }
    second->mu.unlock();
    first->mu.unlock();
  }
}

// Finds a message of this queue by identifier; one that lives in another queue counts as not
// found. The caller holds the lock of `q`, and the pointer is good only while it does. The owner
// is compared under the shard lock: cells leave the index under that lock before they are freed,
// so even another queue's cell still exists for the comparison.
MemoryStorage::Cell* MemoryStorage::locate(const QueueState& q, std::string_view id) const {
  const IndexShard& shard = index_[indexShard(id)];
  base::MutexLock lock(shard.mu);
  Cell* cell = shard.index.Find(id);
  // Only the cells of `q` may be looked at: `q`'s lock keeps them alive.
  return cell != nullptr && cell->queue == &q ? cell : nullptr;
}

// Says whether any queue holds the identifier. The answer may be out of date once the lock goes,
// so it serves for early refusal only; appendNew and indexAll decide under the lock that also
// covers the insertion.
bool MemoryStorage::indexed(std::string_view id) const {
  const IndexShard& shard = index_[indexShard(id)];
  base::MutexLock lock(shard.mu);
  return shard.index.Find(id) != nullptr;
}

// Enters a whole batch in the index or nothing of it. It returns false when an identifier is
// indexed already or comes twice in the batch: for "a", "b", "a" the third insertion into `seen`
// fails and no cell is entered.
bool MemoryStorage::indexAll(const std::vector<Cell*>& cells) NO_THREAD_SAFETY_ANALYSIS {
  // The shards the identifiers fall in, locked in ascending order.
  std::array<bool, kIndexShards> used{};
  for (const Cell* cell : cells) used[indexShard(cell->ID())] = true;
  // All shards involved stay locked from the first check to the last insertion, so no other thread
  // can take an identifier in between. The ascending order keeps two batches with common shards
  // from waiting on each other.
  for (size_t i = 0; i < kIndexShards; ++i) {
    if (used[i]) index_[i].mu.lock();
  }
  bool fresh = true;
  std::unordered_set<std::string_view> seen;
  seen.reserve(cells.size());
  for (const Cell* cell : cells) {
    if (index_[indexShard(cell->ID())].index.Find(cell->ID()) != nullptr ||
        !seen.insert(cell->ID()).second) {
      fresh = false;
      break;
    }
  }
  if (fresh) {
    for (Cell* cell : cells) index_[indexShard(cell->ID())].index.Insert(cell);
  }
  for (size_t i = kIndexShards; i-- > 0;) {
    if (used[i]) index_[i].mu.unlock();
  }
  return fresh;
}

// Empties the queue under its writer lock but keeps the record. The identifiers are views into the
// cells, so the index entries must go before the cells do.
void MemoryStorage::clearMessages(QueueState& q) {
  // The identifiers by shard, so that each shard is locked once.
  std::array<std::vector<std::string_view>, kIndexShards> ids;
  for (const auto& cell : q.cells) {
    if (cell != nullptr) ids[indexShard(cell->ID())].push_back(cell->ID());
  }
  for (size_t i = 0; i < kIndexShards; ++i) {
    if (ids[i].empty()) continue;
    base::MutexLock lock(index_[i].mu);
    for (std::string_view id : ids[i]) index_[i].index.Erase(id);
  }
  // The set is emptied while the cells it points to still exist. The base then moves to the end
  // before the deque is cleared, since the end is worked out from the deque's size; numbering goes
  // on from there, and old sequence numbers do not come back.
  q.out_of_order.clear();
  q.base = q.end();
  q.cells.clear();
  q.holes = 0;
  q.cursor = q.base;
  q.expired_behind = false;
  q.timers = {};
  q.returned = {};
  q.counts = {};
  q.top_id.clear();
  q.record.MessageCount = 0;
}

// Puts an indexed cell at the tail. Its `seq` must equal the queue's end at this point, and
// `message` must be the one it was made from. The caller holds the writer lock.
void MemoryStorage::append(QueueState& q, Cell::Ptr cell, const models::Message& message) {
  // A delayed message waits from the start. This is done before the cell is counted, so it enters
  // the counts as delayed at once; wait() would first subtract a state that was never added.
  if (message.AvailableAt && *message.AvailableAt > base::Now()) {
    cell->SetAvailableAt(*message.AvailableAt, true);
    addTimer(q, *message.AvailableAt, cell->seq);
  }
  // Messages with ascending identifiers form a run that firstInOrderAfter can search by halving;
  // the others go to a sorted set. With "05", "07", "06" arriving, the first two are in order,
  // "06" goes to the set, and the top stays "07".
  if (message.ID > q.top_id) {
    q.top_id = message.ID;
  } else {
    cell->SetInOrder(false);
    q.out_of_order.insert(cell.get());
  }
  CountState(q.counts, cell->State(), 1);
  q.cells.push_back(std::move(cell));
  q.record.MessageCount = static_cast<int64_t>(q.size());
}

bool MemoryStorage::appendNew(QueueState& q, const models::Message& message) {
  auto cell = Cell::Make(message, q.name, &q, q.end());
  {
    // A second cell under one identifier would leave the index pointing at
    // only one of them, so the message is refused before anything changes.
    IndexShard& shard = index_[indexShard(message.ID)];
    base::MutexLock lock(shard.mu);
    if (shard.index.Find(message.ID) != nullptr) return false;
    // Check and insertion share one lock, so of two threads enqueueing the same identifier, even
    // to different queues, one is refused. The entry is visible before the cell is in the deque,
    // but using it takes this queue's lock, which the caller still holds.
    shard.index.Insert(cell.get());
  }
  append(q, std::move(cell), message);
  return true;
}

// Takes the cell out of the index first, because unlink frees it and its identifier with it. After
// this the caller's pointer is dead.
void MemoryStorage::remove(QueueState& q, Cell* cell) {
  {
    IndexShard& shard = index_[indexShard(cell->ID())];
    base::MutexLock lock(shard.mu);
    shard.index.Erase(cell->ID());
  }
  unlink(q, cell);
}

// Frees a cell that the index no longer points to. Counts and the sorted set come first, as both
// read the cell. With base 5 and messages 5, 6, 7, removing 6 leaves one hole; removing 5 then
// pops both slots, and the base becomes 7 with no holes.
void MemoryStorage::unlink(QueueState& q, Cell* cell) {
  CountState(q.counts, cell->State(), -1);
  if (!cell->InOrder()) q.out_of_order.erase(cell);
  q.cells[cell->seq - q.base].reset();  // `cell` is gone from here on
  ++q.holes;
  while (!q.cells.empty() && q.cells.front() == nullptr) {
    q.cells.pop_front();
    ++q.base;
    --q.holes;
  }
  // Packing walks the whole deque, so it waits until holes outnumber messages: 65 holes among 64
  // messages pack, 65 among 65 do not. That spreads its cost over many removals. It renumbers
  // cells, so sequence numbers a caller noted before are void after it.
  if (q.holes > 64 && q.holes > q.size()) pack(q);
  q.record.MessageCount = static_cast<int64_t>(q.size());
}

// Closes the holes and keeps the order: with base 10, messages 10, 13 and 17 become 10, 11 and 12.
// Only the owning pointers move, not the cells, so the index and the sorted set stay valid.
void MemoryStorage::pack(QueueState& q) {
  std::deque<Cell::Ptr> packed;
  for (auto& cell : q.cells) {
    if (cell == nullptr) continue;
    cell->seq = q.base + packed.size();
    packed.push_back(std::move(cell));
  }
  q.cells = std::move(packed);
  q.holes = 0;
  // Numbers changed; the next delivery walks from the head once more, and
  // the timers are made afresh (none earlier than before: the listener has
  // heard of the earliest already).
  q.cursor = q.base;
  q.expired_behind = false;
  q.returned = {};
  q.timers = {};
  for (const auto& cell : q.cells) {
    if (cell->Waiting()) q.timers.push({*cell->AvailableAt(), cell->seq});
  }
  // Lets dequeue notice that a delivery packed the queue, in which case its sequence number and
  // the top of `returned` no longer mean what they did.
  ++q.packs;
}

// Null for a number outside the deque as well as for a hole, so a number kept in `returned` or a
// timer can be looked up after its message is gone.
MemoryStorage::Cell* MemoryStorage::cellAt(const QueueState& q, uint64_t seq) {
  if (seq < q.base || seq >= q.end()) return nullptr;
  return q.cells[seq - q.base].get();
}

// A waiting message is not deliverable even when its instant has passed; it becomes so when
// endWait is called for it.
bool MemoryStorage::deliverable(const Cell& cell, const base::Instant& now) {
  return !cell.Waiting() && cell.DeliveryState().CanDeliverAt(now);
}

// --- Queues ---

Status MemoryStorage::CreateQueue(const models::Queue& queue) {
  TableShard& shard = table_[tableShard(queue.Name)];
  base::WriterLock lock(shard.mu);
  if (shard.queues.contains(queue.Name)) return base::Fail(ErrQueueAlreadyExists);
  // The shard stays locked from the check to the insertion, so two creators of one name cannot
  // both succeed.
  makeQueue(shard, queue.Name, queue);
  return {};
}

Result<models::Queue> MemoryStorage::GetQueue(std::string_view name) {
  QueuePtr found = findQueue(name);
  if (found == nullptr) return base::Fail(ErrQueueNotFound);
  QueueState& q = *found;
  base::ReaderLock lock(q.mu);
  if (q.dropped) return base::Fail(ErrQueueNotFound);
  return q.record;
}

Status MemoryStorage::UpdateQueue(const models::Queue& queue) {
  QueuePtr found = findQueue(queue.Name);
  if (found == nullptr) return base::Fail(ErrQueueNotFound);
  QueueState& q = *found;
  base::WriterLock lock(q.mu);
  if (q.dropped) return base::Fail(ErrQueueNotFound);
  q.record = queue;
  return {};
}

Status MemoryStorage::DeleteQueue(std::string_view name) {
  if (!dropQueue(name)) return base::Fail(ErrQueueNotFound);
  return {};
}

Result<List<models::Queue>> MemoryStorage::ListQueues() {
  std::vector<models::Queue> out;
  for (const QueuePtr& found : allQueues()) {
    QueueState& q = *found;
    base::ReaderLock lock(q.mu);
    if (!q.dropped) out.push_back(q.record);
  }
  return out;
}

// Adds up shard by shard, so queues made or deleted meanwhile may or may not be in the sum.
Result<int64_t> MemoryStorage::GetQueueCount() {
  size_t count = 0;
  for (const TableShard& shard : table_) {
    base::ReaderLock lock(shard.mu);
    count += shard.queues.size();
  }
  return static_cast<int64_t>(count);
}

// --- Messages ---

Status MemoryStorage::EnqueueMessage(std::string_view queue, const models::Message& message) {
  for (;;) {
    QueuePtr found = findQueue(queue);
    if (found == nullptr) {
      // A refused message makes no queue.
      if (indexed(message.ID)) return base::Fail(ErrMessageAlreadyExists);
      found = queueOrNew(queue);
    }
    QueueState& q = *found;
    base::WriterLock lock(q.mu);
    // dropQueue takes a queue out of the table before marking it, so the next lookup cannot find
    // this one again and the loop makes progress.
    if (q.dropped) continue;  // deleted since: made afresh
    bool fresh;
    if (q.record.Settings.Any()) {
      // The settings are applied to a copy, as the caller's message is const; a queue without
      // settings skips copying the content.
      models::Message m = message;
      ApplySettings(q.record.Settings, m);
      fresh = appendNew(q, m);
    } else {
      fresh = appendNew(q, message);
    }
    if (!fresh) return base::Fail(ErrMessageAlreadyExists);
    total_msgs_.Add(1);
    return {};
  }
}

Result<models::Message> MemoryStorage::DequeueMessage(std::string_view queue) {
  return dequeue(queue, DeliveryOptions{});
}

// Takes at most two passes. The first does not make a missing dead-letter queue; if the message
// about to be delivered turns out to need it, nothing has been delivered, the locks are released,
// and the second pass makes the queue. So a dead-letter queue comes into being only when a message
// has to go there.
Result<models::Message> MemoryStorage::dequeue(std::string_view queue,
                                               const DeliveryOptions& options) {
  for (bool make_target = false;; make_target = true) {
    MoveLock held;
    if (!lockForMoves(queue, make_target, held)) return base::Fail(ErrMessageNotFound);
    QueueState& q = held.queue();
    q.mu.AssertHeld();
    bool needs_target = false;
    auto result = dequeue(q, held.target(), options, needs_target);
    if (!needs_target) return result;
  }
}

// Delivers the first deliverable message, with `returned` before the cursor's walk. Both locks are
// held if there is a target. When `needs_target` is set, the error returned is only a placeholder
// for the caller to throw away.
Result<models::Message> MemoryStorage::dequeue(QueueState& q, QueueState* target,
                                               const DeliveryOptions& options, bool& needs_target) {
  const base::Instant now = base::Now();
  // Suppose the walk passed expired messages at 12:05 and the clock now says 12:03: some may not
  // have expired yet, so the walk begins at the head again.
  if (q.expired_behind && now < q.expired_as_of) {
    // The clock went back: what had expired may be deliverable again.
    q.cursor = q.base;
    q.expired_behind = false;
  }
  // The caller's hold wins over the queue's, also when it is zero, which asks for delivery without
  // a hold.
  const auto hold = options.hold.value_or(q.record.Settings.Hold);
  // Whether delivering the cell would move it to a dead-letter queue that
  // is not there yet.
  auto lacksTarget = [&](const Cell& cell) REQUIRES(q.mu) {
    // With a hold the move waits until the hold ends, so no target is needed now. Otherwise the
    // delivery is tried on a copy: at 2 of 3 deliveries the next one makes 3 of 3, and the message
    // would have to move.
    if (target != nullptr || hold.count() > 0 || !hasDeadLetter(q)) return false;
    models::Message after = cell.DeliveryState();
    after.Deliver(now);
    return after.Deliveries >= after.MaxDeliveries;
  };
  // Messages that became deliverable again behind the cursor come first:
  // each lies before everything the cursor has not passed.
  while (!q.returned.empty()) {
    const uint64_t seq = q.returned.top();
    Cell* cell = cellAt(q, seq);
    if (cell == nullptr || !deliverable(*cell, now)) {
      // Gone, or no longer deliverable; an expired one is found again by
      // the walk from the head should the clock go back.
      if (cell != nullptr && cell->DeliveryState().ExpiredOnlyAt(now)) {
        q.expired_behind = true;
        if (q.expired_as_of < now) q.expired_as_of = now;
      }
      q.returned.pop();
      continue;
    }
    if (lacksTarget(*cell)) {
      needs_target = true;
      return base::Fail(ErrMessageNotFound);
    }
    // A delivery can move the message away and pack the queue, which empties `returned`. Popping
    // then would hit an empty heap, so the pop happens only if the pack count is unchanged.
    const uint64_t packs = q.packs;
    auto delivery = deliver(q, target, cell, now, hold);
    if (!delivery.deliverable_after && q.packs == packs) q.returned.pop();
    return std::move(delivery.message);
  }
  // What lies behind the cursor is not deliverable unless something brings it back: endWait pushes
  // it to `returned`, a redrive pulls the cursor back, and the clock check above resets it. A new
  // way of making messages deliverable has to do one of these, or they stay unseen. The base may
  // have passed the cursor through removals, hence the maximum.
  for (uint64_t seq = std::max(q.cursor, q.base); seq < q.end(); ++seq) {
    Cell* cell = q.cells[seq - q.base].get();
    if (cell == nullptr) continue;
    if (deliverable(*cell, now)) {
      if (lacksTarget(*cell)) {
        needs_target = true;
        return base::Fail(ErrMessageNotFound);
      }
      // The next delivery most likely takes the message behind this one;
      // asking for it now hides the cache miss of a deep queue.
      if (seq + 1 < q.end()) {
        if (const Cell* next = q.cells[seq + 1 - q.base].get()) __builtin_prefetch(next);
      }
      const uint64_t packs = q.packs;
      auto delivery = deliver(q, target, cell, now, hold);
      // It keeps its place while it has deliveries left (a pack moved the
      // cursor to the head already).
      if (q.packs == packs) q.cursor = delivery.deliverable_after ? seq : seq + 1;
      return std::move(delivery.message);
    }
    if (!cell->Waiting() && cell->DeliveryState().ExpiredOnlyAt(now)) {
      q.expired_behind = true;
      if (q.expired_as_of < now) q.expired_as_of = now;
    }
  }
  // The whole queue was walked without a find, so the next call looks only at `returned` and at
  // messages appended since.
  q.cursor = q.end();
  return base::Fail(ErrMessageNotFound);
}

// Counts one delivery and returns the message as the receiver sees it, along with whether it could
// be delivered again right now. With a hold it starts to wait; without one, a message that used
// its last delivery moves to the target if there is one. `cell` may be freed by that move.
MemoryStorage::Delivery MemoryStorage::deliver(QueueState& q, QueueState* target, Cell* cell,
                                               const base::Instant& now,
                                               std::chrono::milliseconds hold) {
  models::Message state = cell->DeliveryState();
  CountState(q.counts, cell->State(), -1);
  state.Deliver(now);
  cell->SetDeliveryState(state);
  CountState(q.counts, cell->State(), 1);
  if (hold.count() > 0) {
    wait(q, *cell, After(now, hold));
    return {cell->ToMessage(), false};
  }
  // Copied before the move, which frees the cell. The receiver therefore gets the message as it
  // was in this queue, not the dead-letter form.
  models::Message out = cell->ToMessage();
  if (cell->Exhausted() && target != nullptr) {
    target->mu.AssertHeld();
    moveToDeadLetter(q, *target, cell);
    // Runs with both queues locked, so a listener that calls back into either of them would block
    // on itself.
    if (q.move_listener) q.move_listener(q.name, target->name);
    return {std::move(out), false};
  }
  return {std::move(out), state.CanDeliverAt(now)};
}

// Starts a wait or replaces a running one. An earlier timer of the cell stays in the heap; it no
// longer matches the cell's instant and is thrown away as stale when it comes up.
void MemoryStorage::wait(QueueState& q, Cell& cell, base::Instant at) {
  CountState(q.counts, cell.State(), -1);
  cell.SetAvailableAt(at, true);
  CountState(q.counts, cell.State(), 1);
  addTimer(q, at, cell.seq);
}

// The due listener is called under the queue's lock and must not call back into this queue. With a
// timer at 10:00 in the heap, adding 10:05 stays silent, while adding 9:55 is reported.
void MemoryStorage::addTimer(QueueState& q, base::Instant at, uint64_t seq) {
  // The listener has heard of the queue's earliest instant already (or the
  // settle that ends it reports the next): only an earlier one is news.
  const bool earliest = q.timers.empty() || at < q.timers.top().at;
  q.timers.push({at, seq});
  if (earliest && q.due_listener) q.due_listener(q.name, at);
}

// Ends a wait without removing its timer, which timerCell treats as stale once the cell has
// stopped waiting. A message at or past the cursor needs no entry in `returned`, since the walk
// will come to it.
void MemoryStorage::endWait(QueueState& q, Cell& cell, const base::Instant& now) {
  CountState(q.counts, cell.State(), -1);
  cell.EndWait();
  CountState(q.counts, cell.State(), 1);
  // Behind the cursor, the walk would not find it again.
  if (cell.seq < q.cursor && deliverable(cell, now)) q.returned.push(cell.seq);
}

// Null when the timer is stale: the message is gone, its wait ended early, or it now waits for
// another instant. This check lets holds be extended and released without searching the heap.
MemoryStorage::Cell* MemoryStorage::timerCell(const QueueState& q, const QueueState::Timer& timer) {
  Cell* cell = cellAt(q, timer.seq);
  if (cell == nullptr || !cell->Waiting() || cell->AvailableAt() != timer.at) return nullptr;
  return cell;
}

void MemoryStorage::dropStaleTimers(QueueState& q) {
  while (!q.timers.empty() && timerCell(q, q.timers.top()) == nullptr) q.timers.pop();
}

// A queue that names itself counts as having no dead-letter queue. Without that, lockForMoves
// would try to lock one mutex twice, and a used-up message would move into the queue it came from.
bool MemoryStorage::hasDeadLetter(const QueueState& q) {
  const auto& target = q.record.Settings.DeadLetter;
  return !target.empty() && target != q.name;
}

// The caller holds the writer locks of both queues, which must be different ones. It returns the
// record as stored in the target; `cell` is freed, and the source queue may have been packed.
models::Message MemoryStorage::moveToDeadLetter(QueueState& q, QueueState& target, Cell* cell) {
  models::Message moved =
      DeadLetterOf(cell->ToMessage(), q.name, target.name, target.record.Settings);
  auto fresh = Cell::Make(moved, target.name, &target, target.end());
  {
    // The identifier stays taken throughout: the index points at the new
    // cell before the old one goes.
    IndexShard& shard = index_[indexShard(moved.ID)];
    base::MutexLock lock(shard.mu);
    // Index entries are replaced in one step under the shard lock, so a concurrent enqueue with
    // the same identifier finds it taken at every moment of the move.
    shard.index.Replace(fresh.get());
  }
  unlink(q, cell);
  append(target, std::move(fresh), moved);
  return moved;
}

Result<models::Message> MemoryStorage::GetMessage(std::string_view queue, std::string_view id) {
  QueuePtr found = findQueue(queue);
  if (found == nullptr) return base::Fail(ErrMessageNotFound);
  QueueState& q = *found;
  base::ReaderLock lock(q.mu);
  const Cell* cell = q.dropped ? nullptr : locate(q, id);
  if (cell == nullptr) return base::Fail(ErrMessageNotFound);
  return cell->ToMessage();
}

// Acknowledging is removal: the message leaves memory, and a second acknowledgement answers
// ErrMessageNotFound.
Status MemoryStorage::AcknowledgeMessage(std::string_view queue, std::string_view id) {
  return DeleteMessage(queue, id);
}

void MemoryStorage::EnqueueMessages(std::string_view queue, std::vector<models::Message> messages,
                                    Completion<void> done) {
  // The work sits in a lambda so that the locks are gone before `done` runs; a completion may
  // therefore call the store again. The other completion forms below are built the same way.
  Status result = [&]() -> Status {
    for (;;) {
      if (messages.empty()) return {};  // an empty batch makes no queue
      QueuePtr found = findQueue(queue);
      if (found == nullptr) {
        // A refused batch makes no queue.
        std::unordered_set<std::string_view> seen;
        for (const auto& m : messages) {
          if (indexed(m.ID) || !seen.insert(m.ID).second) {
            return base::Fail(ErrMessageAlreadyExists);
          }
        }
        found = queueOrNew(queue);
      }
      QueueState& q = *found;
      base::WriterLock lock(q.mu);
      if (q.dropped) continue;
      // Every identifier is checked before anything changes: the batch goes
      // in whole or not at all.
      std::vector<Cell::Ptr> cells;
      std::vector<Cell*> raw;
      cells.reserve(messages.size());
      raw.reserve(messages.size());
      for (auto& m : messages) {
        ApplySettings(q.record.Settings, m);
        // The cells are not in the deque yet, so their places are counted on from the end: with
        // the end at 10, three messages get 10, 11 and 12. The append loop then adds them in this
        // order under the same lock.
        cells.push_back(Cell::Make(m, q.name, &q, q.end() + cells.size()));
        raw.push_back(cells.back().get());
      }
      if (!indexAll(raw)) return base::Fail(ErrMessageAlreadyExists);
      for (size_t i = 0; i < messages.size(); ++i) append(q, std::move(cells[i]), messages[i]);
      total_msgs_.Add(static_cast<int64_t>(messages.size()));
      return {};
    }
  }();
  done(std::move(result));
}

// One lock covers the batch, and the results match `ids` position by position. A failure does not
// stop the rest; an identifier given twice succeeds first and is not found the second time.
void MemoryStorage::AcknowledgeMessages(std::string_view queue, std::vector<std::string> ids,
                                        Completion<std::vector<Status>> done) {
  std::vector<Status> results;
  results.reserve(ids.size());
  if (QueuePtr found = findQueue(queue)) {
    QueueState& q = *found;
    base::WriterLock lock(q.mu);
    for (const auto& id : ids) {
      Cell* cell = q.dropped ? nullptr : locate(q, id);
      if (cell == nullptr) {
        results.push_back(base::Fail(ErrMessageNotFound));
        continue;
      }
      remove(q, cell);
      results.push_back({});
    }
  } else {
    results.assign(ids.size(), base::Fail(ErrMessageNotFound));
  }
  done(std::move(results));
}

// Unlike enqueueing, this makes no missing queue, applies no queue settings and leaves the running
// total alone. The message goes to the tail, and an identifier still held by any queue is refused,
// so the old copy must be removed first.
Status MemoryStorage::RequeueMessage(std::string_view queue, const models::Message& message) {
  QueuePtr found = findQueue(queue);
  if (found == nullptr) return base::Fail(ErrQueueNotFound);
  QueueState& q = *found;
  base::WriterLock lock(q.mu);
  if (q.dropped) return base::Fail(ErrQueueNotFound);
  if (!appendNew(q, message)) return base::Fail(ErrMessageAlreadyExists);
  return {};
}

Status MemoryStorage::DeleteMessage(std::string_view queue, std::string_view id) {
  QueuePtr found = findQueue(queue);
  if (found == nullptr) return base::Fail(ErrMessageNotFound);
  QueueState& q = *found;
  base::WriterLock lock(q.mu);
  Cell* cell = q.dropped ? nullptr : locate(q, id);
  if (cell == nullptr) return base::Fail(ErrMessageNotFound);
  // The acknowledged record leaves the store at once: nothing can read it
  // afterwards, so it is not marked first.
  remove(q, cell);
  return {};
}

// Lists in deque order, the order in which messages were added, which can differ from the
// identifier order of ListMessagePage. The reader lock is held while every message is copied, so a
// long queue holds its writers up meanwhile.
Result<List<models::Message>> MemoryStorage::ListMessages(std::string_view queue) {
  QueuePtr found = findQueue(queue);
  if (found == nullptr) return base::Fail(ErrQueueNotFound);
  QueueState& q = *found;
  base::ReaderLock lock(q.mu);
  if (q.dropped) return base::Fail(ErrQueueNotFound);
  std::vector<models::Message> out;
  out.reserve(q.size());
  for (const auto& cell : q.cells) {
    if (cell != nullptr) out.push_back(cell->ToMessage());
  }
  return out;
}

Result<int64_t> MemoryStorage::GetMessageCount(std::string_view queue) {
  QueuePtr found = findQueue(queue);
  if (found == nullptr) return base::Fail(ErrQueueNotFound);
  QueueState& q = *found;
  base::ReaderLock lock(q.mu);
  if (q.dropped) return base::Fail(ErrQueueNotFound);
  return static_cast<int64_t>(q.size());
}

// A running total raised by the two enqueue operations; removals, purges and moves to a
// dead-letter queue do not lower it.
Result<int64_t> MemoryStorage::GetTotalMessages() { return total_msgs_.Load(); }

// --- Nodes ---

Status MemoryStorage::AddNode(const models::Node& node) {
  // `mu_` guards nodes, users, API keys and the settings record, and is independent of the table
  // and queue locks. Adding a node whose identifier exists replaces it, whereas UpdateNode refuses
  // an unknown one.
  base::WriterLock lock(mu_);
  nodes_.insert_or_assign(node.ID, node);
  return {};
}

Result<models::Node> MemoryStorage::GetNode(std::string_view id) {
  base::ReaderLock lock(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return base::Fail(ErrNodeNotFound);
  return it->second;
}

Status MemoryStorage::UpdateNode(const models::Node& node) {
  base::WriterLock lock(mu_);
  auto it = nodes_.find(node.ID);
  if (it == nodes_.end()) return base::Fail(ErrNodeNotFound);
  it->second = node;
  return {};
}

Status MemoryStorage::DeleteNode(std::string_view id) {
  base::WriterLock lock(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return base::Fail(ErrNodeNotFound);
  nodes_.erase(it);
  return {};
}

Result<List<models::Node>> MemoryStorage::ListNodes() {
  base::ReaderLock lock(mu_);
  return Values(nodes_);
}

Result<int64_t> MemoryStorage::GetNodeCount() {
  base::ReaderLock lock(mu_);
  return static_cast<int64_t>(nodes_.size());
}

// --- Users ---

Status MemoryStorage::SaveUser(const models::User& user) {
  base::WriterLock lock(mu_);
  users_.insert_or_assign(user.Username, user);
  return {};
}

Result<models::User> MemoryStorage::GetUser(std::string_view username) {
  base::ReaderLock lock(mu_);
  auto it = users_.find(username);
  if (it == users_.end()) return base::Fail(ErrUserNotFound);
  return it->second;
}

Result<List<models::User>> MemoryStorage::ListUsers() {
  base::ReaderLock lock(mu_);
  return Values(users_);
}

Status MemoryStorage::DeleteUser(std::string_view username) {
  base::WriterLock lock(mu_);
  auto it = users_.find(username);
  if (it == users_.end()) return base::Fail(ErrUserNotFound);
  users_.erase(it);
  return {};
}

// --- API keys ---

Status MemoryStorage::AddApiKey(const ApiKeyRecord& key) {
  base::WriterLock lock(mu_);
  // Keys live in two maps, name to record and hash to name, which must change together under
  // `mu_`. Both name and hash have to be new; a shared hash would leave one entry standing for two
  // keys.
  if (api_keys_.contains(key.Name) || api_key_names_.contains(key.Hash)) {
    return base::Fail(ErrApiKeyAlreadyExists);
  }
  api_keys_.emplace(key.Name, key);
  api_key_names_.emplace(key.Hash, key.Name);
  return {};
}

Result<ApiKeyRecord> MemoryStorage::FindApiKey(std::string_view hash) {
  base::ReaderLock lock(mu_);
  auto name = api_key_names_.find(hash);
  if (name == api_key_names_.end()) return base::Fail(ErrApiKeyNotFound);
  // Used without a check because each hash entry has its record: adding and deleting treat both
  // maps under one lock.
  return api_keys_.find(name->second)->second;
}

Result<std::vector<ApiKeyRecord>> MemoryStorage::ListApiKeys() {
  base::ReaderLock lock(mu_);
  std::vector<ApiKeyRecord> out;
  out.reserve(api_keys_.size());
  for (const auto& [name, key] : api_keys_) out.push_back(key);
  return out;
}

Status MemoryStorage::TouchApiKey(std::string_view name, base::Instant at) {
  base::WriterLock lock(mu_);
  auto it = api_keys_.find(name);
  if (it == api_keys_.end()) return base::Fail(ErrApiKeyNotFound);
  it->second.LastUsedAt = at;
  return {};
}

Status MemoryStorage::DeleteApiKey(std::string_view name) {
  base::WriterLock lock(mu_);
  auto it = api_keys_.find(name);
  if (it == api_keys_.end()) return base::Fail(ErrApiKeyNotFound);
  // The hash is read from the record, so its entry goes first; erasing the record before would
  // leave the iterator dangling.
  api_key_names_.erase(it->second.Hash);
  api_keys_.erase(it);
  return {};
}

// --- Settings record ---

Status MemoryStorage::SaveConfig(const models::Config& config) {
  base::WriterLock lock(mu_);
  config_ = config;
  return {};
}

Result<models::Config> MemoryStorage::GetConfig() {
  base::ReaderLock lock(mu_);
  if (!config_) return base::Fail(ConfigNotFound());
  return *config_;
}

Status MemoryStorage::Close() {
  // Each queue goes through dropQueue, so an operation that already holds a pointer to one sees it
  // dropped rather than working on an emptied queue.
  for (const QueuePtr& q : allQueues()) dropQueue(q->name);
  base::WriterLock lock(mu_);
  nodes_.clear();
  users_.clear();
  api_keys_.clear();
  api_key_names_.clear();
  return {};
}

// --- Purge, redrive, pages, counts ---

void MemoryStorage::PurgeQueue(std::string_view queue, Completion<int64_t> done) {
  Result<int64_t> removed = [&]() -> Result<int64_t> {
    QueuePtr found = findQueue(queue);
    if (found == nullptr) return base::Fail(ErrQueueNotFound);
    QueueState& q = *found;
    base::WriterLock lock(q.mu);
    if (q.dropped) return base::Fail(ErrQueueNotFound);
    // Counted under the same lock as the clearing, so the number is exactly what was removed. The
    // queue and its settings stay.
    const auto count = static_cast<int64_t>(q.size());
    clearMessages(q);
    return count;
  }();
  done(std::move(removed));
}

// Makes used-up messages deliverable again in place and answers how many it changed. No
// identifiers means the whole queue; ones that are unknown, in another queue or not redrivable are
// passed over without an error.
void MemoryStorage::RedriveMessages(std::string_view queue, std::vector<std::string> ids,
                                    Completion<int64_t> done) {
  Result<int64_t> redriven = [&]() -> Result<int64_t> {
    QueuePtr found = findQueue(queue);
    if (found == nullptr) return base::Fail(ErrQueueNotFound);
    QueueState& q = *found;
    base::WriterLock lock(q.mu);
    if (q.dropped) return base::Fail(ErrQueueNotFound);
    int64_t count = 0;
    auto redrive = [&](Cell& cell) REQUIRES(q.mu) {
      if (!cell.Redrivable()) return;
      CountState(q.counts, MessageState::kExhausted, -1);
      cell.Redrive();
      CountState(q.counts, cell.State(), 1);
      // Deliverable again: delivery looks from its place on.
      q.cursor = std::min(q.cursor, cell.seq);
      ++count;
    };
    if (ids.empty()) {
      // The kept count saves walking a queue that has nothing to redrive.
      if (q.counts.exhausted == 0) return count;
      for (const auto& cell : q.cells) {
        if (cell != nullptr) redrive(*cell);
      }
    } else {
      for (const auto& id : ids) {
        if (Cell* cell = locate(q, id)) redrive(*cell);
      }
    }
    return count;
  }();
  done(std::move(redriven));
}

// Binary search for a position from which the in-order messages follow `after`. With cells "a",
// hole, "c", "d" and after "b", the probes at 2 and 1 lower the end to 2 and 1, "a" raises the
// start, and 1 comes back. That is the hole, so the caller has to step over such slots itself.
size_t MemoryStorage::firstInOrderAfter(const QueueState& q, std::string_view after) {
  // The in-order messages ascend by identifier; holes and out-of-order
  // messages between them are stepped over.
  size_t lo = 0, hi = q.cells.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    size_t probe = mid;
    while (probe < hi && (q.cells[probe] == nullptr || !q.cells[probe]->InOrder())) ++probe;
    if (probe < hi && q.cells[probe]->ID() <= after) {
      lo = probe + 1;
    } else {
      // Either the probe found an identifier past `after`, or nothing from mid to the end is in
      // order; in both cases the answer is not beyond mid.
      hi = mid;
    }
  }
  return lo;
}

Result<std::vector<models::Message>> MemoryStorage::ListMessagePage(std::string_view queue,
                                                                    const PageRequest& page) {
  const size_t limit = std::clamp<size_t>(page.limit, 1, kMaxPageSize);
  std::vector<models::Message> out;
  // A filtered page may step over many messages for each it hands out: the
  // walk holds the lock for at most kPageStep messages at a time and goes
  // on after the last one it looked at, so writers are never held up long.
  std::string cursor = page.after;
  // Each round locks afresh and finds its place by identifier, not by position, so removals and
  // packing between rounds do no harm. The page is not a picture of one moment: messages that come
  // or go between rounds may or may not appear.
  for (bool first = true;; first = false) {
    QueuePtr found = findQueue(queue);
    const QueueState* q = found.get();
    if (q == nullptr) {
      if (first) return base::Fail(ErrQueueNotFound);
      return out;  // deleted half-way: what was there
    }
    base::ReaderLock lock(q->mu);
    if (q->dropped) {
      if (first) return base::Fail(ErrQueueNotFound);
      return out;
    }
    // Two runs in identifier order, merged: the in-order messages of the
    // queue and the out-of-order set.
    const bool from_head = cursor.empty();
    size_t pos = from_head ? 0 : firstInOrderAfter(*q, cursor);
    auto other = from_head ? q->out_of_order.begin() : q->out_of_order.upper_bound(cursor);
    const Cell* last = nullptr;
    size_t steps = 0;
    while (out.size() < limit) {
      // Holes are stepped over within the step: the walk can only go on
      // after a message.
      while (pos < q->cells.size() && (q->cells[pos] == nullptr || !q->cells[pos]->InOrder())) {
        ++pos;
      }
      const Cell* next;
      // Takes the smaller head of the two runs. With "05", "07" in order and "06" in the set, the
      // page reads "05", "06", "07".
      if (pos < q->cells.size() &&
          (other == q->out_of_order.end() || q->cells[pos]->ID() < (*other)->ID())) {
        next = q->cells[pos++].get();
      } else if (other != q->out_of_order.end()) {
        next = *other++;
      } else {
        return out;
      }
      if (StateMatches(page.state, next->State())) out.push_back(next->ToMessage());
      last = next;
      if (++steps == kPageStep) break;
    }
    if (out.size() >= limit) return out;
    // `last` is set here: the inner loop can only end without a full page or a return after a step
    // was made. The identifier is copied while the lock is still held, as the cell may be gone in
    // the next round.
    cursor = last->ID();
  }
}

// Reads counts kept up to date by every state change, so the cost does not grow with the queue.
// `held` is filled in from the size.
Result<MessageStateCounts> MemoryStorage::CountMessageStates(std::string_view queue) {
  QueuePtr found = findQueue(queue);
  if (found == nullptr) return base::Fail(ErrQueueNotFound);
  QueueState& q = *found;
  base::ReaderLock lock(q.mu);
  if (q.dropped) return base::Fail(ErrQueueNotFound);
  MessageStateCounts counts = q.counts;
  counts.held = static_cast<int64_t>(q.size());
  return counts;
}

// --- Holds, delays, delivery limits and dead letters ---

void MemoryStorage::DequeueMessage(std::string_view queue, const DeliveryOptions& options,
                                   Completion<models::Message> done) {
  done(dequeue(queue, options));
}

void MemoryStorage::SetQueueSettings(std::string_view queue, const models::QueueSettings& settings,
                                     Completion<models::Queue> done) {
  Result<models::Queue> result = [&]() -> Result<models::Queue> {
    QueuePtr found = findQueue(queue);
    if (found == nullptr) return base::Fail(ErrQueueNotFound);
    QueueState& q = *found;
    base::WriterLock lock(q.mu);
    if (q.dropped) return base::Fail(ErrQueueNotFound);
    // Only the record changes. Stored messages keep the fields they were enqueued with, while hold
    // and dead-letter queue are read at delivery and so apply from the next one on.
    q.record.Settings = settings;
    return q.record;
  }();
  done(std::move(result));
}

// Restarts the hold from now, not from its old end: 30 seconds asked for with 10 left gives 30,
// not 40. Only a running hold can be extended; a merely delayed message, or a hold past its end
// but not yet settled, answers ErrMessageNotFound.
void MemoryStorage::ExtendHold(std::string_view queue, std::string_view id,
                               std::chrono::milliseconds hold, Completion<models::Message> done) {
  Result<models::Message> result = [&]() -> Result<models::Message> {
    QueuePtr found = findQueue(queue);
    if (found == nullptr) return base::Fail(ErrMessageNotFound);
    QueueState& q = *found;
    base::WriterLock lock(q.mu);
    Cell* cell = q.dropped ? nullptr : locate(q, id);
    const base::Instant now = base::Now();
    if (cell == nullptr || !cell->Waiting() || !cell->Delivered() ||
        !(*cell->AvailableAt() > now)) {
      return base::Fail(ErrMessageNotFound);
    }
    wait(q, *cell, After(now, hold));
    return cell->ToMessage();
  }();
  done(std::move(result));
}

// Ends a running hold early. A message with deliveries left can be delivered again at once; a
// used-up one moves to the dead-letter queue, and the record returned is then the one stored
// there.
void MemoryStorage::ReleaseHold(std::string_view queue, std::string_view id,
                                Completion<models::Message> done) {
  Result<models::Message> result = [&]() -> Result<models::Message> {
    for (bool make_target = false;; make_target = true) {
      MoveLock held;
      if (!lockForMoves(queue, make_target, held)) return base::Fail(ErrMessageNotFound);
      QueueState& q = held.queue();
      q.mu.AssertHeld();
      Cell* cell = locate(q, id);
      const base::Instant now = base::Now();
      if (cell == nullptr || !cell->Waiting() || !cell->Delivered() ||
          !(*cell->AvailableAt() > now)) {
        return base::Fail(ErrMessageNotFound);
      }
      // Decided before anything changes, so that going round again to have the dead-letter queue
      // made repeats the checks on an untouched message.
      const bool moves = cell->Exhausted() && hasDeadLetter(q);
      if (moves && held.target() == nullptr) continue;  // with the dead-letter queue made
      // Records the release as the instant of availability. The cell still waits here, so endWait
      // subtracts the state it was counted under.
      cell->SetAvailableAt(now, true);
      endWait(q, *cell, now);
      if (!moves) return cell->ToMessage();
      QueueState& target = *held.target();
      target.mu.AssertHeld();
      return moveToDeadLetter(q, target, cell);
    }
  }();
  done(std::move(result));
}

// Ends the waits whose instant has come and reports what happened along with the next instant to
// call again, if there is one. `settled` adds up over both passes; if the queue goes in between,
// the completion gets what was done so far.
void MemoryStorage::SettleDue(std::string_view queue, Completion<Settled> done) {
  Settled settled;
  for (bool make_target = false;; make_target = true) {
    MoveLock held;
    if (!lockForMoves(queue, make_target, held)) break;
    QueueState& q = held.queue();
    q.mu.AssertHeld();
    const base::Instant now = base::Now();
    bool needs_target = false;
    while (!q.timers.empty() && q.timers.top().at <= now) {
      Cell* cell = timerCell(q, q.timers.top());
      if (cell == nullptr) {
        q.timers.pop();
        continue;
      }
      const bool moves = cell->Exhausted() && hasDeadLetter(q);
      if (moves && held.target() == nullptr) {
        // Settled on from here with the dead-letter queue made.
        needs_target = true;
        break;
      }
      // Popped before the move, since packing remakes the heap and a later pop would take some
      // other message's timer.
      q.timers.pop();
      // A waiting message that was delivered is on hold; one not delivered yet is merely delayed
      // and is not counted here.
      if (cell->Delivered()) ++settled.holds_ended;
      endWait(q, *cell, now);
      if (moves) {
        QueueState& target = *held.target();
        target.mu.AssertHeld();
        settled.dead_letter = target.name;
        moveToDeadLetter(q, target, cell);  // may pack the queue, which remakes the timers
        ++settled.dead_lettered;
      } else if (deliverable(*cell, now)) {
        ++settled.deliverable;
      }
    }
    if (needs_target) continue;
    // Stale timers go first, or a hold that was extended or released would be reported as the next
    // instant.
    dropStaleTimers(q);
    if (!q.timers.empty()) settled.next = q.timers.top().at;
    break;
  }
  done(std::move(settled));
}

// The listener lock is released before any queue lock is taken. Making a queue can take the
// listener lock while another queue is locked, so holding it here could deadlock. An empty
// listener switches the reports off.
void MemoryStorage::SetDueListener(DueListener listener) {
  {
    base::WriterLock lock(listeners_mu_);
    listener_ = listener;
  }
  // Each queue takes its copy, and tells the new listener of its earliest
  // instant (a queue made meanwhile copied the new one already).
  for (const QueuePtr& found : allQueues()) {
    QueueState& q = *found;
    base::WriterLock lock(q.mu);
    q.due_listener = listener;
    if (!listener) continue;
    dropStaleTimers(q);
    if (!q.timers.empty()) listener(q.name, q.timers.top().at);
  }
}

// Works like SetDueListener but has nothing to report at once, since moves are told only as they
// happen.
void MemoryStorage::SetMoveListener(MoveListener listener) {
  {
    base::WriterLock lock(listeners_mu_);
    move_listener_ = listener;
  }
  for (const QueuePtr& found : allQueues()) {
    QueueState& q = *found;
    base::WriterLock lock(q.mu);
    q.move_listener = listener;
  }
}

}  // namespace storage
