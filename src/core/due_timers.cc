/*
 * Turns the instants set for queues into callbacks on one worker thread. Two indexes under one
 * lock hold the same pairs: At updates both, and run takes expired pairs out of both before it
 * fires them outside the lock. At, Kick and the destructor wake the sleeping worker through the
 * condition variable.
 */
#include "core/due_timers.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "logger/logger.h"

namespace core {

DueTimers::DueTimers(Fire fire) : fire_(std::move(fire)) {}

DueTimers::~DueTimers() {
  std::thread thread;
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
    // Moved out under the same lock that sets stopping_, so At cannot start another thread
    // afterwards. The join comes after the lock is freed, because run needs it to see the flag.
    thread = std::move(thread_);
  }
  cv_.NotifyAll();
  if (thread.joinable()) thread.join();
}

void DueTimers::At(std::string_view queue, base::Instant at) {
  base::MutexLock lock(mu_);
  auto it = byQueue_.find(queue);
  if (it != byQueue_.end()) {
    if (!(at < it->second)) return;
    byTime_.erase({it->second, it->first});
    it->second = at;
  } else {
    it = byQueue_.emplace(std::string(queue), at).first;
  }
  byTime_.emplace(at, it->first);
  if (!thread_.joinable() && !stopping_) thread_ = std::thread([this] { run(); });
  cv_.NotifyAll();
}

void DueTimers::Kick() {
  base::MutexLock lock(mu_);
  kicked_ = true;
  cv_.NotifyAll();
}

std::size_t DueTimers::Size() const {
  base::MutexLock lock(mu_);
  return byQueue_.size();
}

void DueTimers::run() {
  constexpr std::chrono::seconds kLongestSleep{1};
  for (;;) {
    std::vector<std::string> due;
    {
      base::MutexLock lock(mu_);
      if (stopping_) return;
      const base::Instant now = base::Now();
      while (!byTime_.empty() && !(now < byTime_.begin()->first)) {
        auto node = byTime_.extract(byTime_.begin());
        byQueue_.erase(node.value().second);
        due.push_back(std::move(node.value().second));
      }
      if (due.empty()) {
        auto sleep = std::chrono::nanoseconds(kLongestSleep);
        if (!byTime_.empty()) {
          sleep = std::min(sleep, std::chrono::nanoseconds(byTime_.begin()->first.UnixNanos() -
                                                           now.UnixNanos()));
        }
        // A kick that arrives while callbacks run finds no sleeper; the flag makes the next pass
        // skip its sleep instead.
        if (!kicked_) cv_.WaitFor(mu_, sleep);
        kicked_ = false;
        continue;
      }
    }
    for (const auto& queue : due) {
      try {
        fire_(queue);
      } catch (const std::exception& e) {
        logger::Error("Due timer failed", {{"queue", queue}, {"error", e.what()}});
      }
    }
  }
}

}  // namespace core
