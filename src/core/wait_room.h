#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "models/models.h"
#include "storage/storage.h"

namespace core {

// Consumers waiting for a message of their queue (a consume with a wait).
//
// Operation: a waiter makes one delivery attempt at once; while its attempts
// find nothing (storage::ErrMessageNotFound) it waits in its queue's line,
// first come first served, until Wake hands it a turn, its deadline passes,
// it is cancelled, its queue is released or the room closes. Each of those
// but a wake answers it with ErrMessageNotFound, as a consume of an empty
// queue; an attempt that delivers is its answer. An attempt that fails
// otherwise (the store fails) keeps it waiting too, and the failure is its
// answer at its deadline, so that a store that is down is never reported as
// an empty queue. Wake
// gives the oldest waiters of the queue a new attempt each; one whose
// attempt then finds nothing (another consumer was quicker) goes back to the
// head of the line, keeping its deadline. A wake that comes while a
// waiter's attempt is under way makes that attempt's "nothing" count for
// nothing: the waiter tries again, so no message can slip past it. A
// waiter's attempt that delivers gives the next waiter of its queue a turn,
// since the message it got stays deliverable until acknowledged or
// exhausted: a waiter answers "nothing" only when a plain consume at that
// moment would.
//
// Waiting costs no thread: deadlines are kept by one timer thread for the
// whole room, started with the first waiter. The room holds at most `cap`
// waiters; a consume beyond that gets its one attempt and no wait.
//
// A room whose store other processes share learns of no message they add,
// so it is made with a `recheck` period: while anybody waits, the timer
// thread asks `filter` once per period which of the queues with waiters may
// hold a deliverable message (one question for all of them), and wakes the
// oldest waiter of each of those (one attempt per queue, not per waiter).
// Without a period it never looks unless woken.
//
// Concurrency: every operation may be called from any thread. Completions
// and attempts are never run under the room's lock. An answer runs on the
// thread that found it: the attempt's completion, the caller of Wake,
// Cancel, ReleaseQueue or ReleaseAll, or the timer thread.
//
// Lifecycle: the destructor answers every waiter and ends the timer thread.
// Attempts still under way must have completed by then.
class WaitRoom {
 public:
  using Clock = std::chrono::steady_clock;
  // One delivery attempt for a waiter; called again for each turn.
  using Attempt = std::move_only_function<void(storage::Completion<models::Message>)>;

  // Of the queues with waiters, those worth an attempt at a recheck; by
  // default all of them.
  using Recheck = std::function<std::vector<std::string>(std::vector<std::string> queues)>;

  explicit WaitRoom(std::size_t cap, Clock::duration recheck = Clock::duration::zero(),
                    Recheck filter = nullptr);
  ~WaitRoom();
  WaitRoom(const WaitRoom&) = delete;
  WaitRoom& operator=(const WaitRoom&) = delete;

  // Admits a waiter of `queue` until `deadline` and makes its first attempt.
  // Returns its ticket for Cancel, or 0 when it was not admitted (the room
  // is closed or full: the one attempt is its answer).
  uint64_t Wait(std::string_view queue, Clock::time_point deadline, Attempt attempt,
                storage::Completion<models::Message> done);
  // Answers the waiter now (ErrMessageNotFound) when it waits; one whose
  // attempt is under way is answered by that attempt's outcome, without
  // waiting again. Unknown or answered tickets are ignored.
  void Cancel(uint64_t ticket);
  // `count` messages of `queue` became deliverable: gives up to `count` of
  // its oldest waiters an attempt each.
  void Wake(std::string_view queue, std::size_t count = 1);
  // The queue is gone: answers its waiters now.
  void ReleaseQueue(std::string_view queue);
  // Answers every waiter now, and from now on admits none.
  void ReleaseAll();

  // Waiters admitted and not yet answered.
  std::size_t Size() const;

 private:
  struct Waiter;
  struct Line {
    // Waiting now, oldest first.
    std::list<std::shared_ptr<Waiter>> waiting;
    // Waiters whose attempt is under way.
    std::size_t trying = 0;
    // Raised by each wake and each release of the queue.
    uint64_t wakes = 0;
    uint64_t releases = 0;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  // Under mu_: the waiter starts an attempt (its line made if need be).
  void beginAttempt(const std::shared_ptr<Waiter>& w) REQUIRES(mu_);
  // Without mu_: runs the attempt begun (or hands it to the timer thread
  // when attempts have nested deeply on this thread).
  void runAttempt(const std::shared_ptr<Waiter>& w) EXCLUDES(mu_);
  void onAttempt(const std::shared_ptr<Waiter>& w, base::Result<models::Message> result);
  // Under mu_: takes a waiting waiter out of its line and the room; returns
  // its completion. Takes its own reference: the caller's may be the line's.
  storage::Completion<models::Message> takeWaiting(std::shared_ptr<Waiter> w) REQUIRES(mu_);
  storage::Completion<models::Message> finish(const std::shared_ptr<Waiter>& w) REQUIRES(mu_);
  void dropLineIfUnused(std::string_view queue) REQUIRES(mu_);
  void startTimer();
  void timerTask(std::stop_token stop);

  const std::size_t cap_;
  const Clock::duration recheck_;
  const Recheck filter_;
  // Guards everything below.
  // (The waiters' own fields are also only touched under it.)
  mutable base::Mutex mu_;
  std::unordered_map<std::string, Line, Hash, std::equal_to<>> lines_ GUARDED_BY(mu_);
  std::unordered_map<uint64_t, std::shared_ptr<Waiter>> waiters_ GUARDED_BY(mu_);
  // Deadlines of the waiters that wait now.
  std::set<std::pair<Clock::time_point, uint64_t>> deadlines_ GUARDED_BY(mu_);
  // Attempts handed to the timer thread.
  std::deque<std::shared_ptr<Waiter>> deferred_ GUARDED_BY(mu_);
  uint64_t nextTicket_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  bool timerKick_ GUARDED_BY(mu_) = false;
  // When the timer thread next wakes every line's oldest waiter (with a
  // recheck period, while anybody waits; the epoch otherwise).
  Clock::time_point recheckAt_ GUARDED_BY(mu_);
  // Waits on mu_ itself, together with the timer thread's stop signal.
  std::condition_variable_any timerCv_;
  // Lines in lines_, read without the lock by Wake: a produce into a queue
  // nobody waits for costs one atomic load.
  std::atomic<std::size_t> lineCount_{0};
  std::jthread timer_;  // last: stopped and joined first
};

}  // namespace core
