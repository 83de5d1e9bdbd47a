// The readers of stored records. A record read back from any text must
// write a JSON form that reads back to the same record.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "models/models.h"

namespace {

template <typename Record, typename Reader>
void RoundTrip(std::string_view text, Reader read) {
  base::Result<Record> record = read(text);
  if (!record) return;
  base::Result<std::string> json = models::ToJson(*record);
  if (!json) return;  // a record the writer refuses is never stored
  base::Result<Record> again = read(*json);
  if (!again) {
    std::fprintf(stderr, "written form does not read back: %s\n%s\n", json->c_str(),
                 again.error().Message().c_str());
    std::abort();
  }
  if (!(*again == *record)) {
    std::fprintf(stderr, "written form reads back differently: %s\n", json->c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  RoundTrip<models::Message>(text, models::MessageFromJson);
  RoundTrip<models::Queue>(text, models::QueueFromJson);
  RoundTrip<models::User>(text, models::UserFromJson);
  RoundTrip<models::Node>(text, models::NodeFromJson);
  RoundTrip<models::Stats>(text, models::StatsFromJson);
  RoundTrip<models::Config>(text, models::ConfigFromJson);
  return 0;
}
