#pragma once

#include <string_view>

#include "base/error.h"
#include "models/models.h"
#include "storage/storage.h"

namespace node {

using base::Result;
using base::Status;

// The node registry: the one way the rest of the server reads and changes
// the records of cluster nodes. The records live in the store; the registry
// adds no data of its own and nothing refreshes or expires a record once it
// is added.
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

 private:
  storage::Storage* storage;  // borrowed
};

// A registry over `store`.
Manager NewManager(storage::Storage& store);

}  // namespace node
