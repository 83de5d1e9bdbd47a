#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace base {

// A JSON text with every "\\u" escape of a lone surrogate written as
// "\\ufffd" (U+FFFD, the character the writer puts for bytes that are not
// UTF-8): a high surrogate not followed by the escape of a low one, or a low
// one without a high one before it. Escaped pairs and everything else stay as
// they are. The parser refuses lone surrogates as syntax errors, though
// JavaScript's JSON.stringify writes them. Returns `text` itself when it has
// none, otherwise a view of `scratch` holding the changed copy (of the same
// length). Backslashes outside strings make the text malformed either way.
std::string_view ReplaceLoneSurrogates(std::string_view text, std::string& scratch);

// Parses one JSON text, lone surrogate escapes read as U+FFFD. Fails with the
// parser's message on malformed input, on text after the value, and on
// nesting deeper than `max_depth`.
Result<boost::json::value> ParseJson(std::string_view text, std::size_t max_depth = 64);

// Matches a record's field to an object's key the way stored records and
// request bodies are read: the exact key first, otherwise a key equal to
// `name` without regard to ASCII letter case (the last such key). Null when
// the object has neither.
const boost::json::value* FindField(const boost::json::object& object, std::string_view name);

// Readers of one field into a record. A missing key or JSON null leaves `out`
// as it is; a value of the wrong type fails with a text naming `name`.
Status ReadString(const boost::json::object& object, std::string_view name, std::string& out);
Status ReadInt(const boost::json::object& object, std::string_view name, int64_t& out);
Status ReadBool(const boost::json::object& object, std::string_view name, bool& out);
Status ReadTime(const boost::json::object& object, std::string_view name, Instant& out);

}  // namespace base
