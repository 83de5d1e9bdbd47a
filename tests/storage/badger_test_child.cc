// A separate process for the key-value store's tests.
//
//   badger_test_child open <dir>      tries to open the store and prints
//                                     "ok" or the error text
//   badger_test_child enqueue <dir>   enqueues into queue "crash" until
//                                     killed, printing each identifier once
//                                     its commit has returned

#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "models/models.h"
#include "storage/badger_storage.h"

namespace {

void WriteLine(const std::string& text) {
  const std::string line = text + "\n";
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string_view mode = argv[1];
  auto store = storage::NewBadgerStorage(argv[2], false);
  if (mode == "open") {
    WriteLine(store ? "ok" : store.error().Message());
    return store ? 0 : 1;
  }
  if (mode != "enqueue" || !store) return 2;
  for (int i = 0;; ++i) {
    const std::string id = fmt::format("msg-{:08d}", i);
    auto done = (*store)->EnqueueMessage("crash", models::NewMessage(id, "crash", "body " + id));
    if (!done) {
      WriteLine("error " + done.error().Message());
      return 1;
    }
    WriteLine(id);
  }
}
