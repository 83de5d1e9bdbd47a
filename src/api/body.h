#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace api {

// One text field of a request body: its name (as error texts show it), its
// JSON key, whether it is required, and where its value goes.
struct BodyField {
  std::string_view name;
  std::string_view key;
  bool required;
  std::string* out;
};

// Reads a request body into `fields`:
// - one JSON value is read, whatever the Content-Type; text after it is ignored;
// - keys match fields exactly first, otherwise without regard to letter case;
//   unknown keys are ignored and null leaves a field empty;
// - an empty (or blank) body fails with "EOF", a body that ends inside a
//   value with "unexpected EOF", malformed JSON or a value of the wrong type
//   with a description of the problem;
// - then every required field that is empty gives the line
//   "Key: '<name>' Error:Field validation for '<name>' failed on the 'required' tag",
//   the lines joined by line feeds.
// The caller answers 400 with the error's text.
[[nodiscard]] base::Status ReadBody(std::string_view body, std::initializer_list<BodyField> fields);

// A list-of-texts field of a request body (a batch): its name, its JSON key,
// the most entries it may hold, and where the entries go. It is required:
// absent, null or empty gives the "required" line of ReadBody.
struct BodyList {
  std::string_view name;
  std::string_view key;
  std::size_t max;
  std::vector<std::string>* out;
};

// ReadBody with one list field besides the text fields. The list must be a
// JSON array of non-empty texts: another kind of value fails as a text
// field of the wrong type does, naming the key ("messages", "messages[3]");
// an empty text gives the "required" line for "<name>[<index>]"; more than
// `max` entries fail with "<key>: at most <max> entries, got <n>".
[[nodiscard]] base::Status ReadBody(std::string_view body, std::initializer_list<BodyField> fields,
                                    const BodyList& list);

// The response envelope, keys in byte order: {"data":...,"success":true},
// {"success":true} and {"message":"...","success":false}.
std::string EnvelopeData(std::string_view data_json);
std::string EnvelopeOk();
std::string EnvelopeError(std::string_view message);

}  // namespace api
