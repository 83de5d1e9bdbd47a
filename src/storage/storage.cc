/*
 * Gives the shared storage errors their single definition and supplies the default
 * CountAllMessageStates, which takes the queues from ListQueues and adds up one CountMessageStates
 * answer for each. These are separate operations, so the total is not a snapshot of one instant.
 */
#include "storage/storage.h"

namespace storage {

const Error ErrQueueNotFound("queue not found");
const Error ErrMessageNotFound("message not found");
const Error ErrNodeNotFound("node not found");
const Error ErrQueueAlreadyExists("queue already exists");
const Error ErrUserNotFound("user not found");
const Error ErrMessageAlreadyExists("message already exists");
const Error ErrStoreBusy("store busy");
const Error ErrApiKeyNotFound("api key not found");
const Error ErrApiKeyAlreadyExists("api key already exists");

Error ConfigNotFound() { return Error("config not found"); }

Result<MessageStateCounts> Storage::CountAllMessageStates() {
  auto queues = ListQueues();
  if (!queues) return std::unexpected(queues.error());
  MessageStateCounts total;
  if (!*queues) return total;
  for (const models::Queue& q : **queues) {
    auto counts = CountMessageStates(q.Name);
    if (!counts) {
      if (counts.error().Is(ErrQueueNotFound)) continue;
      // Any other error discards the sums so far, so a caller never takes a partial total for the
      // whole.
      return std::unexpected(counts.error());
    }
    total.held += counts->held;
    total.pending += counts->pending;
    total.delivered += counts->delivered;
    total.exhausted += counts->exhausted;
    total.on_hold += counts->on_hold;
    total.delayed += counts->delayed;
  }
  return total;
}

}  // namespace storage
