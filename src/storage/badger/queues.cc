#include "storage/badger/queues.h"

#include <cstring>
#include <new>

#include "storage/message_state.h"

namespace storage::kv {

KvQueue::CellPtr KvQueue::MakeCell(std::string_view id) {
  void* raw = ::operator new(sizeof(Cell) + id.size());
  CellPtr cell(new (raw) Cell{static_cast<uint32_t>(id.size()), false,
                              static_cast<uint8_t>(MessageState::kAny)});
  std::memcpy(cell.get() + 1, id.data(), id.size());
  return cell;
}

size_t KvQueue::lowerBound(std::string_view id) const {
  size_t lo = 0, hi = cells_.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (cells_[mid]->id() < id) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

size_t KvQueue::Find(std::string_view id) const {
  const size_t pos = lowerBound(id);
  if (pos < cells_.size() && cells_[pos]->id() == id) return pos;
  return npos;
}

void KvQueue::Insert(std::string_view id, MessageState state) {
  // Identifiers made by the engine grow with time, so the place is nearly
  // always at or near the end.
  size_t pos;
  if (cells_.empty() || cells_.back()->id() < id) {
    pos = cells_.size();
    cells_.push_back(MakeCell(id));
  } else {
    pos = lowerBound(id);
    if (pos < cells_.size() && cells_[pos]->id() == id) {
      if (!cells_[pos]->hole) return;
      cells_[pos]->hole = false;
      cells_[pos]->state = static_cast<uint8_t>(MessageState::kAny);
      --holes_;
    } else {
      cells_.insert(cells_.begin() + static_cast<std::ptrdiff_t>(pos), MakeCell(id));
    }
  }
  SetState(pos, state);
  if (pos < cursor_) cursor_ = pos;
}

void KvQueue::SetState(size_t pos, MessageState state) {
  Cell& cell = *cells_[pos];
  CountState(counts_, static_cast<MessageState>(cell.state), -1);
  cell.state = static_cast<uint8_t>(state);
  CountState(counts_, state, 1);
}

size_t KvQueue::UpperBound(std::string_view id) const {
  size_t pos = lowerBound(id);
  if (pos < cells_.size() && cells_[pos]->id() == id) ++pos;
  return pos;
}

void KvQueue::Clear() {
  cells_.clear();
  holes_ = 0;
  cursor_ = 0;
  expired_behind_ = false;
  counts_ = {};
}

void KvQueue::Remove(size_t pos) {
  if (cells_[pos]->hole) return;
  SetState(pos, MessageState::kAny);
  cells_[pos]->hole = true;
  ++holes_;
  while (!cells_.empty() && cells_.front()->hole) {
    cells_.pop_front();
    --holes_;
    if (cursor_ > 0) --cursor_;
  }
  if (holes_ > 64 && holes_ > cells_.size() - holes_) pack();
}

void KvQueue::pack() {
  std::deque<CellPtr> packed;
  size_t cursor = 0;
  for (size_t i = 0; i < cells_.size(); ++i) {
    if (i == cursor_) cursor = packed.size();
    if (!cells_[i]->hole) packed.push_back(std::move(cells_[i]));
  }
  if (cursor_ >= cells_.size()) cursor = packed.size();
  cells_ = std::move(packed);
  cursor_ = cursor;
  holes_ = 0;
}

size_t KvQueue::Candidate(const base::Instant& now) {
  if (expired_behind_ && now < expired_as_of_) {
    // The clock went back: a message passed over as expired may be
    // deliverable again.
    cursor_ = 0;
    expired_behind_ = false;
  }
  while (cursor_ < cells_.size() && cells_[cursor_]->hole) ++cursor_;
  return cursor_ < cells_.size() ? cursor_ : npos;
}

void KvQueue::Pass(size_t pos) {
  if (pos >= cursor_) cursor_ = pos + 1;
}

void KvQueue::PassExpired(size_t pos, const base::Instant& now) {
  if (!expired_behind_ || expired_as_of_ < now) expired_as_of_ = now;
  expired_behind_ = true;
  Pass(pos);
}

}  // namespace storage::kv
