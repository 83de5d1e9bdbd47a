#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace config {

// An INI document as the configuration reader sees it. Names of sections and
// keys are case-sensitive.
//
// Lines: a byte-order mark (UTF-8 or UTF-16 of either order) at the start is
// skipped; each line loses its leading white space; empty lines and lines
// starting with "#" or ";" are skipped. "[name]" starts a section named by
// the text up to the line's last "]" (text after it is ignored); lines before
// the first header belong to the section "DEFAULT". Any other line is
// "key = value" or "key: value", split at the first "=" or ":".
//
// Values, after trimming: one starting with a backquote or with three double
// quotes runs, literally, to the last matching mark on its line or on a later
// line. One ending in "\" continues on the next line (trimmed), while the
// joined value ends in "\". Otherwise it is cut at its first "#" or ";",
// trimmed again, and loses a pair of enclosing double or single quotes that
// holds no other quote of its kind. A repeated key keeps its last value.
//
// Parse errors name the offending line by number and never quote it, since
// the line may hold a password:
//   "unclosed section: line N", "key-value delimiter not found: line N",
//   "empty key name: line N", "unclosed quoted value: line N".
class IniFile {
 public:
  static constexpr std::string_view kDefaultSection = "DEFAULT";
  // Rounds of %(name)s replacement made for one value.
  static constexpr int kMaxInterpolationRounds = 99;
  // A round of %(name)s replacement whose result would exceed this many
  // bytes is not made: the value stays as it was before that round.
  static constexpr std::size_t kMaxInterpolatedSize = 64 * 1024;

  [[nodiscard]] static base::Result<IniFile> Parse(std::string_view text);

  bool HasSection(std::string_view section) const;

  // The value of `key` in `section` with its %(name)s references replaced:
  // each round replaces every occurrence of the first reference by the raw
  // value of `name` in the same section, else in the DEFAULT section; the
  // rounds stop after 99, at a reference that names no key, when a round
  // changes nothing, or before a round whose result would exceed
  // kMaxInterpolatedSize. Null when the section or key does not exist.
  std::optional<std::string> Value(std::string_view section, std::string_view key) const;

  // The value as parsed, without replacement; null when absent.
  const std::string* RawValue(std::string_view section, std::string_view key) const;

 private:
  using Section = std::map<std::string, std::string, std::less<>>;
  std::map<std::string, Section, std::less<>> sections_;
};

// The typed readings of INI values, each null when the text is not readable:
// a signed 64-bit integer with an optional sign, the prefixes "0x" (base 16),
// "0o" or a bare leading "0" (base 8) and "0b" (base 2), either letter case,
// and underscores between digits; a boolean out of "1", "t", "T", "y", "true",
// "TRUE", "True", "yes", "YES", "Yes", "on", "ON", "On" and "0", "f", "F",
// "n", "false", "FALSE", "False", "no", "NO", "No", "off", "OFF", "Off".
std::optional<int64_t> parseIniInteger(std::string_view text);
std::optional<bool> parseIniBoolean(std::string_view text);

}  // namespace config
