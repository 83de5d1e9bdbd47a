// The INI reader: values are texts, turned into each field's type by rules
// that keep the default for anything they cannot read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/fields.h"
#include "config/ini.h"

namespace config {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the underscores of `s` (sign already removed) each stand between
// two digits, or between a base prefix and a digit.
bool underscoresOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = lower(s[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

std::optional<int64_t> parseIniInteger(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  const std::string_view unsignedText = s;

  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }

  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    char l = lower(c);
    unsigned digit;
    if (l >= '0' && l <= '9') {
      digit = static_cast<unsigned>(l - '0');
    } else if (l >= 'a' && l <= 'z') {
      digit = static_cast<unsigned>(l - 'a') + 10;
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    if (n > (UINT64_MAX - digit) / base) return std::nullopt;
    n = n * base + digit;
  }
  if (underscores && !underscoresOK(unsignedText)) return std::nullopt;

  constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
  if (negative) {
    if (n > kMinMagnitude) return std::nullopt;
    return static_cast<int64_t>(0 - n);
  }
  if (n > kMinMagnitude - 1) return std::nullopt;
  return static_cast<int64_t>(n);
}

std::optional<bool> parseIniBoolean(std::string_view s) {
  for (std::string_view t :
       {"1", "t", "T", "y", "true", "TRUE", "True", "yes", "YES", "Yes", "on", "ON", "On"}) {
    if (s == t) return true;
  }
  for (std::string_view f :
       {"0", "f", "F", "n", "false", "FALSE", "False", "no", "NO", "No", "off", "OFF", "Off"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

namespace {

// Reads one section's keys into their fields. A missing or empty value, and
// one the field's rule cannot read, leaves the field as it is.
struct SectionReader {
  const IniFile& file;
  std::string_view section;

  std::optional<std::string> value(std::string_view key) const {
    std::optional<std::string> v = file.Value(section, key);
    if (v && v->empty()) return std::nullopt;
    return v;
  }

  void operator()(std::string_view key, std::string& field) const {
    if (auto v = value(key)) field = std::move(*v);
  }
  void operator()(std::string_view key, int64_t& field) const {
    if (auto v = value(key)) {
      if (auto n = parseIniInteger(*v)) field = *n;
    }
  }
  void operator()(std::string_view key, bool& field) const {
    if (auto v = value(key)) {
      if (auto b = parseIniBoolean(*v)) field = *b;
    }
  }
  // A duration parseDuration cannot read keeps the default, as an
  // unreadable integer or boolean does.
  void operator()(std::string_view key, Duration& field) const {
    if (auto v = value(key)) {
      if (auto d = parseDuration(*v)) field = *d;
    }
  }
  // Split at every ","; the pieces are kept exactly, spaces and empty
  // pieces included.
  void operator()(std::string_view key, std::vector<std::string>& field) const {
    if (auto v = value(key)) {
      std::vector<std::string> items;
      std::string_view rest = *v;
      for (;;) {
        std::size_t comma = rest.find(',');
        items.emplace_back(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      field = std::move(items);
    }
  }
};

}  // namespace

base::Result<Config> ParseINI(std::string_view text) {
  if (base::Status size = internal::checkSize(text); !size) {
    return std::unexpected(base::Error::Wrap("read ini config error", size.error()));
  }
  base::Result<IniFile> file = IniFile::Parse(text);
  if (!file) return std::unexpected(base::Error::Wrap("read ini config error", file.error()));

  const Config defaults = DefaultConfig();
  Config cfg = defaults;
  internal::forEachSection(cfg, [&](std::string_view name, auto& section) {
    if (!file->HasSection(name)) return;
    internal::forEachField(section, SectionReader{*file, name});
  });
  internal::settleGeneratedSecrets(defaults, cfg);
  return cfg;
}

base::Result<Config> LoadConfigFromINI(std::string_view path) {
  base::Result<std::string> text = internal::readFile(path);
  if (!text) return std::unexpected(base::Error::Wrap("read ini config error", text.error()));
  return ParseINI(*text);
}

}  // namespace config
