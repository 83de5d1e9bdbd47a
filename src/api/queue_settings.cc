/*
 * Turns the durations and queue settings a client sends into checked values. ReadQueueSettings
 * parses the body once and looks up each key through one helper, which also records that a setting
 * was given; its text durations go through ReadHoldDuration. The first bad value ends the reading
 * with an error text. Settings read before it are already in the output by then, so callers must
 * not use the output after a failure.
 */
#include "api/queue_settings.h"

#include <fmt/format.h>

#include <boost/json/value.hpp>

#include "base/json_reader.h"
#include "config/config.h"

namespace api {

base::Result<std::chrono::milliseconds> ReadHoldDuration(std::string_view what,
                                                         std::string_view text,
                                                         std::chrono::milliseconds longest) {
  auto d = config::parseDuration(text);
  if (!d) return base::Fail(fmt::format("invalid {}: {}", what, d.error().Message()));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
  // The cast drops fractions, so comparing back with the original finds them: 1.5 ms becomes 1 ms,
  // differs, and is refused. Negative values need their own test, as they pass the upper bound.
  if (d->count() < 0 || ms > longest || ms != *d) {
    return base::Fail(fmt::format("invalid {}: whole milliseconds from 0s to {}h", what,
                                  std::chrono::duration_cast<std::chrono::hours>(longest).count()));
  }
  return ms;
}

base::Status ReadQueueSettings(std::string_view body, models::QueueSettings& out, bool& given) {
  given = false;
  auto value = base::ParseJson(body);
  if (!value) return base::Fail(value.error().Message());
  if (!value->is_object()) return {};
  const auto& o = value->get_object();
  // Null is treated as absent, so a null "hold" still lets "hold_ms" be read.
  auto field = [&](std::string_view key) -> const boost::json::value* {
    const boost::json::value* v = base::FindField(o, key);
    if (v == nullptr || v->is_null()) return nullptr;
    given = true;
    return v;
  };
  // A duration as a text, or its whole milliseconds under "<key>_ms".
  auto duration = [&](std::string_view key, std::string_view ms_key,
                      std::chrono::milliseconds longest,
                      std::chrono::milliseconds& into) -> base::Status {
    // The text form wins: when both keys are there, the millisecond key is neither read nor
    // checked.
    if (const auto* v = field(key)) {
      if (!v->is_string()) {
        return base::Fail(fmt::format("{} must be a duration such as \"30s\"", key));
      }
      auto d = ReadHoldDuration(key, std::string_view(v->get_string()), longest);
      if (!d) return std::unexpected(d.error());
      into = *d;
    } else if (const auto* n = field(ms_key)) {
      // Fractions, texts and numbers beyond int64 all become -1, which the range check below
      // refuses.
      const int64_t ms = n->is_int64() ? n->get_int64() : -1;
      if (ms < 0 || ms > longest.count()) {
        return base::Fail(
            fmt::format("{} must be a whole number from 0 to {}", ms_key, longest.count()));
      }
      into = std::chrono::milliseconds(ms);
    }
    return {};
  };
  if (auto st = duration("hold", "hold_ms", models::kMaxHold, out.Hold); !st) return st;
  if (auto st = duration("delay", "delay_ms", models::kMaxDelay, out.Delay); !st) return st;
  if (const auto* v = field("max_deliveries")) {
    const int64_t n = v->is_int64() ? v->get_int64() : -1;
    if (n < 1 || n > models::kMaxDeliveryLimit) {
      return base::Fail("max_deliveries must be a whole number from 1 to 1000");
    }
    // The default limit is no setting of its own.
    out.MaxDeliveries = n == models::kDefaultMaxDeliveries ? 0 : n;
  }
  // Only the type is checked here; the name is stored as given, even when empty.
  if (const auto* v = field("dead_letter")) {
    if (!v->is_string()) return base::Fail("dead_letter must be the name of a queue");
    out.DeadLetter.assign(v->get_string().data(), v->get_string().size());
  }
  return {};
}

}  // namespace api
