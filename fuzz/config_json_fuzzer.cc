// The JSON configuration reader over any text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = config::ParseJSON(text);
  if (!cfg && cfg.error().Message().empty()) std::abort();
  // What a reader accepts goes through validation next at start-up.
  if (cfg) (void)config::Validate(*cfg);
  return 0;
}
