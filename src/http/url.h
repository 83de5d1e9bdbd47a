#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// Text helpers for paths, queries and HTML that the router, the redirect
// form and the file server share. None of them allocate more than their
// result.

// Decodes %XX escapes in a path ("+" stays "+"). Empty when an escape is
// malformed (a lone "%" or non-hex digits).
std::optional<std::string> PathUnescape(std::string_view text);
// PathUnescape but for "%2F" and "%25" (either letter case), which stay
// escaped (as "%2F" and "%25"): the path a router matches when a segment
// may itself hold a "/", each matched segment then decoded with
// PathUnescape.
std::optional<std::string> PathUnescapeForRouting(std::string_view text);
// Decodes a query component: %XX escapes and "+" as a space. Empty when an
// escape is malformed. Cookie values carrying escaped text are read with it.
std::optional<std::string> QueryUnescape(std::string_view text);
// Escapes a decoded path for a URL: letters, digits, "-_.~" and
// "$&+,/:;=@" stay, every other byte becomes %XX (upper-case hex).
std::string PathEscape(std::string_view path);
// Escapes a value for a URL query component: letters, digits and "-_.~"
// stay, a space becomes "+", every other byte %XX (upper-case hex).
std::string QueryEscape(std::string_view text);
// Replaces every byte outside ASCII by %XX.
std::string HexEscapeNonAscii(std::string_view text);

// Splits a raw query ("a=1&b=x+y") into decoded name/value pairs in order.
// Pairs that hold a ";" or a malformed escape are skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw_query);

// The standard reason phrase of a status ("Not Found"); empty for unknown codes.
std::string_view StatusText(int status);

}  // namespace http
