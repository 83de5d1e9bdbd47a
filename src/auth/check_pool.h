#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace auth {

// A few threads of their own for password checks, so that bcrypt work (tens
// of milliseconds each, on purpose) never occupies the threads that serve
// the store's routes.
//
// Operation: tasks run in the order they came, on `threads` threads of low
// scheduling priority (nice raised by 10), so the other threads of the
// process win a core over them. At most
// `threads` run at once; `TryRun` refuses a task when `threads + waiting`
// are already running or waiting, so the callers blocked on the pool are
// bounded as well. A task counts until its caller has been told it is done,
// so one caller's next task never finds its own last one still counted.
// `Submit` always takes its task (for work the pool itself needs, never for
// outside requests) and does not wait for it.
//
// Lifecycle: the threads start in the constructor. The destructor runs every
// task already taken, then joins the threads.
//
// Concurrency: every method may be called from any thread.
class CheckPool {
 public:
  CheckPool(std::size_t threads, std::size_t waiting);
  ~CheckPool();
  CheckPool(const CheckPool&) = delete;
  CheckPool& operator=(const CheckPool&) = delete;

  // Runs `task` on a pool thread and returns once it has run (true), or
  // returns false at once, without running it, when the pool is full. Tasks
  // must not throw.
  [[nodiscard]] bool TryRun(std::function<void()> task);
  // Takes `task` whatever the load, and returns at once.
  void Submit(std::function<void()> task);

  std::size_t threads() const { return threads_.size(); }
  // Tasks taken and not finished, running or waiting.
  std::size_t Pending() const;

 private:
  struct Job {
    std::function<void()> task;
    bool done = false;  // guarded by mu_
  };

  void run();

  const std::size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable ready_;           // a job was queued, or the pool stops
  std::condition_variable finished_;        // a job is done
  std::deque<std::shared_ptr<Job>> queue_;  // guarded by mu_
  std::size_t pending_ = 0;                 // guarded by mu_
  bool stopping_ = false;                   // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace auth
