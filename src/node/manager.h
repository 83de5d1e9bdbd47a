#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "models/models.h"
#include "storage/storage.h"

namespace node {

using base::Result;
using base::Status;

// The status a node record is listed with once its heartbeat is older than
// the registry's timeout.
inline constexpr std::string_view kNodeDown = "down";

// The node registry: the one way the rest of the server reads and changes
// the records of cluster nodes. The records live in the store; the registry
// adds no data of its own. With a timeout set, ListNodes shows an "active"
// record whose heartbeat is older than it as "down" (the record itself is
// not changed). Records are given without the metadata under
// models::kReservedMetadataPrefix, which nodes publish for the system's own
// use. A Heartbeat keeps the local node's record fresh and removes
// records that stayed silent far longer.
//
// Concurrency: takes no lock. Every operation but UpdateHeartbeat is one call
// into the store, which guards itself; UpdateHeartbeat reads and saves back,
// so a change made between the two is overwritten.
//
// Ownership: borrows the store, which must outlive the registry.
class Manager {
 public:
  explicit Manager(storage::Storage& store) : storage(&store) {}

  // Adds the record with the store's AddNode, as it is: a record already
  // stored under the same ID is replaced. The store's error, unchanged.
  [[nodiscard]] Status RegisterNode(const models::Node& node);
  // Every node record, in the store's order and list form.
  [[nodiscard]] Result<storage::List<models::Node>> ListNodes();
  // Removes the record. Fails with storage::ErrNodeNotFound.
  [[nodiscard]] Status DeleteNode(std::string_view id);
  // The record. Fails with storage::ErrNodeNotFound.
  [[nodiscard]] Result<models::Node> GetNode(std::string_view id);
  // Sets the record's LastHeartbeat to now. Fails with
  // storage::ErrNodeNotFound.
  [[nodiscard]] Status UpdateHeartbeat(std::string_view id);
  // Records whose heartbeat is older than `timeout` are listed as "down"
  // (zero, the default: never).
  void SetNodeTimeout(std::chrono::nanoseconds timeout) { timeout_ = timeout; }

 private:
  storage::Storage* storage;  // borrowed
  std::chrono::nanoseconds timeout_{0};
};

// Keeps the local node's record alive in a store: every `interval` a
// thread sets its heartbeat to now (adding the record again if it was
// removed) and removes every other record whose heartbeat is older than
// `grace` (zero: none), so the record of a process that ended goes away in
// time. A failed beat is made good by the next one. Stops (finishing a beat
// under way) when destroyed. The store must outlive it.
class Heartbeat {
 public:
  Heartbeat(storage::Storage& store, models::Node local, std::chrono::nanoseconds interval,
            std::chrono::nanoseconds grace);
  ~Heartbeat();
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  // One beat now, on the calling thread.
  [[nodiscard]] Status Beat();

 private:
  storage::Storage& store_;
  const models::Node local_;
  const std::chrono::nanoseconds interval_;
  const std::chrono::nanoseconds grace_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

// A registry over `store`.
Manager NewManager(storage::Storage& store);

}  // namespace node
