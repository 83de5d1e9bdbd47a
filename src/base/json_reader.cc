/*
 * Turns JSON text into Boost.JSON values and copies single fields out of objects into typed
 * variables. ParseJson first passes the text through ReplaceLoneSurrogates, whose result may point
 * into a local scratch string, and then runs the parser under the depth limit. The Read functions
 * look a field up with FindField, treat a missing key and null alike, and check the type before
 * touching their output.
 */
#include "base/json_reader.h"

#include <fmt/format.h>

#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>
#include <cmath>

#include "base/text.h"

namespace base {

namespace {

// The value of four hex digits at `at`, or -1.
int32_t Hex4(std::string_view text, size_t at) {
  if (at + 4 > text.size()) return -1;
  int32_t v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    int32_t d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return -1;
    }
    // "00e9" gives 14 * 16 + 9 = 233.
    v = v * 16 + d;
  }
  return v;
}

bool IsHighSurrogate(int32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(int32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::string_view ReplaceLoneSurrogates(std::string_view text, std::string& scratch) {
  bool changed = false;
  size_t i = text.find('\\');
  while (i != std::string_view::npos && i + 1 < text.size()) {
    // Inside a string every backslash starts an escape of two characters, or
    // six for "\\u": stepping over whole escapes keeps "\\\\u" a backslash.
    size_t next = i + 2;
    if (text[i + 1] == 'u') {
      const int32_t unit = Hex4(text, i + 2);
      if (unit >= 0) next = i + 6;
      bool lone = IsLowSurrogate(unit);
      if (IsHighSurrogate(unit)) {
        const bool paired = i + 12 <= text.size() && text[i + 6] == '\\' && text[i + 7] == 'u' &&
                            IsLowSurrogate(Hex4(text, i + 8));
        if (paired) {
          next = i + 12;
        } else {
          lone = true;
        }
      }
      if (lone) {
        if (!changed) scratch.assign(text.data(), text.size());
        changed = true;
        // Four characters replace four, so offsets found in text stay right for scratch and the
        // search can go on in the unchanged text.
        scratch.replace(i + 2, 4, "fffd");
      }
    }
    i = text.find('\\', next);
  }
  return changed ? std::string_view(scratch) : text;
}

Result<boost::json::value> ParseJson(std::string_view text, std::size_t max_depth) {
  // Must outlive the parser.write call, as text may point into it.
  std::string scratch;
  text = ReplaceLoneSurrogates(text, scratch);
  boost::json::parse_options options;
  options.max_depth = max_depth;
  boost::json::parser parser(boost::json::storage_ptr(), options);
  boost::system::error_code ec;
  parser.write(text.data(), text.size(), ec);
  if (ec) return Fail(ec.message());
  return parser.release();
}

const boost::json::value* FindField(const boost::json::object& object, std::string_view name) {
  const boost::json::value* folded = nullptr;
  const boost::json::value* exact = nullptr;
  // The loop runs to the end: an exact key may come after one that differs only in case.
  for (const auto& kv : object) {
    std::string_view key(kv.key().data(), kv.key().size());
    if (key == name) {
      exact = &kv.value();
    } else if (EqualFoldAscii(key, name)) {
      folded = &kv.value();
    }
  }
  return exact != nullptr ? exact : folded;
}

namespace {

Status WrongType(std::string_view name, std::string_view want) {
  return Fail(fmt::format("json: cannot read field {} as {}", name, want));
}

}  // namespace

Status ReadString(const boost::json::object& object, std::string_view name, std::string& out) {
  const auto* v = FindField(object, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return WrongType(name, "a string");
  out.assign(v->get_string().data(), v->get_string().size());
  return {};
}

Status ReadInt(const boost::json::object& object, std::string_view name, int64_t& out) {
  const auto* v = FindField(object, name);
  if (v == nullptr || v->is_null()) return {};
  // Numbers such as 3.0 are stored as double and integers above INT64_MAX as uint64; both are
  // refused.
  if (v->is_int64()) {
    out = v->get_int64();
    return {};
  }
  return WrongType(name, "an integer");
}

Status ReadBool(const boost::json::object& object, std::string_view name, bool& out) {
  const auto* v = FindField(object, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_bool()) return WrongType(name, "a boolean");
  out = v->get_bool();
  return {};
}

Status ReadTime(const boost::json::object& object, std::string_view name, Instant& out) {
  const auto* v = FindField(object, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return WrongType(name, "an RFC 3339 instant");
  auto t = Instant::ParseRfc3339(std::string_view(v->get_string().data(), v->get_string().size()));
  if (!t) return Fail(t.error());
  out = *t;
  return {};
}

}  // namespace base
