#include "http/rate_limiter.h"

#include <algorithm>
#include <limits>
#include <random>

namespace http {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

uint64_t RandomSeed() {
  std::random_device device;
  return (static_cast<uint64_t>(device()) << 32) ^ device();
}

}  // namespace

RateLimiter::RateLimiter(int64_t per_second, const base::Clock& clock)
    : interval_(std::max<int64_t>(1, kSecond / std::max<int64_t>(1, per_second))),
      allowance_(interval_ * (std::max<int64_t>(1, per_second) - 1)),
      seed_(RandomSeed()),
      clock_(clock),
      slots_(std::make_unique<Slot[]>(kSlots)) {}

RateLimiter::~RateLimiter() = default;

uint64_t RateLimiter::hash(std::string_view client) const {
  uint64_t h = 0xcbf29ce484222325ull ^ seed_;
  for (unsigned char c : client) h = (h ^ c) * 0x100000001b3ull;
  h = Mix(h ^ client.size());
  return h == 0 ? 1 : h;  // 0 marks an empty slot
}

RateLimiter::Decision RateLimiter::Allow(std::string_view client) {
  const uint64_t name = hash(client);
  const int64_t now = clock_.MonotonicNanos();
  const std::size_t home = static_cast<std::size_t>(name) & (kSlots - 1);

  Slot* slot = nullptr;
  // A few rounds at most: each failed claim means another client took a slot
  // of this window at the same moment.
  for (int round = 0; round < 4 && slot == nullptr; ++round) {
    Slot* quietest = nullptr;
    int64_t quietest_tat = std::numeric_limits<int64_t>::max();
    for (std::size_t i = 0; i < kProbe; ++i) {
      Slot& s = slots_[(home + i) & (kSlots - 1)];
      uint64_t held = s.name.load(std::memory_order_acquire);
      if (held == name) {
        slot = &s;
        break;
      }
      if (held == 0) {
        // Slots fill in probe order and never empty again, so the client is
        // not further on: claim this one.
        if (s.name.compare_exchange_strong(held, name, std::memory_order_acq_rel) || held == name) {
          slot = &s;
        }
        break;
      }
      const int64_t tat = s.tat.load(std::memory_order_relaxed);
      if (tat < quietest_tat) {
        quietest_tat = tat;
        quietest = &s;
      }
    }
    if (slot != nullptr || quietest == nullptr) continue;
    // Full window: take over the quietest client's slot, afresh.
    uint64_t held = quietest->name.load(std::memory_order_acquire);
    if (held != name &&
        quietest->name.compare_exchange_strong(held, name, std::memory_order_acq_rel)) {
      quietest->tat.store(0, std::memory_order_relaxed);
      slot = quietest;
    }
  }
  // Every claim lost to other clients: admit rather than refuse a client
  // the table cannot hold.
  if (slot == nullptr) return {};

  int64_t tat = slot->tat.load(std::memory_order_relaxed);
  while (true) {
    const int64_t start = std::max(tat, now);
    if (start - now > allowance_) {
      const int64_t wait = start - allowance_ - now;
      return {false, std::max<int64_t>(1, (wait + kSecond - 1) / kSecond)};
    }
    if (slot->tat.compare_exchange_weak(tat, start + interval_, std::memory_order_relaxed)) {
      return {};
    }
  }
}

}  // namespace http
