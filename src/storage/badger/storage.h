#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/storage.h"

namespace rocksdb {
class FileSystem;
}  // namespace rocksdb

namespace storage {

// Every operation after Close: "DB Closed".
extern const Error ErrDBClosed;

// The persistent store: every record lives in an embedded, ordered key-value
// database (RocksDB) in one data directory, and all of it survives a restart.
//
// Operation: keys are a prefix and the caller's text, unescaped; values are
// the records' compact JSON form, except the index entries, whose value is
// the message identifier followed by a NUL byte and a letter for the state
// the message counts under (see kv::IndexValue):
//
//   "queue:" + name              the queue record (its MessageCount is
//                                replaced by the number of messages held)
//   "message:" + id              the message record
//   "queuemsg:" + queue + ":" + id   index entry; delivery order is the byte
//                                order of these keys
//   "node:" + id, "user:" + name, "system:config", "system:layout"
//
// Opening reads the queue records and the index entries, never the message
// records. A directory written before the entries carried states is
// rewritten once at its first opening; builds from before that would not
// recognise the rewritten entries.
//
// An index entry belongs to queue q only when its key is exactly "queuemsg:"
// + q + ":" + its value, so the entries of a queue named "a" and of one named
// "a:b" stay apart. Every list comes in ascending byte order of the keys; an
// empty list is no list (nullopt).
//
// The process that holds the directory owns every queue in it: opening reads
// the queue records and index entries into memory, and from then on each
// queue keeps its record and its messages' identifiers in delivery order,
// with a cursor past the messages that can never be delivered again (see
// kv::KvQueue). Message content and delivery counts stay on disk only. Every
// change to a queue is decided, and written into the log, under that queue's
// own lock, so changes to one queue never conflict and those to different
// queues never wait for each other. A dequeue costs one read of the message
// it hands out (amortised: a message that can no longer be delivered is read
// once, then passed by the cursor), an acknowledgement a binary search and
// one read.
//
// Durability: a change goes into RocksDB's log without a sync; one sync
// thread makes the log durable and then hands every change it covers its
// result (see kv::CommitLog) - or, for a thread that runs turns (an HTTP
// server's I/O thread, see RunTurnsOnThisThread), that thread's one sync at
// the end of its turn does - so the writing operations' completions run
// only once their change is on disk, and the blocking forms return only
// then. No answer reveals a change before it is durable: a read waits for
// the sync that covers everything it saw. On a disk short of space a write
// is refused at once ("... No space left on device ..."), reads go on, and
// writes work again once space is freed; the store never waits for space.
//
// Failures: after a failed log write or sync, or a failed background flush
// or compaction, every write is refused at once with the failure's text and
// Writable() fails, until a recovery thread has the store writable again: it
// resumes the database (a flush and a fresh log) and proves the log takes a
// synced write; when that fails three times in a row while the disk has
// room (RocksDB keeps a failed log writer failing), it closes the database
// and opens it again, rebuilding every queue from what is on disk, so the
// queues never hold a change the disk lost. Operations fail with the
// failure's text while it reopens.
//
// Concurrency: any number of threads may call any operation; two deliveries
// never count the same delivery of a message, and a message acknowledged
// while being delivered is never written back. Nothing conflicts, so
// nothing is retried. Close waits for the operations in flight and for the
// last sync; every later call fails with ErrDBClosed.
//
// Each queue also keeps its messages' counts by state (MessageState) as they
// change; opening learns them from the index entries.
//
// Holds, delays and dead letters: a queue's settings are part of its record.
// A held or delayed message's index entry carries its wait's end after its
// letter: the identifier, a NUL byte, 'H' (on hold) or 'W' (delayed) and 16
// lower-case hex digits of the end's nanoseconds since 1970 (two's
// complement), so opening rebuilds every wait from the index alone. The
// other entries keep their two-byte tail ('p', 'd', 'x', 'o'), so a
// directory without holds reads as before, and one written by an older build
// opens unchanged (its records carry no AvailableAt). An older build skips
// the entries of waiting messages - it neither hands them out nor removes
// their records - and sees the rest as always. A message counts as on hold
// or delayed from the change that set its wait until the first SettleDue (or
// ReleaseHold) after the wait ends, which rewrites its entry with the state
// it then has; the record keeps its AvailableAt. Each queue keeps a timer of
// its waits and a ready set of the messages behind its delivery cursor that
// settling made deliverable (see kv::KvQueue): a waiting message costs
// nothing until its wait ends, and a consume nothing for the waiting
// messages in front of it. A dead-letter move is one write batch: the
// source's index entry deleted, the message record replaced by the dead
// letter, the target's index entry (and the target's record when it has
// none) put. It is decided under both queues' locks, taken in byte order of
// their names, so moves in opposite directions never wait for each other.
//
// Limitations: one process holds the directory at a time. DeleteQueue
// deletes a queue's messages in one batch, so memory grows with the queue.
// Each held message costs its identifier and about a dozen bytes of memory;
// a held or delayed one twice its identifier and about 100 bytes more while
// it waits (its end by identifier, and its timer entry).
class BadgerStorage final : public Storage {
 public:
  struct Impl;

  ~BadgerStorage() override;
  BadgerStorage(const BadgerStorage&) = delete;
  BadgerStorage& operator=(const BadgerStorage&) = delete;

  // Opens (creating it and its parents when absent) the database in `path`,
  // cleaned lexically first ("./data" is data, "" the working directory).
  // With `in_memory` nothing touches the disk and nothing outlives Close;
  // otherwise every change is on disk before it is answered. Fails with
  // "failed to open badger db: <cause>" when the directory cannot be created
  // or read or another process holds it.
  [[nodiscard]] static Result<std::unique_ptr<BadgerStorage>> Open(std::string_view path,
                                                                   bool in_memory);
  // The same over `file_system` instead of the local disk's (ignored with
  // `in_memory`): tests give one that fails writes and syncs on demand.
  [[nodiscard]] static Result<std::unique_ptr<BadgerStorage>> Open(
      std::string_view path, bool in_memory, std::shared_ptr<rocksdb::FileSystem> file_system);

  // The path as the caller passed it.
  const std::string& Path() const;

  // The completion forms beside the blocking ones overridden here.
  using Storage::AcknowledgeMessage;
  using Storage::CreateQueue;
  using Storage::DeleteQueue;
  using Storage::DequeueMessage;
  using Storage::EnqueueMessage;

  void CreateQueue(const models::Queue& queue, Completion<void> done) override;
  void DeleteQueue(std::string_view name, Completion<void> done) override;
  void EnqueueMessage(std::string_view queue, const models::Message& message,
                      Completion<void> done) override;
  void DequeueMessage(std::string_view queue, Completion<models::Message> done) override;
  void AcknowledgeMessage(std::string_view queue, std::string_view id,
                          Completion<void> done) override;
  void EnqueueMessages(std::string_view queue, std::vector<models::Message> messages,
                       Completion<void> done) override;
  void AcknowledgeMessages(std::string_view queue, std::vector<std::string> ids,
                           Completion<std::vector<Status>> done) override;

  void RunTurnsOnThisThread() override;
  void SyncTurn() override;
  bool CompletesWithoutBlocking() const override { return true; }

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

  // Waits for the operations in flight, then closes the database; committed
  // writes are on disk and the directory is free for the next process.
  Status Close() override;

  // A queue exists for these while it has a record or holds a message. Purge
  // and redrive write one batch, so memory grows with what they change; a
  // page reads only the records it hands out (the state filter goes by the
  // states each queue keeps), and the counts are the queue's own.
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
  // Fails with ErrDBClosed after Close, with the log's failure while it
  // refuses writes, or with "... No space left on device ..." while the
  // disk has less than 1 MiB free beyond the reserve (the room a failed log
  // needs before it is resumed; a disk that close to the reserve refuses
  // most writes).
  Status Writable() override;
  std::optional<CommitFigures> Figures() const override;

  // Consulted before every read of a key or walk of a prefix (null: none):
  // an error it returns is that read's failure. Lets tests see how the store
  // answers a disk that fails a read. Set it only while no operation runs.
  void SetReadFaultForTesting(std::function<std::optional<Error>(std::string_view key)> fault);
  // Runs `hook` just before every write goes into the log, on the writing
  // thread, under the lock of the queue it changes (null: none); an error it
  // returns fails that write, and nothing of it is written. Set it only while
  // no operation runs.
  void SetBeforeWriteHookForTesting(std::function<std::optional<Error>()> hook);

 private:
  explicit BadgerStorage(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

// The storage type "badger": BadgerStorage::Open.
[[nodiscard]] Result<std::unique_ptr<BadgerStorage>> NewBadgerStorage(std::string_view path,
                                                                      bool in_memory);

}  // namespace storage
