#include "core/wait_room.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace core {

namespace {

// Attempts that complete on the calling thread (the in-memory store) and
// then try again nest; past this depth the next attempt goes to the timer
// thread instead.
constexpr int kMaxNesting = 8;
thread_local int nesting = 0;

}  // namespace

struct WaitRoom::Waiter {
  uint64_t ticket = 0;
  std::string queue;
  Clock::time_point deadline;
  Attempt attempt;
  storage::Completion<models::Message> done;
  enum class State { kTrying, kWaiting, kAnswered } state = State::kTrying;
  // Answer after the attempt under way rather than wait again.
  bool cancelled = false;
  // Given a turn by a wake: back to the head of the line if it finds nothing.
  bool woken = false;
  // The store's failure at its last attempt: its answer at the deadline.
  std::optional<base::Error> failure;
  // The line's counters when the attempt began.
  uint64_t wakes = 0;
  uint64_t releases = 0;
  // Its place in the line while it waits.
  std::list<std::shared_ptr<Waiter>>::iterator place;
};

WaitRoom::WaitRoom(std::size_t cap, Clock::duration recheck, Recheck filter)
    : cap_(cap), recheck_(recheck), filter_(std::move(filter)) {}

WaitRoom::~WaitRoom() {
  ReleaseAll();
  if (timer_.joinable()) {
    timer_.request_stop();
    timer_.join();
  }
  // Attempts handed to the timer thread that it never ran.
  for (auto& w : deferred_) {
    if (w->done) w->done(base::Fail(storage::ErrMessageNotFound));
  }
}

std::size_t WaitRoom::Size() const {
  base::MutexLock lock(mu_);
  return waiters_.size();
}

uint64_t WaitRoom::Wait(std::string_view queue, Clock::time_point deadline, Attempt attempt,
                        storage::Completion<models::Message> done) {
  auto w = std::make_shared<Waiter>();
  {
    base::MutexLock lock(mu_);
    if (!closed_ && waiters_.size() < cap_) {
      w->ticket = ++nextTicket_;
      w->queue = std::string(queue);
      w->deadline = deadline;
      w->attempt = std::move(attempt);
      w->done = std::move(done);
      waiters_.emplace(w->ticket, w);
      startTimer();
      beginAttempt(w);
    }
  }
  if (w->ticket == 0) {
    // Not admitted: one attempt, and that is the answer.
    attempt(std::move(done));
    return 0;
  }
  const uint64_t ticket = w->ticket;
  runAttempt(w);
  return ticket;
}

void WaitRoom::beginAttempt(const std::shared_ptr<Waiter>& w) {
  auto [it, made] = lines_.try_emplace(w->queue);
  if (made) lineCount_.fetch_add(1);
  Line& line = it->second;
  ++line.trying;
  w->state = Waiter::State::kTrying;
  w->wakes = line.wakes;
  w->releases = line.releases;
}

void WaitRoom::runAttempt(const std::shared_ptr<Waiter>& w) {
  if (nesting >= kMaxNesting) {
    {
      base::MutexLock lock(mu_);
      deferred_.push_back(w);
      timerKick_ = true;
    }
    timerCv_.notify_all();
    return;
  }
  ++nesting;
  w->attempt([this, w](base::Result<models::Message> result) { onAttempt(w, std::move(result)); });
  --nesting;
}

void WaitRoom::onAttempt(const std::shared_ptr<Waiter>& w, base::Result<models::Message> result) {
  storage::Completion<models::Message> answer;
  bool again = false;
  {
    base::MutexLock lock(mu_);
    Line& line = lines_.find(w->queue)->second;
    --line.trying;
    const bool nothing = !result && result.error().Is(storage::ErrMessageNotFound);
    // A store that fails (a database that is down) is no answer yet: the
    // waiter keeps its place and tries again at its next turn, and only at
    // its deadline is the failure its answer, never "nothing".
    const bool failed = !result && !nothing;
    if (failed) {
      w->failure = result.error();
    } else if (nothing) {
      w->failure.reset();
    }
    if ((!nothing && !failed) || w->cancelled || closed_ || line.releases != w->releases ||
        Clock::now() >= w->deadline) {
      answer = finish(w);
    } else if (line.wakes != w->wakes) {
      // A message came while this attempt looked: look again.
      again = true;
      beginAttempt(w);
    } else {
      w->state = Waiter::State::kWaiting;
      w->place = w->woken ? line.waiting.insert(line.waiting.begin(), w)
                          : line.waiting.insert(line.waiting.end(), w);
      const bool earliest = deadlines_.empty() || w->deadline < deadlines_.begin()->first;
      deadlines_.emplace(w->deadline, w->ticket);
      if (earliest) timerKick_ = true;
    }
    if (!again) dropLineIfUnused(w->queue);
  }
  if (answer) {
    const bool delivered = result.has_value();
    answer(std::move(result));
    // A delivery may leave its message (or the next one) deliverable: the
    // next waiter gets its turn, so nobody waits while a consume would
    // deliver. One that then finds nothing goes back to the head.
    if (delivered) Wake(w->queue, 1);
    return;
  }
  if (again) return runAttempt(w);
  timerCv_.notify_all();
}

storage::Completion<models::Message> WaitRoom::finish(const std::shared_ptr<Waiter>& w) {
  w->state = Waiter::State::kAnswered;
  waiters_.erase(w->ticket);
  return std::move(w->done);
}

storage::Completion<models::Message> WaitRoom::takeWaiting(std::shared_ptr<Waiter> w) {
  auto it = lines_.find(w->queue);
  it->second.waiting.erase(w->place);
  deadlines_.erase({w->deadline, w->ticket});
  return finish(w);
}

void WaitRoom::dropLineIfUnused(std::string_view queue) {
  auto it = lines_.find(queue);
  if (it == lines_.end() || it->second.trying > 0 || !it->second.waiting.empty()) return;
  lines_.erase(it);
  lineCount_.fetch_sub(1);
}

void WaitRoom::Cancel(uint64_t ticket) {
  storage::Completion<models::Message> answer;
  {
    base::MutexLock lock(mu_);
    auto it = waiters_.find(ticket);
    if (it == waiters_.end()) return;
    std::shared_ptr<Waiter> w = it->second;
    if (w->state == Waiter::State::kWaiting) {
      answer = takeWaiting(w);
      dropLineIfUnused(w->queue);
    } else {
      w->cancelled = true;
    }
  }
  if (answer) answer(base::Fail(storage::ErrMessageNotFound));
}

void WaitRoom::Wake(std::string_view queue, std::size_t count) {
  if (lineCount_.load() == 0) return;
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    base::MutexLock lock(mu_);
    auto it = lines_.find(queue);
    if (it == lines_.end()) return;
    Line& line = it->second;
    ++line.wakes;
    while (count-- > 0 && !line.waiting.empty()) {
      std::shared_ptr<Waiter> w = line.waiting.front();
      line.waiting.pop_front();
      deadlines_.erase({w->deadline, w->ticket});
      w->woken = true;
      beginAttempt(w);
      woken.push_back(std::move(w));
    }
  }
  for (const auto& w : woken) runAttempt(w);
}

void WaitRoom::ReleaseQueue(std::string_view queue) {
  std::vector<storage::Completion<models::Message>> answers;
  {
    base::MutexLock lock(mu_);
    auto it = lines_.find(queue);
    if (it == lines_.end()) return;
    ++it->second.releases;
    while (!it->second.waiting.empty()) answers.push_back(takeWaiting(it->second.waiting.front()));
    dropLineIfUnused(queue);
  }
  for (auto& answer : answers) answer(base::Fail(storage::ErrMessageNotFound));
}

void WaitRoom::ReleaseAll() {
  std::vector<storage::Completion<models::Message>> answers;
  {
    base::MutexLock lock(mu_);
    closed_ = true;
    for (auto it = lines_.begin(); it != lines_.end();) {
      Line& line = it->second;
      ++line.releases;
      while (!line.waiting.empty()) answers.push_back(takeWaiting(line.waiting.front()));
      if (line.trying == 0) {
        it = lines_.erase(it);
        lineCount_.fetch_sub(1);
      } else {
        ++it;
      }
    }
  }
  for (auto& answer : answers) answer(base::Fail(storage::ErrMessageNotFound));
}

void WaitRoom::startTimer() {
  if (!timer_.joinable()) timer_ = std::jthread([this](std::stop_token stop) { timerTask(stop); });
}

void WaitRoom::timerTask(std::stop_token stop) {
  base::MutexLock lock(mu_);
  while (!stop.stop_requested()) {
    while (!deferred_.empty()) {
      std::shared_ptr<Waiter> w = std::move(deferred_.front());
      deferred_.pop_front();
      lock.Unlock();
      w->attempt(
          [this, w](base::Result<models::Message> result) { onAttempt(w, std::move(result)); });
      lock.Lock();
    }
    std::vector<std::pair<storage::Completion<models::Message>, base::Result<models::Message>>>
        answers;
    const auto now = Clock::now();
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
      std::shared_ptr<Waiter> w = waiters_.at(deadlines_.begin()->second);
      base::Result<models::Message> outcome = base::Fail(storage::ErrMessageNotFound);
      if (w->failure) outcome = std::unexpected(*w->failure);
      answers.emplace_back(takeWaiting(w), std::move(outcome));
      dropLineIfUnused(w->queue);
    }
    if (!answers.empty()) {
      lock.Unlock();
      for (auto& [answer, outcome] : answers) answer(std::move(outcome));
      lock.Lock();
      continue;
    }
    if (recheck_ <= Clock::duration::zero() || deadlines_.empty()) {
      recheckAt_ = Clock::time_point();
    } else if (recheckAt_ == Clock::time_point()) {
      recheckAt_ = now + recheck_;  // the first wait since the room was idle
    } else if (recheckAt_ <= now) {
      recheckAt_ = now + recheck_;
      std::vector<std::string> queues;
      for (const auto& [queue, line] : lines_) {
        if (!line.waiting.empty()) queues.push_back(queue);
      }
      lock.Unlock();
      if (filter_) queues = filter_(std::move(queues));
      for (const auto& queue : queues) Wake(queue, 1);
      lock.Lock();
      continue;
    }
    // With nobody waiting the thread sleeps until kicked; the hour only keeps
    // the time within what every clock conversion can take.
    auto next =
        deadlines_.empty() ? Clock::now() + std::chrono::hours(1) : deadlines_.begin()->first;
    if (recheckAt_ != Clock::time_point()) next = std::min(next, recheckAt_);
    timerCv_.wait_until(mu_, stop, next,
                        [this]() REQUIRES(mu_) { return std::exchange(timerKick_, false); });
  }
}

}  // namespace core
