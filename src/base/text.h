#pragma once

#include <string>
#include <string_view>

namespace base {

// Text helpers shared by subsystems that know nothing of each other (the
// HTTP layer, the stores, the template engine, the JSON readers).

// True when `a` and `b` are equal without regard to ASCII letter case.
bool EqualFoldAscii(std::string_view a, std::string_view b);
// `text` with the ASCII letters A-Z made lower-case; other bytes stay.
std::string LowerAscii(std::string_view text);

// `text` with & < > " ' replaced by entities ("&amp;", "&lt;", "&gt;",
// "&#34;", "&#39;"), for HTML text and quoted attribute values.
std::string HtmlEscape(std::string_view text);
// What AppendHtmlEscaped makes of a NUL byte: the byte itself, or U+FFFD (as
// a browser reads it).
enum class HtmlNul { kKeep, kReplace };
// Appends `text` to `out` escaped as HtmlEscape does, NUL as `nul` says.
void AppendHtmlEscaped(std::string& out, std::string_view text, HtmlNul nul = HtmlNul::kKeep);

// The shortest path equal to `path` by purely lexical processing: runs of "/"
// become one, "." elements go, ".." removes the element before it (and is
// dropped at the root of a rooted path). A rooted path stays rooted; an
// empty result is ".". The trailing slash is not kept.
std::string CleanPath(std::string_view path);

}  // namespace base
