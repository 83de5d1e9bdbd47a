#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/mutex.h"
#include "base/time.h"

namespace core {

// When each queue next has a hold or delay to end: runs `fire(queue)` once
// the process clock (base::Now) reaches the earliest instant set for it.
//
// Operation: one thread for all queues, started with the first instant set.
// Each queue keeps only its earliest instant; setting a later one changes
// nothing, so a store may report every hold it makes. The thread sleeps until
// the earliest instant of all, but never longer than a second at a time, so a
// clock that jumps (or a test's clock moved by hand, see Kick) is read again
// soon. Firing forgets the queue's instant: `fire` is expected to set the
// next one, if any.
//
// Concurrency: every operation may be called from any thread, `fire`
// included (it runs on the timer thread without the lock).
class DueTimers {
 public:
  using Fire = std::function<void(const std::string& queue)>;

  explicit DueTimers(Fire fire);
  // Ends the thread; a `fire` under way is finished first.
  ~DueTimers();
  DueTimers(const DueTimers&) = delete;
  DueTimers& operator=(const DueTimers&) = delete;

  // `queue` has something due at `at`.
  void At(std::string_view queue, base::Instant at);
  // Reads the clock again now.
  void Kick();
  // Queues with an instant set.
  std::size_t Size() const;

 private:
  void run();

  const Fire fire_;
  mutable base::Mutex mu_;
  base::CondVar cv_;
  // The instant of each queue, and the same pairs in time order.
  std::map<std::string, base::Instant, std::less<>> byQueue_ GUARDED_BY(mu_);
  std::set<std::pair<base::Instant, std::string>> byTime_ GUARDED_BY(mu_);
  bool kicked_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_ GUARDED_BY(mu_);
};

}  // namespace core
