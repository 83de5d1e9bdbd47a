// The key-value store's operations. Opening, options and closing are in
// open.cc, the commit pipeline in log.cc, a queue's delivery
// state in queues.cc.

#include "storage/badger/storage.h"

#include <rocksdb/write_batch.h>

#include <algorithm>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "storage/badger/impl.h"
#include "storage/badger/keys.h"
#include "storage/message_state.h"

namespace storage {

namespace {

using kv::IndexKey;
using kv::MessageKey;
using kv::QueueKey;

// Keys are not escaped, so message "b:x" of queue "a" and message "x" of
// queue "a:b" would share one index key; the later one is refused.
const Error kIndexKeyTaken("message id collides with an index entry of another queue");

Status Put(rocksdb::WriteBatch& batch, std::string_view key, std::string_view value) {
  rocksdb::Status s = batch.Put(rocksdb::Slice(key), rocksdb::Slice(value));
  if (!s.ok()) return base::Fail(kv::ToError(s));
  return {};
}
Status Delete(rocksdb::WriteBatch& batch, std::string_view key) {
  rocksdb::Status s = batch.Delete(rocksdb::Slice(key));
  if (!s.ok()) return base::Fail(kv::ToError(s));
  return {};
}

// `next()` when `staged` succeeded, its failure otherwise.
template <typename Next>
auto Then(const Status& staged, Next&& next) -> decltype(next()) {
  if (!staged) return std::unexpected(staged.error());
  return next();
}

// Hands `result` to `done` once the change `seq` names is durable, or the
// write's or the sync's failure. `changed` false: the answer changed nothing
// (a purge of an empty queue), so it counts as no commit.
template <typename T>
void Answer(kv::CommitLog& log, Result<uint64_t> seq, Result<T> result, Completion<T> done,
            bool changed = true) {
  if (!seq) return done(std::unexpected(seq.error()));
  if (!result || !changed) {
    // A refusal shows no change, but what it was decided on must be durable
    // too before anybody hears of it.
    log.WhenSeenDurable(
        *seq, [result = std::move(result), done = std::move(done)](Status synced) mutable {
          if (result && !synced) return done(std::unexpected(synced.error()));
          done(std::move(result));
        });
    return;
  }
  log.WhenDurable(*seq, [value = std::move(result), done = std::move(done)](Status synced) mutable {
    if (!synced) return done(std::unexpected(synced.error()));
    done(std::move(value));
  });
}

// One read snapshot, released with the view.
class Snapshot {
 public:
  explicit Snapshot(rocksdb::DB* db) : db_(db), snapshot_(db->GetSnapshot()) {}
  ~Snapshot() { db_->ReleaseSnapshot(snapshot_); }
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  const rocksdb::Snapshot* get() const { return snapshot_; }

 private:
  rocksdb::DB* db_;
  const rocksdb::Snapshot* snapshot_;
};

}  // namespace

#define PARVOX_ENTER(impl)    \
  auto op_ = (impl)->Enter(); \
  if (!op_) return std::unexpected(op_.error())
#define PARVOX_ENTER_ASYNC(impl, done) \
  auto op_ = (impl)->Enter();          \
  if (!op_) return (done)(std::unexpected(op_.error()))

// --- Inside ---

std::optional<BadgerStorage::Impl::LockedQueue> BadgerStorage::Impl::Lock(std::string_view name,
                                                                          bool make) {
  while (true) {
    std::shared_ptr<kv::KvQueue> queue;
    QueueShard& shard = ShardOf(name);
    {
      base::ReaderLock lock(shard.mu);
      auto it = shard.queues.find(name);
      if (it != shard.queues.end()) queue = it->second;
    }
    if (queue == nullptr) {
      if (!make) return std::nullopt;
      base::WriterLock lock(shard.mu);
      auto [it, made] = shard.queues.try_emplace(std::string(name));
      if (made) it->second = std::make_shared<kv::KvQueue>();
      queue = it->second;
    }
    std::unique_lock lock(queue->mu);
    if (!queue->deleted) return LockedQueue{std::move(queue), std::move(lock)};
  }
}

void BadgerStorage::Impl::DropIfUnused(LockedQueue& queue, std::string_view name) {
  if (queue->has_record || queue->size() > 0) return;
  queue->deleted = true;
  QueueShard& shard = ShardOf(name);
  base::WriterLock lock(shard.mu);
  auto it = shard.queues.find(name);
  if (it != shard.queues.end() && it->second == queue.queue) shard.queues.erase(it);
}

std::vector<std::pair<std::string, std::shared_ptr<kv::KvQueue>>> BadgerStorage::Impl::AllQueues() {
  std::vector<std::pair<std::string, std::shared_ptr<kv::KvQueue>>> all;
  for (QueueShard& shard : queue_shards) {
    base::ReaderLock lock(shard.mu);
    for (const auto& [name, q] : shard.queues) all.emplace_back(name, q);
  }
  return all;
}

void BadgerStorage::Impl::SetQueues(QueueMap rebuilt) {
  for (QueueShard& shard : queue_shards) {
    base::WriterLock lock(shard.mu);
    shard.queues.clear();
  }
  while (!rebuilt.empty()) {
    auto node = rebuilt.extract(rebuilt.begin());
    QueueShard& shard = ShardOf(node.key());
    base::WriterLock lock(shard.mu);
    shard.queues.insert(std::move(node));
  }
}

namespace {

// The dead-letter queue a move out of `q` (named `name`) goes to; empty for
// none.
std::string DeadLetterName(const kv::KvQueue& q, std::string_view name) {
  if (!q.has_record || !q.record || q.record->Settings.DeadLetter == name) return {};
  return q.record->Settings.DeadLetter;
}

}  // namespace

std::optional<BadgerStorage::Impl::LockedPair> BadgerStorage::Impl::LockWithDeadLetter(
    std::string_view name) {
  while (true) {
    auto q = Lock(name, /*make=*/false);
    if (!q) return std::nullopt;
    std::string dead = DeadLetterName(**q, name);
    if (dead.empty()) return LockedPair{std::move(*q), std::nullopt, {}};
    if (name < dead) {
      auto d = Lock(dead, /*make=*/true);
      return LockedPair{std::move(*q), std::move(*d), std::move(dead)};
    }
    // The dead-letter queue's name comes first: its lock is taken first, and
    // the settings are looked at again under both.
    q->lock.unlock();
    q.reset();
    auto d = Lock(dead, /*make=*/true);
    auto again = Lock(name, /*make=*/false);
    if (again && DeadLetterName(**again, name) == dead) {
      return LockedPair{std::move(*again), std::move(*d), std::move(dead)};
    }
    if (again) again->lock.unlock();
    DropIfUnused(*d, dead);
    d->lock.unlock();
    if (!again) return std::nullopt;
  }
}

Result<std::optional<std::string>> BadgerStorage::Impl::Get(std::string_view key,
                                                            const rocksdb::Snapshot* snapshot) {
  if (read_fault) {
    if (auto fault = read_fault(key)) return base::Fail(*fault);
  }
  rocksdb::ReadOptions ro;
  ro.snapshot = snapshot;
  std::string value;
  rocksdb::Status s = db->Get(ro, rocksdb::Slice(key), &value);
  if (s.IsNotFound()) return std::optional<std::string>();
  if (!s.ok()) return base::Fail(kv::ToError(s));
  return std::optional<std::string>(std::move(value));
}

// --- Queues ---

void BadgerStorage::CreateQueue(const models::Queue& queue, Completion<void> done) {
  PARVOX_ENTER_ASYNC(impl_, done);
  auto json = models::ToJson(queue);
  if (!json) return done(std::unexpected(json.error()));
  auto q = impl_->Lock(queue.Name, /*make=*/true);
  if ((*q)->has_record) {
    q->lock.unlock();
    return Answer<void>(*impl_->log, impl_->log->Visible(), base::Fail(ErrQueueAlreadyExists),
                        std::move(done));
  }
  rocksdb::WriteBatch batch;
  Result<uint64_t> seq =
      Then(Put(batch, QueueKey(queue.Name), *json), [&] { return impl_->Write(batch); });
  if (seq) {
    (*q)->has_record = true;
    (*q)->record = queue;
    (*q)->record_error.reset();
  } else {
    impl_->DropIfUnused(*q, queue.Name);
  }
  q->lock.unlock();
  Answer<void>(*impl_->log, std::move(seq), Status{}, std::move(done));
}

Status BadgerStorage::CreateQueue(const models::Queue& queue) {
  return Await<void>([&](Completion<void> done) { CreateQueue(queue, std::move(done)); });
}

Result<models::Queue> BadgerStorage::GetQueue(std::string_view name) {
  PARVOX_ENTER(impl_);
  Result<models::Queue> out = base::Fail(ErrQueueNotFound);
  if (auto q = impl_->Lock(name, /*make=*/false); q && (*q)->has_record) {
    if ((*q)->record_error) {
      out = base::Fail(*(*q)->record_error);
    } else {
      out = *(*q)->record;
      out->MessageCount = (*q)->size();
    }
  }
  if (auto synced = impl_->log->WaitVisible(); !synced) return std::unexpected(synced.error());
  return out;
}

Status BadgerStorage::UpdateQueue(const models::Queue& queue) {
  PARVOX_ENTER(impl_);
  auto json = models::ToJson(queue);
  if (!json) return std::unexpected(json.error());
  Result<uint64_t> seq = base::Fail(ErrQueueNotFound);
  if (auto q = impl_->Lock(queue.Name, /*make=*/false); q && (*q)->has_record) {
    rocksdb::WriteBatch batch;
    seq = Then(Put(batch, QueueKey(queue.Name), *json), [&] { return impl_->Write(batch); });
    if (seq) {
      (*q)->record = queue;
      (*q)->record_error.reset();
    }
  }
  if (!seq && seq.error().Is(ErrQueueNotFound)) {
    if (auto synced = impl_->log->WaitVisible(); !synced) return synced;
  }
  return impl_->Durable(seq);
}

void BadgerStorage::DeleteQueue(std::string_view name, Completion<void> done) {
  PARVOX_ENTER_ASYNC(impl_, done);
  auto q = impl_->Lock(name, /*make=*/false);
  if (!q || !(*q)->has_record) {
    if (q) q->lock.unlock();
    return Answer<void>(*impl_->log, impl_->log->Visible(), base::Fail(ErrQueueNotFound),
                        std::move(done));
  }
  // One batch for the record, every index entry and every message they name:
  // the queue goes whole or stays whole. Every change to the queue waits for
  // its lock, so nothing is added meanwhile, however many producers write to
  // it.
  rocksdb::WriteBatch batch;
  Status staged;
  (*q)->ForEachId([&](std::string_view id) {
    if (!staged) return;
    staged = Then(Delete(batch, IndexKey(name, id)), [&] { return Delete(batch, MessageKey(id)); });
  });
  Result<uint64_t> seq = Then(Then(staged, [&] { return Delete(batch, QueueKey(name)); }),
                              [&] { return impl_->Write(batch); });
  if (seq) {
    impl_->total.fetch_sub((*q)->size());
    (*q)->deleted = true;
    Impl::QueueShard& shard = impl_->ShardOf(name);
    base::WriterLock lock(shard.mu);
    shard.queues.erase(shard.queues.find(name));
  }
  q->lock.unlock();
  Answer<void>(*impl_->log, std::move(seq), Status{}, std::move(done));
}

Status BadgerStorage::DeleteQueue(std::string_view name) {
  return Await<void>([&](Completion<void> done) { DeleteQueue(name, std::move(done)); });
}

Result<List<models::Queue>> BadgerStorage::ListQueues() {
  PARVOX_ENTER(impl_);
  std::vector<models::Queue> out;
  for (const auto& [name, q] : impl_->AllQueues()) {
    std::lock_guard lock(q->mu);
    if (q->deleted || !q->has_record || q->record_error) continue;  // undecodable: skipped
    out.push_back(*q->record);
    out.back().MessageCount = q->size();
  }
  if (auto synced = impl_->log->WaitVisible(); !synced) return std::unexpected(synced.error());
  if (out.empty()) return List<models::Queue>();
  // By name in byte order, as the queues are stored.
  std::sort(out.begin(), out.end(),
            [](const models::Queue& a, const models::Queue& b) { return a.Name < b.Name; });
  return List<models::Queue>(std::move(out));
}

Result<int64_t> BadgerStorage::GetQueueCount() {
  PARVOX_ENTER(impl_);
  int64_t count = 0;
  for (const auto& [name, q] : impl_->AllQueues()) {
    std::lock_guard lock(q->mu);
    if (!q->deleted && q->has_record) ++count;
  }
  if (auto synced = impl_->log->WaitVisible(); !synced) return std::unexpected(synced.error());
  return count;
}

// --- Messages ---

namespace {

// The index entry of `m` counting under `state`.
std::string EntryOf(const models::Message& m, MessageState state) {
  return kv::IndexValue(m.ID, state,
                        kv::IsWaiting(state) && m.AvailableAt ? kv::NanosOf(*m.AvailableAt) : 0);
}

// Gives the message at `pos` the state its entry was written with; a wait
// is told to the listener.
void ApplyState(BadgerStorage::Impl& impl, kv::KvQueue& q, std::string_view queue, size_t pos,
                const models::Message& m, MessageState state) {
  if (kv::IsWaiting(state) && m.AvailableAt) {
    const int64_t at = kv::NanosOf(*m.AvailableAt);
    q.SetWaiting(pos, state, at);
    impl.TellDue(queue, at);
    return;
  }
  q.SetState(pos, state);
}

// A hold or delay as long as a record or a caller may give, kept within a
// century so that no instant computed from it overflows.
std::chrono::milliseconds Bounded(std::chrono::milliseconds d) {
  constexpr std::chrono::milliseconds kLongest = std::chrono::hours(24 * 365 * 100);
  return std::clamp(d, std::chrono::milliseconds(0), kLongest);
}

// The settings of the queue as its record has them (none without a record
// or for one that does not decode).
models::QueueSettings SettingsOf(const kv::KvQueue& q) {
  models::QueueSettings settings =
      q.has_record && q.record ? q.record->Settings : models::QueueSettings{};
  settings.Hold = Bounded(settings.Hold);
  settings.Delay = Bounded(settings.Delay);
  return settings;
}

// Refuses an index key of `queue` that another queue's message holds.
Status CheckIndexKey(BadgerStorage::Impl& impl, std::string_view queue, std::string_view id) {
  if (!kv::IndexKeyMayCollide(queue, id)) return {};
  const std::string index_key = IndexKey(queue, id);
  auto entry = impl.Get(index_key);
  if (!entry) return std::unexpected(entry.error());
  if (entry->has_value()) {
    auto held_entry = kv::SplitIndexEntry(index_key, **entry);
    if (!held_entry || held_entry->id != id) return base::Fail(kIndexKeyTaken);
  }
  return {};
}

// Stages the queue record of a queue that has none (made into `made`, once
// per batch).
Status StageQueueRecord(const kv::KvQueue& q, std::string_view queue, rocksdb::WriteBatch& batch,
                        std::optional<models::Queue>& made) {
  if (q.has_record || made) return {};
  made = models::NewQueue(std::string(queue));
  auto queue_json = models::ToJson(*made);
  if (!queue_json) return std::unexpected(queue_json.error());
  return Put(batch, QueueKey(queue), *queue_json);
}

// Stages what an enqueue or a requeue writes: the queue record when the
// queue has none (made into `made`), the message record and its index entry
// for `state`. Refuses an identifier the store holds already, and an index
// key that another queue's message holds.
Status StageMessage(BadgerStorage::Impl& impl, kv::KvQueue& q, std::string_view queue,
                    const models::Message& message, MessageState state, rocksdb::WriteBatch& batch,
                    std::optional<models::Queue>& made) {
  auto json = models::ToJson(message);
  if (!json) return std::unexpected(json.error());
  auto held = impl.Get(MessageKey(message.ID));
  if (!held) return std::unexpected(held.error());
  if (held->has_value()) return base::Fail(ErrMessageAlreadyExists);
  if (auto free = CheckIndexKey(impl, queue, message.ID); !free) return free;
  if (auto put = StageQueueRecord(q, queue, batch, made); !put) return put;
  if (auto put = Put(batch, MessageKey(message.ID), *json); !put) return put;
  return Put(batch, IndexKey(queue, message.ID), EntryOf(message, state));
}

// Enqueue (`produce`: the queue's settings apply) and requeue: one message
// in its place, written into the log.
Result<uint64_t> PutMessage(BadgerStorage::Impl& impl, std::string_view queue,
                            const models::Message& given, bool produce) {
  auto q = impl.Lock(queue, /*make=*/true);
  models::Message message = given;
  if (produce) ApplySettings(SettingsOf(**q), message);
  const MessageState state = StateAt(message, base::Now());
  std::optional<models::Queue> made;
  rocksdb::WriteBatch batch;
  Result<uint64_t> seq = Then(StageMessage(impl, **q, queue, message, state, batch, made),
                              [&] { return impl.Write(batch); });
  if (seq) {
    if (made) {
      (*q)->has_record = true;
      (*q)->record = std::move(made);
    }
    ApplyState(impl, **q, queue, (*q)->Insert(message.ID, state), message, state);
    impl.total.fetch_add(1);
  } else {
    impl.DropIfUnused(*q, queue);
  }
  return seq;
}

// A dead-letter move staged into a batch: `m` leaves `from` and `moved`
// takes its place in the dead-letter queue.
struct Move {
  std::string id;
  models::Message moved;
};

// Stages the move of `m` (held by `from`) into the dead-letter queue `dead`:
// the source's index entry deleted, the record replaced by the dead letter
// and its entry put, the dead-letter queue's record made when it has none.
Result<Move> StageMove(BadgerStorage::Impl& impl, std::string_view from, const models::Message& m,
                       kv::KvQueue& dead, std::string_view dead_name, rocksdb::WriteBatch& batch,
                       std::optional<models::Queue>& made) {
  Move move{m.ID, DeadLetterOf(m, from, dead_name, SettingsOf(dead))};
  auto json = models::ToJson(move.moved);
  if (!json) return std::unexpected(json.error());
  if (auto free = CheckIndexKey(impl, dead_name, m.ID); !free) return std::unexpected(free.error());
  Status staged = StageQueueRecord(dead, dead_name, batch, made);
  staged = Then(staged, [&] { return Delete(batch, IndexKey(from, m.ID)); });
  staged = Then(staged, [&] { return Put(batch, MessageKey(m.ID), *json); });
  staged = Then(staged, [&] {
    return Put(batch, IndexKey(dead_name, m.ID), EntryOf(move.moved, StateOf(move.moved)));
  });
  if (!staged) return std::unexpected(staged.error());
  return move;
}

// Once the batch is in the log: the moves take effect in both queues.
void ApplyMoves(kv::KvQueue& q, kv::KvQueue& dead, std::optional<models::Queue>& made,
                const std::vector<Move>& moves) {
  if (moves.empty()) return;
  if (made) {
    dead.has_record = true;
    dead.record = std::move(made);
    dead.record_error.reset();
  }
  for (const Move& move : moves) {
    q.Remove(q.Find(move.id));
    dead.Insert(move.id, StateOf(move.moved));
  }
}

}  // namespace

void BadgerStorage::EnqueueMessage(std::string_view queue, const models::Message& message,
                                   Completion<void> done) {
  PARVOX_ENTER_ASYNC(impl_, done);
  Answer<void>(*impl_->log, PutMessage(*impl_, queue, message, /*produce=*/true), Status{},
               std::move(done));
}

Status BadgerStorage::EnqueueMessage(std::string_view queue, const models::Message& message) {
  return Await<void>(
      [&](Completion<void> done) { EnqueueMessage(queue, message, std::move(done)); });
}

Status BadgerStorage::RequeueMessage(std::string_view queue, const models::Message& message) {
  PARVOX_ENTER(impl_);
  return impl_->Durable(PutMessage(*impl_, queue, message, /*produce=*/false));
}

void BadgerStorage::DequeueMessage(std::string_view queue, Completion<models::Message> done) {
  DequeueMessage(queue, DeliveryOptions{}, std::move(done));
}

void BadgerStorage::DequeueMessage(std::string_view queue, const DeliveryOptions& options,
                                   Completion<models::Message> done) {
  PARVOX_ENTER_ASYNC(impl_, done);
  const base::Instant now = base::Now();
  auto locked = impl_->LockWithDeadLetter(queue);
  if (!locked) {
    return Answer<models::Message>(*impl_->log, impl_->log->Visible(),
                                   base::Fail(ErrMessageNotFound), std::move(done));
  }
  kv::KvQueue& q = *locked->q;
  const std::chrono::milliseconds hold = Bounded(options.hold.value_or(SettingsOf(q).Hold));
  // The pick, the read of its record and the write-back happen under the
  // queue's lock: a delivery count is handed out once, and a message
  // acknowledged meanwhile is never written back.
  Result<models::Message> picked = base::Fail(ErrMessageNotFound);
  Result<uint64_t> seq = impl_->log->Visible();
  for (size_t pos; (pos = q.Candidate(now)) != kv::KvQueue::npos;) {
    const std::string_view id = q.IdAt(pos);
    auto record = impl_->Get(MessageKey(id));
    if (!record) {
      picked = std::unexpected(record.error());  // a failed read is no empty queue
      break;
    }
    // An entry whose record is missing or unreadable is passed over.
    auto message = record->has_value() ? models::MessageFromJson(**record)
                                       : Result<models::Message>(base::Fail(ErrMessageNotFound));
    if (!message) {
      q.SetState(pos, MessageState::kAny);
      q.Pass(pos);
      continue;
    }
    if (!message->CanDeliverAt(now)) {
      if (message->ExpiredOnlyAt(now)) {
        q.PassExpired(pos, now);
      } else {
        if (const MessageState state = StateAt(*message, now); kv::IsWaiting(state)) {
          // Waiting without the queue knowing (a record written around the
          // store): it waits like any other.
          ApplyState(*impl_, q, queue, pos, *message, state);
        }
        q.Pass(pos);
      }
      continue;
    }
    message->Deliver(now);
    if (hold.count() > 0) message->AvailableAt = After(now, hold);
    const MessageState state = StateAt(*message, now);
    // A delivery that uses up the limit without a hold moves the message to
    // the dead-letter queue in the same batch; the consumer still gets it.
    const bool move = locked->dead && state == MessageState::kExhausted;
    std::optional<models::Queue> made;
    std::vector<Move> moves;
    rocksdb::WriteBatch batch;
    Status staged;
    if (move) {
      auto staged_move =
          StageMove(*impl_, queue, *message, **locked->dead, locked->dead_name, batch, made);
      if (staged_move) {
        moves.push_back(std::move(*staged_move));
      } else {
        staged = std::unexpected(staged_move.error());
      }
    } else {
      auto json = models::ToJson(*message);
      if (!json) {
        picked = std::unexpected(json.error());
        break;
      }
      // The index entry carries the state the delivery leaves the message in.
      staged = Then(Put(batch, MessageKey(id), *json),
                    [&] { return Put(batch, IndexKey(queue, id), EntryOf(*message, state)); });
    }
    seq = Then(staged, [&] { return impl_->Write(batch); });
    if (!seq) break;
    if (move) {
      q.Pass(pos);
      ApplyMoves(q, **locked->dead, made, moves);
      impl_->TellMove(queue, locked->dead_name);
    } else {
      ApplyState(*impl_, q, queue, pos, *message, state);
      // It keeps its place: the next delivery of the queue finds it again
      // until its deliveries are used up or a hold withholds it.
      if (!message->CanDeliverAt(now)) q.Pass(pos);
    }
    picked = std::move(*message);
    break;
  }
  locked->Unlock(*impl_);
  Answer<models::Message>(*impl_->log, std::move(seq), std::move(picked), std::move(done));
}

Result<models::Message> BadgerStorage::DequeueMessage(std::string_view queue) {
  return Await<models::Message>(
      [&](Completion<models::Message> done) { DequeueMessage(queue, std::move(done)); });
}

Result<models::Message> BadgerStorage::GetMessage(std::string_view queue, std::string_view id) {
  PARVOX_ENTER(impl_);
  auto value = impl_->Get(MessageKey(id));
  if (!value) return std::unexpected(value.error());
  if (auto synced = impl_->log->WaitVisible(); !synced) return std::unexpected(synced.error());
  if (!value->has_value()) return base::Fail(ErrMessageNotFound);
  auto message = models::MessageFromJson(**value);
  if (message && message->Queue != queue) return base::Fail(ErrMessageNotFound);
  return message;
}

void BadgerStorage::AcknowledgeMessage(std::string_view queue, std::string_view id,
                                       Completion<void> done) {
  PARVOX_ENTER_ASYNC(impl_, done);
  auto q = impl_->Lock(queue, /*make=*/false);
  if (!q) {
    return Answer<void>(*impl_->log, impl_->log->Visible(), base::Fail(ErrMessageNotFound),
                        std::move(done));
  }
  Result<uint64_t> seq = [&]() -> Result<uint64_t> {
    const size_t pos = (*q)->Find(id);
    if (pos == kv::KvQueue::npos || (*q)->IsHole(pos)) return base::Fail(ErrMessageNotFound);
    auto record = impl_->Get(MessageKey(id));
    if (!record) return std::unexpected(record.error());
    if (!record->has_value()) return base::Fail(ErrMessageNotFound);
    auto message = models::MessageFromJson(**record);
    if (!message) return std::unexpected(message.error());
    if (message->Queue != queue) return base::Fail(ErrMessageNotFound);
    rocksdb::WriteBatch batch;
    auto written = Then(
        Then(Delete(batch, IndexKey(queue, id)), [&] { return Delete(batch, MessageKey(id)); }),
        [&] { return impl_->Write(batch); });
    if (written) {
      (*q)->Remove(pos);
      impl_->total.fetch_sub(1);
    }
    return written;
  }();
  q->lock.unlock();
  if (!seq && (seq.error().Is(ErrMessageNotFound))) {
    return Answer<void>(*impl_->log, impl_->log->Visible(), Status(std::unexpected(seq.error())),
                        std::move(done));
  }
  Answer<void>(*impl_->log, std::move(seq), Status{}, std::move(done));
}

Status BadgerStorage::AcknowledgeMessage(std::string_view queue, std::string_view id) {
  return Await<void>(
      [&](Completion<void> done) { AcknowledgeMessage(queue, id, std::move(done)); });
}

// --- Batches ---

void BadgerStorage::EnqueueMessages(std::string_view queue, std::vector<models::Message> messages,
                                    Completion<void> done) {
  PARVOX_ENTER_ASYNC(impl_, done);
  std::unordered_set<std::string_view> seen;
  seen.reserve(messages.size());
  for (const auto& m : messages) {
    if (!seen.insert(m.ID).second) return done(base::Fail(ErrMessageAlreadyExists));
  }
  if (messages.empty()) {
    return Answer<void>(*impl_->log, impl_->log->Visible(), Status{}, std::move(done),
                        /*changed=*/false);
  }
  // Decided and written under the queue's lock as one write batch; the
  // identifiers join the queue only once the batch is in the log.
  auto q = impl_->Lock(queue, /*make=*/true);
  const models::QueueSettings settings = SettingsOf(**q);
  const base::Instant now = base::Now();
  std::vector<MessageState> states;
  states.reserve(messages.size());
  std::optional<models::Queue> made;
  rocksdb::WriteBatch batch;
  Status staged;
  for (auto& m : messages) {
    ApplySettings(settings, m);
    states.push_back(StateAt(m, now));
    staged = StageMessage(*impl_, **q, queue, m, states.back(), batch, made);
    if (!staged) break;
  }
  Result<uint64_t> seq = Then(staged, [&] { return impl_->Write(batch); });
  if (seq) {
    if (made) {
      (*q)->has_record = true;
      (*q)->record = std::move(made);
    }
    for (size_t i = 0; i < messages.size(); ++i) {
      const models::Message& m = messages[i];
      ApplyState(*impl_, **q, queue, (*q)->Insert(m.ID, states[i]), m, states[i]);
    }
    impl_->total.fetch_add(static_cast<int64_t>(messages.size()));
  } else {
    impl_->DropIfUnused(*q, queue);
  }
  q->lock.unlock();
  Answer<void>(*impl_->log, std::move(seq), Status{}, std::move(done));
}

void BadgerStorage::AcknowledgeMessages(std::string_view queue, std::vector<std::string> ids,
                                        Completion<std::vector<Status>> done) {
  PARVOX_ENTER_ASYNC(impl_, done);
  std::vector<Status> results(ids.size());
  auto q = impl_->Lock(queue, /*make=*/false);
  if (!q) {
    for (auto& r : results) r = base::Fail(ErrMessageNotFound);
    return Answer<std::vector<Status>>(*impl_->log, impl_->log->Visible(), std::move(results),
                                       std::move(done), /*changed=*/false);
  }
  // Each identifier is looked at as AcknowledgeMessage would; the ones
  // found go into one write batch, and leave the queue once it is in the log.
  rocksdb::WriteBatch batch;
  std::unordered_set<std::string_view> taken;
  Status staged;
  for (size_t i = 0; i < ids.size() && staged; ++i) {
    const std::string_view id = ids[i];
    results[i] = [&]() -> Status {
      const size_t pos = (*q)->Find(id);
      if (pos == kv::KvQueue::npos || (*q)->IsHole(pos) || taken.contains(id)) {
        return base::Fail(ErrMessageNotFound);
      }
      auto record = impl_->Get(MessageKey(id));
      if (!record) return std::unexpected(record.error());
      if (!record->has_value()) return base::Fail(ErrMessageNotFound);
      auto message = models::MessageFromJson(**record);
      if (!message) return std::unexpected(message.error());
      if (message->Queue != queue) return base::Fail(ErrMessageNotFound);
      staged =
          Then(Delete(batch, IndexKey(queue, id)), [&] { return Delete(batch, MessageKey(id)); });
      if (staged) taken.insert(id);
      return staged;
    }();
  }
  Result<uint64_t> seq = impl_->log->Visible();
  if (!staged) {
    seq = std::unexpected(staged.error());
  } else if (!taken.empty()) {
    seq = impl_->Write(batch);
    if (seq) {
      // Positions may shift as holes are dropped: each one is found afresh.
      for (const std::string_view id : taken) (*q)->Remove((*q)->Find(id));
      impl_->total.fetch_sub(static_cast<int64_t>(taken.size()));
    }
  }
  q->lock.unlock();
  const bool changed = !taken.empty();
  Answer<std::vector<Status>>(*impl_->log, std::move(seq), std::move(results), std::move(done),
                              changed);
}

Status BadgerStorage::DeleteMessage(std::string_view queue, std::string_view id) {
  PARVOX_ENTER(impl_);
  auto q = impl_->Lock(queue, /*make=*/false);
  Result<uint64_t> seq = [&]() -> Result<uint64_t> {
    auto record = impl_->Get(MessageKey(id));
    if (!record) return std::unexpected(record.error());
    rocksdb::WriteBatch batch;
    // The index key is this queue's own only when the queue holds the
    // identifier; otherwise it may be another queue's entry (see
    // IndexKeyMayCollide), which stays.
    const size_t pos = q ? (*q)->Find(id) : kv::KvQueue::npos;
    const bool own = pos != kv::KvQueue::npos && !(*q)->IsHole(pos);
    if (own) {
      if (auto del = Delete(batch, IndexKey(queue, id)); !del) return std::unexpected(del.error());
    }
    if (auto del = Delete(batch, MessageKey(id)); !del) return std::unexpected(del.error());
    auto written = impl_->Write(batch);
    if (written) {
      if (own) (*q)->Remove(pos);
      if (record->has_value()) impl_->total.fetch_sub(1);
    }
    return written;
  }();
  if (q) q->lock.unlock();
  return impl_->Durable(seq);
}

Result<List<models::Message>> BadgerStorage::ListMessages(std::string_view queue) {
  PARVOX_ENTER(impl_);
  std::vector<std::string> ids;
  std::optional<Snapshot> snapshot;
  if (auto q = impl_->Lock(queue, /*make=*/false)) {
    (*q)->ForEachId([&](std::string_view id) { ids.emplace_back(id); });
    snapshot.emplace(impl_->db.get());
  }
  std::vector<models::Message> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    auto record = impl_->Get(MessageKey(id), snapshot->get());
    if (!record) return std::unexpected(record.error());
    if (!record->has_value()) continue;
    auto message = models::MessageFromJson(**record);
    if (message) out.push_back(std::move(*message));  // undecodable: skipped
  }
  if (auto synced = impl_->log->WaitVisible(); !synced) return std::unexpected(synced.error());
  if (out.empty()) return List<models::Message>();
  return List<models::Message>(std::move(out));
}

Result<int64_t> BadgerStorage::GetMessageCount(std::string_view queue) {
  PARVOX_ENTER(impl_);
  int64_t count = 0;
  if (auto q = impl_->Lock(queue, /*make=*/false)) count = (*q)->size();
  if (auto synced = impl_->log->WaitVisible(); !synced) return std::unexpected(synced.error());
  return count;
}

Result<int64_t> BadgerStorage::GetTotalMessages() {
  PARVOX_ENTER(impl_);
  const int64_t total = impl_->total.load();
  if (auto synced = impl_->log->WaitVisible(); !synced) return std::unexpected(synced.error());
  return total;
}

// --- Nodes, users and the settings record ---

namespace {

// Sets `key` to the record's JSON form, replacing what is there.
template <typename Record>
Status PutRecord(BadgerStorage::Impl& impl, std::string_view key, const Record& record) {
  auto json = models::ToJson(record);
  if (!json) return std::unexpected(json.error());
  rocksdb::WriteBatch batch;
  return impl.Durable(Then(Put(batch, key, *json), [&] { return impl.Write(batch); }));
}

// Replaces (`json` given) or deletes `key` if it exists; `absent` otherwise.
Status ChangeRecord(BadgerStorage::Impl& impl, std::string_view key, const Error& absent,
                    const std::string* json) {
  Result<uint64_t> seq = [&]() -> Result<uint64_t> {
    base::MutexLock lock(impl.records_mu);
    auto existing = impl.Get(key);
    if (!existing) return std::unexpected(existing.error());
    if (!existing->has_value()) return base::Fail(absent);
    rocksdb::WriteBatch batch;
    auto staged = json != nullptr ? Put(batch, key, *json) : Delete(batch, key);
    return Then(staged, [&] { return impl.Write(batch); });
  }();
  if (!seq && seq.error().Is(absent)) {
    if (auto synced = impl.log->WaitVisible(); !synced) return synced;
  }
  return impl.Durable(seq);
}

// Reads one record by key. Absent: `absent`.
template <typename Record, typename Decode>
Result<Record> ReadRecord(BadgerStorage::Impl& impl, std::string_view key, const Error& absent,
                          Decode decode) {
  auto value = impl.Get(key);
  if (!value) return std::unexpected(value.error());
  if (auto synced = impl.log->WaitVisible(); !synced) return std::unexpected(synced.error());
  if (!value->has_value()) return base::Fail(absent);
  return decode(**value);
}

// Visits the entries under `prefix` in byte order, on one snapshot.
template <typename Visit>
Status Walk(BadgerStorage::Impl& impl, std::string_view prefix, Visit&& visit) {
  if (impl.read_fault) {
    if (auto fault = impl.read_fault(prefix)) return base::Fail(*fault);
  }
  if (auto walked = kv::WalkPrefix(impl.db.get(), prefix, std::forward<Visit>(visit)); !walked) {
    return walked;
  }
  return impl.log->WaitVisible();
}

// Decodes every value under `prefix`, skipping those that do not decode.
template <typename Record, typename Decode>
Result<List<Record>> ListRecords(BadgerStorage::Impl& impl, std::string_view prefix,
                                 Decode decode) {
  std::vector<Record> out;
  auto walked = Walk(impl, prefix, [&](std::string_view, std::string_view value) {
    auto record = decode(value);
    if (record) out.push_back(std::move(*record));
  });
  if (!walked) return std::unexpected(walked.error());
  if (out.empty()) return List<Record>();
  return List<Record>(std::move(out));
}

}  // namespace

Status BadgerStorage::AddNode(const models::Node& node) {
  PARVOX_ENTER(impl_);
  return PutRecord(*impl_, kv::Key(kv::kNodePrefix, node.ID), node);
}

Result<models::Node> BadgerStorage::GetNode(std::string_view id) {
  PARVOX_ENTER(impl_);
  return ReadRecord<models::Node>(*impl_, kv::Key(kv::kNodePrefix, id), ErrNodeNotFound,
                                  models::NodeFromJson);
}

Status BadgerStorage::UpdateNode(const models::Node& node) {
  PARVOX_ENTER(impl_);
  auto json = models::ToJson(node);
  if (!json) return std::unexpected(json.error());
  return ChangeRecord(*impl_, kv::Key(kv::kNodePrefix, node.ID), ErrNodeNotFound, &*json);
}

Status BadgerStorage::DeleteNode(std::string_view id) {
  PARVOX_ENTER(impl_);
  return ChangeRecord(*impl_, kv::Key(kv::kNodePrefix, id), ErrNodeNotFound, nullptr);
}

Result<List<models::Node>> BadgerStorage::ListNodes() {
  PARVOX_ENTER(impl_);
  return ListRecords<models::Node>(*impl_, kv::kNodePrefix, models::NodeFromJson);
}

Result<int64_t> BadgerStorage::GetNodeCount() {
  PARVOX_ENTER(impl_);
  int64_t count = 0;
  auto walked = Walk(*impl_, kv::kNodePrefix, [&](std::string_view, std::string_view) { ++count; });
  if (!walked) return std::unexpected(walked.error());
  return count;
}

Status BadgerStorage::SaveUser(const models::User& user) {
  PARVOX_ENTER(impl_);
  return PutRecord(*impl_, kv::Key(kv::kUserPrefix, user.Username), user);
}

Result<models::User> BadgerStorage::GetUser(std::string_view username) {
  PARVOX_ENTER(impl_);
  return ReadRecord<models::User>(*impl_, kv::Key(kv::kUserPrefix, username), ErrUserNotFound,
                                  models::UserFromJson);
}

Result<List<models::User>> BadgerStorage::ListUsers() {
  PARVOX_ENTER(impl_);
  return ListRecords<models::User>(*impl_, kv::kUserPrefix, models::UserFromJson);
}

Status BadgerStorage::DeleteUser(std::string_view username) {
  PARVOX_ENTER(impl_);
  return ChangeRecord(*impl_, kv::Key(kv::kUserPrefix, username), ErrUserNotFound, nullptr);
}

Status BadgerStorage::SaveConfig(const models::Config& config) {
  PARVOX_ENTER(impl_);
  return PutRecord(*impl_, kv::kConfigKey, config);
}

Result<models::Config> BadgerStorage::GetConfig() {
  PARVOX_ENTER(impl_);
  auto value = impl_->Get(kv::kConfigKey);
  if (!value) return std::unexpected(value.error());
  if (auto synced = impl_->log->WaitVisible(); !synced) return std::unexpected(synced.error());
  if (!value->has_value()) return base::Fail(ConfigNotFound());
  return models::ConfigFromJson(**value);
}

// --- Purge, redrive, pages, counts ---

namespace {

// Whether the operations below find the queue: it has a record or holds a
// message (index entries without a queue record, written by an older build).
bool Exists(const kv::KvQueue& q) { return q.has_record || q.size() > 0; }

// Whether the message at `pos` may be in `state` now: its kept state says
// so, or it counts as waiting but its wait ended at or before `now` (until
// the queue is settled its record tells).
bool CouldBe(const kv::KvQueue& q, size_t pos, MessageState state, int64_t now) {
  const MessageState kept = q.StateAt(pos);
  if (StateMatches(state, kept)) return true;
  if (!kv::IsWaiting(kept)) return false;
  auto end = q.WaitEnd(q.IdAt(pos));
  return end && *end <= now;
}

// How many identifiers a page looks at under its queue's lock in one go; a
// page filtered by state may take the lock again to look further.
constexpr size_t kPageScanStep = 4096;

}  // namespace

void BadgerStorage::PurgeQueue(std::string_view queue, Completion<int64_t> done) {
  PARVOX_ENTER_ASYNC(impl_, done);
  auto q = impl_->Lock(queue, /*make=*/false);
  if (!q || !Exists(**q)) {
    if (q) q->lock.unlock();
    return Answer<int64_t>(*impl_->log, impl_->log->Visible(), base::Fail(ErrQueueNotFound),
                           std::move(done));
  }
  // One batch for every index entry and every message they name, as
  // DeleteQueue writes, but the queue record stays. Producers wait for the
  // queue's lock: what they add afterwards is kept.
  const int64_t removed = (*q)->size();
  Result<uint64_t> seq = impl_->log->Visible();
  if (removed > 0) {
    rocksdb::WriteBatch batch;
    Status staged;
    (*q)->ForEachId([&](std::string_view id) {
      if (!staged) return;
      staged =
          Then(Delete(batch, IndexKey(queue, id)), [&] { return Delete(batch, MessageKey(id)); });
    });
    seq = Then(staged, [&] { return impl_->Write(batch); });
    if (seq) {
      impl_->total.fetch_sub(removed);
      (*q)->Clear();
      impl_->DropIfUnused(*q, queue);
    }
  }
  q->lock.unlock();
  Answer<int64_t>(*impl_->log, std::move(seq), Result<int64_t>(removed), std::move(done),
                  /*changed=*/removed > 0);
}

void BadgerStorage::RedriveMessages(std::string_view queue, std::vector<std::string> ids,
                                    Completion<int64_t> done) {
  PARVOX_ENTER_ASYNC(impl_, done);
  auto q = impl_->Lock(queue, /*make=*/false);
  if (!q || !Exists(**q)) {
    if (q) q->lock.unlock();
    return Answer<int64_t>(*impl_->log, impl_->log->Visible(), base::Fail(ErrQueueNotFound),
                           std::move(done));
  }
  // The kept states name the candidates (the exhausted ones, and waiting
  // ones whose wait has ended: they may be exhausted); each one's record
  // decides.
  const base::Instant now = base::Now();
  auto candidate = [&](size_t pos) {
    return CouldBe(**q, pos, MessageState::kExhausted, kv::NanosOf(now));
  };
  std::vector<size_t> candidates;
  if (ids.empty()) {
    (*q)->ForEachPos([&](size_t pos) {
      if (candidate(pos)) candidates.push_back(pos);
    });
  } else {
    for (const auto& id : ids) {
      const size_t pos = (*q)->Find(id);
      if (pos != kv::KvQueue::npos && !(*q)->IsHole(pos) && candidate(pos)) {
        candidates.push_back(pos);
      }
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  }
  std::vector<size_t> redriven;
  Result<uint64_t> seq = [&]() -> Result<uint64_t> {
    rocksdb::WriteBatch batch;
    for (const size_t pos : candidates) {
      const std::string_view id = (*q)->IdAt(pos);
      auto record = impl_->Get(MessageKey(id));
      if (!record) return std::unexpected(record.error());
      if (!record->has_value()) continue;
      auto message = models::MessageFromJson(**record);
      if (!message || !Redrivable(*message, now)) continue;
      message->Status = std::string(models::kStatusPending);
      message->Deliveries = 0;
      auto json = models::ToJson(*message);
      if (!json) return std::unexpected(json.error());
      if (auto put = Put(batch, MessageKey(id), *json); !put) return std::unexpected(put.error());
      if (auto put = Put(batch, IndexKey(queue, id), kv::IndexValue(id, MessageState::kPending));
          !put) {
        return std::unexpected(put.error());
      }
      redriven.push_back(pos);
    }
    if (redriven.empty()) return impl_->log->Visible();
    return impl_->Write(batch);
  }();
  if (seq) {
    for (const size_t pos : redriven) {
      (*q)->SetState(pos, MessageState::kPending);
      (*q)->Rewind(pos);
    }
  }
  q->lock.unlock();
  const bool changed = !redriven.empty();
  Answer<int64_t>(*impl_->log, std::move(seq),
                  Result<int64_t>(static_cast<int64_t>(redriven.size())), std::move(done), changed);
}

Result<std::vector<models::Message>> BadgerStorage::ListMessagePage(std::string_view queue,
                                                                    const PageRequest& page) {
  PARVOX_ENTER(impl_);
  const size_t limit = std::clamp<size_t>(page.limit, 1, kMaxPageSize);
  std::vector<models::Message> out;
  // Where the next look begins: after `from`, or at the head.
  std::string from = page.after;
  bool from_head = page.after.empty();
  const base::Instant now = base::Now();
  for (bool first = true; out.size() < limit; first = false) {
    // The identifiers to read, copied under the queue's lock together with
    // a snapshot that holds every change made to the queue before it.
    std::vector<std::string> ids;
    std::optional<Snapshot> snapshot;
    bool at_end = false;
    {
      auto q = impl_->Lock(queue, /*make=*/false);
      if (!q || !Exists(**q)) {
        if (!first) break;
        if (auto synced = impl_->log->WaitVisible(); !synced)
          return std::unexpected(synced.error());
        return base::Fail(ErrQueueNotFound);
      }
      const kv::KvQueue& kq = **q;
      size_t pos = from_head ? 0 : kq.UpperBound(from);
      const size_t start = pos;
      for (; pos < kq.End() && ids.size() < limit - out.size() && pos - start < kPageScanStep;
           ++pos) {
        if (kq.IsHole(pos) || !CouldBe(kq, pos, page.state, kv::NanosOf(now))) continue;
        ids.emplace_back(kq.IdAt(pos));
      }
      at_end = pos >= kq.End();
      if (pos > start) {
        from = kq.IdAt(pos - 1);  // a hole keeps its identifier
        from_head = false;
      }
      snapshot.emplace(impl_->db.get());
    }
    for (const auto& id : ids) {
      auto record = impl_->Get(MessageKey(id), snapshot->get());
      if (!record) return std::unexpected(record.error());
      if (!record->has_value()) continue;
      auto message = models::MessageFromJson(**record);
      // Undecodable: skipped, as the listing does.
      if (message && StateMatches(page.state, StateAt(*message, now)))
        out.push_back(std::move(*message));
    }
    if (at_end) break;
  }
  if (auto synced = impl_->log->WaitVisible(); !synced) return std::unexpected(synced.error());
  return out;
}

Result<MessageStateCounts> BadgerStorage::CountMessageStates(std::string_view queue) {
  PARVOX_ENTER(impl_);
  Result<MessageStateCounts> counts = base::Fail(ErrQueueNotFound);
  if (auto q = impl_->Lock(queue, /*make=*/false); q && Exists(**q)) counts = (*q)->Counts();
  if (auto synced = impl_->log->WaitVisible(); !synced) return std::unexpected(synced.error());
  return counts;
}

// --- API keys ---
//
// "apikey:" + name holds the record's JSON form, "apikeyhash:" + hash the
// name; both change in one batch, under records_mu, so a name and a hash
// are never taken twice.

namespace {

Result<std::string> ApiKeyJson(const ApiKeyRecord& key) {
  base::JsonWriter w;
  w.BeginObject().Key("created_at").Time(key.CreatedAt).Key("hash").String(key.Hash);
  w.Key("last_used_at");
  if (key.LastUsedAt) {
    w.Time(*key.LastUsedAt);
  } else {
    w.Null();
  }
  w.Key("name").String(key.Name).Key("role").String(key.Role).EndObject();
  return std::move(w).Finish();
}

Result<ApiKeyRecord> ApiKeyFromJson(std::string_view json) {
  auto value = base::ParseJson(json);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) return base::Fail("api key record is not an object");
  const auto& o = value->as_object();
  ApiKeyRecord key;
  if (auto st = base::ReadString(o, "name", key.Name); !st) return std::unexpected(st.error());
  if (auto st = base::ReadString(o, "role", key.Role); !st) return std::unexpected(st.error());
  if (auto st = base::ReadString(o, "hash", key.Hash); !st) return std::unexpected(st.error());
  if (auto st = base::ReadTime(o, "created_at", key.CreatedAt); !st) {
    return std::unexpected(st.error());
  }
  if (const auto* used = base::FindField(o, "last_used_at"); used != nullptr && !used->is_null()) {
    base::Instant at;
    if (auto st = base::ReadTime(o, "last_used_at", at); !st) return std::unexpected(st.error());
    key.LastUsedAt = at;
  }
  return key;
}

}  // namespace

Status BadgerStorage::AddApiKey(const ApiKeyRecord& key) {
  PARVOX_ENTER(impl_);
  auto json = ApiKeyJson(key);
  if (!json) return std::unexpected(json.error());
  Result<uint64_t> seq = [&]() -> Result<uint64_t> {
    base::MutexLock lock(impl_->records_mu);
    for (const std::string& taken :
         {kv::Key(kv::kApiKeyPrefix, key.Name), kv::Key(kv::kApiKeyHashPrefix, key.Hash)}) {
      auto existing = impl_->Get(taken);
      if (!existing) return std::unexpected(existing.error());
      if (existing->has_value()) return base::Fail(ErrApiKeyAlreadyExists);
    }
    rocksdb::WriteBatch batch;
    auto staged = Then(Put(batch, kv::Key(kv::kApiKeyPrefix, key.Name), *json), [&] {
      return Put(batch, kv::Key(kv::kApiKeyHashPrefix, key.Hash), key.Name);
    });
    return Then(staged, [&] { return impl_->Write(batch); });
  }();
  if (!seq && seq.error().Is(ErrApiKeyAlreadyExists)) {
    if (auto synced = impl_->log->WaitVisible(); !synced) return synced;
  }
  return impl_->Durable(seq);
}

Result<ApiKeyRecord> BadgerStorage::FindApiKey(std::string_view hash) {
  PARVOX_ENTER(impl_);
  auto name = impl_->Get(kv::Key(kv::kApiKeyHashPrefix, hash));
  if (!name) return std::unexpected(name.error());
  if (!name->has_value()) {
    if (auto synced = impl_->log->WaitVisible(); !synced) return std::unexpected(synced.error());
    return base::Fail(ErrApiKeyNotFound);
  }
  auto key = ReadRecord<ApiKeyRecord>(*impl_, kv::Key(kv::kApiKeyPrefix, **name), ErrApiKeyNotFound,
                                      ApiKeyFromJson);
  // A record deleted between the two reads, or another key's: not this one.
  if (key && key->Hash != hash) return base::Fail(ErrApiKeyNotFound);
  return key;
}

Result<std::vector<ApiKeyRecord>> BadgerStorage::ListApiKeys() {
  PARVOX_ENTER(impl_);
  auto list = ListRecords<ApiKeyRecord>(*impl_, kv::kApiKeyPrefix, ApiKeyFromJson);
  if (!list) return std::unexpected(list.error());
  return list->value_or(std::vector<ApiKeyRecord>{});
}

Status BadgerStorage::TouchApiKey(std::string_view name, base::Instant at) {
  PARVOX_ENTER(impl_);
  Result<uint64_t> seq = [&]() -> Result<uint64_t> {
    base::MutexLock lock(impl_->records_mu);
    auto existing = impl_->Get(kv::Key(kv::kApiKeyPrefix, name));
    if (!existing) return std::unexpected(existing.error());
    if (!existing->has_value()) return base::Fail(ErrApiKeyNotFound);
    auto key = ApiKeyFromJson(**existing);
    if (!key) return std::unexpected(key.error());
    key->LastUsedAt = at;
    auto json = ApiKeyJson(*key);
    if (!json) return std::unexpected(json.error());
    rocksdb::WriteBatch batch;
    return Then(Put(batch, kv::Key(kv::kApiKeyPrefix, name), *json),
                [&] { return impl_->Write(batch); });
  }();
  if (!seq && seq.error().Is(ErrApiKeyNotFound)) {
    if (auto synced = impl_->log->WaitVisible(); !synced) return synced;
  }
  return impl_->Durable(seq);
}

Status BadgerStorage::DeleteApiKey(std::string_view name) {
  PARVOX_ENTER(impl_);
  Result<uint64_t> seq = [&]() -> Result<uint64_t> {
    base::MutexLock lock(impl_->records_mu);
    auto existing = impl_->Get(kv::Key(kv::kApiKeyPrefix, name));
    if (!existing) return std::unexpected(existing.error());
    if (!existing->has_value()) return base::Fail(ErrApiKeyNotFound);
    auto key = ApiKeyFromJson(**existing);
    rocksdb::WriteBatch batch;
    auto staged = Delete(batch, kv::Key(kv::kApiKeyPrefix, name));
    // A record that no longer reads still goes; its hash entry with it when known.
    if (key) {
      staged =
          Then(staged, [&] { return Delete(batch, kv::Key(kv::kApiKeyHashPrefix, key->Hash)); });
    }
    return Then(staged, [&] { return impl_->Write(batch); });
  }();
  if (!seq && seq.error().Is(ErrApiKeyNotFound)) {
    if (auto synced = impl_->log->WaitVisible(); !synced) return synced;
  }
  return impl_->Durable(seq);
}

// --- Holds, delays, delivery limits and dead letters ---

void BadgerStorage::SetQueueSettings(std::string_view queue, const models::QueueSettings& settings,
                                     Completion<models::Queue> done) {
  PARVOX_ENTER_ASYNC(impl_, done);
  auto q = impl_->Lock(queue, /*make=*/false);
  if (!q || !(*q)->has_record) {
    if (q) q->lock.unlock();
    return Answer<models::Queue>(*impl_->log, impl_->log->Visible(), base::Fail(ErrQueueNotFound),
                                 std::move(done));
  }
  if ((*q)->record_error) {
    Error cause = *(*q)->record_error;
    q->lock.unlock();
    return Answer<models::Queue>(*impl_->log, impl_->log->Visible(), base::Fail(cause),
                                 std::move(done));
  }
  models::Queue record = *(*q)->record;
  record.Settings = settings;
  auto json = models::ToJson(record);
  if (!json) return done(std::unexpected(json.error()));
  rocksdb::WriteBatch batch;
  Result<uint64_t> seq =
      Then(Put(batch, QueueKey(queue), *json), [&] { return impl_->Write(batch); });
  if (seq) (*q)->record = record;
  record.MessageCount = (*q)->size();
  q->lock.unlock();
  Answer<models::Queue>(*impl_->log, std::move(seq), std::move(record), std::move(done));
}

namespace {

// ExtendHold (`hold` given) and ReleaseHold (nullopt): a held message's wait
// ends `hold` from now, or now. A hold that ends now makes the message
// deliverable, exhausted, or moved to the dead-letter queue.
void ChangeHold(BadgerStorage::Impl& impl, std::string_view queue, std::string_view id,
                std::optional<std::chrono::milliseconds> hold, Completion<models::Message> done) {
  const base::Instant now = base::Now();
  auto locked = impl.LockWithDeadLetter(queue);
  if (!locked) {
    return Answer<models::Message>(*impl.log, impl.log->Visible(), base::Fail(ErrMessageNotFound),
                                   std::move(done));
  }
  kv::KvQueue& q = *locked->q;
  Result<models::Message> out = base::Fail(ErrMessageNotFound);
  Result<uint64_t> seq = [&]() -> Result<uint64_t> {
    const size_t pos = q.Find(id);
    if (pos == kv::KvQueue::npos || q.IsHole(pos)) return base::Fail(ErrMessageNotFound);
    auto record = impl.Get(MessageKey(id));
    if (!record) return std::unexpected(record.error());
    if (!record->has_value()) return base::Fail(ErrMessageNotFound);
    auto message = models::MessageFromJson(**record);
    if (!message) return std::unexpected(message.error());
    if (message->Queue != queue || message->Status != models::kStatusDelivered ||
        !message->IsWaitingAt(now)) {
      return base::Fail(ErrMessageNotFound);
    }
    message->AvailableAt = hold && hold->count() > 0 ? After(now, Bounded(*hold)) : now;
    const MessageState state = StateAt(*message, now);
    std::optional<models::Queue> made;
    std::vector<Move> moves;
    rocksdb::WriteBatch batch;
    if (locked->dead && state == MessageState::kExhausted) {
      auto move = StageMove(impl, queue, *message, **locked->dead, locked->dead_name, batch, made);
      if (!move) return std::unexpected(move.error());
      moves.push_back(std::move(*move));
    } else {
      auto json = models::ToJson(*message);
      if (!json) return std::unexpected(json.error());
      auto staged = Then(Put(batch, MessageKey(id), *json),
                         [&] { return Put(batch, IndexKey(queue, id), EntryOf(*message, state)); });
      if (!staged) return std::unexpected(staged.error());
    }
    auto written = impl.Write(batch);
    if (!written) return written;
    if (!moves.empty()) {
      out = moves.front().moved;
      ApplyMoves(q, **locked->dead, made, moves);
    } else {
      ApplyState(impl, q, queue, pos, *message, state);
      q.Rewind(pos);  // deliverable again behind the cursor
      out = std::move(*message);
    }
    return written;
  }();
  locked->Unlock(impl);
  if (!seq && seq.error().Is(ErrMessageNotFound)) {
    return Answer<models::Message>(*impl.log, impl.log->Visible(), std::move(out), std::move(done));
  }
  Answer<models::Message>(*impl.log, std::move(seq), std::move(out), std::move(done));
}

}  // namespace

void BadgerStorage::ExtendHold(std::string_view queue, std::string_view id,
                               std::chrono::milliseconds hold, Completion<models::Message> done) {
  PARVOX_ENTER_ASYNC(impl_, done);
  ChangeHold(*impl_, queue, id, hold, std::move(done));
}

void BadgerStorage::ReleaseHold(std::string_view queue, std::string_view id,
                                Completion<models::Message> done) {
  PARVOX_ENTER_ASYNC(impl_, done);
  ChangeHold(*impl_, queue, id, std::nullopt, std::move(done));
}

void BadgerStorage::SettleDue(std::string_view queue, Completion<Settled> done) {
  PARVOX_ENTER_ASYNC(impl_, done);
  const base::Instant now = base::Now();
  auto locked = impl_->LockWithDeadLetter(queue);
  if (!locked) {
    return Answer<Settled>(*impl_->log, impl_->log->Visible(), Settled{}, std::move(done),
                           /*changed=*/false);
  }
  kv::KvQueue& q = *locked->q;
  // Only the waits that ended come off the timer; each one's record decides
  // what it becomes. The records stay as they are (their AvailableAt is past
  // now); the index entries take the new states.
  const std::vector<std::string> due = q.TakeDue(kv::NanosOf(now));
  Settled settled;
  struct Change {
    std::string_view id;
    models::Message message;
    MessageState state;
  };
  std::vector<Change> changes;
  std::vector<Move> moves;
  std::optional<models::Queue> made;
  rocksdb::WriteBatch batch;
  Status staged;
  for (const std::string& id : due) {
    auto record = impl_->Get(MessageKey(id));
    if (!record) {
      staged = std::unexpected(record.error());
      break;
    }
    auto message = record->has_value() ? models::MessageFromJson(**record)
                                       : Result<models::Message>(base::Fail(ErrMessageNotFound));
    if (!message) {
      // Gone or unreadable: it counts as nothing, as delivery finds it.
      models::Message none;
      none.ID = id;
      staged = Put(batch, IndexKey(queue, id), EntryOf(none, MessageState::kAny));
      if (!staged) break;
      changes.push_back({id, std::move(none), MessageState::kAny});
      continue;
    }
    const MessageState state = StateAt(*message, now);
    if (!kv::IsWaiting(state)) {
      if (message->Status == models::kStatusDelivered) ++settled.holds_ended;
      if (locked->dead && state == MessageState::kExhausted) {
        auto move =
            StageMove(*impl_, queue, *message, **locked->dead, locked->dead_name, batch, made);
        if (!move) {
          staged = std::unexpected(move.error());
          break;
        }
        moves.push_back(std::move(*move));
        continue;
      }
      if (message->CanDeliverAt(now)) ++settled.deliverable;
    }
    staged = Put(batch, IndexKey(queue, id), EntryOf(*message, state));
    if (!staged) break;
    changes.push_back({id, std::move(*message), state});
  }
  Result<uint64_t> seq = impl_->log->Visible();
  const bool changed = !changes.empty() || !moves.empty();
  if (!staged) {
    seq = std::unexpected(staged.error());
  } else if (changed) {
    seq = impl_->Write(batch);
  }
  if (seq) {
    for (const Change& c : changes) {
      const size_t pos = q.Find(c.id);
      ApplyState(*impl_, q, queue, pos, c.message, c.state);
      q.Rewind(pos);
    }
    if (!moves.empty()) ApplyMoves(q, **locked->dead, made, moves);
    settled.dead_lettered = static_cast<int64_t>(moves.size());
    if (!moves.empty()) settled.dead_letter = locked->dead_name;
  } else {
    for (const std::string& id : due) q.Retime(id);
  }
  if (auto next = q.NextDue()) settled.next = base::Instant::FromUnixNanos(*next);
  locked->Unlock(*impl_);
  Answer<Settled>(*impl_->log, std::move(seq), Result<Settled>(std::move(settled)), std::move(done),
                  changed);
}

void BadgerStorage::SetDueListener(DueListener listener) {
  std::shared_ptr<const DueListener> shared;
  if (listener) shared = std::make_shared<const DueListener>(std::move(listener));
  {
    std::lock_guard lock(impl_->due_mu);
    impl_->due_listener = shared;
  }
  if (shared == nullptr) return;
  auto op = impl_->Enter();
  if (!op) return;
  // Every wait set from now on reaches the listener; those already kept are
  // told here, the earliest of each queue (one that ended unsettled too: its
  // queue is due a settle).
  for (const auto& [name, q] : impl_->AllQueues()) {
    std::lock_guard lock(q->mu);
    if (q->deleted) continue;
    if (auto next = q->NextDue()) (*shared)(name, base::Instant::FromUnixNanos(*next));
  }
}

void BadgerStorage::SetMoveListener(MoveListener listener) {
  std::shared_ptr<const MoveListener> shared;
  if (listener) shared = std::make_shared<const MoveListener>(std::move(listener));
  std::lock_guard lock(impl_->due_mu);
  impl_->move_listener = std::move(shared);
}

#undef PARVOX_ENTER
#undef PARVOX_ENTER_ASYNC

}  // namespace storage
