#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/time.h"

namespace http {

// Requests per second per client, with a burst of the same size, by the
// generic cell rate algorithm: each client has one "theoretical arrival
// time" (TAT); a request at `now` is admitted when TAT - now stays within
// the burst's allowance, and moves TAT one interval (1 s / rate) on.
//
// Operation: clients are told apart by a 64-bit seeded hash of their name
// (the caller chooses the names: a user, a key, an address). Each client's
// state is two atomics in a fixed table of kSlots slots, looked up by
// linear probing over kProbe slots from the hash's home. A client not in the
// table takes an empty slot in its window, else the one whose TAT lies
// furthest back (the client that has been quiet longest; one whose TAT has
// passed is as good as new). Admitting a request is a load of the slot's
// name, a load of its TAT and one compare-and-swap, repeated only when
// another request of the same client raced it; nothing locks.
//
// Limitations: memory is fixed (kSlots * 16 bytes, 1 MiB) whatever the
// number of clients. When more than kProbe clients whose slots share a
// window are all active at once, the quietest of them is pushed out and
// starts again with a full burst, so under such pressure a client may get
// more than its rate, never less. A request racing the hand-over of its
// slot to another client may charge that client one interval.
//
// Thread-safety: Allow may be called from any number of threads.
class RateLimiter {
 public:
  static constexpr std::size_t kSlots = 1 << 16;
  static constexpr std::size_t kProbe = 8;

  // `per_second` requests per second (at least 1) and a burst of as many.
  // `clock` is borrowed; it must outlive the limiter.
  explicit RateLimiter(int64_t per_second, const base::Clock& clock = base::DefaultClock());
  ~RateLimiter();
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  struct Decision {
    bool allowed = true;
    // When refused: whole seconds until a request would be admitted (at least 1).
    int64_t retry_after_seconds = 0;
  };

  // Counts one request of `client` and says whether it is admitted.
  Decision Allow(std::string_view client);

 private:
  struct Slot {
    std::atomic<uint64_t> name{0};
    std::atomic<int64_t> tat{0};
  };

  uint64_t hash(std::string_view client) const;

  const int64_t interval_;   // nanoseconds per request
  const int64_t allowance_;  // how far TAT may run ahead of now
  const uint64_t seed_;
  const base::Clock& clock_;
  std::unique_ptr<Slot[]> slots_;
};

}  // namespace http
