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

}  // namespace storage
