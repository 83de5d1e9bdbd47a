#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// A point in time with nanosecond resolution and the zone offset it was read
// in. Two instants are equal when they name the same moment (the offset only
// changes how the instant is written). The default value is the zero instant,
// 0001-01-01T00:00:00Z, which stands for "not set".
class Instant {
 public:
  static constexpr int64_t kZeroUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z

  constexpr Instant() = default;
  // `unix_seconds` counts from 1970-01-01T00:00:00Z; `nanos` is 0..999999999;
  // `offset_seconds` is the zone's distance east of UTC.
  static constexpr Instant FromUnix(int64_t unix_seconds, int32_t nanos,
                                    int32_t offset_seconds = 0) {
    Instant t;
    t.seconds_ = unix_seconds;
    t.nanos_ = nanos;
    t.offset_ = offset_seconds;
    return t;
  }
  // Nanoseconds since 1970, saturating at the int64 range.
  static Instant FromUnixNanos(int64_t nanos, int32_t offset_seconds = 0);

  int64_t UnixSeconds() const { return seconds_; }
  int32_t Nanos() const { return nanos_; }
  int32_t OffsetSeconds() const { return offset_; }
  // Nanoseconds since 1970; only meaningful within about ±292 years of it.
  int64_t UnixNanos() const { return seconds_ * 1'000'000'000 + nanos_; }
  bool IsZero() const { return seconds_ == kZeroUnixSeconds && nanos_ == 0; }

  // The same moment, `nanos` later (negative: earlier).
  Instant Add(int64_t nanos) const;

  friend bool operator==(const Instant& a, const Instant& b) {
    return a.seconds_ == b.seconds_ && a.nanos_ == b.nanos_;
  }
  friend std::strong_ordering operator<=>(const Instant& a, const Instant& b) {
    if (auto c = a.seconds_ <=> b.seconds_; c != 0) return c;
    return a.nanos_ <=> b.nanos_;
  }

  // RFC 3339 with the fraction trimmed ("2026-01-02T03:04:05.5+01:00"); fails
  // when the year, in the instant's own offset, lies outside 0..9999.
  Result<std::string> ToRfc3339() const;
  // Appends the RFC 3339 form to `out`; false (and `out` untouched) when the
  // year lies outside 0..9999.
  bool AppendRfc3339(std::string& out) const;
  // Reads "YYYY-MM-DDThh:mm:ss[.fraction](Z|±hh:mm)"; "t" and "z" are accepted too.
  static Result<Instant> ParseRfc3339(std::string_view text);

 private:
  int64_t seconds_ = kZeroUnixSeconds;
  int32_t nanos_ = 0;
  int32_t offset_ = 0;
};

// Where the system reads the time. Wall readings are local time; monotonic
// readings only measure intervals and never jump with the wall clock.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant Now() const = 0;
  virtual int64_t MonotonicNanos() const = 0;
};

// The operating system's clocks.
class SystemClock final : public Clock {
 public:
  Instant Now() const override;
  int64_t MonotonicNanos() const override;
};

// The process-wide clock: the system clock unless a test put another in place.
const Clock& DefaultClock();
// Replaces the process-wide clock (null restores the system clock). For tests;
// the clock must outlive its use.
void SetDefaultClockForTesting(const Clock* clock);

// Shorthand for DefaultClock().Now().
inline Instant Now() { return DefaultClock().Now(); }

// The local wall-clock time as "YYYY-MM-DD hh:mm:ss.mmm" (milliseconds truncated).
std::string FormatLocalMillis(const Instant& t);
// Appends FormatLocalMillis(t) to `out`, without allocating for years 0 to 9999.
void AppendLocalMillis(std::string& out, const Instant& t);

// Breaks an instant, in its own offset, into calendar fields.
struct CivilTime {
  int64_t year;
  int month, day, hour, minute, second;
};
CivilTime ToCivil(const Instant& t);

}  // namespace base
