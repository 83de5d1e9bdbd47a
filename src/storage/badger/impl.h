#pragma once

// The key-value store's inside, shared by its opening (open.cc) and
// its operations (storage.cc).

#include <rocksdb/db.h>
#include <rocksdb/env.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "storage/badger/keys.h"
#include "storage/badger/log.h"
#include "storage/badger/queues.h"
#include "storage/badger/storage.h"

namespace storage {

namespace kv {
class FailureListener;

// Visits the live entries whose keys begin with `prefix`, in ascending byte
// order: `visit(key, value)`. `fill_cache` false keeps a walk over much of the
// database (at opening) from evicting what the block cache holds.
template <typename Visit>
Status WalkPrefix(rocksdb::DB* db, std::string_view prefix, Visit&& visit, bool fill_cache = true) {
  const std::string end = PrefixEnd(prefix);
  const rocksdb::Slice end_slice(end);
  rocksdb::ReadOptions ro;
  if (!end.empty()) ro.iterate_upper_bound = &end_slice;
  ro.fill_cache = fill_cache;
  std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(ro));
  for (it->Seek(rocksdb::Slice(prefix)); it->Valid(); it->Next()) {
    const std::string_view key = it->key().ToStringView();
    if (!key.starts_with(prefix)) break;
    visit(key, it->value().ToStringView());
  }
  if (!it->status().ok()) return base::Fail(ToError(it->status()));
  return {};
}

}  // namespace kv

struct BadgerStorage::Impl {
  std::string path;
  std::string dir;
  bool in_memory = false;
  // Declared before `db` so that they outlive it.
  std::unique_ptr<rocksdb::Env> mem_env;
  std::unique_ptr<rocksdb::Env> fs_env;  // over a file system the opener gave
  std::shared_ptr<kv::FailureListener> listener;
  // The options the database was opened with, for opening it again.
  rocksdb::Options options;
  // Replaced only by Reopen, while no operation runs, and by Close.
  std::unique_ptr<rocksdb::DB> db;
  std::unique_ptr<kv::CommitLog> log;

  // Every queue the store holds (and, briefly, one an operation is making),
  // by name, in shards by a hash of the name, each with its own lock, so
  // that operations on different queues share none. A shard's lock is never
  // held while waiting for a queue's own lock.
  using QueueMap = std::map<std::string, std::shared_ptr<kv::KvQueue>, std::less<>>;
  struct alignas(64) QueueShard {
    base::SharedMutex mu;
    QueueMap queues GUARDED_BY(mu);
  };
  static constexpr size_t kQueueShards = 64;
  std::array<QueueShard, kQueueShards> queue_shards;
  QueueShard& ShardOf(std::string_view name) {
    return queue_shards[std::hash<std::string_view>{}(name) % kQueueShards];
  }
  // Every queue, in no particular order.
  std::vector<std::pair<std::string, std::shared_ptr<kv::KvQueue>>> AllQueues();
  // Puts the queues an opening rebuilt in place of those held.
  void SetQueues(QueueMap rebuilt);
  // Message records stored.
  std::atomic<int64_t> total{0};
  // Orders the looked-up writes of nodes, accounts and the settings record
  // (an update or deletion that checks the record first).
  base::Mutex records_mu;

  // Test hooks, set only while no operation runs.
  std::function<std::optional<Error>(std::string_view key)> read_fault;
  std::function<std::optional<Error>()> before_write;

  // Guards the four below: whether Close began, and whether the database is
  // being opened again after a failure; Close and Reopen wait on `idle`
  // under it for the operations in flight to end.
  base::Mutex mu;
  base::CondVar idle;
  bool closed GUARDED_BY(mu) = false;
  bool reopening GUARDED_BY(mu) = false;
  // What made the store reopen: every operation fails with it meanwhile.
  Error reopen_cause GUARDED_BY(mu){"store failed"};
  // The operations in flight, and whether new ones are let in (neither
  // closed nor reopening; set under `mu` with those two). An operation
  // counts itself in before it looks, and Close and Reopen shut the door
  // before they count, so one of the two always sees the other; no lock is
  // taken on the way in or out while the door is open.
  std::atomic<int> in_flight{0};
  std::atomic<bool> admitting{true};
  // Counts an operation out; the last one out while the door is shut wakes
  // the waiter.
  void Leave() {
    if (in_flight.fetch_sub(1) == 1 && !admitting.load()) {
      base::MutexLock lock(mu);
      idle.NotifyAll();
    }
  }
  // The figures of the logs a reopening replaced.
  CommitFigures carried;

  // Recovery from a failed log (open.cc). The log tells the recovery thread
  // of each failure; the thread resumes the log, or opens the database
  // again when resuming does not make it writable. It alone replaces `db`
  // and `log` while the store is open.
  std::mutex recovery_mu;
  std::condition_variable_any recovery_cv;
  bool recovery_kick = false;  // guarded by recovery_mu
  std::jthread recovery;
  void KickRecovery();
  void RecoveryLoop(std::stop_token stop);
  // One look at the store's health; `resumes_failed` counts the resumes
  // that failed in a row.
  void Recover(int& resumes_failed, bool& reported);
  // Closes the database and opens it again, rebuilding the queues from what
  // is on disk; operations fail with the log's failure meanwhile.
  Status Reopen();
  // Opens the database and rebuilds the queues (at start and by Reopen).
  Status OpenDatabase();

  // Marks one operation in flight for its lifetime.
  class Op {
   public:
    explicit Op(Impl* impl) : impl_(impl) {}
    Op(Op&& other) noexcept : impl_(std::exchange(other.impl_, nullptr)) {}
    Op& operator=(Op&&) = delete;
    ~Op() {
      if (impl_ != nullptr) impl_->Leave();
    }

   private:
    Impl* impl_;
  };
  // Admits one operation, or fails with ErrDBClosed once Close has begun.
  Result<Op> Enter() {
    for (;;) {
      in_flight.fetch_add(1);
      if (admitting.load()) break;
      Leave();
      base::MutexLock lock(mu);
      if (closed) return base::Fail(ErrDBClosed);
      if (reopening) return base::Fail(reopen_cause);
      // A reopening ended meanwhile: in again.
    }
    // Before any lock of the operation's own: a failed log whose disk has
    // room again is resumed now.
    log->ResumeIfDue();
    return Op(this);
  }

  // A queue held under its lock.
  struct LockedQueue {
    std::shared_ptr<kv::KvQueue> queue;
    std::unique_lock<std::mutex> lock;
    kv::KvQueue* operator->() const { return queue.get(); }
    kv::KvQueue& operator*() const { return *queue; }
  };
  // The named queue, locked; made (empty, no record) when `make`, otherwise
  // nullopt when the store holds no such queue.
  std::optional<LockedQueue> Lock(std::string_view name, bool make);
  // Takes a queue that holds nothing and has no record out of the map (one an
  // operation made and then wrote nothing to).
  void DropIfUnused(LockedQueue& queue, std::string_view name);

  // A queue locked together with its dead-letter queue, when its settings
  // name one other than itself (made, empty and without a record, when the
  // store holds no such queue; DropIfUnused takes it out again). The two
  // locks are always taken in byte order of the names, so two moves in
  // opposite directions never wait for each other.
  struct LockedPair {
    LockedQueue q;
    std::optional<LockedQueue> dead;
    std::string dead_name;
    // Unlocks both, dropping a dead-letter queue made for nothing.
    void Unlock(Impl& impl) {
      if (dead) {
        impl.DropIfUnused(*dead, dead_name);
        dead->lock.unlock();
      }
      q.lock.unlock();
    }
  };
  // nullopt when the store holds no such queue.
  std::optional<LockedPair> LockWithDeadLetter(std::string_view name);

  // The listener SetDueListener registered, told of every wait a change
  // sets (`at`: nanoseconds since 1970).
  std::mutex due_mu;
  std::shared_ptr<const DueListener> due_listener;  // guarded by due_mu
  void TellDue(std::string_view queue, int64_t at) {
    std::shared_ptr<const DueListener> listener;
    {
      std::lock_guard lock(due_mu);
      listener = due_listener;
    }
    if (listener != nullptr) (*listener)(queue, base::Instant::FromUnixNanos(at));
  }
  // The listener SetMoveListener registered, told of each move a delivery
  // makes.
  std::shared_ptr<const MoveListener> move_listener;  // guarded by due_mu
  void TellMove(std::string_view from, std::string_view to) {
    std::shared_ptr<const MoveListener> listener;
    {
      std::lock_guard lock(due_mu);
      listener = move_listener;
    }
    if (listener != nullptr) (*listener)(from, to);
  }

  // Reads `key` (on `snapshot` if given): the value, nullopt when absent, or
  // the failure.
  Result<std::optional<std::string>> Get(std::string_view key,
                                         const rocksdb::Snapshot* snapshot = nullptr);
  // Writes the batch into the log; see CommitLog::Write.
  Result<uint64_t> Write(rocksdb::WriteBatch& batch) {
    if (before_write) {
      if (auto fault = before_write()) return base::Fail(*fault);
    }
    return log->Write(batch);
  }
  // Waits until the write `seq` names is durable.
  Status Durable(const Result<uint64_t>& seq) {
    if (!seq) return std::unexpected(seq.error());
    return log->AwaitDurable(*seq);
  }
};

}  // namespace storage
