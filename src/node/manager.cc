/*
 * Serves node records out of the store and, on a background thread, keeps the local node's
 * heartbeat current. Records read through Manager pass DropReserved on the way out, while
 * UpdateHeartbeat and Beat save back the record as the store gave it, reserved metadata included.
 * Age is judged twice: ListNodes relabels by timeout_, Beat deletes by grace_.
 */
#include "node/manager.h"

#include "base/time.h"

namespace node {

namespace {

// Leaves out the metadata a node publishes for the system's own use.
void DropReserved(models::Node& node) {
  std::erase_if(node.Metadata, [](const auto& entry) {
    return entry.first.starts_with(models::kReservedMetadataPrefix);
  });
}

}  // namespace

Manager NewManager(storage::Storage& store) { return Manager(store); }

Status Manager::RegisterNode(const models::Node& node) { return storage->AddNode(node); }

Result<storage::List<models::Node>> Manager::ListNodes() {
  auto nodes = storage->ListNodes();
  if (!nodes || !*nodes) return nodes;
  for (auto& n : **nodes) DropReserved(n);
  if (timeout_.count() <= 0) return nodes;
  const base::Instant stale = base::Now().Add(-timeout_.count());
  for (auto& n : **nodes) {
    // The comparison is strict: with a 30 s timeout, a heartbeat exactly 30 s old still lists as
    // active.
    if (n.Status == models::kNodeActive && n.LastHeartbeat < stale)
      n.Status = std::string(kNodeDown);
  }
  return nodes;
}

Status Manager::DeleteNode(std::string_view id) { return storage->DeleteNode(id); }

Result<models::Node> Manager::GetNode(std::string_view id) {
  auto node = storage->GetNode(id);
  if (node) DropReserved(*node);
  return node;
}

Status Manager::UpdateHeartbeat(std::string_view id) {
  auto node = storage->GetNode(id);
  if (!node) return base::Fail(node.error());
  node->LastHeartbeat = base::Now();
  return storage->UpdateNode(*node);
}

Heartbeat::Heartbeat(storage::Storage& store, models::Node local, std::chrono::nanoseconds interval,
                     std::chrono::nanoseconds grace)
    : store_(store), local_(std::move(local)), interval_(interval), grace_(grace) {
  // Started in the body, once every member the thread uses is initialised. The wait precedes the
  // beat, so the first beat comes one interval after construction.
  thread_ = std::thread([this] {
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, interval_, [this] { return stopping_; })) {
      // Released during the store calls, so the destructor can set stopping_ meanwhile; the
      // predicate sees it before the next wait.
      lock.unlock();
      (void)Beat();
      lock.lock();
    }
  });
}

Heartbeat::~Heartbeat() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

Status Heartbeat::Beat() {
  const base::Instant now = base::Now();
  auto record = store_.GetNode(local_.ID);
  models::Node fresh = record ? *record : local_;
  fresh.LastHeartbeat = now;
  Status saved = record ? store_.UpdateNode(fresh) : store_.AddNode(fresh);
  if (!saved) return saved;
  if (grace_.count() <= 0) return {};
  auto nodes = store_.ListNodes();
  if (!nodes) return base::Fail(nodes.error());
  if (!*nodes) return {};
  const base::Instant gone = now.Add(-grace_.count());
  for (const auto& n : **nodes) {
    // A failed deletion is ignored, since a later beat finds the record again.
    if (n.ID != local_.ID && n.LastHeartbeat < gone) (void)store_.DeleteNode(n.ID);
  }
  return {};
}

}  // namespace node
