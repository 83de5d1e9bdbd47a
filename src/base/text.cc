#include "base/text.h"

namespace base {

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
    if (elem == "..") {
      if (out.size() > dotdot) {
        size_t cut = out.rfind('/');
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
