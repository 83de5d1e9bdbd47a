// The YAML reader (yaml-cpp). yaml-cpp throws; nothing leaves this file as
// an exception.

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/fields.h"
#include "config/ini.h"

namespace config {

namespace {

constexpr std::size_t kMaxFlowNesting = 64;
constexpr std::size_t kMaxLinePrefix = 256;

// yaml-cpp parses recursively and refuses, by itself, nesting near a
// thousand levels, well within a thread's stack. This scan refuses absurd
// nesting sooner and with a plainer message. It estimates depth from the
// flow brackets outside quotes and comments, and from the run of
// indentation and block indicators ("- ", "? ", ": ") that opens a line.
base::Status checkNesting(std::string_view text) {
  std::size_t flow = 0;
  std::size_t line = 1;
  char quote = 0;
  bool atLineStart = true;
  char prev = '\n';
  for (std::size_t i = 0; i < text.size(); prev = text[i], ++i) {
    char c = text[i];
    if (c == '\n') {
      ++line;
      atLineStart = true;
      continue;
    }
    if (quote != 0) {
      atLineStart = false;
      if (quote == '"' && c == '\\') {
        // The escaped character is skipped; a text that ends here has none.
        if (i + 1 < text.size()) ++i;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (atLineStart) {
      atLineStart = false;
      std::size_t run = 0;
      while (i + run < text.size() &&
             std::string_view(" \t-?:").find(text[i + run]) != std::string_view::npos) {
        ++run;
      }
      if (run > kMaxLinePrefix) {
        return base::Fail(fmt::format("yaml: line {}: nesting too deep", line));
      }
    }
    bool tokenStart = prev == ' ' || prev == '\t' || prev == '\n' || prev == '\r' || prev == '[' ||
                      prev == '{' || prev == ',' || prev == ':';
    if (c == '#' && (prev == ' ' || prev == '\t' || prev == '\n' || prev == '\r')) {
      while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
    } else if ((c == '"' || c == '\'') && tokenStart) {
      quote = c;
    } else if (c == '[' || c == '{') {
      if (++flow > kMaxFlowNesting) {
        return base::Fail(
            fmt::format("yaml: line {}: nesting deeper than {} levels", line, kMaxFlowNesting));
      }
    } else if ((c == ']' || c == '}') && flow > 0) {
      --flow;
    }
  }
  return {};
}

// Refuses a key repeated within one mapping, anywhere in the first
// document. Works on parser events, so aliases are never expanded.
class DuplicateKeyCheck : public YAML::EventHandler {
 public:
  std::optional<base::Error> error;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t) override {
    node(mark, std::string("\0null", 5));
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { node(mark, std::nullopt); }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                const std::string& value) override {
    node(mark, value);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    node(mark, std::nullopt);
    frames_.push_back(Frame{false, true, {}});
  }
  void OnSequenceEnd() override { pop(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    node(mark, std::nullopt);
    frames_.push_back(Frame{true, true, {}});
  }
  void OnMapEnd() override { pop(); }

 private:
  struct Frame {
    bool mapping;
    bool expectKey;
    std::map<std::string, int> keyLines;
  };

  // A node starts; `key` is its text when it is a scalar or null.
  void node(const YAML::Mark& mark, std::optional<std::string> key) {
    if (frames_.empty() || !frames_.back().mapping) return;
    Frame& frame = frames_.back();
    if (!frame.expectKey) {
      frame.expectKey = true;
      return;
    }
    frame.expectKey = false;
    if (!key || error) return;
    auto [it, inserted] = frame.keyLines.emplace(std::move(*key), mark.line + 1);
    if (!inserted) {
      std::string shown = it->first == std::string_view("\0null", 5) ? "null" : it->first;
      error =
          base::Error(fmt::format("yaml: line {}: mapping key \"{}\" already defined at line {}",
                                  mark.line + 1, shown, it->second));
    }
  }

  void pop() {
    if (!frames_.empty()) frames_.pop_back();
  }

  std::vector<Frame> frames_;
};

int lineOf(const YAML::Node& node) { return node.Mark().line + 1; }

base::Error typeError(const YAML::Node& node, std::string_view section, std::string_view key,
                      std::string_view want) {
  return base::Error(
      fmt::format("yaml: line {}: {}.{} must be {}", lineOf(node), section, key, want));
}

// A quoted scalar, or one tagged as a string, is text whatever it reads as.
bool isStringScalar(const YAML::Node& node) {
  return node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str";
}

// How a plain scalar reads as an integer: underscores dropped, then a sign
// and the prefixes 0x, 0o, 0b or a bare leading 0.
std::optional<int64_t> plainInteger(const std::string& text) {
  std::string digits;
  for (char c : text) {
    if (c != '_') digits.push_back(c);
  }
  return parseIniInteger(digits);
}

// How a plain scalar reads as a floating-point number: [-+]digits[.digits]
// [e[-+]digits], or .inf / .nan in their YAML spellings.
std::optional<double> plainFloat(const std::string& text) {
  std::string s;
  for (char c : text) {
    if (c != '_') s.push_back(c);
  }
  std::string_view v = s;
  std::string_view body = v;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  for (std::string_view inf : {".inf", ".Inf", ".INF"}) {
    if (body == inf) return v[0] == '-' ? -HUGE_VAL : HUGE_VAL;
  }
  for (std::string_view nan : {".nan", ".NaN", ".NAN"}) {
    if (v == nan) return std::nan("");
  }
  std::size_t i = 0;
  auto digitsAt = [&](std::size_t from) {
    std::size_t n = 0;
    while (from + n < body.size() && body[from + n] >= '0' && body[from + n] <= '9') ++n;
    return n;
  };
  std::size_t whole = digitsAt(i);
  i += whole;
  std::size_t fraction = 0;
  if (i < body.size() && body[i] == '.') {
    fraction = digitsAt(i + 1);
    i += 1 + fraction;
  }
  if (whole == 0 && fraction == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < body.size() && (body[j] == '+' || body[j] == '-')) ++j;
    std::size_t exponent = digitsAt(j);
    if (exponent == 0) return std::nullopt;
    i = j + exponent;
  }
  if (i != body.size()) return std::nullopt;
  return std::strtod(s.c_str(), nullptr);
}

struct SectionReader {
  const YAML::Node& mapping;
  std::string_view section;
  std::optional<base::Error>& error;

  // The value under exactly `key`, or an undefined node.
  std::optional<YAML::Node> find(std::string_view key) const {
    for (auto it = mapping.begin(); it != mapping.end(); ++it) {
      if (it->first.IsScalar() && it->first.Scalar() == key) return it->second;
    }
    return std::nullopt;
  }

  // The value to read, or null when the key is absent, null, or an earlier
  // field failed.
  std::optional<YAML::Node> value(std::string_view key) const {
    if (error) return std::nullopt;
    std::optional<YAML::Node> v = find(key);
    if (!v || v->IsNull()) return std::nullopt;
    return v;
  }

  void fail(const YAML::Node& node, std::string_view key, std::string_view want) const {
    error = typeError(node, section, key, want);
  }

  void operator()(std::string_view key, std::string& field) const {
    auto v = value(key);
    if (!v) return;
    if (!v->IsScalar()) return fail(*v, key, "a text");
    field = v->Scalar();
  }

  // A fraction is cut to its whole part.
  void operator()(std::string_view key, int64_t& field) const {
    auto v = value(key);
    if (!v) return;
    if (!v->IsScalar() || isStringScalar(*v)) return fail(*v, key, "an integer");
    if (auto n = plainInteger(v->Scalar())) {
      field = *n;
      return;
    }
    auto f = plainFloat(v->Scalar());
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    if (!f || !std::isfinite(*f) || *f >= kLimit || *f < -kLimit) {
      return fail(*v, key, "an integer");
    }
    field = static_cast<int64_t>(std::trunc(*f));
  }

  void operator()(std::string_view key, bool& field) const {
    auto v = value(key);
    if (!v) return;
    if (!v->IsScalar()) return fail(*v, key, "a boolean");
    const std::string& s = v->Scalar();
    for (std::string_view t :
         {"true", "True", "TRUE", "y", "Y", "yes", "Yes", "YES", "on", "On", "ON"}) {
      if (s == t) {
        field = true;
        return;
      }
    }
    for (std::string_view f :
         {"false", "False", "FALSE", "n", "N", "no", "No", "NO", "off", "Off", "OFF"}) {
      if (s == f) {
        field = false;
        return;
      }
    }
    fail(*v, key, "a boolean");
  }

  // A text with units; a bare number, which YAML reads as a number, fails.
  void operator()(std::string_view key, Duration& field) const {
    auto v = value(key);
    if (!v) return;
    constexpr std::string_view kWant = "a duration with a unit, such as 30s";
    if (!v->IsScalar()) return fail(*v, key, kWant);
    if (!isStringScalar(*v) && (plainInteger(v->Scalar()) || plainFloat(v->Scalar()))) {
      return fail(*v, key, kWant);
    }
    base::Result<Duration> d = parseDurationText(v->Scalar());
    if (!d) {
      error = base::Error(
          fmt::format("yaml: line {}: {}.{}: {}", lineOf(*v), section, key, d.error().Message()),
          d.error());
      return;
    }
    field = *d;
  }

  // A sequence replaces the list whole; a null item is an empty text.
  void operator()(std::string_view key, std::vector<std::string>& field) const {
    auto v = value(key);
    if (!v) return;
    if (!v->IsSequence()) return fail(*v, key, "a sequence of texts");
    std::vector<std::string> items;
    for (const YAML::Node& item : *v) {
      if (item.IsNull()) {
        items.emplace_back();
      } else if (item.IsScalar()) {
        items.push_back(item.Scalar());
      } else {
        return fail(item, key, "a sequence of texts");
      }
    }
    field = std::move(items);
  }
};

base::Status decode(std::string_view text, Config& cfg) {
  if (base::Status size = internal::checkSize(text); !size) return size;
  if (base::Status nesting = checkNesting(text); !nesting) return nesting;

  std::string owned(text);
  {
    std::istringstream in(owned);
    YAML::Parser parser(in);
    DuplicateKeyCheck check;
    parser.HandleNextDocument(check);
    if (check.error) return std::unexpected(*check.error);
  }

  YAML::Node root = YAML::Load(owned);
  if (!root.IsDefined() || root.IsNull()) return {};
  if (!root.IsMap()) {
    return base::Fail(fmt::format("yaml: line {}: the document must be a mapping", lineOf(root)));
  }

  std::optional<base::Error> error;
  internal::forEachSection(cfg, [&](std::string_view name, auto& section) {
    if (error) return;
    for (auto it = root.begin(); it != root.end(); ++it) {
      if (!it->first.IsScalar() || it->first.Scalar() != name) continue;
      const YAML::Node body = it->second;
      if (body.IsNull()) return;
      if (!body.IsMap()) {
        error = base::Error(
            fmt::format("yaml: line {}: section {} must be a mapping", lineOf(body), name));
        return;
      }
      internal::forEachField(section, SectionReader{body, name, error});
      return;
    }
  });
  if (error) return std::unexpected(*error);
  return {};
}

}  // namespace

base::Result<Config> ParseYAML(std::string_view text) {
  const Config defaults = DefaultConfig();
  Config cfg = defaults;
  base::Status decoded;
  try {
    decoded = decode(text, cfg);
  } catch (const std::exception& e) {
    decoded = base::Fail(e.what());
  } catch (...) {
    decoded = base::Fail("yaml: unknown parser failure");
  }
  if (!decoded) {
    return std::unexpected(base::Error::Wrap("parse yaml config error", decoded.error()));
  }
  internal::settleGeneratedSecrets(defaults, cfg);
  return cfg;
}

base::Result<Config> LoadConfigFromYAML(std::string_view path) {
  base::Result<std::string> text = internal::readFile(path);
  if (!text) return std::unexpected(base::Error::Wrap("read config file error", text.error()));
  return ParseYAML(*text);
}

}  // namespace config
