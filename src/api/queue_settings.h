#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"
#include "models/models.h"

namespace api {

// Reads a duration a client gives for a hold or a delay: a text as the
// configuration reads durations ("30s", "1.5m", "250ms"), whole
// milliseconds, from 0 to `longest`. `what` names it in the refusal.
[[nodiscard]] base::Result<std::chrono::milliseconds> ReadHoldDuration(
    std::string_view what, std::string_view text, std::chrono::milliseconds longest);

// Reads the queue settings of a request body (a JSON object; other keys are
// ignored, and a body that is not an object gives none): "hold" and "delay"
// as ReadHoldDuration reads them (or "hold_ms"/"delay_ms" as whole numbers,
// the form queues are shown in), "max_deliveries" a whole number from 1 to
// 1000, "dead_letter" a queue's name. Absent or null keys leave their
// setting unset. `given` tells whether any of them was there.
[[nodiscard]] base::Status ReadQueueSettings(std::string_view body, models::QueueSettings& out,
                                             bool& given);

}  // namespace api
