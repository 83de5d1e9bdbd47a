#include "node/manager.h"

#include "base/time.h"

namespace node {

Manager NewManager(storage::Storage& store) { return Manager(store); }

Status Manager::RegisterNode(const models::Node& node) { return storage->AddNode(node); }

Result<storage::List<models::Node>> Manager::ListNodes() { return storage->ListNodes(); }

Status Manager::DeleteNode(std::string_view id) { return storage->DeleteNode(id); }

Result<models::Node> Manager::GetNode(std::string_view id) { return storage->GetNode(id); }

Status Manager::UpdateHeartbeat(std::string_view id) {
  auto node = storage->GetNode(id);
  if (!node) return base::Fail(node.error());
  node->LastHeartbeat = base::Now();
  return storage->UpdateNode(*node);
}

}  // namespace node
