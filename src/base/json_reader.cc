#include "base/json_reader.h"

#include <cmath>

#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

namespace base {

Result<boost::json::value> ParseJson(std::string_view text, std::size_t max_depth) {
  boost::json::parse_options options;
  options.max_depth = max_depth;
  boost::json::parser parser(boost::json::storage_ptr(), options);
  boost::system::error_code ec;
  parser.write(text.data(), text.size(), ec);
  if (ec) return Fail(ec.message());
  return parser.release();
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const boost::json::value* FindField(const boost::json::object& object, std::string_view name) {
  const boost::json::value* folded = nullptr;
  const boost::json::value* exact = nullptr;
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
