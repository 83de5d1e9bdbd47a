#pragma once

#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "storage/storage.h"

namespace storage::kv {

Error ToError(const rocksdb::Status& s);

// How much free disk the store keeps in hand. A write is refused with "No
// space left on device" while the disk holding the data directory has less
// free than the reserve: what the unflushed write buffers need when they are
// flushed, plus a fixed margin (the room a failed log needs to be resumed).
// Refusing here keeps RocksDB from meeting a full disk in its own log writes,
// which it cannot always recover from. Compactions are not reserved for: a
// compaction that finds no room fails on its own and is tried again, while
// reserving RocksDB's estimate of pending compaction work would refuse writes
// on a disk with plenty of room that is merely behind on compaction. The free
// space is read (statvfs) at most every 50 ms, or sooner once 1 MiB has been
// written since the last reading, and afresh before any refusal.
//
// Each reading sets a budget: what may be written, up to 1 MiB, before the
// next. A write that fits the budget of a reading younger than 50 ms takes
// its share with one atomic subtraction and no lock, so writers to different
// queues never wait for each other here; the others take the lock, read the
// disk afresh and decide.
class DiskGuard {
 public:
  DiskGuard(std::string dir, bool in_memory) : dir_(std::move(dir)), off_(in_memory) {}
  void SetDatabase(rocksdb::DB* db) { db_ = db; }
  // Fails when a write of `bytes` would eat into the reserve.
  Status Admit(size_t bytes);
  // Whether the disk has more free than the reserve now (read afresh).
  bool HasRoom() { return CheckRoom().has_value(); }
  // The same, failing with the text a refused write gets.
  Status CheckRoom();

  static constexpr uint64_t kFixedReserve = 1 << 20;

 private:
  // Reads the disk and sets a fresh budget, large enough for one write of
  // `cost` when the room allows it.
  void refreshLocked(int64_t now, int64_t cost) REQUIRES(mu_);
  // Takes `cost` from the budget if it fits.
  bool take(int64_t cost);

  const std::string dir_;
  const bool off_;
  rocksdb::DB* db_ = nullptr;
  base::Mutex mu_;
  uint64_t free_ GUARDED_BY(mu_) = 0;
  uint64_t reserve_ GUARDED_BY(mu_) = 0;
  // Bytes (counted twice, see Admit) that may still be written on the last
  // reading, and until when (steady-clock nanoseconds) that reading counts.
  std::atomic<int64_t> budget_{0};
  std::atomic<int64_t> fresh_until_{0};
};

// The pipeline every change goes through. A change is written into the
// database's log and memtable on the calling thread without a sync (under
// whatever lock orders it against the changes it must follow); one sync
// thread then makes the log durable, and after each sync hands every waiting
// completion whose change it covers its result. One sync covers every change
// written before it began, so all the changes made while a sync runs share
// the next one. Nothing waits on a thread of its own: a waiting answer is a
// completion in a list. A writer that finds no sync running syncs at once on
// its own thread (a lone writer then costs no thread hop); changes that come
// while a sync runs are synced next by the sync thread.
//
// Changes are identified by the database's sequence numbers: a change is
// covered once the last sequence number the sync thread read before syncing
// is at least the one read after the change was written. A read uses the
// same rule: whatever it saw was written before it ended, so its answer
// waits for the sync that covers the sequence number read after it.
//
// Failures never wait: a write is refused at once while the disk is short
// of space (DiskGuard), and after a write, a sync, or a background flush or
// compaction failed, until the log is resumed. The log never resumes itself:
// whoever owns it is told of each failure (`on_failure`) and calls TryResume
// from a thread of its own, outside every lock a writer or RocksDB's event
// listener takes. A write that RocksDB would stall (its write buffers all
// full) is tried again for at most kStallLimit before it is refused. A
// failed sync fails every completion it would have covered.
//
// Completions run on the thread that synced. A change written by a
// completion (a waiting consume woken by the produce just answered) does not
// sync on that thread: it waits for the next round of the sync thread, which
// then covers every such change with one sync.
//
// Turns: a thread that runs an event loop (an HTTP server's I/O thread)
// declares itself with RunTurnsOnThisThread. The changes it then writes do
// not sync one by one, nor wake the sync thread: their completions wait in
// the list until the thread has run every ready handler and calls SyncTurn,
// which syncs once for everything written in that turn and runs those
// completions on the same thread. A request is thus read, written, synced
// and answered on one thread, and all the requests of one turn share one
// sync. Each such thread runs its own turns; their syncs may overlap.
class CommitLog {
 public:
  static constexpr std::chrono::milliseconds kStallLimit{5000};

  // `on_failure` runs on the thread that found a failure, each time the log
  // is marked failed, without any of the log's locks held; it must not block
  // and must not call into the log or the database.
  CommitLog(rocksdb::DB* db, std::string dir, bool in_memory,
            std::function<void()> on_failure = {});
  ~CommitLog();
  CommitLog(const CommitLog&) = delete;
  CommitLog& operator=(const CommitLog&) = delete;

  // Writes `batch` unsynced; the sequence number that covers it, or why it
  // was refused (nothing of it was written then).
  Result<uint64_t> Write(rocksdb::WriteBatch& batch);
  // Runs `done` once everything up to `seq` is durable, or with the error of
  // the sync that failed. May run it at once, on this thread.
  void WhenDurable(uint64_t seq, Completion<void> done);
  // The same for an answer that changed nothing (a read, a refusal) but
  // must wait for what it was decided on; not counted as a commit.
  void WhenSeenDurable(uint64_t seq, Completion<void> done) {
    whenDurable(seq, std::move(done), false, true);
  }
  // Blocks until everything up to `seq` is durable; the sync's failure
  // otherwise.
  Status AwaitDurable(uint64_t seq);
  // The sequence number covering every change visible now.
  uint64_t Visible() const { return db_->GetLatestSequenceNumber(); }
  // Blocks until everything visible now is durable (for reads).
  Status WaitVisible();

  // A background flush or compaction failed: refuse writes until resumed.
  // Called by RocksDB's event listener: takes only a lock held for copying
  // the error's text.
  void MarkFailed(const rocksdb::Status& why);
  bool Failed() const { return failed_.load(std::memory_order_acquire); }
  // What made the log fail last.
  Error Failure() const;
  // Makes a failed log take writes again without reopening the database:
  // resumes it (which flushes the write buffers to table files and starts a
  // fresh log) and proves the log takes a synced write. Ok when the log had
  // not failed or works again; otherwise why not, and the log stays failed.
  // Never call it under a queue's lock: it may wait for a flush.
  Status TryResume();
  // The same from an operation that is about to begin, before it takes any
  // lock, so that the first write after the disk has room again is taken: a
  // failed log whose disk has room is resumed here, at most once per 200 ms
  // and never while another thread resumes it. Returns at once otherwise.
  void ResumeIfDue();
  // Whether the disk has more free than the reserve now (read afresh).
  bool DiskHasRoom() { return guard_.HasRoom(); }

  // Whether a write would be taken now: the log has not failed and the disk
  // has room (read afresh). Writes nothing.
  Status Writable();
  // The commit figures so far: every change handed to WhenDurable, timed
  // from then until its completion ran, and the syncs.
  CommitFigures Figures() const;
  // Starts the figures from those of the log this one replaces (the
  // database was reopened), so that they never go back.
  void CarryFigures(const CommitFigures& before);

  // Syncs what is written, completes every waiter and ends the sync thread.
  void Stop();

  // Makes the calling thread run turns for the logs created with `scope`
  // (see the class comment); null ends it. The thread must then call
  // SyncTurn (through whoever owns the log now, as a log may be replaced)
  // whenever TurnPending says so, before it waits for more work.
  static void RunTurnsOnThisThread(const void* scope);
  // Whether a change this thread wrote in its current turn waits for
  // SyncTurn. Cheap: a thread-local read.
  static bool TurnPending();
  // Forgets this thread's turn (its log was stopped, which completed what
  // waited).
  static void DropTurn();
  // Syncs once for every change this thread wrote in its turn, unless a
  // sync already covered them, and runs the completions the sync covers.
  void SyncTurn();
  // Which turns this log's writes join (see RunTurnsOnThisThread).
  void SetTurnScope(const void* scope) { scope_ = scope; }

 private:
  struct Waiter {
    uint64_t seq;
    Completion<void> done;
    // When the change was handed over (steady-clock nanoseconds); 0 for a
    // read waiting for what it saw, which is not a commit.
    int64_t since = 0;
    // Waits for its thread's turn, not for the sync thread.
    bool turn = false;
  };

  // `may_defer`: the completion may wait for the sync thread when called
  // from a completion; a blocking caller, which may be that thread, syncs
  // on its own instead.
  void whenDurable(uint64_t seq, Completion<void> done, bool commit, bool may_defer);
  void countCommit(int64_t since, int64_t now);

  // One sync and the completions it covers (`round`: on behalf of the sync
  // thread, with syncing_ set; otherwise a turn's).
  void syncAndComplete(bool round);
  void syncLoop();
  Status admit(size_t bytes);
  void markFailed(Error why);

  rocksdb::DB* const db_;
  const bool in_memory_;
  DiskGuard guard_;
  const std::function<void()> on_failure_;

  // Set by every failure, read without a lock by every write.
  std::atomic<bool> failed_{false};
  // Guards the two below. Held only to copy them, never while calling into
  // RocksDB: its event listener takes it from RocksDB's own threads.
  mutable base::Mutex failure_mu_;
  Error failure_ GUARDED_BY(failure_mu_){"store failed"};
  // Failures so far: a resume clears the mark only if none came meanwhile.
  uint64_t failures_ GUARDED_BY(failure_mu_) = 0;
  // Held while the database is resumed: one resume at a time. Never taken
  // by the event listener.
  base::Mutex resume_mu_;
  // When an operation may next try a resume (steady-clock nanoseconds).
  std::atomic<int64_t> resume_due_{0};

  // The commit figures; counted with relaxed atomics off every lock.
  std::array<std::atomic<uint64_t>, CommitFigures::kBounds.size() + 1> commit_buckets_{};
  std::atomic<uint64_t> commit_nanos_{0};
  std::atomic<uint64_t> syncs_{0};
  std::atomic<uint64_t> failed_syncs_{0};

  const void* scope_ = nullptr;

  base::Mutex mu_;  // guards the five below
  base::CondVar wake_;
  std::vector<Waiter> waiters_ GUARDED_BY(mu_);
  // How many of them wait for a turn.
  size_t turn_waiters_ GUARDED_BY(mu_) = 0;
  uint64_t synced_ GUARDED_BY(mu_) = 0;
  bool syncing_ GUARDED_BY(mu_) = false;  // a round runs, on the sync thread or a writer's
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace storage::kv
