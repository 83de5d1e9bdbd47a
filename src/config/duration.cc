/*
 * Turns duration texts such as "1h30m" or "-1.5s" into signed nanoseconds. parseDuration reads a
 * bare integer as seconds and hands other texts to parseDurationText; both end in parseUnits,
 * which adds up number-unit pairs from left to right. The sum is an unsigned magnitude until the
 * sign is applied at the end.
 */
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"

namespace config {

namespace {

constexpr uint64_t kNegativeLimit = uint64_t{1} << 63;  // |INT64_MIN|

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Nanoseconds per unit, or 0 for an unknown unit.
uint64_t unitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1000;
  if (unit == "ms") return 1000 * 1000;
  if (unit == "s") return 1000 * 1000 * 1000;
  // The uint64_t factor keeps the product out of int, which 60 * 10^9 would overflow where int has
  // 32 bits.
  if (unit == "m") return uint64_t{60} * 1000 * 1000 * 1000;
  if (unit == "h") return uint64_t{3600} * 1000 * 1000 * 1000;
  return 0;
}

base::Error invalid(std::string_view text) {
  return base::Error(fmt::format("invalid duration \"{}\"", text));
}

base::Error outOfRange(std::string_view text) {
  return base::Error(fmt::format("duration out of range: \"{}\"", text));
}

// Reads `s`; errors quote `text`, the text as the caller gave it.
base::Result<Duration> parseUnits(std::string_view s, std::string_view text) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero alone needs no unit, signed or not; "00" does and fails below.
  if (s == "0") return Duration::zero();
  if (s.empty()) return std::unexpected(invalid(text));

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return std::unexpected(invalid(text));

    // Whole part. Anything beyond |INT64_MIN| cannot fit in any unit.
    uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Tested before multiplying, so whole * 10 + 9 cannot wrap and the second test sees the true
      // value.
      if (whole > kNegativeLimit / 10) return std::unexpected(outOfRange(text));
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kNegativeLimit) return std::unexpected(outOfRange(text));
    }
    bool hasWhole = i > 0;
    s.remove_prefix(i);

    // Fraction. Digits past the eighteenth add less than a nanosecond even
    // to an hour, so they are read and dropped.
    uint64_t fraction = 0;
    uint64_t scale = 1;
    bool hasFraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        // Capping scale at 10^18 keeps both numbers within 64 bits; ".25" gives fraction 25, scale
        // 100.
        if (scale < uint64_t{1000000000000000000}) {
          fraction = fraction * 10 + static_cast<uint64_t>(s[j] - '0');
          scale *= 10;
        }
      }
      hasFraction = j > 0;
      s.remove_prefix(j);
    }
    if (!hasWhole && !hasFraction) return std::unexpected(invalid(text));

    // Unit: everything up to the next number.
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    if (u == 0) {
      return std::unexpected(base::Error(fmt::format("missing unit in duration \"{}\"", text)));
    }
    // In "1h-30m" the unit text is "h-", which is unknown: a sign counts only at the front.
    std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = unitNanos(unitText);
    if (unit == 0) {
      return std::unexpected(
          base::Error(fmt::format("unknown unit \"{}\" in duration \"{}\"", unitText, text)));
    }

    // 128 bits hold 2^63 hours in nanoseconds. "1.5h" gives 3.6e12 + 5 * 3.6e12 / 10 = 5.4e12; the
    // division truncates, so "1.5ns" is 1.
    unsigned __int128 part = static_cast<unsigned __int128>(whole) * unit +
                             static_cast<unsigned __int128>(fraction) * unit / scale;
    // total never exceeds 2^63, so the subtraction cannot wrap.
    if (part > kNegativeLimit - total) return std::unexpected(outOfRange(text));
    total += static_cast<uint64_t>(part);
  }

  // Unsigned wrap-around reaches INT64_MIN without overflowing a signed negation.
  if (negative) return Duration(static_cast<int64_t>(0 - total));  // total <= 2^63
  if (total > kNegativeLimit - 1) return std::unexpected(outOfRange(text));
  return Duration(static_cast<int64_t>(total));
}

}  // namespace

base::Result<Duration> parseDurationText(std::string_view text) { return parseUnits(text, text); }

base::Result<Duration> parseDuration(std::string_view text) {
  // A plain integer, sign allowed, counts seconds.
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  bool plainInteger = !digits.empty();
  for (char c : digits) plainInteger = plainInteger && isDigit(c);
  // "90" is read as "90s", while errors still quote "90".
  if (plainInteger) return parseUnits(std::string(text) + "s", text);
  return parseDurationText(text);
}

}  // namespace config
