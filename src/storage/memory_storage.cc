#include "storage/memory_storage.h"

#include <mutex>

namespace storage {
namespace {

const Error kMessageAlreadyExists("message already exists");

template <typename Map>
auto Values(const Map& map) {
  std::vector<typename Map::mapped_type> out;
  out.reserve(map.size());
  for (const auto& [key, value] : map) out.push_back(value);
  return out;
}

}  // namespace

MemoryStorage::QueueState* MemoryStorage::findQueue(std::string_view name) const {
  auto it = queues_.find(name);
  return it == queues_.end() ? nullptr : it->second.get();
}

const MemoryStorage::Location* MemoryStorage::locate(std::string_view queue,
                                                     std::string_view id) const {
  auto it = index_.find(id);
  if (it == index_.end() || it->second.queue->record.Name != queue) return nullptr;
  return &it->second;
}

void MemoryStorage::append(QueueState& q, const models::Message& message) {
  const uint64_t seq = q.next_seq++;
  q.cells.emplace_hint(q.cells.end(), seq, message);
  q.candidates.emplace_hint(q.candidates.end(), seq);
  index_.emplace(message.ID, Location{&q, seq});
  q.record.MessageCount = static_cast<int64_t>(q.cells.size());
}

void MemoryStorage::remove(const Location& loc, std::string_view id) {
  QueueState& q = *loc.queue;
  q.cells.erase(loc.seq);
  q.candidates.erase(loc.seq);
  q.expired.erase(loc.seq);
  index_.erase(index_.find(id));
  q.record.MessageCount = static_cast<int64_t>(q.cells.size());
}

// --- Queues ---

Status MemoryStorage::CreateQueue(const models::Queue& queue) {
  std::unique_lock lock(mu_);
  if (queues_.contains(queue.Name)) return base::Fail(ErrQueueAlreadyExists);
  auto state = std::make_unique<QueueState>();
  state->record = queue;
  queues_.emplace(queue.Name, std::move(state));
  return {};
}

Result<models::Queue> MemoryStorage::GetQueue(std::string_view name) {
  std::shared_lock lock(mu_);
  const QueueState* q = findQueue(name);
  if (q == nullptr) return base::Fail(ErrQueueNotFound);
  return q->record;
}

Status MemoryStorage::UpdateQueue(const models::Queue& queue) {
  std::unique_lock lock(mu_);
  QueueState* q = findQueue(queue.Name);
  if (q == nullptr) return base::Fail(ErrQueueNotFound);
  q->record = queue;
  return {};
}

Status MemoryStorage::DeleteQueue(std::string_view name) {
  std::unique_lock lock(mu_);
  auto it = queues_.find(name);
  if (it == queues_.end()) return base::Fail(ErrQueueNotFound);
  for (const auto& [seq, message] : it->second->cells) index_.erase(index_.find(message.ID));
  queues_.erase(it);
  return {};
}

Result<List<models::Queue>> MemoryStorage::ListQueues() {
  std::shared_lock lock(mu_);
  std::vector<models::Queue> out;
  out.reserve(queues_.size());
  for (const auto& [name, q] : queues_) out.push_back(q->record);
  return out;
}

Result<int64_t> MemoryStorage::GetQueueCount() {
  std::shared_lock lock(mu_);
  return static_cast<int64_t>(queues_.size());
}

// --- Messages ---

Status MemoryStorage::EnqueueMessage(std::string_view queue, const models::Message& message) {
  std::unique_lock lock(mu_);
  // A second cell under one identifier would leave the index pointing at only
  // one of them, so the message is refused before anything changes.
  if (index_.contains(message.ID)) return base::Fail(kMessageAlreadyExists);
  QueueState* q = findQueue(queue);
  if (q == nullptr) {
    auto state = std::make_unique<QueueState>();
    state->record = models::NewQueue(std::string(queue));
    q = state.get();
    queues_.emplace(std::string(queue), std::move(state));
  }
  append(*q, message);
  ++total_msgs_;
  return {};
}

Result<models::Message> MemoryStorage::DequeueMessage(std::string_view queue) {
  std::unique_lock lock(mu_);
  QueueState* q = findQueue(queue);
  if (q == nullptr) return base::Fail(ErrMessageNotFound);
  const base::Instant now = base::Now();
  if (!q->expired.empty() && now < q->expired_as_of) {
    // The clock went back: what had expired may be deliverable again.
    q->candidates.insert(q->expired.begin(), q->expired.end());
    q->expired.clear();
  }
  while (!q->candidates.empty()) {
    const uint64_t seq = *q->candidates.begin();
    models::Message& m = q->cells.at(seq);
    if (m.CanDeliverAt(now)) {
      ++m.Deliveries;
      m.Status = models::kStatusDelivered;
      m.LastDeliveredAt = now;
      if (m.Deliveries >= m.MaxDeliveries) q->candidates.erase(q->candidates.begin());
      return m;
    }
    q->candidates.erase(q->candidates.begin());
    const bool could_deliver_later =
        (m.Status == models::kStatusPending || m.Status == models::kStatusDelivered) &&
        m.Deliveries < m.MaxDeliveries;
    if (could_deliver_later) {  // only its expiry stands in the way
      q->expired.insert(seq);
      if (q->expired_as_of < now) q->expired_as_of = now;
    }
  }
  return base::Fail(ErrMessageNotFound);
}

Result<models::Message> MemoryStorage::GetMessage(std::string_view queue, std::string_view id) {
  std::shared_lock lock(mu_);
  const Location* loc = locate(queue, id);
  if (loc == nullptr) return base::Fail(ErrMessageNotFound);
  return loc->queue->cells.at(loc->seq);
}

Status MemoryStorage::AcknowledgeMessage(std::string_view queue, std::string_view id) {
  std::unique_lock lock(mu_);
  const Location* loc = locate(queue, id);
  if (loc == nullptr) return base::Fail(ErrMessageNotFound);
  // The record is marked before it leaves; nothing holds it afterwards.
  models::Message& m = loc->queue->cells.at(loc->seq);
  m.Status = models::kStatusAcknowledged;
  m.AcknowledgedAt = base::Now();
  remove(Location(*loc), id);
  return {};
}

Status MemoryStorage::RequeueMessage(std::string_view queue, const models::Message& message) {
  std::unique_lock lock(mu_);
  QueueState* q = findQueue(queue);
  if (q == nullptr) return base::Fail(ErrQueueNotFound);
  if (index_.contains(message.ID)) return base::Fail(kMessageAlreadyExists);
  append(*q, message);
  return {};
}

Status MemoryStorage::DeleteMessage(std::string_view queue, std::string_view id) {
  std::unique_lock lock(mu_);
  const Location* loc = locate(queue, id);
  if (loc == nullptr) return base::Fail(ErrMessageNotFound);
  remove(Location(*loc), id);
  return {};
}

Result<List<models::Message>> MemoryStorage::ListMessages(std::string_view queue) {
  std::shared_lock lock(mu_);
  const QueueState* q = findQueue(queue);
  if (q == nullptr) return base::Fail(ErrQueueNotFound);
  std::vector<models::Message> out;
  out.reserve(q->cells.size());
  for (const auto& [seq, message] : q->cells) out.push_back(message);
  return out;
}

Result<int64_t> MemoryStorage::GetMessageCount(std::string_view queue) {
  std::shared_lock lock(mu_);
  const QueueState* q = findQueue(queue);
  if (q == nullptr) return base::Fail(ErrQueueNotFound);
  return static_cast<int64_t>(q->cells.size());
}

Result<int64_t> MemoryStorage::GetTotalMessages() {
  std::shared_lock lock(mu_);
  return total_msgs_;
}

// --- Nodes ---

Status MemoryStorage::AddNode(const models::Node& node) {
  std::unique_lock lock(mu_);
  nodes_.insert_or_assign(node.ID, node);
  return {};
}

Result<models::Node> MemoryStorage::GetNode(std::string_view id) {
  std::shared_lock lock(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return base::Fail(ErrNodeNotFound);
  return it->second;
}

Status MemoryStorage::UpdateNode(const models::Node& node) {
  std::unique_lock lock(mu_);
  auto it = nodes_.find(node.ID);
  if (it == nodes_.end()) return base::Fail(ErrNodeNotFound);
  it->second = node;
  return {};
}

Status MemoryStorage::DeleteNode(std::string_view id) {
  std::unique_lock lock(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return base::Fail(ErrNodeNotFound);
  nodes_.erase(it);
  return {};
}

Result<List<models::Node>> MemoryStorage::ListNodes() {
  std::shared_lock lock(mu_);
  return Values(nodes_);
}

Result<int64_t> MemoryStorage::GetNodeCount() {
  std::shared_lock lock(mu_);
  return static_cast<int64_t>(nodes_.size());
}

// --- Users ---

Status MemoryStorage::SaveUser(const models::User& user) {
  std::unique_lock lock(mu_);
  users_.insert_or_assign(user.Username, user);
  return {};
}

Result<models::User> MemoryStorage::GetUser(std::string_view username) {
  std::shared_lock lock(mu_);
  auto it = users_.find(username);
  if (it == users_.end()) return base::Fail(ErrUserNotFound);
  return it->second;
}

Result<List<models::User>> MemoryStorage::ListUsers() {
  std::shared_lock lock(mu_);
  return Values(users_);
}

Status MemoryStorage::DeleteUser(std::string_view username) {
  std::unique_lock lock(mu_);
  auto it = users_.find(username);
  if (it == users_.end()) return base::Fail(ErrUserNotFound);
  users_.erase(it);
  return {};
}

// --- Settings record ---

Status MemoryStorage::SaveConfig(const models::Config& config) {
  std::unique_lock lock(mu_);
  config_ = config;
  return {};
}

Result<models::Config> MemoryStorage::GetConfig() {
  std::shared_lock lock(mu_);
  if (!config_) return base::Fail(ConfigNotFound());
  return *config_;
}

Status MemoryStorage::Close() {
  std::unique_lock lock(mu_);
  index_.clear();
  queues_.clear();
  nodes_.clear();
  users_.clear();
  return {};
}

}  // namespace storage
