#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storage/storage.h"

namespace storage {

// How the PostgreSQL store connects and how it keeps the node registry.
struct PostgresOptions {
  // A libpq connection string or URI. The password comes from here,
  // PGPASSWORD or a .pgpass file.
  std::string dsn;
  // Connections, each with a worker thread of its own.
  int64_t pool_size = 16;
  // A node record whose LastHeartbeat is older than this is listed with
  // status "down" (zero: never).
  std::chrono::nanoseconds node_timeout{0};
  // ... and is removed by the next heartbeat of any node once it is older
  // than this (zero: never).
  std::chrono::nanoseconds node_grace{0};
  // How often KeepNodeAlive refreshes the local node's heartbeat.
  std::chrono::nanoseconds heartbeat_interval{std::chrono::seconds(5)};
  // What a session may wait for (zero: no limit): one statement, one row
  // lock, a transaction left open without a statement.
  std::chrono::nanoseconds statement_timeout{std::chrono::seconds(30)};
  std::chrono::nanoseconds lock_timeout{std::chrono::seconds(5)};
  std::chrono::nanoseconds idle_in_transaction_timeout{std::chrono::seconds(60)};
  // How long an operation waits for a free connection before it fails with
  // ErrStoreBusy.
  std::chrono::nanoseconds pool_timeout{std::chrono::seconds(5)};
};

// The status ListNodes and GetNode show for a node whose heartbeat is older
// than node_timeout.
inline constexpr std::string_view kNodeDown = "down";

// The store in a PostgreSQL database that several Parvox processes may share.
//
// Operation: queues, messages, nodes, accounts and the settings record are
// rows of tables of their own (see schema.cc); texts are kept as
// bytes, so every list comes in byte order, as in the key-value store, and
// an empty list is no list (nullopt). Every answer is the key-value store's
// where the two in-memory and key-value stores differ. A queue's messages
// are listed in identifier order and delivered in the order the database
// took them (a sequence of its own, so that node clocks do not reorder
// delivery); a partial index holds the deliverable ones, so a delivery
// finds the next message in O(log n), starting from where this node last
// found the head (see HeadBounds in storage.cc), and takes it with FOR
// UPDATE SKIP LOCKED: consumers in any process take different messages instead of
// waiting for each other, and one UPDATE counts the delivery, so one
// delivery count is never handed out twice. Counts by state are kept in
// rows of their own as messages change, so no count reads the messages.
//
// Holds and delays: a message's AvailableAt is kept with it, and a flag
// marks the holds and delays not settled yet; such a message leaves the
// deliverable index for an index of its own by queue and AvailableAt, so
// held messages cost a delivery nothing, and a hold that has ended is
// found there by every node's next delivery without waiting for a settle.
// Every instant is this process's clock, sent to the database as a
// parameter. A dead-letter move is one transaction (see SettleDue).
//
// Durability: each change is one transaction, committed as the server's
// synchronous_commit says (on by default: in the WAL on disk, and on the
// synchronous standbys when synchronous_standby_names names any) before its
// completion runs.
//
// Concurrency: pool_size connections, each with a worker thread of its own;
// every operation runs on a worker and the completion forms complete there,
// so no caller's thread waits for the database unless it calls a blocking
// form. Any number of threads may call any operation. Nothing waits without
// a bound: every session has statement_timeout, lock_timeout and
// idle_in_transaction_session_timeout set, and TCP keepalives; an operation
// waits at most pool_timeout for a connection (and at most 64 per
// connection wait at all), beyond which it fails with ErrStoreBusy; the
// operations of one queue hold at most three quarters of the connections,
// so a queue whose rows are locked elsewhere leaves the rest to the others.
// Readiness (Writable) and the heartbeat use a connection of their own with
// a 2 s limit on each statement, so they answer while the pool is stuck.
//
// Failure: a connection that fails is opened again for the next operation
// (at most one attempt per worker every 250 ms); while the database is
// unreachable operations fail with "database unavailable: <why>", and a
// statement that fails with "database error: <why>". Nothing is retried
// except a statement that met a concurrent deletion of its queue, a
// deadlock or a serialization failure, which leave nothing behind.
class PostgresStorage final : public Storage {
 public:
  struct Impl;

  ~PostgresStorage() override;
  PostgresStorage(const PostgresStorage&) = delete;
  PostgresStorage& operator=(const PostgresStorage&) = delete;

  // Connects, creates or migrates the schema (see pg::Migrate) and starts
  // the workers. Fails with "database unavailable: <why>" when the database
  // cannot be reached.
  [[nodiscard]] static Result<std::unique_ptr<PostgresStorage>> Open(
      const PostgresOptions& options);

  // Metadata a node publishes with each heartbeat, read at the beat.
  using NodeMetadata = std::function<std::map<std::string, std::string>()>;
  // Refreshes `local`'s heartbeat every heartbeat_interval on a thread of
  // its own, until Close; records it again if its record has gone. Each
  // refresh writes `local`'s metadata with what `published` (if given)
  // gives at that moment over it, and also removes the nodes older than
  // node_grace.
  void KeepNodeAlive(const models::Node& local, NodeMetadata published = {});
  // One such refresh, now: the record's heartbeat and its metadata.
  [[nodiscard]] Status Heartbeat(const models::Node& local);

  // The value stored under `name` for every node to share; stores
  // `proposed` when there is none yet (the first of nodes starting at once
  // wins, and all of them read its value).
  [[nodiscard]] Result<std::string> SharedSecret(std::string_view name, std::string_view proposed);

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

  // --- Batches, purge, redrive, pages ---
  void EnqueueMessages(std::string_view queue, std::vector<models::Message> messages,
                       Completion<void> done) override;
  void AcknowledgeMessages(std::string_view queue, std::vector<std::string> ids,
                           Completion<std::vector<Status>> done) override;
  void PurgeQueue(std::string_view queue, Completion<int64_t> done) override;
  void RedriveMessages(std::string_view queue, std::vector<std::string> ids,
                       Completion<int64_t> done) override;
  [[nodiscard]] Result<std::vector<models::Message>> ListMessagePage(
      std::string_view queue, const PageRequest& page) override;
  [[nodiscard]] Result<MessageStateCounts> CountMessageStates(std::string_view queue) override;
  [[nodiscard]] Result<MessageStateCounts> CountAllMessageStates() override;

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

  // API keys made at run time, in a table of their own.
  Status AddApiKey(const ApiKeyRecord& key) override;
  Result<ApiKeyRecord> FindApiKey(std::string_view hash) override;
  Result<std::vector<ApiKeyRecord>> ListApiKeys() override;
  Status TouchApiKey(std::string_view name, base::Instant at) override;
  Status DeleteApiKey(std::string_view name) override;

  // Whether the database answers and takes writes (a standby in recovery
  // does not): asked by /readyz.
  Status Writable() override;
  // Other nodes share the database.
  bool SharedWithOtherProcesses() const override { return true; }
  // One statement for all of them.
  [[nodiscard]] Result<std::vector<std::string>> QueuesWithDeliverable(
      std::vector<std::string> queues) override;

  Status SaveConfig(const models::Config& config) override;
  Result<models::Config> GetConfig() override;

  // Where this node's next delivery from `queue` starts looking (0: the
  // head), for tests of the head scan.
  int64_t HeadBoundForTesting(std::string_view queue);
  // The head query a delivery runs: queue $1, instant $2, from `seq` $3.
  static std::string HeadQueryForTesting();

  // Stops the heartbeat, lets the running operations finish (each within
  // statement_timeout), answers those still waiting for a connection with
  // "database closed", and closes the connections. Every later call fails
  // with "database closed".
  Status Close() override;

 private:
  explicit PostgresStorage(std::unique_ptr<Impl> impl);
  // Enqueue (`apply`: the queue's settings apply) and requeue.
  void Put(std::string_view queue, const models::Message& message, bool apply,
           Completion<void> done);

  std::unique_ptr<Impl> impl_;
};

// The storage type "postgres": PostgresStorage::Open.
[[nodiscard]] Result<std::unique_ptr<PostgresStorage>> NewPostgresStorage(
    const PostgresOptions& options);

}  // namespace storage
