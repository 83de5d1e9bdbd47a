// Opening and closing the key-value store: RocksDB's options, and the queues
// rebuilt from the stored records.

#include <fmt/core.h>
#include <rocksdb/cache.h>
#include <rocksdb/file_system.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/listener.h>
#include <rocksdb/table.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/text.h"
#include "logger/logger.h"
#include "storage/badger/impl.h"
#include "storage/badger/keys.h"
#include "storage/message_state.h"

namespace storage {

const Error ErrDBClosed("DB Closed");

namespace kv {

// Tells the commit log when a background flush or compaction failed (a full
// disk, say): RocksDB then refuses writes until it is resumed, and the log
// refuses them itself, at once, instead of handing them to a database that
// would stall them. RocksDB's own recovery is turned off: it waits for a
// whole write buffer of free space, looks every few seconds, and answers a
// Resume made meanwhile with Busy; the log resumes as soon as the disk has
// room.
class FailureListener final : public rocksdb::EventListener {
 public:
  void SetLog(CommitLog* log) { log_.store(log, std::memory_order_release); }
  void OnBackgroundError(rocksdb::BackgroundErrorReason, rocksdb::Status* error) override {
    if (CommitLog* log = log_.load(std::memory_order_acquire); log != nullptr && error != nullptr) {
      log->MarkFailed(*error);
    }
  }
  void OnErrorRecoveryBegin(rocksdb::BackgroundErrorReason, rocksdb::Status,
                            bool* auto_recovery) override {
    *auto_recovery = false;
  }

 private:
  std::atomic<CommitLog*> log_{nullptr};
};

namespace {

// The database's own diagnostics: warnings and errors, one line each on
// standard error. Its default, a LOG file in the data directory, shares the
// data's disk, and the packaged library asserts (aborting the process) when
// it appends to that file again after a write to it failed on a full disk.
class StderrLogger final : public rocksdb::Logger {
 public:
  StderrLogger() : rocksdb::Logger(rocksdb::InfoLogLevel::WARN_LEVEL) {}
  using rocksdb::Logger::Logv;
  void Logv(const char* format, va_list ap) override {
    char line[4096];
    constexpr std::string_view kHead = "rocksdb: ";
    std::memcpy(line, kHead.data(), kHead.size());
    const int n = std::vsnprintf(line + kHead.size(), sizeof line - kHead.size() - 1, format, ap);
    if (n < 0) return;
    size_t size = std::min(kHead.size() + static_cast<size_t>(n), sizeof line - 2);
    line[size++] = '\n';
    (void)!::write(STDERR_FILENO, line, size);
  }
  // The options dump at every opening.
  void LogHeader(const char*, va_list) override {}
};

rocksdb::Options StoreOptions() {
  rocksdb::Options options;
  options.create_if_missing = true;
  // Memory stays bounded whatever the load: write buffers of 4 MiB, at most
  // four of them unflushed (writes are refused for a while beyond that, see
  // CommitLog), one 16 MiB block cache that also holds the tables' index and
  // filter blocks, and at most 256 open table files.
  options.write_buffer_size = 4 << 20;
  options.max_write_buffer_number = 4;
  options.max_open_files = 256;
  // With one column family this only sets how much disk space the log
  // reserves ahead of its writes (otherwise a little more than one write
  // buffer): a page at a time, so the free-space guard sees the log's real
  // size.
  options.max_total_wal_size = 4 << 10;
  rocksdb::BlockBasedTableOptions table;
  table.block_cache = rocksdb::NewLRUCache(16 << 20);
  table.cache_index_and_filter_blocks = true;
  // Every lookup in a table reads its index block first. Index and filter
  // blocks are pinned in the cache while their table is open, so they are
  // counted in the cache's size but never evicted: evicted by data blocks, an
  // index block was read and decompressed again for nearly every lookup.
  table.metadata_cache_options.unpartitioned_pinning = rocksdb::PinningTier::kAll;
  // A produce looks its fresh identifier up to refuse one already held; the
  // filter answers such a miss without reading the table.
  table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
  options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
  options.info_log = std::make_shared<StderrLogger>();
  options.info_log_level = rocksdb::InfoLogLevel::WARN_LEVEL;
  // Every write is in the log, synced before it is answered; a flush at
  // closing would only delay the exit, and fail on a full disk.
  options.avoid_flush_during_shutdown = true;
  // A writer waiting for the group ahead of it sleeps instead of spinning on
  // sched_yield, and the group's leader writes every batch of its group into
  // the memtable itself: with writes this small, handing them out to the
  // waiting threads costs more wake-ups than it saves.
  options.enable_write_thread_adaptive_yield = false;
  options.allow_concurrent_memtable_write = false;
  return options;
}

}  // namespace
}  // namespace kv

namespace {

// Gives the message at `pos` of `q` the state its stored record counts under
// at `now`, its wait included; kAny for a record that does not decode (the
// operations pass it over as they would a missing one).
void SetRecordState(kv::KvQueue& q, size_t pos, std::string_view json, const base::Instant& now) {
  auto message = models::MessageFromJson(json);
  if (!message) return q.SetState(pos, MessageState::kAny);
  const MessageState state = StateAt(*message, now);
  if (kv::IsWaiting(state)) return q.SetWaiting(pos, state, kv::NanosOf(*message->AvailableAt));
  q.SetState(pos, state);
}

// How many index entries one batch of the one-time rewrite holds.
constexpr size_t kRewriteBatch = 10000;

// Builds every queue from the stored records: queue records, then index
// entries (in key order, so each queue's identifiers arrive in delivery
// order), each carrying its message's state, so that opening reads no
// message record.
//
// A directory written before index entries carried states (no layout mark)
// is read the old way once: the message records are walked beside the
// entries to learn each state, a record that no index entry names is
// deleted (an older build could write one back after its message was
// acknowledged; it could never be delivered, listed or removed with its
// queue), and every entry is rewritten with its state before the mark is
// set. An entry without a state in a marked directory has its record read.
Status Rebuild(BadgerStorage::Impl& impl) {
  rocksdb::DB* db = impl.db.get();
  const base::Instant now = base::Now();
  // Built here and handed to the store at the end.
  BadgerStorage::Impl::QueueMap queues;
  auto queue_of = [&](std::string_view name) -> kv::KvQueue& {
    auto it = queues.find(name);
    if (it == queues.end()) {
      it = queues.emplace(std::string(name), std::make_shared<kv::KvQueue>()).first;
    }
    return *it->second;
  };
  auto walked = kv::WalkPrefix(
      db, kv::kQueuePrefix,
      [&](std::string_view key, std::string_view value) {
        kv::KvQueue& q = queue_of(key.substr(kv::kQueuePrefix.size()));
        q.has_record = true;
        auto record = models::QueueFromJson(value);
        if (record) {
          q.record = std::move(*record);
        } else {
          q.record_error = record.error();
        }
      },
      /*fill_cache=*/false);
  if (!walked) return walked;

  rocksdb::ReadOptions ro;
  ro.fill_cache = false;
  std::string layout;
  rocksdb::Status got = db->Get(ro, rocksdb::Slice(kv::kLayoutKey), &layout);
  if (!got.ok() && !got.IsNotFound()) return base::Fail(kv::ToError(got));
  const bool marked = got.ok() && layout == kv::kLayoutStatesInIndex;

  // Entries whose state their record tells, with their place.
  struct Held {
    std::string_view id;
    kv::KvQueue* queue;
    size_t pos;
  };
  std::vector<Held> unread;
  int64_t total = 0;
  walked = kv::WalkPrefix(
      db, kv::kIndexPrefix,
      [&](std::string_view key, std::string_view value) {
        auto entry = kv::SplitIndexEntry(key, value);
        if (!entry) return;
        kv::KvQueue& q = queue_of(entry->queue);
        const bool known = marked && entry->state.has_value();
        const size_t pos = q.Insert(entry->id, known ? *entry->state : MessageState::kAny);
        if (known) {
          if (kv::IsWaiting(*entry->state)) q.SetWaiting(pos, *entry->state, entry->at);
          ++total;
          return;
        }
        unread.push_back({q.IdAt(pos), &q, pos});
      },
      /*fill_cache=*/false);
  if (!walked) return walked;

  rocksdb::WriteBatch rewrite;
  if (marked) {
    for (const Held& h : unread) {
      std::string value;
      rocksdb::Status s = db->Get(ro, rocksdb::Slice(kv::MessageKey(h.id)), &value);
      if (s.IsNotFound()) continue;
      if (!s.ok()) return base::Fail(kv::ToError(s));
      ++total;
      SetRecordState(*h.queue, h.pos, value, now);
    }
  } else {
    // Every held identifier with its place, in byte order as the message
    // records come: the two are walked side by side.
    std::sort(unread.begin(), unread.end(),
              [](const Held& a, const Held& b) { return a.id < b.id; });
    size_t next = 0;
    walked = kv::WalkPrefix(
        db, kv::kMessagePrefix,
        [&](std::string_view key, std::string_view value) {
          const std::string_view id = key.substr(kv::kMessagePrefix.size());
          while (next < unread.size() && unread[next].id < id) ++next;
          if (next == unread.size() || unread[next].id != id) {
            (void)rewrite.Delete(rocksdb::Slice(key));
            return;
          }
          ++total;
          // One record named by more than one queue's index entry (written
          // by an older build) counts in each.
          for (size_t i = next; i < unread.size() && unread[i].id == id; ++i) {
            SetRecordState(*unread[i].queue, unread[i].pos, value, now);
          }
        },
        /*fill_cache=*/false);
    if (!walked) return walked;
  }

  rocksdb::WriteOptions wo;
  wo.sync = !impl.in_memory;
  auto flush = [&]() -> Status {
    if (rewrite.Count() == 0) return {};
    rocksdb::Status s = db->Write(wo, &rewrite);
    if (!s.ok()) return base::Fail(kv::ToError(s));
    rewrite.Clear();
    return {};
  };
  Status rewritten;
  // Once every entry of the directory carries its state, the mark says so.
  if (!marked) {
    for (const auto& [name, q] : queues) {
      q->ForEachPos([&](size_t pos) {
        if (!rewritten) return;
        const std::string_view id = q->IdAt(pos);
        (void)rewrite.Put(
            rocksdb::Slice(kv::IndexKey(name, id)),
            rocksdb::Slice(kv::IndexValue(id, q->StateAt(pos), q->WaitEnd(id).value_or(0))));
        if (static_cast<size_t>(rewrite.Count()) >= kRewriteBatch) rewritten = flush();
      });
      if (!rewritten) return rewritten;
    }
    (void)rewrite.Put(rocksdb::Slice(kv::kLayoutKey), rocksdb::Slice(kv::kLayoutStatesInIndex));
  }
  if (rewritten = flush(); !rewritten) return rewritten;
  impl.total.store(total);
  impl.SetQueues(std::move(queues));
  return {};
}

constexpr auto kRecoveryPeriod = std::chrono::milliseconds(200);
// Resumes that may fail in a row before the database is opened again.
constexpr int kResumeTries = 3;

}  // namespace

// --- Recovery ---

void BadgerStorage::Impl::KickRecovery() {
  {
    std::lock_guard lock(recovery_mu);
    recovery_kick = true;
  }
  recovery_cv.notify_all();
}

void BadgerStorage::Impl::RecoveryLoop(std::stop_token stop) {
  int resumes_failed = 0;
  bool reported = false;
  bool unwell = false;
  std::unique_lock lock(recovery_mu);
  while (true) {
    // Told of each failure; while the store is unwell, it looks again every
    // period.
    if (unwell) {
      recovery_cv.wait_for(lock, stop, kRecoveryPeriod, [] { return false; });
    } else {
      recovery_cv.wait(lock, stop, [this] { return recovery_kick; });
    }
    if (stop.stop_requested()) return;
    recovery_kick = false;
    lock.unlock();
    Recover(resumes_failed, reported);
    {
      base::MutexLock state(mu);
      unwell = !closed && (reopening || log->Failed());
    }
    lock.lock();
  }
}

void BadgerStorage::Impl::Recover(int& resumes_failed, bool& reported) {
  bool reopen;
  {
    base::MutexLock lock(mu);
    if (closed) return;
    reopen = reopening;  // a reopening that failed is tried again
  }
  if (!reopen) {
    if (!log->Failed()) return;
    if (!reported) {
      logger::Error("Store failed, writes are refused until it recovers",
                    {{"error", log->Failure()}});
      reported = true;
    }
    // A full disk: the log is resumed once it has room again, however long
    // that takes.
    if (!log->DiskHasRoom()) return;
    auto resumed = log->TryResume();
    if (resumed) {
      logger::Info("Store recovered", {{"how", "resumed"}});
      resumes_failed = 0;
      reported = false;
      return;
    }
    if (++resumes_failed < kResumeTries) return;
    logger::Warn("Store log could not be resumed, opening the database again",
                 {{"error", resumed.error()}});
  }
  const auto started = std::chrono::steady_clock::now();
  if (auto reopened = Reopen(); !reopened) {
    logger::Error("Store could not be opened again", {{"error", reopened.error()}});
    return;
  }
  resumes_failed = 0;
  reported = false;
  logger::Info("Store recovered",
               {{"how", "reopened"},
                {"duration", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now() - started)}});
}

Status BadgerStorage::Impl::OpenDatabase() {
  rocksdb::DB* raw = nullptr;
  rocksdb::Status s = rocksdb::DB::Open(options, dir, &raw);
  if (!s.ok()) return base::Fail(kv::ToError(s));
  db.reset(raw);
  if (auto rebuilt = Rebuild(*this); !rebuilt) {
    (void)db->Close();
    db.reset();
    return rebuilt;
  }
  log = std::make_unique<kv::CommitLog>(db.get(), dir, in_memory, [this] { KickRecovery(); });
  log->SetTurnScope(this);
  log->CarryFigures(carried);
  listener->SetLog(log.get());
  return {};
}

Status BadgerStorage::Impl::Reopen() {
  {
    base::MutexLock lock(mu);
    if (closed) return base::Fail(ErrDBClosed);
    if (!reopening) {
      reopening = true;
      reopen_cause = log->Failure();
    }
    admitting = false;
    while (in_flight != 0) idle.Wait(mu);
  }
  if (db != nullptr) {
    // The last sync fails whoever still waits for the failed log.
    listener->SetLog(nullptr);
    log->Stop();
    carried = log->Figures();
    log.reset();
    (void)db->Close();
    db.reset();
  }
  if (auto opened = OpenDatabase(); !opened) return opened;
  base::MutexLock lock(mu);
  reopening = false;
  admitting = !closed;
  return {};
}

BadgerStorage::BadgerStorage(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BadgerStorage::~BadgerStorage() {
  bool open;
  {
    base::MutexLock lock(impl_->mu);
    open = !impl_->closed;
  }
  if (open) (void)Close();
}

Result<std::unique_ptr<BadgerStorage>> BadgerStorage::Open(std::string_view path, bool in_memory) {
  return Open(path, in_memory, nullptr);
}

Result<std::unique_ptr<BadgerStorage>> BadgerStorage::Open(
    std::string_view path, bool in_memory, std::shared_ptr<rocksdb::FileSystem> file_system) {
  const std::string dir = base::CleanPath(path);
  auto fail = [](const std::string& cause) {
    return base::Fail(Error::Wrap("failed to open badger db", Error(cause)));
  };
  auto impl = std::make_unique<Impl>();
  impl->path = std::string(path);
  impl->dir = dir;
  impl->in_memory = in_memory;

  impl->options = kv::StoreOptions();
  impl->listener = std::make_shared<kv::FailureListener>();
  impl->options.listeners.push_back(impl->listener);
  if (in_memory) {
    impl->mem_env.reset(rocksdb::NewMemEnv(rocksdb::Env::Default()));
    impl->options.env = impl->mem_env.get();
  } else {
    if (file_system != nullptr) {
      impl->fs_env = rocksdb::NewCompositeEnv(file_system);
      impl->options.env = impl->fs_env.get();
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(fmt::format("cannot create directory {}: {}", dir, ec.message()));
  }
  if (auto opened = impl->OpenDatabase(); !opened) return fail(opened.error().Message());
  Impl* inside = impl.get();
  impl->recovery = std::jthread([inside](std::stop_token stop) { inside->RecoveryLoop(stop); });
  return std::unique_ptr<BadgerStorage>(new BadgerStorage(std::move(impl)));
}

Result<std::unique_ptr<BadgerStorage>> NewBadgerStorage(std::string_view path, bool in_memory) {
  return BadgerStorage::Open(path, in_memory);
}

const std::string& BadgerStorage::Path() const { return impl_->path; }

Status BadgerStorage::Close() {
  {
    base::MutexLock lock(impl_->mu);
    if (impl_->closed) return base::Fail(ErrDBClosed);
    impl_->closed = true;
    impl_->admitting = false;
  }
  // A reopening under way ends first; none starts after.
  if (impl_->recovery.joinable()) {
    impl_->recovery.request_stop();
    impl_->recovery.join();
  }
  {
    base::MutexLock lock(impl_->mu);
    while (impl_->in_flight != 0) impl_->idle.Wait(impl_->mu);
  }
  // A reopening that failed left no database to close.
  if (impl_->db == nullptr) return {};
  // Every change is in the log; the last sync answers whoever still waits.
  impl_->listener->SetLog(nullptr);
  impl_->log->Stop();
  rocksdb::Status s = impl_->db->Close();
  impl_->log.reset();
  impl_->db.reset();
  impl_->mem_env.reset();
  if (!s.ok()) return base::Fail(kv::ToError(s));
  return {};
}

Status BadgerStorage::Writable() {
  auto op = impl_->Enter();
  if (!op) return std::unexpected(op.error());
  return impl_->log->Writable();
}

std::optional<CommitFigures> BadgerStorage::Figures() const {
  auto op = impl_->Enter();
  if (!op) return std::nullopt;
  return impl_->log->Figures();
}

void BadgerStorage::RunTurnsOnThisThread() { kv::CommitLog::RunTurnsOnThisThread(impl_.get()); }

void BadgerStorage::SyncTurn() {
  if (!kv::CommitLog::TurnPending()) return;
  auto op = impl_->Enter();
  // Closing or reopening: the log was or will be stopped, which completes
  // whatever waited for this turn.
  if (!op) return kv::CommitLog::DropTurn();
  impl_->log->SyncTurn();
}

void BadgerStorage::SetReadFaultForTesting(
    std::function<std::optional<Error>(std::string_view key)> fault) {
  impl_->read_fault = std::move(fault);
}

void BadgerStorage::SetBeforeWriteHookForTesting(std::function<std::optional<Error>()> hook) {
  impl_->before_write = std::move(hook);
}

}  // namespace storage
