#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace base {

// A counter that many threads add to without sharing a cache line: each
// thread adds to one of kStripes cells of their own line (picked once per
// thread, in turn), and a read sums them. Every add is counted; a read while
// adds go on sees some of them, as a plain atomic would.
class StripedCounter {
 public:
  StripedCounter() = default;
  StripedCounter(const StripedCounter&) = delete;
  StripedCounter& operator=(const StripedCounter&) = delete;

  void Add(int64_t n) { cells_[Stripe()].value.fetch_add(n, std::memory_order_relaxed); }
  int64_t Load() const {
    int64_t sum = 0;
    for (const Cell& cell : cells_) sum += cell.value.load(std::memory_order_relaxed);
    return sum;
  }

 private:
  static constexpr std::size_t kStripes = 16;
  struct alignas(64) Cell {
    std::atomic<int64_t> value{0};
  };
  static std::size_t Stripe() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
    return mine;
  }

  std::array<Cell, kStripes> cells_;
};

}  // namespace base
