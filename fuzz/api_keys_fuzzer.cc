// The api_keys entry reader and the key lookup. The input, split at ","
// as the INI reader splits a list, is read as entries; the whole input is
// also presented as a key to a ring holding one known key.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "auth/api_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> entries;
  for (std::string_view rest = input;;) {
    const size_t comma = rest.find(',');
    entries.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  auto keys = auth::ParseApiKeys(entries);
  if (!keys && !keys.error().Message().starts_with("api_keys entry ")) {
    std::fprintf(stderr, "refusal without the entry's position\n");
    std::abort();
  }
  if (keys) {
    const auth::KeyRing ring(std::move(*keys));
    (void)ring.Find(input);
  }
  static const auth::KeyRing known = [] {
    auto parsed = auth::ParseApiKeys({auth::ApiKeyEntry("svc", "user", "pvx_known")});
    return parsed ? auth::KeyRing(std::move(*parsed)) : auth::KeyRing();
  }();
  const auth::ApiKey* found = known.Find(input);
  if ((found != nullptr) != (input == "pvx_known")) {
    std::fprintf(stderr, "a key was found by the wrong text\n");
    std::abort();
  }
  return 0;
}
