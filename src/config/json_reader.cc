// The JSON reader (Boost.JSON through the base helpers).

#include "base/json_reader.h"

#include <fmt/format.h>

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/fields.h"

namespace config {

namespace {

// Deep enough for any configuration; deeper documents are refused by the
// parser before they are built.
constexpr std::size_t kMaxJsonDepth = 64;

// Visitor for forEachField that fills one section from its JSON object. `error` refers to the
// optional in decode that all sections share: once it is set, further calls do nothing, so the
// first failure is the one reported.
struct SectionReader {
  const boost::json::object& object;
  std::optional<base::Error>& error;

  void keep(base::Status status) const {
    if (!status && !error) error = status.error();
  }

  void operator()(std::string_view key, std::string& field) const {
    if (!error) keep(base::ReadString(object, key, field));
  }
  void operator()(std::string_view key, int64_t& field) const {
    if (!error) keep(base::ReadInt(object, key, field));
  }
  void operator()(std::string_view key, bool& field) const {
    if (!error) keep(base::ReadBool(object, key, field));
  }
  // An integer count of nanoseconds.
  void operator()(std::string_view key, Duration& field) const {
    if (error) return;
    // Starts from the present value, so the field keeps it if ReadInt succeeds without writing to
    // nanos.
    int64_t nanos = field.count();
    keep(base::ReadInt(object, key, nanos));
    if (!error) field = Duration(nanos);
  }
  // An array of texts replaces the list whole; a null item is an empty text.
  void operator()(std::string_view key, std::vector<std::string>& field) const {
    if (error) return;
    const boost::json::value* v = base::FindField(object, key);
    // A missing or null list keeps the default, whereas an empty array replaces it with an empty
    // list.
    if (v == nullptr || v->is_null()) return;
    if (!v->is_array()) {
      error = base::Error(fmt::format("json: cannot read field {} as an array of strings", key));
      return;
    }
    // Collected aside, so a bad item leaves the field untouched.
    std::vector<std::string> items;
    for (const boost::json::value& item : v->get_array()) {
      if (item.is_null()) {
        items.emplace_back();
      } else if (item.is_string()) {
        items.emplace_back(item.get_string().data(), item.get_string().size());
      } else {
        error = base::Error(fmt::format("json: cannot read field {} as an array of strings", key));
        return;
      }
    }
    field = std::move(items);
  }
};

// Writes straight into `cfg`. After a failure it may hold values from sections already read, so
// the caller must discard it. Only keys listed in fields.h are looked up; others in the document
// are ignored.
base::Status decode(std::string_view text, Config& cfg) {
  if (base::Status size = internal::checkSize(text); !size) return size;
  // The parser keeps the last of repeated keys in an object.
  base::Result<boost::json::value> root = base::ParseJson(text, kMaxJsonDepth);
  if (!root) return std::unexpected(root.error());
  // A bare null document counts as empty and keeps the defaults.
  if (root->is_null()) return {};
  if (!root->is_object()) return base::Fail("json: the document must be an object");

  std::optional<base::Error> error;
  internal::forEachSection(cfg, [&](std::string_view name, auto& section) {
    // forEachSection cannot be stopped midway, so the remaining sections are passed over here.
    if (error) return;
    const boost::json::value* body = base::FindField(root->get_object(), name);
    if (body == nullptr || body->is_null()) return;
    if (!body->is_object()) {
      error = base::Error(fmt::format("json: cannot read field {} as an object", name));
      return;
    }
    internal::forEachField(section, SectionReader{body->get_object(), error});
  });
  if (error) return std::unexpected(*error);
  return {};
}

}  // namespace

base::Result<Config> ParseJSON(std::string_view text) {
  const Config defaults = DefaultConfig();
  // Both copies come from one DefaultConfig call, so a difference between them after decoding
  // stems from the document. settleGeneratedSecrets needs that to recognize replaced secrets.
  Config cfg = defaults;
  base::Status decoded;
  // Exceptions raised while decoding, such as std::bad_alloc, become ordinary errors with the same
  // prefix as a parse failure.
  try {
    decoded = decode(text, cfg);
  } catch (const std::exception& e) {
    decoded = base::Fail(e.what());
  }
  if (!decoded) {
    return std::unexpected(base::Error::Wrap("parse json config error", decoded.error()));
  }
  internal::settleGeneratedSecrets(defaults, cfg);
  return cfg;
}

base::Result<Config> LoadConfigFromJSON(std::string_view path) {
  base::Result<std::string> text = internal::readFile(path);
  // The prefix differs from the one in ParseJSON, so a message shows whether reading or parsing
  // failed.
  if (!text) return std::unexpected(base::Error::Wrap("read config file error", text.error()));
  return ParseJSON(*text);
}

}  // namespace config
