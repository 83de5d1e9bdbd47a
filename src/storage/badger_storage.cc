#include "storage/badger_storage.h"

#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/env.h>
#include <rocksdb/listener.h>
#include <rocksdb/table.h>
#include <rocksdb/utilities/optimistic_transaction_db.h>
#include <rocksdb/utilities/transaction.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "storage/race_check.h"

namespace storage {

const Error ErrConflict("Transaction Conflict. Please retry");
const Error ErrDBClosed("DB Closed");

namespace {

const Error kMessageAlreadyExists("message already exists");
// Keys are not escaped, so message "b:x" of queue "a" and message "x" of
// queue "a:b" would share one index key; the later one is refused.
const Error kIndexKeyTaken("message id collides with an index entry of another queue");

constexpr std::string_view kQueuePrefix = "queue:";
constexpr std::string_view kMessagePrefix = "message:";
constexpr std::string_view kIndexPrefix = "queuemsg:";
constexpr std::string_view kNodePrefix = "node:";
constexpr std::string_view kUserPrefix = "user:";
constexpr std::string_view kConfigKey = "system:config";

std::string Key(std::string_view prefix, std::string_view name) {
  std::string key;
  key.reserve(prefix.size() + name.size());
  key.append(prefix).append(name);
  return key;
}
std::string QueueKey(std::string_view name) { return Key(kQueuePrefix, name); }
std::string MessageKey(std::string_view id) { return Key(kMessagePrefix, id); }
// The walk prefix of one queue's index entries.
std::string IndexPrefix(std::string_view queue) {
  std::string key = Key(kIndexPrefix, queue);
  key.push_back(':');
  return key;
}
std::string IndexKey(std::string_view queue, std::string_view id) {
  return IndexPrefix(queue).append(id);
}
// Whether the index entry (key, value) found under `prefix` is one of that
// queue's own, rather than an entry of a queue whose name extends it by ":".
bool OwnEntry(std::string_view key, std::string_view prefix, std::string_view value) {
  return key.size() == prefix.size() + value.size() && key.substr(prefix.size()) == value;
}

Error ToError(const rocksdb::Status& s) { return Error(s.ToString()); }

// The smallest key above every key that begins with `prefix`, or "" when
// there is none (a prefix of only 0xff bytes).
std::string PrefixEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty()) {
    auto& last = reinterpret_cast<unsigned char&>(end.back());
    if (last != 0xff) {
      ++last;
      return end;
    }
    end.pop_back();
  }
  return end;
}

// Visits the live entries whose keys begin with `prefix`, in ascending byte
// order, on the snapshot `ro` names. `visit(key, value)` returns true to go
// on, false to stop, or an error that ends the walk with it.
template <typename Visit>
Status Walk(rocksdb::DB* db, rocksdb::ReadOptions ro, std::string_view prefix, Visit&& visit) {
  const std::string end = PrefixEnd(prefix);
  const rocksdb::Slice end_slice(end);
  if (!end.empty()) ro.iterate_upper_bound = &end_slice;
  std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(ro));
  for (it->Seek(rocksdb::Slice(prefix)); it->Valid(); it->Next()) {
    const std::string_view key = it->key().ToStringView();
    if (!key.starts_with(prefix)) break;
    Result<bool> more = visit(key, it->value().ToStringView());
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
  }
  if (!it->status().ok()) return base::Fail(ToError(it->status()));
  return {};
}

// Reads `key` from `db` on the snapshot `ro` names: the value, nullopt when
// absent, or the failure.
Result<std::optional<std::string>> ReadKey(rocksdb::DB* db, const rocksdb::ReadOptions& ro,
                                           std::string_view key) {
  std::string value;
  rocksdb::Status s = db->Get(ro, rocksdb::Slice(key), &value);
  if (s.IsNotFound()) return std::optional<std::string>();
  if (!s.ok()) return base::Fail(ToError(s));
  return std::optional<std::string>(std::move(value));
}

// The count of one queue's own index entries on the snapshot `ro` names.
Result<int64_t> CountIndex(rocksdb::DB* db, const rocksdb::ReadOptions& ro, std::string_view queue) {
  const std::string prefix = IndexPrefix(queue);
  int64_t count = 0;
  auto walked = Walk(db, ro, prefix, [&](std::string_view key, std::string_view value) -> Result<bool> {
    if (OwnEntry(key, prefix, value)) ++count;
    return true;
  });
  if (!walked) return std::unexpected(walked.error());
  return count;
}

Result<int64_t> CountPrefix(rocksdb::DB* db, const rocksdb::ReadOptions& ro, std::string_view prefix) {
  int64_t count = 0;
  auto walked = Walk(db, ro, prefix, [&](std::string_view, std::string_view) -> Result<bool> {
    ++count;
    return true;
  });
  if (!walked) return std::unexpected(walked.error());
  return count;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    const std::string_view part = path.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }  // ".." at the root is the root
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  if (out.empty()) out = ".";
  return out;
}

namespace {

// RocksDB stops taking writes once a write to its log or a flush has failed
// (a full disk, say) and stays stopped, even after the cause is gone, until
// it is resumed. So a failed commit marks the store, and the next writing
// transaction first calls DB::Resume(), which flushes the memtables to new
// files and starts a fresh log; while that fails too (the disk is still
// full) the write fails with the store's error and the mark stays. Reads are
// unaffected throughout.
class WriteRecovery {
 public:
  void MarkFailed() { failed_.store(true, std::memory_order_release); }
  void ResumeIfFailed(rocksdb::DB* db) {
    if (!failed_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mu_);  // one Resume at a time
    if (!failed_.load(std::memory_order_acquire)) return;
    // Resume answers at once when nothing is stopped. The transaction layer
    // does not pass it on, so it goes to the database underneath.
    if (db->GetRootDB()->Resume().ok()) failed_.store(false, std::memory_order_release);
  }

 private:
  std::atomic<bool> failed_{false};
  std::mutex mu_;
};

// RocksDB's own recovery from a full disk waits until a whole write buffer
// (4 MiB) is free, looks every few seconds, and answers a DB::Resume() made
// meanwhile with Busy; so it is turned off and WriteRecovery resumes on the
// next write instead, as soon as the flush fits.
class ManualRecovery final : public rocksdb::EventListener {
 public:
  void OnErrorRecoveryBegin(rocksdb::BackgroundErrorReason, rocksdb::Status,
                            bool* auto_recovery) override {
    *auto_recovery = false;
  }
};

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

// What a writing transaction needs of the store.
struct Writer {
  rocksdb::OptimisticTransactionDB* db;
  rocksdb::WriteOptions wo;
  const std::function<void()>* before_commit;
  WriteRecovery* recovery;
};

}  // namespace

struct BadgerStorage::Impl {
  std::string path;
  bool in_memory = false;
  // Declared before `db` so that it outlives it.
  std::unique_ptr<rocksdb::Env> mem_env;
  std::unique_ptr<rocksdb::OptimisticTransactionDB> db;
  std::function<void()> before_commit;
  WriteRecovery recovery;

  // An enqueue or requeue holds the lock of its queue's stripe shared from
  // before its snapshot until after its commit, and a queue deletion holds it
  // exclusively: a message is never added to a queue being deleted. The
  // enqueue can then read the queue record without having its commit check
  // it, and enqueues into one queue, checking only keys of their own, commit
  // side by side and share the write-ahead log's sync.
  static constexpr std::size_t kQueueStripes = 64;
  std::array<std::shared_mutex, kQueueStripes> queue_stripes;
  std::shared_mutex& QueueStripe(std::string_view queue) {
    return queue_stripes[std::hash<std::string_view>{}(queue) % kQueueStripes];
  }

  // Guards the three below: the operations in flight and whether Close began.
  std::mutex mu;
  std::condition_variable idle;
  int in_flight = 0;
  bool closed = false;

  // Marks one operation in flight for its lifetime.
  class Op {
   public:
    explicit Op(Impl* impl) : impl_(impl) {}
    Op(Op&& other) noexcept : impl_(std::exchange(other.impl_, nullptr)) {}
    Op& operator=(Op&&) = delete;
    ~Op() {
      if (impl_ == nullptr) return;
      std::lock_guard lock(impl_->mu);
      if (--impl_->in_flight == 0) impl_->idle.notify_all();
    }

   private:
    Impl* impl_;
  };

  // Admits one operation, or fails with ErrDBClosed once Close has begun.
  Result<Op> Enter() {
    std::lock_guard lock(mu);
    if (closed) return base::Fail(ErrDBClosed);
    ++in_flight;
    return Op(this);
  }

  rocksdb::WriteOptions WriteOpts() const {
    rocksdb::WriteOptions wo;
    wo.sync = !in_memory;
    return wo;
  }
  Writer Write() { return Writer{db.get(), WriteOpts(), &before_commit, &recovery}; }
};

namespace {

// One read-only view: a snapshot held for the view's lifetime.
class ReadView {
 public:
  explicit ReadView(rocksdb::DB* db) : db_(db), snapshot_(db->GetSnapshot()) {
    ro_.snapshot = snapshot_;
  }
  ~ReadView() { db_->ReleaseSnapshot(snapshot_); }
  ReadView(const ReadView&) = delete;
  ReadView& operator=(const ReadView&) = delete;

  rocksdb::DB* db() const { return db_; }
  const rocksdb::ReadOptions& ro() const { return ro_; }
  Result<std::optional<std::string>> Get(std::string_view key) const { return ReadKey(db_, ro_, key); }

 private:
  rocksdb::DB* db_;
  const rocksdb::Snapshot* snapshot_;
  rocksdb::ReadOptions ro_;
};

// One read-write transaction on a snapshot taken when it begins. Every key
// read through Read or Track is checked at commit: if a transaction that
// committed after this one began wrote it, the commit fails with
// ErrConflict. Writes alone are not checked, so two transactions that only
// write a key never conflict over it and the later commit wins. Destroyed
// without Commit, it writes nothing.
class WriteTxn {
 public:
  explicit WriteTxn(const Writer& w)
      : db_(w.db), before_commit_(w.before_commit), recovery_(w.recovery) {
    recovery_->ResumeIfFailed(w.db);
    rocksdb::OptimisticTransactionOptions options;
    options.set_snapshot = true;
    txn_.reset(w.db->BeginTransaction(w.wo, options));
    ro_.snapshot = txn_->GetSnapshot();
  }
  ~WriteTxn() {
    if (txn_) (void)txn_->Rollback();
  }
  WriteTxn(const WriteTxn&) = delete;
  WriteTxn& operator=(const WriteTxn&) = delete;

  // Reads the key on the snapshot and has the commit check it.
  Result<std::optional<std::string>> Read(std::string_view key) {
    std::string value;
    rocksdb::Status s = txn_->GetForUpdate(ro_, rocksdb::Slice(key), &value);
    if (s.IsNotFound()) return std::optional<std::string>();
    if (!s.ok()) return base::Fail(ToError(s));
    return std::optional<std::string>(std::move(value));
  }
  // Has the commit check a key this transaction read by walking.
  Status Track(std::string_view key) {
    rocksdb::Status s = txn_->GetForUpdate(ro_, rocksdb::Slice(key), nullptr);
    if (!s.ok()) return base::Fail(ToError(s));
    return {};
  }
  // Reads the key on the snapshot without having the commit check it.
  Result<std::optional<std::string>> Peek(std::string_view key) { return ReadKey(db_, ro_, key); }
  // Walks the snapshot (this transaction's own writes not included); the
  // visitor tracks what it relies on.
  template <typename Visit>
  Status Walk(std::string_view prefix, Visit&& visit) {
    return storage::Walk(db_, ro_, prefix, std::forward<Visit>(visit));
  }

  Status Put(std::string_view key, std::string_view value) {
    rocksdb::Status s = txn_->PutUntracked(rocksdb::Slice(key), rocksdb::Slice(value));
    if (!s.ok()) return base::Fail(ToError(s));
    return {};
  }
  Status Delete(std::string_view key) {
    rocksdb::Status s = txn_->DeleteUntracked(rocksdb::Slice(key));
    if (!s.ok()) return base::Fail(ToError(s));
    return {};
  }

  Status Commit() {
    if (before_commit_ != nullptr && *before_commit_) (*before_commit_)();
    rocksdb::Status s;
    {
      // Commits go to the log in groups: the first committing thread reads
      // the others' batches, handed to it through RocksDB's lock-free queue,
      // and readers reach the memtable's entries the same way. None of the
      // memory touched in here is ours.
      UncheckedAccesses rocksdb_only;
      s = txn_->Commit();
    }
    txn_.reset();
    if (s.IsBusy() || s.IsTryAgain()) return base::Fail(ErrConflict);
    if (!s.ok()) {
      recovery_->MarkFailed();
      return base::Fail(ToError(s));
    }
    return {};
  }

 private:
  rocksdb::DB* db_;
  const std::function<void()>* before_commit_;
  WriteRecovery* recovery_;
  std::unique_ptr<rocksdb::Transaction> txn_;
  rocksdb::ReadOptions ro_;
};

// Succeeds when the transaction finds `key`; fails with `absent` when it does
// not, and with the store's error when the read itself fails, so nothing is
// written on the strength of a read that did not happen.
Status RequireRecord(WriteTxn& txn, std::string_view key, const Error& absent) {
  auto existing = txn.Read(key);
  if (!existing) return std::unexpected(existing.error());
  if (!existing->has_value()) return base::Fail(absent);
  return {};
}

// Reads one record by key on a snapshot. Absent: `absent`.
template <typename Record, typename Decode>
Result<Record> ReadRecord(rocksdb::DB* db, std::string_view key, const Error& absent, Decode decode) {
  ReadView view(db);
  auto value = view.Get(key);
  if (!value) return std::unexpected(value.error());
  if (!value->has_value()) return base::Fail(absent);
  return decode(**value);
}

// Decodes every value under `prefix`, skipping those that do not decode.
template <typename Record, typename Decode>
Result<List<Record>> ListRecords(rocksdb::DB* db, std::string_view prefix, Decode decode) {
  ReadView view(db);
  std::vector<Record> out;
  auto walked = Walk(db, view.ro(), prefix, [&](std::string_view, std::string_view value) -> Result<bool> {
    auto record = decode(value);
    if (record) out.push_back(std::move(*record));
    return true;
  });
  if (!walked) return std::unexpected(walked.error());
  if (out.empty()) return List<Record>();
  return List<Record>(std::move(out));
}

}  // namespace

#define PARVOX_ENTER(impl)                       \
  auto op_ = (impl)->Enter();                    \
  if (!op_) return std::unexpected(op_.error())

BadgerStorage::BadgerStorage(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BadgerStorage::~BadgerStorage() {
  bool open;
  {
    std::lock_guard lock(impl_->mu);
    open = !impl_->closed;
  }
  if (open) (void)Close();
}

Result<std::unique_ptr<BadgerStorage>> BadgerStorage::Open(std::string_view path, bool in_memory) {
  const std::string dir = CleanPath(path);
  auto fail = [](const std::string& cause) {
    return base::Fail(Error::Wrap("failed to open badger db", Error(cause)));
  };
  auto impl = std::make_unique<Impl>();
  impl->path = std::string(path);
  impl->in_memory = in_memory;

  rocksdb::Options options;
  options.create_if_missing = true;
  // Memory stays bounded whatever the load. Write buffers are 4 MiB, at
  // most four of them unflushed (writes wait beyond that), and flushed ones
  // are kept until the newest 32 MiB of writes are in memory: that is the
  // history a commit is checked against for conflicts, so a transaction
  // fails with ErrConflict when other commits wrote more than that between
  // its start and its commit. One 16 MiB block cache also holds the tables'
  // index blocks, pinned there while their table is open. At most 256 table
  // files are kept open.
  options.write_buffer_size = 4 << 20;
  options.max_write_buffer_number = 4;
  options.max_write_buffer_size_to_maintain = 32 << 20;
  options.max_open_files = 256;
  // With one column family this only sets how much disk space the log
  // reserves ahead of its writes, otherwise a little more than one write
  // buffer. Reserved that far ahead, the log goes on taking writes after the
  // disk fills until its write buffer is full, and the first write into the
  // next log fails while that log's write buffer is still empty: DB::Resume()
  // then flushes nothing and keeps the failed log, and the next write to it
  // trips an assertion in the packaged library that ends the process.
  // Reserving a page at a time, a full disk fails a write into the current
  // log while its write buffer holds data, which DB::Resume() recovers from;
  // only a write buffer that fills up within the log's last reserved page
  // still meets the first case.
  options.max_total_wal_size = 4 << 10;
  rocksdb::BlockBasedTableOptions table;
  table.block_cache = rocksdb::NewLRUCache(16 << 20);
  table.cache_index_and_filter_blocks = true;
  // Every lookup in a table reads its index block first. Index blocks are
  // pinned in the cache while their table is open, so they are counted in the
  // cache's size but never evicted: evicted by data blocks, an index block
  // was read and decompressed again for nearly every lookup, which made
  // acknowledging a message on a database of a few tens of megabytes cost a
  // millisecond of CPU. Their size follows the data's, at about one percent.
  table.metadata_cache_options.unpartitioned_pinning = rocksdb::PinningTier::kAll;
  options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
  options.listeners.push_back(std::make_shared<ManualRecovery>());
  options.info_log = std::make_shared<StderrLogger>();
  options.info_log_level = rocksdb::InfoLogLevel::WARN_LEVEL;
  if (in_memory) {
    impl->mem_env.reset(rocksdb::NewMemEnv(rocksdb::Env::Default()));
    options.env = impl->mem_env.get();
  } else {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(fmt::format("cannot create directory {}: {}", dir, ec.message()));
  }
  // A commit waiting for the group ahead of it sleeps instead of spinning on
  // sched_yield, and the group's leader writes every batch of its group into
  // the memtable itself: with writes this small, handing them out to the
  // waiting threads costs more wake-ups than it saves.
  options.enable_write_thread_adaptive_yield = false;
  options.allow_concurrent_memtable_write = false;
  // Commits validate their keys before the write, under striped locks, so
  // commits that share no key share one disk sync (serial validation would
  // sync every commit alone). Commits that check one key hold its stripe
  // through their sync and go one at a time, which is why enqueues do not
  // have theirs check the queue record. The default million stripes cost a
  // second at every opening.
  rocksdb::OptimisticTransactionDBOptions occ;
  occ.validate_policy = rocksdb::OccValidationPolicy::kValidateParallel;
  occ.occ_lock_buckets = 1 << 14;
  rocksdb::OptimisticTransactionDB* db = nullptr;
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::Status s = rocksdb::OptimisticTransactionDB::Open(
      rocksdb::DBOptions(options), occ, dir,
      {rocksdb::ColumnFamilyDescriptor(rocksdb::kDefaultColumnFamilyName,
                                       rocksdb::ColumnFamilyOptions(options))},
      &handles, &db);
  if (!s.ok()) return fail(s.ToString());
  // The default column family's handle is owned by the database.
  for (auto* handle : handles) {
    if (handle != db->DefaultColumnFamily()) (void)db->DestroyColumnFamilyHandle(handle);
  }
  impl->db.reset(db);
  return std::unique_ptr<BadgerStorage>(new BadgerStorage(std::move(impl)));
}

Result<std::unique_ptr<BadgerStorage>> NewBadgerStorage(std::string_view path, bool in_memory) {
  return BadgerStorage::Open(path, in_memory);
}

const std::string& BadgerStorage::Path() const { return impl_->path; }

void BadgerStorage::SetBeforeCommitHookForTesting(std::function<void()> hook) {
  impl_->before_commit = std::move(hook);
}

Status BadgerStorage::Close() {
  {
    std::unique_lock lock(impl_->mu);
    if (impl_->closed) return base::Fail(ErrDBClosed);
    impl_->closed = true;
    impl_->idle.wait(lock, [&] { return impl_->in_flight == 0; });
  }
  // Every commit already reached the log synchronously; closing flushes
  // nothing that matters for durability but releases the directory lock.
  rocksdb::Status s = impl_->db->Close();
  impl_->db.reset();
  impl_->mem_env.reset();
  if (!s.ok()) return base::Fail(ToError(s));
  return {};
}

// --- Queues ---

Status BadgerStorage::CreateQueue(const models::Queue& queue) {
  PARVOX_ENTER(impl_);
  auto json = models::ToJson(queue);
  if (!json) return std::unexpected(json.error());
  const std::string key = QueueKey(queue.Name);
  WriteTxn txn(impl_->Write());
  auto existing = txn.Read(key);
  if (existing && existing->has_value()) return base::Fail(ErrQueueAlreadyExists);
  if (auto put = txn.Put(key, *json); !put) return put;
  return txn.Commit();
}

Result<models::Queue> BadgerStorage::GetQueue(std::string_view name) {
  PARVOX_ENTER(impl_);
  auto queue = ReadRecord<models::Queue>(impl_->db.get(), QueueKey(name), ErrQueueNotFound,
                                         models::QueueFromJson);
  if (!queue) return queue;
  // The count is taken on a snapshot of its own, so it may be newer than the
  // record; a count that cannot be taken reads as 0.
  ReadView view(impl_->db.get());
  queue->MessageCount = CountIndex(view.db(), view.ro(), name).value_or(0);
  return queue;
}

Status BadgerStorage::UpdateQueue(const models::Queue& queue) {
  PARVOX_ENTER(impl_);
  auto json = models::ToJson(queue);
  if (!json) return std::unexpected(json.error());
  const std::string key = QueueKey(queue.Name);
  WriteTxn txn(impl_->Write());
  if (auto present = RequireRecord(txn, key, ErrQueueNotFound); !present) return present;
  if (auto put = txn.Put(key, *json); !put) return put;
  return txn.Commit();
}

Status BadgerStorage::DeleteQueue(std::string_view name) {
  PARVOX_ENTER(impl_);
  const std::string key = QueueKey(name);
  // One transaction for the record, every index entry and every message they
  // name: the queue goes whole or stays whole. No enqueue into it runs
  // meanwhile.
  std::unique_lock stripe(impl_->QueueStripe(name));
  WriteTxn txn(impl_->Write());
  if (auto present = RequireRecord(txn, key, ErrQueueNotFound); !present) return present;
  const std::string prefix = IndexPrefix(name);
  auto walked = txn.Walk(prefix, [&](std::string_view entry, std::string_view id) -> Result<bool> {
    if (!OwnEntry(entry, prefix, id)) return true;
    if (auto s = txn.Track(entry); !s) return std::unexpected(s.error());
    if (auto s = txn.Delete(MessageKey(id)); !s) return std::unexpected(s.error());
    if (auto s = txn.Delete(entry); !s) return std::unexpected(s.error());
    return true;
  });
  if (!walked) return walked;
  if (auto del = txn.Delete(key); !del) return del;
  return txn.Commit();
}

Result<List<models::Queue>> BadgerStorage::ListQueues() {
  PARVOX_ENTER(impl_);
  ReadView view(impl_->db.get());
  std::vector<models::Queue> out;
  auto walked =
      Walk(view.db(), view.ro(), kQueuePrefix, [&](std::string_view, std::string_view value) -> Result<bool> {
        auto queue = models::QueueFromJson(value);
        if (queue) out.push_back(std::move(*queue));
        return true;
      });
  if (!walked) return std::unexpected(walked.error());
  if (out.empty()) return List<models::Queue>();
  for (auto& queue : out) {
    queue.MessageCount = CountIndex(view.db(), view.ro(), queue.Name).value_or(0);
  }
  return List<models::Queue>(std::move(out));
}

Result<int64_t> BadgerStorage::GetQueueCount() {
  PARVOX_ENTER(impl_);
  ReadView view(impl_->db.get());
  return CountPrefix(view.db(), view.ro(), kQueuePrefix);
}

// --- Messages ---

namespace {

// The enqueue and requeue transaction: the queue record when missing, the
// message record and its index entry. A held identifier is refused.
Status PutMessage(WriteTxn& txn, std::string_view queue, const models::Message& message) {
  auto json = models::ToJson(message);
  if (!json) return std::unexpected(json.error());
  const std::string queue_key = QueueKey(queue);
  // The caller's stripe lock keeps the queue from being deleted before the
  // commit, so a queue that exists need not be checked by it.
  auto queue_record = txn.Peek(queue_key);
  if (!queue_record) return std::unexpected(queue_record.error());
  if (!queue_record->has_value()) {
    // Made by this enqueue: of two that make it at once, one conflicts.
    auto checked = txn.Read(queue_key);
    if (!checked) return std::unexpected(checked.error());
    if (!checked->has_value()) {
      auto queue_json = models::ToJson(models::NewQueue(std::string(queue)));
      if (!queue_json) return std::unexpected(queue_json.error());
      if (auto put = txn.Put(queue_key, *queue_json); !put) return put;
    }
  }
  const std::string message_key = MessageKey(message.ID);
  auto held = txn.Read(message_key);
  if (!held) return std::unexpected(held.error());
  if (held->has_value()) return base::Fail(kMessageAlreadyExists);
  const std::string index_key = IndexKey(queue, message.ID);
  auto entry = txn.Read(index_key);
  if (!entry) return std::unexpected(entry.error());
  if (entry->has_value() && **entry != message.ID) return base::Fail(kIndexKeyTaken);
  if (auto put = txn.Put(message_key, *json); !put) return put;
  return txn.Put(index_key, message.ID);
}

}  // namespace

Status BadgerStorage::EnqueueMessage(std::string_view queue, const models::Message& message) {
  PARVOX_ENTER(impl_);
  std::shared_lock stripe(impl_->QueueStripe(queue));
  WriteTxn txn(impl_->Write());
  if (auto put = PutMessage(txn, queue, message); !put) return put;
  return txn.Commit();
}

Status BadgerStorage::RequeueMessage(std::string_view queue, const models::Message& message) {
  PARVOX_ENTER(impl_);
  std::shared_lock stripe(impl_->QueueStripe(queue));
  WriteTxn txn(impl_->Write());
  if (auto put = PutMessage(txn, queue, message); !put) return put;
  return txn.Commit();
}

Result<models::Message> BadgerStorage::DequeueMessage(std::string_view queue) {
  PARVOX_ENTER(impl_);
  const base::Instant now = base::Now();
  const std::string prefix = IndexPrefix(queue);
  // The walk, every record it reads and the write-back are one transaction:
  // if any of them changes before the commit, the commit fails, so one
  // delivery count is never handed out twice and an acknowledged message is
  // never written back.
  WriteTxn txn(impl_->Write());
  std::optional<models::Message> picked;
  auto walked = txn.Walk(prefix, [&](std::string_view entry, std::string_view id) -> Result<bool> {
    if (!OwnEntry(entry, prefix, id)) return true;
    if (auto s = txn.Track(entry); !s) return std::unexpected(s.error());
    auto record = txn.Read(MessageKey(id));
    if (!record || !record->has_value()) return true;
    auto message = models::MessageFromJson(**record);
    if (!message || !message->CanDeliverAt(now)) return true;
    picked = std::move(*message);
    return false;
  });
  if (!walked) return std::unexpected(walked.error());
  if (!picked) return base::Fail(ErrMessageNotFound);
  ++picked->Deliveries;
  picked->Status = models::kStatusDelivered;
  picked->LastDeliveredAt = now;
  auto json = models::ToJson(*picked);
  if (!json) return std::unexpected(json.error());
  if (auto put = txn.Put(MessageKey(picked->ID), *json); !put) return std::unexpected(put.error());
  if (auto commit = txn.Commit(); !commit) return std::unexpected(commit.error());
  return std::move(*picked);
}

Result<models::Message> BadgerStorage::GetMessage(std::string_view queue, std::string_view id) {
  PARVOX_ENTER(impl_);
  auto message = ReadRecord<models::Message>(impl_->db.get(), MessageKey(id), ErrMessageNotFound,
                                             models::MessageFromJson);
  if (message && message->Queue != queue) return base::Fail(ErrMessageNotFound);
  return message;
}

namespace {

// Deletes the message's record and its index entry under `queue`; an index
// entry that belongs to another queue's message under the same key is left.
Status RemoveMessage(WriteTxn& txn, std::string_view queue, std::string_view id) {
  const std::string index_key = IndexKey(queue, id);
  auto entry = txn.Peek(index_key);
  if (!entry) return std::unexpected(entry.error());
  if (entry->has_value() && **entry == id) {
    if (auto del = txn.Delete(index_key); !del) return del;
  }
  return txn.Delete(MessageKey(id));
}

}  // namespace

Status BadgerStorage::AcknowledgeMessage(std::string_view queue, std::string_view id) {
  auto message = GetMessage(queue, id);
  if (!message) return std::unexpected(message.error());
  PARVOX_ENTER(impl_);
  WriteTxn txn(impl_->Write());
  if (auto removed = RemoveMessage(txn, queue, id); !removed) return removed;
  return txn.Commit();
}

Status BadgerStorage::DeleteMessage(std::string_view queue, std::string_view id) {
  PARVOX_ENTER(impl_);
  WriteTxn txn(impl_->Write());
  if (auto removed = RemoveMessage(txn, queue, id); !removed) return removed;
  return txn.Commit();
}

Result<List<models::Message>> BadgerStorage::ListMessages(std::string_view queue) {
  PARVOX_ENTER(impl_);
  ReadView view(impl_->db.get());
  const std::string prefix = IndexPrefix(queue);
  std::vector<models::Message> out;
  auto walked =
      Walk(view.db(), view.ro(), prefix, [&](std::string_view entry, std::string_view id) -> Result<bool> {
        if (!OwnEntry(entry, prefix, id)) return true;
        auto record = view.Get(MessageKey(id));
        if (!record || !record->has_value()) return true;
        auto message = models::MessageFromJson(**record);
        if (message) out.push_back(std::move(*message));
        return true;
      });
  if (!walked) return std::unexpected(walked.error());
  if (out.empty()) return List<models::Message>();
  return List<models::Message>(std::move(out));
}

Result<int64_t> BadgerStorage::GetMessageCount(std::string_view queue) {
  PARVOX_ENTER(impl_);
  ReadView view(impl_->db.get());
  return CountIndex(view.db(), view.ro(), queue);
}

Result<int64_t> BadgerStorage::GetTotalMessages() {
  PARVOX_ENTER(impl_);
  ReadView view(impl_->db.get());
  return CountPrefix(view.db(), view.ro(), kMessagePrefix);
}

// --- Nodes, users and the settings record ---

namespace {

// Sets `key` to the record's JSON form in a transaction of its own; reads
// nothing, so it never conflicts, and of two such writes the later wins.
template <typename Record>
Status PutRecord(const Writer& writer, std::string_view key, const Record& record) {
  auto json = models::ToJson(record);
  if (!json) return std::unexpected(json.error());
  WriteTxn txn(writer);
  if (auto put = txn.Put(key, *json); !put) return put;
  return txn.Commit();
}

// Deletes `key` if it exists; `absent` otherwise.
Status DeleteRecord(const Writer& writer, std::string_view key, const Error& absent) {
  WriteTxn txn(writer);
  if (auto present = RequireRecord(txn, key, absent); !present) return present;
  if (auto del = txn.Delete(key); !del) return del;
  return txn.Commit();
}

}  // namespace

Status BadgerStorage::AddNode(const models::Node& node) {
  PARVOX_ENTER(impl_);
  return PutRecord(impl_->Write(), Key(kNodePrefix, node.ID), node);
}

Result<models::Node> BadgerStorage::GetNode(std::string_view id) {
  PARVOX_ENTER(impl_);
  return ReadRecord<models::Node>(impl_->db.get(), Key(kNodePrefix, id), ErrNodeNotFound,
                                  models::NodeFromJson);
}

Status BadgerStorage::UpdateNode(const models::Node& node) {
  PARVOX_ENTER(impl_);
  auto json = models::ToJson(node);
  if (!json) return std::unexpected(json.error());
  const std::string key = Key(kNodePrefix, node.ID);
  WriteTxn txn(impl_->Write());
  if (auto present = RequireRecord(txn, key, ErrNodeNotFound); !present) return present;
  if (auto put = txn.Put(key, *json); !put) return put;
  return txn.Commit();
}

Status BadgerStorage::DeleteNode(std::string_view id) {
  PARVOX_ENTER(impl_);
  return DeleteRecord(impl_->Write(), Key(kNodePrefix, id), ErrNodeNotFound);
}

Result<List<models::Node>> BadgerStorage::ListNodes() {
  PARVOX_ENTER(impl_);
  return ListRecords<models::Node>(impl_->db.get(), kNodePrefix, models::NodeFromJson);
}

Result<int64_t> BadgerStorage::GetNodeCount() {
  PARVOX_ENTER(impl_);
  ReadView view(impl_->db.get());
  return CountPrefix(view.db(), view.ro(), kNodePrefix);
}

Status BadgerStorage::SaveUser(const models::User& user) {
  PARVOX_ENTER(impl_);
  return PutRecord(impl_->Write(), Key(kUserPrefix, user.Username), user);
}

Result<models::User> BadgerStorage::GetUser(std::string_view username) {
  PARVOX_ENTER(impl_);
  return ReadRecord<models::User>(impl_->db.get(), Key(kUserPrefix, username), ErrUserNotFound,
                                  models::UserFromJson);
}

Result<List<models::User>> BadgerStorage::ListUsers() {
  PARVOX_ENTER(impl_);
  return ListRecords<models::User>(impl_->db.get(), kUserPrefix, models::UserFromJson);
}

Status BadgerStorage::DeleteUser(std::string_view username) {
  PARVOX_ENTER(impl_);
  return DeleteRecord(impl_->Write(), Key(kUserPrefix, username), ErrUserNotFound);
}

Status BadgerStorage::SaveConfig(const models::Config& config) {
  PARVOX_ENTER(impl_);
  return PutRecord(impl_->Write(), kConfigKey, config);
}

Result<models::Config> BadgerStorage::GetConfig() {
  PARVOX_ENTER(impl_);
  ReadView view(impl_->db.get());
  auto value = view.Get(kConfigKey);
  if (!value) return std::unexpected(value.error());
  if (!value->has_value()) return base::Fail(ConfigNotFound());
  return models::ConfigFromJson(**value);
}

#undef PARVOX_ENTER

}  // namespace storage
