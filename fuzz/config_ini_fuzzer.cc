// The INI configuration reader over any text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = config::ParseINI(text);
  if (!cfg && cfg.error().Message().empty()) std::abort();
  // What a reader accepts goes through validation next at start-up, and is
  // shown to administrators with its secrets masked.
  if (cfg) {
    (void)config::Validate(*cfg);
    for (const auto& shown : config::ShowSettings(*cfg)) {
      if (shown.key == "jwt_secret" && !cfg->Security.JWTSecret.empty() &&
          shown.value != config::kMasked) {
        std::abort();
      }
    }
  }
  return 0;
}
