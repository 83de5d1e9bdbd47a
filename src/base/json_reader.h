#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/error.h"
#include "base/time.h"

namespace base {

// Parses one JSON text. Fails with the parser's message on malformed input,
// on text after the value, and on nesting deeper than `max_depth`.
Result<boost::json::value> ParseJson(std::string_view text, std::size_t max_depth = 64);

// Matches a record's field to an object's key the way stored records and
// request bodies are read: the exact key first, otherwise a key equal to
// `name` without regard to ASCII letter case (the last such key). Null when
// the object has neither.
const boost::json::value* FindField(const boost::json::object& object, std::string_view name);

bool EqualFoldAscii(std::string_view a, std::string_view b);

// Readers of one field into a record. A missing key or JSON null leaves `out`
// as it is; a value of the wrong type fails with a text naming `name`.
Status ReadString(const boost::json::object& object, std::string_view name, std::string& out);
Status ReadInt(const boost::json::object& object, std::string_view name, int64_t& out);
Status ReadBool(const boost::json::object& object, std::string_view name, bool& out);
Status ReadTime(const boost::json::object& object, std::string_view name, Instant& out);

}  // namespace base
