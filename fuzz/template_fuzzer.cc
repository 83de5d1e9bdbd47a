// The template engine: the input is one or more template files (split at
// NUL bytes) parsed beside a fixed layout, then every template is executed
// with a page's values.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "templates/template.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::pair<std::string, std::string>> files;
  files.emplace_back("layout.html",
                     "{{define \"base\"}}<title>{{.title}}</title>{{template \"content\" .}}{{end}}"
                     "{{define \"content\"}}default{{end}}");
  for (int i = 0; i < 4; ++i) {
    size_t nul = input.find('\0');
    files.emplace_back("page" + std::to_string(i) + ".html", std::string(input.substr(0, nul)));
    if (nul == std::string_view::npos) break;
    input.remove_prefix(nul + 1);
  }
  auto set = templates::Templates::Parse(files);
  if (!set) return 0;
  const templates::Templates::Data values = {{"title", "<Queues & \"more\">"}, {"empty", ""}};
  for (const std::string& name : set->Names()) {
    std::string out;
    auto status = set->ExecuteTo(out, name, values);
    if (out.size() > templates::Templates::kMaxOutputBytes) std::abort();
    if (status) {
      auto page = set->Execute(name, values);
      if (!page || *page != out) std::abort();  // executions are repeatable
    }
  }
  return 0;
}
