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
// The key a resumed log's proving write deletes: it is never stored.
constexpr std::string_view kProbeKey = "system:probe";

// Set while a thread runs the completions of a sync round (see whenDurable).
thread_local bool completing = false;
// The scope of the logs whose changes this thread syncs in turns (null:
// none), and the highest sequence number it wrote in its current turn (0:
// nothing waits for its turn).
thread_local const void* turn_scope = nullptr;
thread_local uint64_t turn_seq = 0;

uint64_t IntProperty(rocksdb::DB* db, const std::string& name) {
  uint64_t value = 0;
  if (db == nullptr || !db->GetIntProperty(name, &value)) return 0;
  return value;
}

int64_t SteadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// --- DiskGuard ---

void DiskGuard::refreshLocked(int64_t now, int64_t cost) {
  struct statvfs st {};
  if (::statvfs(dir_.c_str(), &st) == 0) {
    free_ = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  } else {
    free_ = UINT64_MAX;  // cannot tell: let RocksDB find out
  }
  // A flush writes what the write buffers hold.
  reserve_ = kFixedReserve + IntProperty(db_, "rocksdb.cur-size-all-mem-tables");
  const uint64_t room = free_ > reserve_ ? free_ - reserve_ : 0;
  const uint64_t most = std::max<uint64_t>(kGuardBytes, static_cast<uint64_t>(cost));
  budget_.store(static_cast<int64_t>(std::min(room, most)), std::memory_order_relaxed);
  fresh_until_.store(now + std::chrono::nanoseconds(kGuardPeriod).count(),
                     std::memory_order_release);
}

bool DiskGuard::take(int64_t cost) {
  if (budget_.fetch_sub(cost, std::memory_order_acq_rel) >= cost) return true;
  budget_.fetch_add(cost, std::memory_order_acq_rel);
  return false;
}

Status DiskGuard::Admit(size_t bytes) {
  if (off_) return {};
  // The log takes the change now, a table file again when it is flushed.
  const int64_t cost = 2 * static_cast<int64_t>(bytes);
  const int64_t now = SteadyNow();
  if (now < fresh_until_.load(std::memory_order_acquire) && take(cost)) return {};
  base::MutexLock lock(mu_);
  // Another writer may have read the disk meanwhile.
  if (now < fresh_until_.load(std::memory_order_acquire) && take(cost)) return {};
  // A refusal is always decided on a fresh reading, so a write works again
  // the moment space is freed.
  refreshLocked(now, cost);
  if (take(cost)) return {};
  return base::Fail(
      fmt::format("IO error: No space left on device: {} has {} bytes free, and the store keeps "
                  "{} in reserve",
                  dir_, free_, reserve_));
}

Status DiskGuard::CheckRoom() {
  if (off_) return {};
  base::MutexLock lock(mu_);
  refreshLocked(SteadyNow(), 0);
  if (free_ >= reserve_ + kFixedReserve) return {};
  return base::Fail(fmt::format(
      "IO error: No space left on device: {} has {} bytes free, and the store keeps {} in reserve",
      dir_, free_, reserve_ + kFixedReserve));
}

// --- CommitLog ---

CommitLog::CommitLog(rocksdb::DB* db, std::string dir, bool in_memory,
                     std::function<void()> on_failure)
    : db_(db),
      in_memory_(in_memory),
      guard_(std::move(dir), in_memory),
      on_failure_(std::move(on_failure)) {
  guard_.SetDatabase(db);
  // Everything the database holds at opening was read from disk.
  synced_ = db_->GetLatestSequenceNumber();
  thread_ = std::thread([this] { syncLoop(); });
}

CommitLog::~CommitLog() { Stop(); }

void CommitLog::markFailed(Error why) {
  {
    base::MutexLock lock(failure_mu_);
    failure_ = std::move(why);
    ++failures_;
    failed_.store(true, std::memory_order_release);
  }
  if (on_failure_) on_failure_();
}

void CommitLog::MarkFailed(const rocksdb::Status& why) { markFailed(ToError(why)); }

Error CommitLog::Failure() const {
  base::MutexLock lock(failure_mu_);
  return failure_;
}

Status CommitLog::admit(size_t bytes) {
  if (auto room = guard_.Admit(bytes); !room) return room;
  if (!failed_.load(std::memory_order_acquire)) return {};
  return base::Fail(Failure());
}

void CommitLog::ResumeIfDue() {
  if (!failed_.load(std::memory_order_acquire)) return;
  // A disk still full is no reason to wait: only a resume that may succeed
  // takes the turn.
  if (!guard_.HasRoom()) return;
  const int64_t now = SteadyNow();
  int64_t due = resume_due_.load(std::memory_order_relaxed);
  if (now < due) return;
  constexpr int64_t kPeriod = 200'000'000;
  if (!resume_due_.compare_exchange_strong(due, now + kPeriod)) return;  // another took it
  (void)TryResume();
}

Status CommitLog::TryResume() {
  base::MutexLock resuming(resume_mu_);
  uint64_t generation;
  {
    base::MutexLock lock(failure_mu_);
    if (!failed_.load(std::memory_order_acquire)) return {};
    generation = failures_;
  }
  if (auto room = guard_.CheckRoom(); !room) return room;
  rocksdb::Status s;
  {
    UncheckedAccesses rocksdb_only;
    // Answers at once when nothing stopped the database, as after a failed
    // log sync, whose writer RocksDB then keeps failing: only a write shows
    // whether the log takes writes again.
    s = db_->Resume();
    if (s.ok()) {
      rocksdb::WriteBatch probe;
      s = probe.Delete(rocksdb::Slice(kProbeKey));
      rocksdb::WriteOptions wo;
      wo.sync = !in_memory_;
      if (s.ok()) s = db_->Write(wo, &probe);
    }
  }
  if (!s.ok()) return base::Fail(ToError(s));
  base::MutexLock lock(failure_mu_);
  if (failures_ != generation) return base::Fail(failure_);  // it failed again meanwhile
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

void CommitLog::CarryFigures(const CommitFigures& before) {
  for (size_t i = 0; i < commit_buckets_.size(); ++i) {
    commit_buckets_[i].fetch_add(before.buckets[i], std::memory_order_relaxed);
  }
  commit_nanos_.fetch_add(before.duration_nanos, std::memory_order_relaxed);
  syncs_.fetch_add(before.syncs, std::memory_order_relaxed);
  failed_syncs_.fetch_add(before.failed_syncs, std::memory_order_relaxed);
}

Status CommitLog::Writable() {
  // A failed log refuses every write until it is resumed, whatever the disk.
  if (failed_.load(std::memory_order_acquire)) return base::Fail(Failure());
  // Room for more than the reserve and a margin, as a failed log needs to be
  // resumed: a disk just above the reserve refuses most writes.
  return guard_.CheckRoom();
}

void CommitLog::WhenDurable(uint64_t seq, Completion<void> done) {
  whenDurable(seq, std::move(done), true, true);
}

Status CommitLog::AwaitDurable(uint64_t seq) {
  return Await<void>(
      [&](Completion<void> done) { whenDurable(seq, std::move(done), true, false); });
}

void CommitLog::whenDurable(uint64_t seq, Completion<void> done, bool commit, bool may_defer) {
  const int64_t since = commit ? SteadyNow() : 0;
  // A change a turn's completion writes goes to the sync thread, like that
  // of any other completion: the turn's answers go out first.
  const bool turn = may_defer && !completing && turn_scope != nullptr && turn_scope == scope_;
  {
    base::MutexLock lock(mu_);
    if (seq > synced_ && !in_memory_) {
      waiters_.push_back(Waiter{seq, std::move(done), since, turn});
      if (turn) {
        ++turn_waiters_;
        turn_seq = std::max(turn_seq, seq);
        return;
      }
      // A sync is running: its owner hands on whatever it does not cover.
      // A change made by a completion of the round that just ended waits
      // for the sync thread too, with the others that round's completions
      // make: one sync for all of them, after the round's answers are out.
      if (syncing_ || (completing && may_defer)) return;
      // Otherwise this thread syncs at once, which spares a lone writer the
      // hop to the sync thread and back.
      syncing_ = true;
      lock.Unlock();
      syncAndComplete(true);
      return;
    }
  }
  if (commit) countCommit(since, SteadyNow());
  done(Status{});
}

Status CommitLog::WaitVisible() {
  const uint64_t seq = Visible();
  {
    base::MutexLock lock(mu_);
    if (seq <= synced_ || in_memory_) return {};
  }
  // Blocking: never left for the sync thread, which may be the one waiting.
  return Await<void>(
      [&](Completion<void> done) { whenDurable(seq, std::move(done), false, false); });
}

void CommitLog::syncAndComplete(bool round) {
  const uint64_t target = db_->GetLatestSequenceNumber();
  rocksdb::Status s;
  {
    UncheckedAccesses rocksdb_only;
    s = db_->SyncWAL();
  }
  std::vector<Waiter> ready;
  Status result;
  bool more = false;
  {
    base::MutexLock lock(mu_);
    if (s.ok()) {
      synced_ = std::max(synced_, target);
    } else {
      result = base::Fail(ToError(s));
    }
    // Whatever the sync covers, a turn's waiters of other threads included.
    auto covered = std::partition(waiters_.begin(), waiters_.end(),
                                  [&](const Waiter& w) { return w.seq > target; });
    for (auto it = covered; it != waiters_.end(); ++it) {
      if (it->turn) --turn_waiters_;
    }
    std::move(covered, waiters_.end(), std::back_inserter(ready));
    waiters_.erase(covered, waiters_.end());
    if (round) {
      syncing_ = false;
      more = waiters_.size() > turn_waiters_;
    }
  }
  // Changes written while this sync ran wait for the next one, on the sync
  // thread (those of turns wait for their own thread's).
  if (more) wake_.NotifyOne();
  syncs_.fetch_add(1, std::memory_order_relaxed);
  if (!s.ok()) {
    failed_syncs_.fetch_add(1, std::memory_order_relaxed);
    markFailed(ToError(s));
  }
  const int64_t now = s.ok() ? SteadyNow() : 0;
  const bool nested = std::exchange(completing, true);
  for (Waiter& w : ready) {
    if (s.ok() && w.since != 0) countCommit(w.since, now);
    w.done(result);
  }
  completing = nested;
  if (nested) return;  // the outer round hands on what these wrote
  // What the completions wrote goes to the sync thread in one round.
  bool handed_on;
  {
    base::MutexLock lock(mu_);
    handed_on = waiters_.size() > turn_waiters_ && !syncing_;
  }
  if (handed_on) wake_.NotifyOne();
}

void CommitLog::RunTurnsOnThisThread(const void* scope) {
  turn_scope = scope;
  turn_seq = 0;
}

bool CommitLog::TurnPending() { return turn_seq != 0; }

void CommitLog::DropTurn() { turn_seq = 0; }

void CommitLog::SyncTurn() {
  const uint64_t seq = std::exchange(turn_seq, 0);
  if (seq == 0) return;
  {
    base::MutexLock lock(mu_);
    // A sync of another thread covered the turn, and completed its waiters.
    if (seq <= synced_) return;
  }
  syncAndComplete(false);
}

void CommitLog::syncLoop() {
  base::MutexLock lock(mu_);
  while (true) {
    // Turns sync their own waiters; once stopping, this thread syncs
    // whatever is left, theirs included.
    while (syncing_ || (!stop_ && waiters_.size() == turn_waiters_)) wake_.Wait(mu_);
    if (waiters_.empty()) return;  // stopping, nothing left
    syncing_ = true;
    lock.Unlock();
    syncAndComplete(true);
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
