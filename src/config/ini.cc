/*
 * Parses INI text into a map from section to raw key values, and looks values up with their
 * %(name)s references replaced. Parse walks the lines with one index, which values spanning
 * several lines also advance. Replacement waits until Value is called, so a reference may name a
 * key that stands later in the text. Value finds both the starting text and each replacement
 * through RawValue.
 */
#include "config/ini.h"

#include <fmt/format.h>

#include <vector>

namespace config {

namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

std::string_view trimLeft(std::string_view s) {
  std::size_t i = s.find_first_not_of(kSpace);
  return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

std::string_view trim(std::string_view s) {
  s = trimLeft(s);
  std::size_t j = s.find_last_not_of(kSpace);
  return j == std::string_view::npos ? std::string_view() : s.substr(0, j + 1);
}

std::string_view skipByteOrderMark(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return text.substr(3);
  if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF")) return text.substr(2);
  return text;
}

// Lines without their terminators; a "\r" before "\n" belongs to the
// terminator.
std::vector<std::string_view> splitLines(std::string_view text) {
  // The views point into `text`, which must outlive them. Blank lines are kept, so index + 1 is
  // the line number; a final "\n" adds no extra line.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

base::Error lineError(std::string_view what, std::size_t lineNo) {
  return base::Error(fmt::format("{}: line {}", what, lineNo));
}

// A value that is neither quoted literally nor continued: cut at the first
// comment character and stripped of one pair of enclosing quotes.
std::string plainValue(std::string_view value) {
  // The cut comes before the quotes are examined, so quotes do not shield a comment character:
  // "a#b" in double quotes becomes "a with its opening quote kept.
  std::size_t comment = value.find_first_of("#;");
  if (comment != std::string_view::npos) value = trim(value.substr(0, comment));
  // Without the size test a lone quote character would count as both ends of a pair.
  if (value.size() >= 2) {
    for (char quote : {'"', '\''}) {
      if (value.front() == quote && value.back() == quote &&
          value.substr(1, value.size() - 2).find(quote) == std::string_view::npos) {
        return std::string(value.substr(1, value.size() - 2));
      }
    }
  }
  return std::string(value);
}

}  // namespace

base::Result<IniFile> IniFile::Parse(std::string_view text) {
  IniFile file;
  std::vector<std::string_view> lines = splitLines(skipByteOrderMark(text));
  std::string section(kDefaultSection);
  // Creates DEFAULT up front, so HasSection finds it even for an empty text.
  file.sections_[section];

  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Taken before a long value moves i on, so an unclosed quote is reported at the line where it
    // opens.
    const std::size_t lineNo = i + 1;
    std::string_view line = trimLeft(lines[i]);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;

    if (line[0] == '[') {
      std::size_t close = line.rfind(']');
      if (close == std::string_view::npos) {
        return std::unexpected(lineError("unclosed section", lineNo));
      }
      // The name is not trimmed, and "[a]b]" names the section "a]b".
      section.assign(line.substr(1, close - 1));
      // Records a section even if no key follows; a repeated header reopens the earlier section
      // and adds to it.
      file.sections_[section];
      continue;
    }

    // Whichever delimiter comes first wins: "a:b=c" has key "a" and value "b=c".
    std::size_t delimiter = line.find_first_of("=:");
    if (delimiter == std::string_view::npos) {
      return std::unexpected(lineError("key-value delimiter not found", lineNo));
    }
    std::string_view key = trim(line.substr(0, delimiter));
    if (key.empty()) return std::unexpected(lineError("empty key name", lineNo));
    std::string_view value = trim(line.substr(delimiter + 1));

    std::string parsed;
    std::string_view marker = value.starts_with('`')        ? std::string_view("`")
                              : value.starts_with("\"\"\"") ? std::string_view("\"\"\"")
                                                            : std::string_view();
    if (!marker.empty()) {
      // Taken literally up to the last closing mark, across lines if need be.
      std::string_view rest = value.substr(marker.size());
      std::size_t end = rest.rfind(marker);
      if (end != std::string_view::npos) {
        parsed.assign(rest.substr(0, end));
      } else {
        parsed.assign(rest);
        bool closed = false;
        // Lines taken here skip the trimming and comment rules, so one starting with "#" is part
        // of the value. "`a" followed by "b`" gives "a", a newline and "b".
        while (!closed && ++i < lines.size()) {
          std::string_view next = lines[i];
          end = next.rfind(marker);
          parsed += '\n';
          if (end != std::string_view::npos) {
            parsed.append(next.substr(0, end));
            closed = true;
          } else {
            parsed.append(next);
          }
        }
        if (!closed) return std::unexpected(lineError("unclosed quoted value", lineNo));
      }
    } else if (value.ends_with('\\')) {
      parsed.assign(value);
      // Tests the joined text, so an appended line ending in "\" continues too: "a\" then "  b"
      // gives "ab". At the end of the text the backslash is dropped and the value kept. Comment
      // characters and quotes stay in a continued value.
      while (!parsed.empty() && parsed.back() == '\\') {
        parsed.pop_back();
        if (i + 1 >= lines.size()) break;
        parsed.append(trim(lines[++i]));
      }
    } else {
      parsed = plainValue(value);
    }
    file.sections_[section].insert_or_assign(std::string(key), std::move(parsed));
  }
  return file;
}

bool IniFile::HasSection(std::string_view section) const {
  return sections_.find(section) != sections_.end();
}

// The pointer leads into the map, so it is good only while this IniFile lives and the entry stays
// unchanged.
const std::string* IniFile::RawValue(std::string_view section, std::string_view key) const {
  auto s = sections_.find(section);
  if (s == sections_.end()) return nullptr;
  auto k = s->second.find(key);
  return k == s->second.end() ? nullptr : &k->second;
}

// Works on a copy, leaving the stored text raw. With a = 1 and b = 2, "%(a)s:%(b)s" becomes
// "1:%(b)s", then "1:2", and the third round finds no reference and stops.
std::optional<std::string> IniFile::Value(std::string_view section, std::string_view key) const {
  const std::string* raw = RawValue(section, key);
  if (raw == nullptr) return std::nullopt;
  std::string value = *raw;

  for (int round = 0; round < kMaxInterpolationRounds; ++round) {
    // The first "%(name)s" with a non-empty name free of ")".
    std::size_t start = value.find("%(");
    std::size_t close = std::string::npos;
    while (start != std::string::npos) {
      // Candidates such as "%()s" or "%(x)d" are passed over. With no ")" ahead, no later
      // reference can be complete either, so the search ends.
      close = value.find(')', start + 2);
      if (close == std::string::npos) break;
      if (close > start + 2 && close + 1 < value.size() && value[close + 1] == 's') break;
      start = value.find("%(", start + 1);
    }
    if (start == std::string::npos || close == std::string::npos) break;

    std::string reference = value.substr(start, close + 2 - start);
    // A view into `value`, so it must be used before `value` is replaced at the end of the round.
    std::string_view name(value.data() + start + 2, close - start - 2);
    // A key never stands in for itself: a reference to its own name is
    // looked up in the default section only.
    const std::string* target = nullptr;
    // With path = /a in DEFAULT, "path = %(path)s/b" in another section gives "/a/b". Within
    // DEFAULT itself such a reference has no target and stays as written.
    if (!(name == key)) target = RawValue(section, name);
    if (target == nullptr && !(section == kDefaultSection && name == key)) {
      target = RawValue(kDefaultSection, name);
    }
    if (target == nullptr) break;

    std::size_t count = 0;
    for (std::size_t p = value.find(reference); p != std::string::npos;
         p = value.find(reference, p + reference.size())) {
      ++count;
    }
    // References that feed each other would double the text every round;
    // the cap also bounds the work of 99 rounds over one value.
    std::size_t nextSize = value.size() - count * reference.size() + count * target->size();
    if (nextSize > kMaxInterpolatedSize) break;
    std::string next;
    next.reserve(value.size());
    // The search resumes in the old text after each reference, so references brought in by the
    // target wait for the next round.
    std::size_t from = 0;
    for (std::size_t p = value.find(reference); p != std::string::npos;
         p = value.find(reference, from)) {
      next.append(value, from, p - from);
      next.append(*target);
      from = p + reference.size();
    }
    next.append(value, from);
    // Happens when the target is the reference itself, as when another key refers to a and a holds
    // "%(a)s".
    if (next == value) break;
    value = std::move(next);
  }
  return value;
}

}  // namespace config
