#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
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
//
// A held or delayed message (kOnHold, kDelayed) keeps that state until the
// queue is settled after its wait ends. The queue knows when each wait ends
// (a map by identifier, only for waiting messages) and keeps a timer: a
// min-heap of (end, identifier), each entry checked against the map when it
// comes up, so a changed wait leaves a stale entry behind rather than a
// search. Delivery passes waiting messages without reading them, like used-up
// ones; one whose wait ended, found so by a settle or a release, joins the
// ready set (identifiers behind the cursor that became deliverable, in
// delivery order), which delivery looks at before the cursor. A waiting
// message thus costs nothing until its wait ends, however many there are.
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
  // identifier is filled), and hands back its position; one that lands
  // behind the cursor joins the ready set. A waiting message is then given
  // its end with SetWaiting.
  size_t Insert(std::string_view id, MessageState state);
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
  // Delivery looks at `pos` again (its message was made deliverable): in
  // the ready set when it lies behind the cursor.
  void Rewind(size_t pos);

  // Waits. `SetWaiting` puts the message at `pos` in a waiting state
  // (kOnHold or kDelayed) until `at` (nanoseconds since 1970); `SetState`
  // with any other state ends its wait.
  void SetWaiting(size_t pos, MessageState state, int64_t at);
  // The end of the message's wait, if it counts as waiting.
  std::optional<int64_t> WaitEnd(std::string_view id) const;
  // The waiting messages whose wait ends at or before `now`, earliest first,
  // taken off the timer (they stay waiting until their state is set; see
  // `Retime` for those that stay).
  std::vector<std::string> TakeDue(int64_t now);
  // Puts the message's wait back on the timer (a settle that did not go
  // through).
  void Retime(std::string_view id);
  // The earliest end of a wait still on the timer.
  std::optional<int64_t> NextDue();
  // Waiting messages.
  size_t Waiting() const { return waits_.size(); }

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

  void forgetWait(std::string_view id);

  std::deque<CellPtr> cells_;
  size_t holes_ = 0;
  // Waiting messages: the end of each one's wait.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, int64_t, Hash, std::equal_to<>> waits_;
  using Timer = std::pair<int64_t, std::string>;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timer_;
  // Deliverable messages behind the cursor, in delivery order.
  std::set<std::string, std::less<>> ready_;
  size_t cursor_ = 0;
  bool expired_behind_ = false;
  base::Instant expired_as_of_;
  MessageStateCounts counts_;  // `held` unused
};

}  // namespace storage::kv
