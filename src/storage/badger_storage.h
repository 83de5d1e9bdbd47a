#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "storage/storage.h"

namespace storage {

// A commit that met a concurrent writer: "Transaction Conflict. Please retry".
// Nothing was written; the store never retries by itself.
extern const Error ErrConflict;
// Every operation after Close: "DB Closed".
extern const Error ErrDBClosed;

// The persistent store: every record lives in an embedded, ordered,
// transactional key-value database (RocksDB) in one data directory, and all
// of it survives a restart.
//
// Operation: keys are a prefix and the caller's text, unescaped; values are
// the records' compact JSON form, except the index entries, whose value is
// the message identifier:
//
//   "queue:" + name              the queue record (its MessageCount is
//                                replaced by a count of index entries on read)
//   "message:" + id              the message record
//   "queuemsg:" + queue + ":" + id   index entry, value id; delivery order is
//                                the byte order of these keys
//   "node:" + id, "user:" + name, "system:config"
//
// An index entry belongs to queue q only when its key is exactly "queuemsg:"
// + q + ":" + its value, so the walks of a queue named "a" never reach the
// entries of a queue named "a:b". Every list comes in ascending byte order
// of the keys; an empty list is no list (nullopt). Nothing is cached: counts
// are walks, and a dequeue walks its queue from the head, reading every
// message it passes, so used-up messages at the head of a queue slow every
// dequeue of that queue until they are acknowledged or deleted.
//
// Concurrency: any number of threads may call any operation. Reads run on
// one snapshot. A writing operation is one optimistic transaction on a
// snapshot; every key it reads (found or not, looked up or walked) is
// checked at commit, and if another transaction wrote one of them after this
// one began, the commit fails with ErrConflict and writes nothing. So two
// dequeues never count the same delivery, and a message acknowledged during
// a dequeue is never written back. Writes are synchronous: a commit returns
// once the log is on disk. Close waits for the operations in flight; every
// later call fails with ErrDBClosed.
//
// A commit that fails on the disk (a full disk, say) answers the database's
// error and writes nothing; the database then refuses writes until it is
// resumed, which the next writing operation tries first, so writes work again
// as soon as the cause is gone. Reads go on working meanwhile.
//
// Limitations: one process holds the directory at a time. DeleteQueue
// deletes a queue's messages in one transaction, so memory grows with the
// queue. A message enqueued while a DeleteQueue of its queue is running may
// outlive the queue record (it is not among the entries the deletion read).
class BadgerStorage final : public Storage {
 public:
  ~BadgerStorage() override;
  BadgerStorage(const BadgerStorage&) = delete;
  BadgerStorage& operator=(const BadgerStorage&) = delete;

  // Opens (creating it and its parents when absent) the database in `path`,
  // cleaned lexically first ("./data" is data, "" the working directory).
  // With `in_memory` nothing touches the disk and nothing outlives Close;
  // otherwise every commit is synchronous. Fails with "failed to open badger
  // db: <cause>" when the directory cannot be created or read or another
  // process holds it.
  [[nodiscard]] static Result<std::unique_ptr<BadgerStorage>> Open(std::string_view path,
                                                                  bool in_memory);

  // The path as the caller passed it.
  const std::string& Path() const;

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

  Status SaveConfig(const models::Config& config) override;
  Result<models::Config> GetConfig() override;

  // Waits for the operations in flight, then closes the database; committed
  // writes are on disk and the directory is free for the next process.
  Status Close() override;

  // Runs `hook` in every writing transaction just before its commit, on the
  // calling thread (null: none). Lets tests interleave a second writer
  // exactly between another one's reads and its commit. Set it only while no
  // operation runs.
  void SetBeforeCommitHookForTesting(std::function<void()> hook);

 private:
  struct Impl;
  explicit BadgerStorage(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

// The storage type "badger": BadgerStorage::Open.
[[nodiscard]] Result<std::unique_ptr<BadgerStorage>> NewBadgerStorage(std::string_view path,
                                                                      bool in_memory);

// `path` reduced lexically to its shortest equivalent: repeated separators
// and "." elements dropped, ".." resolved where an element precedes it; ""
// becomes ".".
std::string CleanPath(std::string_view path);

}  // namespace storage
