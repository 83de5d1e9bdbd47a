/*
 * Keeps one queue's identifiers sorted in memory and picks what is delivered next. Insert, Remove
 * and SetState keep the order, the per-state counts and the wait map in step, while Candidate and
 * Pass drive the cursor and the ready set. A wait enters through SetWaiting, comes off the timer
 * in TakeDue, and reaches the ready set once its state is changed and Rewind is called. Positions
 * are plain indexes, so an Insert or Remove can invalidate those obtained earlier.
 */
#include "storage/badger/queues.h"

#include <cstring>
#include <new>

#include "storage/badger/keys.h"
#include "storage/message_state.h"

namespace storage::kv {

KvQueue::CellPtr KvQueue::MakeCell(std::string_view id) {
  // The identifier's bytes sit directly behind the Cell, where id() reads them, so one allocation
  // and one delete cover both.
  void* raw = ::operator new(sizeof(Cell) + id.size());
  CellPtr cell(new (raw) Cell{static_cast<uint32_t>(id.size()), false,
                              static_cast<uint8_t>(MessageState::kAny)});
  std::memcpy(cell.get() + 1, id.data(), id.size());
  return cell;
}

// Everything before lo is below id and nothing from hi on is. With a, c, e and id d, lo goes to 2,
// then hi to 2, and 2 is returned.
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

size_t KvQueue::Insert(std::string_view id, MessageState state) {
  // Identifiers made by the engine grow with time, so the place is nearly
  // always at or near the end.
  size_t pos;
  if (cells_.empty() || cells_.back()->id() < id) {
    pos = cells_.size();
    cells_.push_back(MakeCell(id));
  } else {
    pos = lowerBound(id);
    if (pos < cells_.size() && cells_[pos]->id() == id) {
      if (!cells_[pos]->hole) return pos;
      cells_[pos]->hole = false;
      cells_[pos]->state = static_cast<uint8_t>(MessageState::kAny);
      --holes_;
    } else {
      cells_.insert(cells_.begin() + static_cast<std::ptrdiff_t>(pos), MakeCell(id));
      // With the cursor at 3, an insert at 1 moves it to 4. An insert exactly at the cursor leaves
      // it, so the new message is looked at next.
      if (pos < cursor_) ++cursor_;  // what lay behind the cursor still does
    }
  }
  SetState(pos, state);
  Rewind(pos);
  return pos;
}

void KvQueue::SetState(size_t pos, MessageState state) {
  Cell& cell = *cells_[pos];
  // Checked before the state is overwritten. Going from one waiting state to another keeps the map
  // entry.
  if (IsWaiting(static_cast<MessageState>(cell.state)) && !IsWaiting(state)) {
    forgetWait(cell.id());
  }
  CountState(counts_, static_cast<MessageState>(cell.state), -1);
  cell.state = static_cast<uint8_t>(state);
  CountState(counts_, state, 1);
}

void KvQueue::forgetWait(std::string_view id) {
  if (auto it = waits_.find(id); it != waits_.end()) waits_.erase(it);
  // Without waits every timer entry is stale, so the whole heap can go.
  if (waits_.empty()) timer_ = {};
}

void KvQueue::Rewind(size_t pos) {
  if (pos < cursor_ && !cells_[pos]->hole && !IsWaiting(StateAt(pos))) ready_.emplace(IdAt(pos));
}

void KvQueue::SetWaiting(size_t pos, MessageState state, int64_t at) {
  Cell& cell = *cells_[pos];
  CountState(counts_, static_cast<MessageState>(cell.state), -1);
  cell.state = static_cast<uint8_t>(state);
  CountState(counts_, state, 1);
  auto [it, fresh] = waits_.try_emplace(std::string(cell.id()), at);
  if (!fresh) {
    if (it->second == at) return;  // its timer entry stands
    it->second = at;
  }
  timer_.emplace(at, it->first);
  // Stale entries (waits changed or ended) are dropped as they come up;
  // when they outnumber the live ones the timer is built afresh.
  if (timer_.size() > 2 * waits_.size() + 64) {
    std::vector<Timer> live;
    live.reserve(waits_.size());
    for (const auto& [id, end] : waits_) live.emplace_back(end, id);
    timer_ = decltype(timer_)(std::greater<>{}, std::move(live));
  }
}

std::optional<int64_t> KvQueue::WaitEnd(std::string_view id) const {
  auto it = waits_.find(id);
  if (it == waits_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> KvQueue::TakeDue(int64_t now) {
  std::vector<std::string> due;
  while (!timer_.empty() && timer_.top().first <= now) {
    auto [at, id] = timer_.top();
    timer_.pop();
    auto it = waits_.find(id);
    if (it == waits_.end() || it->second != at) continue;  // stale
    // Changing an end from 5 to 9 and back to 5 queues the same pair twice. Equal pairs leave the
    // heap one after the other, so comparing with the last one taken is enough.
    if (!due.empty() && due.back() == id) continue;
    due.push_back(std::move(id));
  }
  return due;
}

void KvQueue::Retime(std::string_view id) {
  if (auto it = waits_.find(id); it != waits_.end()) timer_.emplace(it->second, it->first);
}

std::optional<int64_t> KvQueue::NextDue() {
  while (!timer_.empty()) {
    const auto& [at, id] = timer_.top();
    auto it = waits_.find(id);
    if (it != waits_.end() && it->second == at) return at;
    timer_.pop();
  }
  return std::nullopt;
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
  waits_.clear();
  timer_ = {};
  ready_.clear();
}

void KvQueue::Remove(size_t pos) {
  if (cells_[pos]->hole) return;
  // Takes the message out of its count and ends its wait before the cell becomes a hole. A
  // leftover ready entry is dropped later by Candidate.
  SetState(pos, MessageState::kAny);
  cells_[pos]->hole = true;
  ++holes_;
  while (!cells_.empty() && cells_.front()->hole) {
    cells_.pop_front();
    --holes_;
    if (cursor_ > 0) --cursor_;
  }
  // 65 holes among 64 messages are packed; among 65 messages they stay.
  if (holes_ > 64 && holes_ > cells_.size() - holes_) pack();
}

void KvQueue::pack() {
  std::deque<CellPtr> packed;
  size_t cursor = 0;
  for (size_t i = 0; i < cells_.size(); ++i) {
    // The new cursor is the number of kept cells before the old one: for A, hole, B, C and cursor
    // 3 it becomes 2.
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
    ready_.clear();
  }
  // Messages behind the cursor that became deliverable come first: they
  // precede everything at or after it.
  while (!ready_.empty()) {
    const size_t pos = Find(*ready_.begin());
    // The entry stays in the ready set until Pass, so asking again without passing gives the same
    // position.
    if (pos != npos && pos < cursor_ && !cells_[pos]->hole && !IsWaiting(StateAt(pos))) return pos;
    ready_.erase(ready_.begin());
  }
  // Waiting messages are passed without a look; they come back through the
  // ready set.
  while (cursor_ < cells_.size() &&
         (cells_[cursor_]->hole || IsWaiting(static_cast<MessageState>(cells_[cursor_]->state)))) {
    ++cursor_;
  }
  return cursor_ < cells_.size() ? cursor_ : npos;
}

void KvQueue::Pass(size_t pos) {
  // Moving the cursor here would send it backwards, so only the ready entry goes.
  if (pos < cursor_) {
    if (auto it = ready_.find(IdAt(pos)); it != ready_.end()) ready_.erase(it);
    return;
  }
  cursor_ = pos + 1;
}

void KvQueue::PassExpired(size_t pos, const base::Instant& now) {
  // Keeps the latest reading: after passes at 10 and 20, a clock at 15 must still trigger the
  // rescan.
  if (!expired_behind_ || expired_as_of_ < now) expired_as_of_ = now;
  expired_behind_ = true;
  Pass(pos);
}

}  // namespace storage::kv
