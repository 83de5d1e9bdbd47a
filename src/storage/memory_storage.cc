#include "storage/memory_storage.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <mutex>
#include <unordered_set>

namespace storage {
namespace {

template <typename Map>
auto Values(const Map& map) {
  std::vector<typename Map::mapped_type> out;
  out.reserve(map.size());
  for (const auto& [key, value] : map) out.push_back(value);
  return out;
}

}  // namespace

// --- Cells ---

void MemoryStorage::Cell::Deleter::operator()(Cell* cell) const {
  cell->~Cell();
  ::operator delete(cell);
}

MemoryStorage::Cell::Ptr MemoryStorage::Cell::Make(const models::Message& m,
                                                   std::string_view queue_name, QueueState* queue,
                                                   uint64_t seq) {
  void* raw = ::operator new(sizeof(Cell) + m.ID.size() + m.Content.size());
  Ptr cell(new (raw) Cell());
  cell->queue = queue;
  cell->seq = seq;
  cell->deliveries_ = m.Deliveries;
  cell->max_deliveries_ = m.MaxDeliveries;
  cell->timestamp_ = m.Timestamp;
  cell->last_delivered_at_ = m.LastDeliveredAt;
  cell->id_len_ = static_cast<uint32_t>(m.ID.size());
  cell->content_len_ = static_cast<uint32_t>(m.Content.size());
  std::memcpy(cell->text(), m.ID.data(), m.ID.size());
  std::memcpy(cell->text() + m.ID.size(), m.Content.data(), m.Content.size());
  if (m.Status == models::kStatusPending) {
    cell->status_ = kPending;
  } else if (m.Status == models::kStatusDelivered) {
    cell->status_ = kDelivered;
  } else if (m.Status == models::kStatusAcknowledged) {
    cell->status_ = kAcknowledged;
  } else {
    cell->status_ = kOther;
  }
  if (cell->status_ == kOther || m.ExpireAt || !m.AcknowledgedAt.IsZero() || m.Queue != queue_name) {
    cell->extras_ = std::make_unique<Extras>();
    cell->extras_->expire_at = m.ExpireAt;
    cell->extras_->acknowledged_at = m.AcknowledgedAt;
    if (m.Queue != queue_name) cell->extras_->queue_field = m.Queue;
    if (cell->status_ == kOther) cell->extras_->status = m.Status;
  }
  return cell;
}

models::Message MemoryStorage::Cell::ToMessage() const {
  models::Message m;
  m.ID.assign(text(), id_len_);
  m.Queue = extras_ && extras_->queue_field ? *extras_->queue_field : queue->record.Name;
  m.Content.assign(text() + id_len_, content_len_);
  m.Timestamp = timestamp_;
  switch (status_) {
    case kPending: m.Status = models::kStatusPending; break;
    case kDelivered: m.Status = models::kStatusDelivered; break;
    case kAcknowledged: m.Status = models::kStatusAcknowledged; break;
    case kOther: m.Status = extras_->status; break;
  }
  m.Deliveries = deliveries_;
  m.MaxDeliveries = max_deliveries_;
  m.LastDeliveredAt = last_delivered_at_;
  if (extras_) {
    m.ExpireAt = extras_->expire_at;
    m.AcknowledgedAt = extras_->acknowledged_at;
  }
  return m;
}

bool MemoryStorage::Cell::CanDeliverAt(const base::Instant& now, bool& expired_only) const {
  expired_only = false;
  if (status_ != kPending && status_ != kDelivered) return false;
  if (deliveries_ >= max_deliveries_) return false;
  if (extras_ && extras_->expire_at && now > *extras_->expire_at) {
    expired_only = true;
    return false;
  }
  return true;
}

bool MemoryStorage::Cell::Deliver(const base::Instant& now) {
  ++deliveries_;
  status_ = kDelivered;
  last_delivered_at_ = now;
  return deliveries_ < max_deliveries_;
}

MemoryStorage::QueueState* MemoryStorage::findQueue(std::string_view name) const {
  auto it = queues_.find(name);
  return it == queues_.end() ? nullptr : it->second.get();
}

MemoryStorage::Cell* MemoryStorage::locate(std::string_view queue, std::string_view id) const {
  Cell* cell = index_.Find(id);
  if (cell == nullptr || cell->queue->record.Name != queue) return nullptr;
  return cell;
}

void MemoryStorage::append(QueueState& q, const models::Message& message) {
  auto cell = Cell::Make(message, q.record.Name, &q, q.end());
  index_.Insert(cell.get());
  q.cells.push_back(std::move(cell));
  q.record.MessageCount = static_cast<int64_t>(q.size());
}

void MemoryStorage::remove(Cell* cell) {
  QueueState& q = *cell->queue;
  index_.Erase(cell->ID());
  q.cells[cell->seq - q.base].reset();  // `cell` is gone from here on
  ++q.holes;
  while (!q.cells.empty() && q.cells.front() == nullptr) {
    q.cells.pop_front();
    ++q.base;
    --q.holes;
  }
  if (q.holes > 64 && q.holes > q.size()) pack(q);
  q.record.MessageCount = static_cast<int64_t>(q.size());
}

void MemoryStorage::pack(QueueState& q) {
  std::deque<Cell::Ptr> packed;
  for (auto& cell : q.cells) {
    if (cell == nullptr) continue;
    cell->seq = q.base + packed.size();
    packed.push_back(std::move(cell));
  }
  q.cells = std::move(packed);
  q.holes = 0;
  // Numbers changed; the next delivery walks from the head once more.
  q.cursor = q.base;
  q.expired_behind = false;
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
  for (const auto& cell : it->second->cells) {
    if (cell != nullptr) index_.Erase(cell->ID());
  }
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
  if (index_.Find(message.ID) != nullptr) return base::Fail(ErrMessageAlreadyExists);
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
  if (q->expired_behind && now < q->expired_as_of) {
    // The clock went back: what had expired may be deliverable again.
    q->cursor = q->base;
    q->expired_behind = false;
  }
  for (uint64_t seq = std::max(q->cursor, q->base); seq < q->end(); ++seq) {
    Cell* cell = q->cells[seq - q->base].get();
    if (cell == nullptr) continue;
    bool expired_only = false;
    if (cell->CanDeliverAt(now, expired_only)) {
      q->cursor = cell->Deliver(now) ? seq : seq + 1;
      // The next delivery most likely takes the message behind this one;
      // asking for it now hides the cache miss of a deep queue.
      if (seq + 1 < q->end()) {
        if (const Cell* next = q->cells[seq + 1 - q->base].get()) __builtin_prefetch(next);
      }
      return cell->ToMessage();
    }
    if (expired_only) {
      q->expired_behind = true;
      if (q->expired_as_of < now) q->expired_as_of = now;
    }
  }
  q->cursor = q->end();
  return base::Fail(ErrMessageNotFound);
}

Result<models::Message> MemoryStorage::GetMessage(std::string_view queue, std::string_view id) {
  std::shared_lock lock(mu_);
  const Cell* cell = locate(queue, id);
  if (cell == nullptr) return base::Fail(ErrMessageNotFound);
  return cell->ToMessage();
}

Status MemoryStorage::AcknowledgeMessage(std::string_view queue, std::string_view id) {
  std::unique_lock lock(mu_);
  Cell* cell = locate(queue, id);
  if (cell == nullptr) return base::Fail(ErrMessageNotFound);
  // The acknowledged record leaves the store at once: nothing can read it
  // afterwards, so it is not marked first.
  remove(cell);
  return {};
}

void MemoryStorage::EnqueueMessages(std::string_view queue, std::vector<models::Message> messages,
                                    Completion<void> done) {
  Status result = [&]() -> Status {
    std::unique_lock lock(mu_);
    // Every identifier is checked before anything changes: the batch goes in
    // whole or not at all.
    std::unordered_set<std::string_view> seen;
    seen.reserve(messages.size());
    for (const auto& m : messages) {
      if (index_.Find(m.ID) != nullptr || !seen.insert(m.ID).second) {
        return base::Fail(ErrMessageAlreadyExists);
      }
    }
    if (messages.empty()) return {};
    QueueState* q = findQueue(queue);
    if (q == nullptr) {
      auto state = std::make_unique<QueueState>();
      state->record = models::NewQueue(std::string(queue));
      q = state.get();
      queues_.emplace(std::string(queue), std::move(state));
    }
    for (const auto& m : messages) append(*q, m);
    total_msgs_ += static_cast<int64_t>(messages.size());
    return {};
  }();
  done(std::move(result));
}

void MemoryStorage::AcknowledgeMessages(std::string_view queue, std::vector<std::string> ids,
                                        Completion<std::vector<Status>> done) {
  std::vector<Status> results;
  results.reserve(ids.size());
  {
    std::unique_lock lock(mu_);
    for (const auto& id : ids) {
      Cell* cell = locate(queue, id);
      if (cell == nullptr) {
        results.push_back(base::Fail(ErrMessageNotFound));
        continue;
      }
      remove(cell);
      results.push_back({});
    }
  }
  done(std::move(results));
}

Status MemoryStorage::RequeueMessage(std::string_view queue, const models::Message& message) {
  std::unique_lock lock(mu_);
  QueueState* q = findQueue(queue);
  if (q == nullptr) return base::Fail(ErrQueueNotFound);
  if (index_.Find(message.ID) != nullptr) return base::Fail(ErrMessageAlreadyExists);
  append(*q, message);
  return {};
}

Status MemoryStorage::DeleteMessage(std::string_view queue, std::string_view id) {
  std::unique_lock lock(mu_);
  Cell* cell = locate(queue, id);
  if (cell == nullptr) return base::Fail(ErrMessageNotFound);
  remove(cell);
  return {};
}

Result<List<models::Message>> MemoryStorage::ListMessages(std::string_view queue) {
  std::shared_lock lock(mu_);
  const QueueState* q = findQueue(queue);
  if (q == nullptr) return base::Fail(ErrQueueNotFound);
  std::vector<models::Message> out;
  out.reserve(q->size());
  for (const auto& cell : q->cells) {
    if (cell != nullptr) out.push_back(cell->ToMessage());
  }
  return out;
}

Result<int64_t> MemoryStorage::GetMessageCount(std::string_view queue) {
  std::shared_lock lock(mu_);
  const QueueState* q = findQueue(queue);
  if (q == nullptr) return base::Fail(ErrQueueNotFound);
  return static_cast<int64_t>(q->size());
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
  index_.Clear();
  queues_.clear();
  nodes_.clear();
  users_.clear();
  return {};
}

}  // namespace storage
