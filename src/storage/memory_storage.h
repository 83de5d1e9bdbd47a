#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "storage/storage.h"

namespace storage {

// The store that keeps everything in process memory; nothing survives the
// process.
//
// Operation: each queue keeps its messages in arrival order (a sequence
// number per message) beside the set of those that may still be delivered.
// Acknowledging or deleting any message and handing out the next deliverable
// one cost O(log n), however deep the queue and however many used-up messages
// sit at its head: a message whose deliveries are used up, or whose status
// cannot be delivered, leaves the deliverable set for good the first time a
// delivery steps over it. An expired message is set aside and looked at again
// only if the clock reads earlier than when it was found expired.
//
// Concurrency: one reader-writer lock guards everything; reads share it,
// every change (a delivery included) holds it alone. The store calls nothing
// outside itself but the clock while holding it.
//
// Limitations: no bound on queue or store size. ListQueues, ListNodes and
// ListUsers follow hash order. After Close every read answers as for an
// empty store, except GetTotalMessages and GetConfig.
class MemoryStorage final : public Storage {
 public:
  MemoryStorage() = default;
  MemoryStorage(const MemoryStorage&) = delete;
  MemoryStorage& operator=(const MemoryStorage&) = delete;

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

  Status Close() override;

 private:
  struct QueueState {
    models::Queue record;
    // The held messages by arrival number: iteration order is delivery order.
    std::map<uint64_t, models::Message> cells;
    // Arrival numbers of messages that may still be deliverable.
    std::set<uint64_t> candidates;
    // Messages set aside because they had expired, and the latest reading at
    // which one was found expired: while the clock reads no earlier, they
    // are all still expired.
    std::set<uint64_t> expired;
    base::Instant expired_as_of;
    uint64_t next_seq = 0;
  };
  struct Location {
    QueueState* queue;
    uint64_t seq;
  };
  // Hashing and equality that let string_view look up string keys.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <typename V>
  using Map = std::unordered_map<std::string, V, Hash, std::equal_to<>>;

  QueueState* findQueue(std::string_view name) const;
  // Where the named queue holds `id`, or null.
  const Location* locate(std::string_view queue, std::string_view id) const;
  void append(QueueState& q, const models::Message& message);
  void remove(const Location& loc, std::string_view id);

  // Guards everything below.
  mutable std::shared_mutex mu_;
  Map<std::unique_ptr<QueueState>> queues_;
  Map<Location> index_;
  Map<models::Node> nodes_;
  Map<models::User> users_;
  std::optional<models::Config> config_;
  int64_t total_msgs_ = 0;
};

}  // namespace storage
