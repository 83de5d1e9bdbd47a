#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace base {

// Appends `text` to `out` as a JSON string: quotes, backslash escapes for
// '"', '\\', \n, \r, \t, \u00XX for other control characters, \u003c \u003e
// \u0026 for < > &, \u2028 \u2029, and \ufffd for every byte that is not part
// of valid UTF-8.
void AppendJsonString(std::string& out, std::string_view text);

// Builds one compact JSON text, byte for byte: keys are written in the order
// they are given (callers that promise byte order sort first), no spaces or
// line breaks. Commas are placed by the writer. Writing an instant whose year
// lies outside 0..9999 spoils the whole text: `Finish` then fails.
//
//   JsonWriter w;
//   w.BeginObject().Key("id").String(id).Key("n").Int(3).EndObject();
//   auto text = std::move(w).Finish();
class JsonWriter {
 public:
  JsonWriter() { out_.reserve(128); }

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view value);
  JsonWriter& Int(int64_t value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  JsonWriter& Time(const Instant& value);
  // An already encoded JSON value, written as it is.
  JsonWriter& Raw(std::string_view json);

  bool Ok() const { return error_.empty(); }
  // The text, or the first error met while writing it.
  Result<std::string> Finish() &&;
  // The text so far (valid only when Ok()).
  const std::string& Text() const { return out_; }

 private:
  void beforeValue();

  std::string out_;
  std::string error_;
  // One bit per open container: set once it holds an element. 64 levels is
  // more than any record or answer of the system nests.
  uint64_t has_element_ = 0;
  int depth_ = 0;
  bool after_key_ = false;
};

}  // namespace base
