#include "storage/badger/log.h"

#include <fmt/core.h>
#include <sys/statvfs.h>

#include <algorithm>

#include "storage/race_check.h"

namespace storage::kv {

Error ToError(const rocksdb::Status& s) { return Error(s.ToString()); }

namespace {

constexpr auto kGuardPeriod = std::chrono::milliseconds(50);
constexpr uint64_t kGuardBytes = 1 << 20;
constexpr auto kResumePeriod = std::chrono::milliseconds(200);

uint64_t IntProperty(rocksdb::DB* db, const std::string& name) {
  uint64_t value = 0;
  if (db == nullptr || !db->GetIntProperty(name, &value)) return 0;
  return value;
}

}  // namespace

// --- DiskGuard ---

void DiskGuard::refreshLocked(std::chrono::steady_clock::time_point now) {
  struct statvfs st {};
  if (::statvfs(dir_.c_str(), &st) == 0) {
    free_ = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  } else {
    free_ = UINT64_MAX;  // cannot tell: let RocksDB find out
  }
  // A flush writes what the write buffers hold; a compaction rewrites what
  // it reads.
  reserve_ = kFixedReserve + IntProperty(db_, "rocksdb.cur-size-all-mem-tables") +
             IntProperty(db_, "rocksdb.estimate-pending-compaction-bytes");
  read_at_ = now;
  written_since_ = 0;
}

Status DiskGuard::Admit(size_t bytes) {
  if (off_) return {};
  base::MutexLock lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (now - read_at_ >= kGuardPeriod || written_since_ >= kGuardBytes) refreshLocked(now);
  // The log takes the change now, a table file again when it is flushed.
  const uint64_t cost = 2 * static_cast<uint64_t>(bytes);
  auto short_of_room = [cost](uint64_t free, uint64_t reserve, uint64_t written) {
    return free < reserve || free - reserve < written + cost;
  };
  // A refusal is always decided on a fresh reading, so a write works again
  // the moment space is freed.
  if (short_of_room(free_, reserve_, written_since_) && read_at_ != now) refreshLocked(now);
  if (short_of_room(free_, reserve_, written_since_)) {
    return base::Fail(
        fmt::format("IO error: No space left on device: {} has {} bytes free, and the store keeps "
                    "{} in reserve",
                    dir_, free_, reserve_));
  }
  written_since_ += cost;
  return {};
}

Status DiskGuard::CheckRoom() {
  if (off_) return {};
  base::MutexLock lock(mu_);
  refreshLocked(std::chrono::steady_clock::now());
  if (free_ >= reserve_ + kFixedReserve) return {};
  return base::Fail(fmt::format(
      "IO error: No space left on device: {} has {} bytes free, and the store keeps {} in reserve",
      dir_, free_, reserve_ + kFixedReserve));
}

// --- CommitLog ---

CommitLog::CommitLog(rocksdb::DB* db, std::string dir, bool in_memory)
    : db_(db), in_memory_(in_memory), guard_(std::move(dir), in_memory) {
  guard_.SetDatabase(db);
  // Everything the database holds at opening was read from disk.
  synced_ = db_->GetLatestSequenceNumber();
  thread_ = std::thread([this] { syncLoop(); });
}

CommitLog::~CommitLog() { Stop(); }

void CommitLog::markFailed(Error why) {
  base::MutexLock lock(failure_mu_);
  failure_ = std::move(why);
  failed_.store(true, std::memory_order_release);
}

void CommitLog::MarkFailed(const rocksdb::Status& why) { markFailed(ToError(why)); }

Status CommitLog::admit(size_t bytes) {
  if (auto room = guard_.Admit(bytes); !room) return room;
  if (!failed_.load(std::memory_order_acquire)) return {};
  base::MutexLock lock(failure_mu_);
  if (!failed_.load(std::memory_order_acquire)) return {};
  const auto now = std::chrono::steady_clock::now();
  if (now - last_resume_ < kResumePeriod || !guard_.HasRoom()) return base::Fail(failure_);
  last_resume_ = now;
  // Resume flushes the write buffers to new table files and starts a fresh
  // log; it answers at once when nothing is stopped.
  rocksdb::Status s = db_->Resume();
  if (!s.ok()) return base::Fail(failure_);
  failed_.store(false, std::memory_order_release);
  return {};
}

Result<uint64_t> CommitLog::Write(rocksdb::WriteBatch& batch) {
  if (auto ok = admit(batch.GetDataSize()); !ok) return std::unexpected(ok.error());
  rocksdb::WriteOptions wo;
  wo.sync = false;
  // A write that would wait for RocksDB's flushes to catch up comes back
  // at once; it is tried again here, for a bounded time.
  wo.no_slowdown = true;
  const auto deadline = std::chrono::steady_clock::now() + kStallLimit;
  auto pause = std::chrono::microseconds(100);
  while (true) {
    rocksdb::Status s;
    {
      // Writes go to the log in groups: the first writer of a group writes
      // the others' batches, handed to it through RocksDB's own queue.
      UncheckedAccesses rocksdb_only;
      s = db_->Write(wo, &batch);
    }
    if (s.ok()) return db_->GetLatestSequenceNumber();
    if (!s.IsIncomplete()) {
      Error why = ToError(s);
      markFailed(why);
      return std::unexpected(std::move(why));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::Fail(fmt::format("write stalled: the store took no write for {} ms ({})",
                                    kStallLimit.count(), s.ToString()));
    }
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
  }
}

int64_t CommitLog::SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void CommitLog::countCommit(int64_t since, int64_t now) {
  const int64_t nanos = std::max<int64_t>(0, now - since);
  const double seconds = static_cast<double>(nanos) / 1e9;
  const auto& bounds = CommitFigures::kBounds;
  const size_t bucket =
      static_cast<size_t>(std::lower_bound(bounds.begin(), bounds.end(), seconds) - bounds.begin());
  commit_buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  commit_nanos_.fetch_add(static_cast<uint64_t>(nanos), std::memory_order_relaxed);
}

CommitFigures CommitLog::Figures() const {
  CommitFigures figures;
  for (size_t i = 0; i < commit_buckets_.size(); ++i) {
    figures.buckets[i] = commit_buckets_[i].load(std::memory_order_relaxed);
  }
  figures.duration_nanos = commit_nanos_.load(std::memory_order_relaxed);
  figures.syncs = syncs_.load(std::memory_order_relaxed);
  figures.failed_syncs = failed_syncs_.load(std::memory_order_relaxed);
  return figures;
}

Status CommitLog::Writable() {
  // Room for more than the reserve and a margin, as a failed log needs to be
  // resumed: a disk just above the reserve refuses most writes.
  Status room = guard_.CheckRoom();
  if (failed_.load(std::memory_order_acquire) && !room) {
    base::MutexLock lock(failure_mu_);
    // The next write resumes a failed log once the disk has room.
    if (failed_.load(std::memory_order_acquire)) return base::Fail(failure_);
  }
  return room;
}

void CommitLog::WhenDurable(uint64_t seq, Completion<void> done) {
  whenDurable(seq, std::move(done), true);
}

void CommitLog::whenDurable(uint64_t seq, Completion<void> done, bool commit) {
  const int64_t since = commit ? SteadyNanos() : 0;
  {
    base::MutexLock lock(mu_);
    if (seq > synced_ && !in_memory_) {
      waiters_.push_back(Waiter{seq, std::move(done), since});
      // A sync is running: its owner hands on whatever it does not cover.
      if (syncing_) return;
      // Otherwise this thread syncs at once, which spares a lone writer the
      // hop to the sync thread and back.
      syncing_ = true;
      lock.Unlock();
      syncRound();
      return;
    }
  }
  if (commit) countCommit(since, SteadyNanos());
  done(Status{});
}

Status CommitLog::WaitVisible() {
  const uint64_t seq = Visible();
  {
    base::MutexLock lock(mu_);
    if (seq <= synced_ || in_memory_) return {};
  }
  return Await<void>([&](Completion<void> done) { WhenSeenDurable(seq, std::move(done)); });
}

void CommitLog::syncRound() {
  const uint64_t target = db_->GetLatestSequenceNumber();
  rocksdb::Status s;
  {
    UncheckedAccesses rocksdb_only;
    s = db_->SyncWAL();
  }
  std::vector<Waiter> ready;
  Status result;
  bool more;
  {
    base::MutexLock lock(mu_);
    if (s.ok()) {
      synced_ = std::max(synced_, target);
    } else {
      result = base::Fail(ToError(s));
    }
    auto covered = std::partition(waiters_.begin(), waiters_.end(),
                                  [&](const Waiter& w) { return w.seq > target; });
    std::move(covered, waiters_.end(), std::back_inserter(ready));
    waiters_.erase(covered, waiters_.end());
    syncing_ = false;
    more = !waiters_.empty();
  }
  // Changes written while this sync ran wait for the next one, on the sync
  // thread.
  if (more) wake_.NotifyOne();
  syncs_.fetch_add(1, std::memory_order_relaxed);
  if (!s.ok()) {
    failed_syncs_.fetch_add(1, std::memory_order_relaxed);
    markFailed(ToError(s));
  }
  const int64_t now = s.ok() ? SteadyNanos() : 0;
  for (Waiter& w : ready) {
    if (s.ok() && w.since != 0) countCommit(w.since, now);
    w.done(result);
  }
}

void CommitLog::syncLoop() {
  base::MutexLock lock(mu_);
  while (true) {
    while (syncing_ || (!stop_ && waiters_.empty())) wake_.Wait(mu_);
    if (waiters_.empty()) return;  // stopping, nothing left
    syncing_ = true;
    lock.Unlock();
    syncRound();
    lock.Lock();
  }
}

void CommitLog::Stop() {
  {
    base::MutexLock lock(mu_);
    if (stop_) return;
    stop_ = true;
  }
  wake_.NotifyOne();
  if (thread_.joinable()) thread_.join();
}

}  // namespace storage::kv
