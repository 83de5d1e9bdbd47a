/*
 * Converts between instants, calendar fields and text, and reads the system's clocks. An instant
 * is held as UTC seconds plus nanoseconds, with the zone offset kept beside them; writing goes
 * through ToCivil, which applies the offset, and ParseRfc3339 takes it off again. Divisions that
 * may meet negative values round down, so moments before 1970 keep a nanosecond part of 0 to
 * 999999999. The process-wide clock is an atomic pointer, and LocalOffset keeps its cache per
 * thread, so neither needs a lock.
 */
#include "base/time.h"

#include <fmt/format.h>

#include <atomic>
#include <climits>
#include <ctime>
#include <iterator>

namespace base {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Counting years from March puts the leap day last, so month lengths before it never depend on
  // the year. 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 +
  // 135080 - 719468 is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil: it finds the 400-year era of 146097 days, then the year within it,
// then the month counted from March (mp 0), and moves January and February back into the next
// calendar year.
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

// Rounds toward negative infinity where C++ division truncates toward zero: FloorDiv(-1, 86400) is
// -1, not 0, which puts the second before 1970 on the previous day.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the table.
int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// The local zone's offset at `unix_seconds`, remembered per thread for the
// last second asked, since every log line and record reads it.
int32_t LocalOffset(int64_t unix_seconds) {
  thread_local int64_t cached_second = INT64_MIN;
  thread_local int32_t cached_offset = 0;
  if (unix_seconds != cached_second) {
    time_t t = static_cast<time_t>(unix_seconds);
    struct tm tm {};
    // A failed conversion counts as UTC, and that answer is cached like any other.
    cached_offset = localtime_r(&t, &tm) != nullptr ? static_cast<int32_t>(tm.tm_gmtoff) : 0;
    cached_second = unix_seconds;
  }
  return cached_offset;
}

SystemClock g_system_clock;
// Null means g_system_clock. The pointer is borrowed and never deleted here.
std::atomic<const Clock*> g_clock{nullptr};

// Writes exactly two digits, so `v` must be 0 to 99.
void Put2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// Takes exactly `n` digits with no sign or blank, and leaves `out` alone on failure. `n` must stay
// small enough for an int; the callers here ask for 2 or 4.
bool ReadDigits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

// -1 becomes second -1 with 999999999 nanoseconds.
Instant Instant::FromUnixNanos(int64_t nanos, int32_t offset_seconds) {
  return FromUnix(FloorDiv(nanos, 1'000'000'000),
                  static_cast<int32_t>(nanos - FloorDiv(nanos, 1'000'000'000) * 1'000'000'000),
                  offset_seconds);
}

Instant Instant::Add(int64_t nanos) const {
  // Only the part below one second is added to nanos_, so this sum cannot overflow. Adding
  // -700000000 to a fraction of 500000000 gives -200000000, which the next two statements turn
  // into one second less and a fraction of 800000000.
  int64_t total = static_cast<int64_t>(nanos_) + nanos % 1'000'000'000;
  int64_t secs = seconds_ + nanos / 1'000'000'000 + FloorDiv(total, 1'000'000'000);
  total -= FloorDiv(total, 1'000'000'000) * 1'000'000'000;
  return FromUnix(secs, static_cast<int32_t>(total), offset_);
}

CivilTime ToCivil(const Instant& t) {
  const int64_t local = t.UnixSeconds() + t.OffsetSeconds();
  const int64_t days = FloorDiv(local, 86400);
  const int64_t secs = local - days * 86400;
  CivilTime c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  return c;
}

bool Instant::AppendRfc3339(std::string& out) const {
  const CivilTime c = ToCivil(*this);
  // Checked before anything is written, which is what leaves `out` untouched on failure.
  if (c.year < 0 || c.year > 9999) return false;
  char buf[64];
  char* p = fmt::format_to(buf, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                           c.hour, c.minute, c.second);
  // A nonzero value guarantees a nonzero digit, so the trimming loop below stops inside `frac`.
  // 500000000 is written as ".5" and 5 as ".000000005".
  if (nanos_ != 0) {
    char frac[10];
    fmt::format_to(frac, "{:09}", nanos_);
    int len = 9;
    while (frac[len - 1] == '0') --len;
    *p++ = '.';
    for (int i = 0; i < len; ++i) *p++ = frac[i];
  }
  if (offset_ == 0) {
    *p++ = 'Z';
  } else {
    const int32_t abs = offset_ < 0 ? -offset_ : offset_;
    p = fmt::format_to(p, "{}{:02}:{:02}", offset_ < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
  }
  out.append(buf, p);
  return true;
}

Result<std::string> Instant::ToRfc3339() const {
  std::string out;
  if (!AppendRfc3339(out)) {
    return Fail("json: instant year outside of range [0,9999]");
  }
  return out;
}

Result<Instant> Instant::ParseRfc3339(std::string_view s) {
  auto bad = [&] {
    return Fail(fmt::format("parsing time \"{}\": not an RFC 3339 instant", s.substr(0, 64)));
  };
  int year, month, day, hour, minute, second;
  // The length test comes before the first fixed index, so every separator up to s[16] is known to
  // exist when it is read.
  if (!ReadDigits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !ReadDigits(s, 5, 2, month) ||
      s[7] != '-' || !ReadDigits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !ReadDigits(s, 11, 2, hour) || s[13] != ':' || !ReadDigits(s, 14, 2, minute) ||
      s[16] != ':' || !ReadDigits(s, 17, 2, second)) {
    return bad();
  }
  // The month is tested before DaysInMonth uses it as an index. A leap second written as 60 is
  // refused.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return bad();
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are read but dropped, so the fraction is truncated and still fits an
      // int32_t.
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad();
    // Scales short fractions to nanoseconds: ".5" holds 5 after one digit and is multiplied by ten
    // eight times, giving 500000000.
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!ReadDigits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !ReadDigits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    // "-05:30" gives -19800.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  const int64_t days = DaysFromCivil(year, month, day);
  const int64_t local = days * 86400 + hour * 3600 + minute * 60 + second;
  // The fields are local time, so the offset comes off to reach UTC: 01:00:00+01:00 on 1970-01-01
  // is 3600 - 3600, second 0.
  return FromUnix(local - offset, nanos, offset);
}

Instant SystemClock::Now() const {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Instant::FromUnix(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec), LocalOffset(ts.tv_sec));
}

int64_t SystemClock::MonotonicNanos() const {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

const Clock& DefaultClock() {
  // The acquire pairs with the release in SetDefaultClockForTesting, so a thread that sees a new
  // pointer also sees the clock object as it was set up before the store.
  const Clock* c = g_clock.load(std::memory_order_acquire);
  return c != nullptr ? *c : g_system_clock;
}

void SetDefaultClockForTesting(const Clock* clock) {
  g_clock.store(clock, std::memory_order_release);
}

std::string FormatLocalMillis(const Instant& t) {
  std::string out;
  AppendLocalMillis(out, t);
  return out;
}

void AppendLocalMillis(std::string& out, const Instant& t) {
  const CivilTime c = ToCivil(t);
  // Put2 can only build years of four digits, so other years take the slower fmt route.
  if (c.year < 0 || c.year > 9999) {
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", c.year,
                   c.month, c.day, c.hour, c.minute, c.second, t.Nanos() / 1'000'000);
    return;
  }
  const int year = static_cast<int>(c.year);
  Put2(out, year / 100);
  Put2(out, year % 100);
  out.push_back('-');
  Put2(out, c.month);
  out.push_back('-');
  Put2(out, c.day);
  out.push_back(' ');
  Put2(out, c.hour);
  out.push_back(':');
  Put2(out, c.minute);
  out.push_back(':');
  Put2(out, c.second);
  out.push_back('.');
  const int millis = t.Nanos() / 1'000'000;
  out.push_back(static_cast<char>('0' + millis / 100));
  Put2(out, millis % 100);
}

}  // namespace base
