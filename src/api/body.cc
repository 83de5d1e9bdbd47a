/*
 * Turns a request body's JSON into the caller's strings and builds the JSON envelopes for answers.
 * Both ReadBody overloads go through ReadBodyWith, which parses the first value, copies the text
 * fields out and then looks for required ones that are still empty. ReadList appends its lines to
 * the same text, so one refusal can name several missing fields, while a wrong type or an
 * oversized list ends the reading at once. Outputs may be partly filled when an error comes back,
 * so they mean something only on success.
 */
#include "api/body.h"

#include <fmt/format.h>

#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace api {
namespace {

// True for an empty string too. The set is the four whitespace characters JSON allows.
bool IsBlank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

const char* KindOf(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::object:
      return "object";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::null:
      return "null";
    // Covers the int64, uint64 and double kinds, which are all one number type in JSON.
    default:
      return "number";
  }
}

// Reads the first JSON value of `body`, as a streaming decoder does: the
// parse stops at the end of that value.
base::Result<boost::json::value> FirstValue(std::string_view body) {
  if (IsBlank(body)) return base::Fail("EOF");
  std::string scratch;
  // The returned view may point into scratch, so scratch has to live until the parse is over.
  body = base::ReplaceLoneSurrogates(body, scratch);
  boost::json::parse_options options;
  options.max_depth = 64;
  boost::json::stream_parser parser(boost::json::storage_ptr(), options);
  boost::system::error_code ec;
  parser.write_some(body.data(), body.size(), ec);
  // A bare number such as 12 is not done after write_some, because more digits could follow;
  // finish tells the parser that the input has ended. For a body cut short, such as {"a": it
  // reports incomplete.
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec) {
    if (ec == boost::json::error::incomplete) return base::Fail("unexpected EOF");
    return base::Fail(fmt::format("invalid JSON: {}", ec.message()));
  }
  return parser.release();
}

std::string RequiredLine(std::string_view name) {
  return fmt::format("Key: '{0}' Error:Field validation for '{0}' failed on the 'required' tag",
                     name);
}

// The list field of a batch: its entries into list.out, or the refusal;
// `missing` collects its "required" lines.
base::Status ReadList(const boost::json::value& body, const BodyList& list, std::string& missing) {
  // A body that is just null gets this far too and counts as one without the list.
  const boost::json::value* v =
      body.is_object() ? base::FindField(body.get_object(), list.key) : nullptr;
  auto required = [&](std::string_view name) {
    if (!missing.empty()) missing += '\n';
    missing += RequiredLine(name);
  };
  if (v == nullptr || v->is_null()) {
    required(list.name);
    return {};
  }
  if (!v->is_array()) {
    return base::Fail(fmt::format("json: cannot unmarshal {} into field {} of type []string",
                                  KindOf(*v), list.key));
  }
  const auto& array = v->get_array();
  if (array.empty()) {
    required(list.name);
    return {};
  }
  if (array.size() > list.max) {
    return base::Fail(
        fmt::format("{}: at most {} entries, got {}", list.key, list.max, array.size()));
  }
  // From here the output is replaced, not added to; the returns above leave it as it was.
  list.out->clear();
  list.out->reserve(array.size());
  for (std::size_t i = 0; i < array.size(); ++i) {
    const auto& item = array[i];
    if (!item.is_string()) {
      return base::Fail(fmt::format("json: cannot unmarshal {} into field {}[{}] of type string",
                                    KindOf(item), list.key, i));
    }
    // The empty entry is still stored, but its line in `missing` makes ReadBodyWith fail. For
    // ["a",""] and the name Messages, the line names Messages[1].
    if (item.get_string().empty()) required(fmt::format("{}[{}]", list.name, i));
    list.out->emplace_back(item.get_string().data(), item.get_string().size());
  }
  return {};
}

base::Status ReadBodyWith(std::string_view body, std::initializer_list<BodyField> fields,
                          const BodyList* list) {
  auto value = FirstValue(body);
  if (!value) return std::unexpected(value.error());
  if (value->is_object()) {
    const auto& object = value->get_object();
    for (const BodyField& f : fields) {
      const boost::json::value* v = base::FindField(object, f.key);
      if (v == nullptr || v->is_null()) continue;
      if (!v->is_string()) {
        return base::Fail(fmt::format("json: cannot unmarshal {} into field {} of type string",
                                      KindOf(*v), f.key));
      }
      f.out->assign(v->get_string().data(), v->get_string().size());
    }
  } else if (!value->is_null()) {
    return base::Fail(fmt::format("json: cannot unmarshal {} into an object", KindOf(*value)));
  }

  std::string missing;
  // Tests the output string, not the JSON, so absent, null and "" are caught alike, and a value
  // the caller put there beforehand satisfies the requirement.
  for (const BodyField& f : fields) {
    if (!f.required || !f.out->empty()) continue;
    if (!missing.empty()) missing += '\n';
    missing += RequiredLine(f.name);
  }
  if (list != nullptr) {
    if (auto st = ReadList(*value, *list, missing); !st) return st;
  }
  if (!missing.empty()) return base::Fail(std::move(missing));
  return {};
}

}  // namespace

base::Status ReadBody(std::string_view body, std::initializer_list<BodyField> fields) {
  return ReadBodyWith(body, fields, nullptr);
}

base::Status ReadBody(std::string_view body, std::initializer_list<BodyField> fields,
                      const BodyList& list) {
  return ReadBodyWith(body, fields, &list);
}

std::string EnvelopeData(std::string_view data_json) {
  std::string out;
  // The wrapper adds 24 bytes, 8 before the data and 16 after, so the text fits without growing
  // again.
  out.reserve(data_json.size() + 26);
  out += "{\"data\":";
  // Inserted as it is, so it must already be one complete JSON value.
  out += data_json;
  out += ",\"success\":true}";
  return out;
}

std::string EnvelopeOk() { return "{\"success\":true}"; }

std::string EnvelopeError(std::string_view message) {
  std::string out = "{\"message\":";
  base::AppendJsonString(out, message);
  out += ",\"success\":false}";
  return out;
}

}  // namespace api
