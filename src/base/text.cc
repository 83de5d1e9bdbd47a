/*
 * Byte-wise text helpers: ASCII case folding, HTML escaping and lexical path cleaning. HtmlEscape
 * only wraps AppendHtmlEscaped, which adds to a string the caller owns. None of them consults the
 * locale or the file system, so bytes above 0x7F pass through unchanged and symbolic links play no
 * part in CleanPath.
 */
#include "base/text.h"

namespace base {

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

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendHtmlEscaped(out, text);
  return out;
}

// `text` must not view `out` itself, since appending may move the buffer the loop is still
// reading.
void AppendHtmlEscaped(std::string& out, std::string_view text, HtmlNul nul) {
  for (char c : text) {
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&#34;");
        break;
      case '\'':
        out.append("&#39;");
        break;
      case '\0':
        if (nul == HtmlNul::kReplace) {
          out.append("\xEF\xBF\xBD");
        } else {
          out.push_back(c);
        }
        break;
      default:
        out.push_back(c);
    }
  }
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  // Where ".." may no longer back up: past the root, or past leading ".."s.
  size_t dotdot = out.size();
  size_t i = rooted ? 1 : 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view elem = path.substr(i, end - i);
    i = end + 1;
    if (elem.empty() || elem == ".") continue;
    // For "a/../../b" the first ".." cuts "a" away, and the second finds nothing to remove and is
    // written out, moving dotdot to 2 so that no later ".." can erase it; the result is "../b".
    if (elem == "..") {
      if (out.size() > dotdot) {
        size_t cut = out.rfind('/');
        // In "/a" the last slash is at 0, below dotdot (1), so the cut moves to 1 and the root
        // slash survives.
        if (cut == std::string::npos || cut < dotdot) cut = dotdot;
        out.resize(cut);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
      continue;
    }
    if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
    out += elem;
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace base
