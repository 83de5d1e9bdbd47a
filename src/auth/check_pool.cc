#include "auth/check_pool.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace auth {
namespace {

// Added to the nice value of the pool's threads.
constexpr int kNice = 10;

}  // namespace

CheckPool::CheckPool(std::size_t threads, std::size_t waiting)
    : limit_(std::max<std::size_t>(1, threads) + waiting) {
  threads = std::max<std::size_t>(1, threads);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

CheckPool::~CheckPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_) t.join();
}

bool CheckPool::TryRun(std::function<void()> task) {
  auto job = std::make_shared<Job>();
  job->task = std::move(task);
  std::unique_lock lock(mu_);
  if (pending_ >= limit_) return false;
  queue_.push_back(job);
  ++pending_;
  ready_.notify_one();
  finished_.wait(lock, [&] { return job->done; });
  return true;
}

void CheckPool::Submit(std::function<void()> task) {
  auto job = std::make_shared<Job>();
  job->task = std::move(task);
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(job));
    ++pending_;
  }
  ready_.notify_one();
}

std::size_t CheckPool::Pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

void CheckPool::run() {
  // Below the request threads: with every core busy checking passwords, the
  // threads answering other routes still get a core when they need one.
  // Linux applies a nice value to the one thread named; failing is harmless.
  const auto self = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, self);
  if (errno == 0) (void)::setpriority(PRIO_PROCESS, self, std::min(19, nice + kNice));
  std::unique_lock lock(mu_);
  while (true) {
    ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and every task taken has run
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job->task();  // tasks report their own failures; none may throw
    job->task = nullptr;
    lock.lock();
    --pending_;
    job->done = true;
    finished_.notify_all();
  }
}

}  // namespace auth
