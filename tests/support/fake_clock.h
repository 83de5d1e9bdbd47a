#pragma once

#include <atomic>
#include <cstdint>

#include "base/time.h"

namespace testing_support {

// A clock that stands still until a test moves it. Installing it as the
// process clock lasts for the scope of a ScopedClock.
class FakeClock final : public base::Clock {
 public:
  explicit FakeClock(base::Instant start = base::Instant::FromUnix(1'765'000'000, 0))
      : wall_(start.UnixNanos()), offset_(start.OffsetSeconds()) {}

  base::Instant Now() const override { return base::Instant::FromUnixNanos(wall_.load(), offset_); }
  int64_t MonotonicNanos() const override { return mono_.load(); }

  // Moves both readings forward (negative: the wall clock goes back, the
  // monotonic one stays).
  void Advance(int64_t nanos) {
    wall_ += nanos;
    if (nanos > 0) mono_ += nanos;
  }
  void AdvanceMonotonic(int64_t nanos) { mono_ += nanos; }
  void SetWall(base::Instant t) { wall_ = t.UnixNanos(); }

 private:
  std::atomic<int64_t> wall_;
  std::atomic<int64_t> mono_{1'000'000'000};
  int32_t offset_;
};

// Puts a FakeClock in place of the process clock for its lifetime.
class ScopedClock {
 public:
  explicit ScopedClock(base::Instant start = base::Instant::FromUnix(1'765'000'000, 0))
      : clock_(start) {
    base::SetDefaultClockForTesting(&clock_);
  }
  ~ScopedClock() { base::SetDefaultClockForTesting(nullptr); }
  FakeClock* operator->() { return &clock_; }
  FakeClock& clock() { return clock_; }

 private:
  FakeClock clock_;
};

}  // namespace testing_support
