// The JSON request-body reader with the fields of a produce request.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string queue, message, producer;
  auto read = api::ReadBody(body, {{"queue", "queue", true, &queue},
                                   {"message", "message", true, &message},
                                   {"producer", "producer", false, &producer}});
  // A body that passes has every required field.
  if (read && (queue.empty() || message.empty())) std::abort();
  if (!read && read.error().Message().empty()) std::abort();
  // The error envelope must take any text the reader gives.
  if (!read) (void)api::EnvelopeError(read.error().Message());
  return 0;
}
