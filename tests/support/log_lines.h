#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace testing_support {

// Whether one line of `log` holds every one of `parts`, so a test can ask
// for a line's fields whatever their order.
inline bool AnyLineHasAll(const std::string& log, const std::vector<std::string>& parts) {
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    bool all = true;
    for (const std::string& part : parts) all = all && line.find(part) != std::string::npos;
    if (all) return true;
  }
  return false;
}

}  // namespace testing_support
