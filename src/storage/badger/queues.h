#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "models/models.h"
#include "storage/storage.h"

namespace storage::kv {

// One queue of the key-value store as its owner in this process keeps it:
// the queue record and the identifiers of its messages in delivery order
// (ascending byte order, the order of their index keys), with a cursor past
// every message that can never be delivered again. The messages' records,
// their content and delivery counts included, stay in the database only;
// a held message costs its identifier and a pointer here.
//
// Every change to the queue's messages happens under `mu`, from deciding it
// to writing it into the log, so the log takes the changes of one queue in
// the order they were decided and none of them can conflict with another.
//
// Finding a message is a binary search over the identifiers. A removed
// message leaves a hole that keeps its identifier, so the order stays
// searchable; holes at the head are dropped at once, the rest when they
// outnumber the messages. Delivery resumes at the cursor: every message
// before it is a hole, was found used up or in a status that cannot be
// delivered, or had expired. Only an expired message can become deliverable
// again (if the clock is set back), so the cursor goes back to the head when
// the clock reads earlier than when one was passed over as expired. A pick
// thus reads each message that can no longer be delivered once, not once
// per delivery.
//
// Each identifier also carries the state its message counts under
// (MessageState, kAny for one in none of the three), set by whoever changes
// the message under `mu`, and the queue keeps the counts by state: counting
// costs nothing and a page filtered by state reads only the records it hands
// out.
class KvQueue {
 public:
  KvQueue() = default;
  KvQueue(const KvQueue&) = delete;
  KvQueue& operator=(const KvQueue&) = delete;

  // Guards everything the queue holds. It is a plain std::mutex, outside
  // the compiler's lock checks: the store hands a queue out locked (its
  // Impl::LockedQueue), a hand-over the checks cannot follow.
  std::mutex mu;
  // Set, under `mu`, when the queue is deleted and taken out of the store's
  // map: whoever finds it so looks the queue up again.
  bool deleted = false;

  // Whether "queue:" + name is stored, and what it holds: the record, or the
  // error decoding it gave.
  bool has_record = false;
  std::optional<models::Queue> record;
  std::optional<Error> record_error;

  // Messages held (holes not counted).
  int64_t size() const { return static_cast<int64_t>(cells_.size() - holes_); }

  // The position of `id`, hole or not; npos when absent.
  static constexpr size_t npos = SIZE_MAX;
  size_t Find(std::string_view id) const;
  bool IsHole(size_t pos) const { return cells_[pos]->hole; }
  // Adds `id`, its message in `state`, in its place (a hole of the same
  // identifier is filled) and moves the cursor back to it when it lands
  // before the cursor.
  void Insert(std::string_view id, MessageState state);
  // Makes the message at `pos` a hole.
  void Remove(size_t pos);
  // Takes out every message at once.
  void Clear();
  // Calls `visit(id)` for every held identifier, in delivery order; the views
  // stay valid until the message is removed.
  template <typename Visit>
  void ForEachId(Visit&& visit) const {
    for (const auto& cell : cells_) {
      if (!cell->hole) visit(cell->id());
    }
  }

  // Delivery: the position of the next candidate at or after the cursor
  // (holes skipped), or npos. `Pass` moves the cursor past it for good;
  // `PassExpired` does so for an expired message found at `now`.
  size_t Candidate(const base::Instant& now);
  std::string_view IdAt(size_t pos) const { return cells_[pos]->id(); }
  void Pass(size_t pos);
  void PassExpired(size_t pos, const base::Instant& now);
  // Delivery looks at `pos` again (its message was made deliverable).
  void Rewind(size_t pos) {
    if (pos < cursor_) cursor_ = pos;
  }

  // States and pages. Positions run from 0 to End(); holes have no state.
  size_t End() const { return cells_.size(); }
  MessageState StateAt(size_t pos) const { return static_cast<MessageState>(cells_[pos]->state); }
  void SetState(size_t pos, MessageState state);
  // The first position whose identifier is above `id`.
  size_t UpperBound(std::string_view id) const;
  // Held messages counted by state.
  MessageStateCounts Counts() const {
    MessageStateCounts counts = counts_;
    counts.held = size();
    return counts;
  }
  // Calls `visit(pos)` for every held message, in delivery order.
  template <typename Visit>
  void ForEachPos(Visit&& visit) const {
    for (size_t pos = 0; pos < cells_.size(); ++pos) {
      if (!cells_[pos]->hole) visit(pos);
    }
  }

 private:
  // One identifier, in one allocation with its bytes.
  struct Cell {
    uint32_t size;
    bool hole;
    uint8_t state;  // a MessageState
    std::string_view id() const { return {reinterpret_cast<const char*>(this + 1), size}; }
    struct Free {
      void operator()(Cell* cell) const { ::operator delete(cell); }
    };
  };
  using CellPtr = std::unique_ptr<Cell, Cell::Free>;
  static CellPtr MakeCell(std::string_view id);

  // First position whose identifier is not below `id`.
  size_t lowerBound(std::string_view id) const;
  void pack();

  std::deque<CellPtr> cells_;
  size_t holes_ = 0;
  size_t cursor_ = 0;
  bool expired_behind_ = false;
  base::Instant expired_as_of_;
  MessageStateCounts counts_;  // `held` unused
};

}  // namespace storage::kv
