// A separate process for the key-value store's tests.
//
//   badger_test_child open <dir>      tries to open the store and prints
//                                     "ok" or the error text
//   badger_test_child enqueue <dir>   enqueues into queue "crash" until
//                                     killed, printing each identifier once
//                                     its commit has returned
//   badger_test_child mixed <dir>     until killed, four threads enqueue into
//                                     queue "mixed", four dequeue from it and
//                                     acknowledge every other message they get;
//                                     each answered change is printed once it
//                                     is answered: "P <id>", "D <id> <count>",
//                                     "A <id>", and "a <id>" before an
//                                     acknowledgement is asked for
//   badger_test_child fill <dir> <seed>
//                                     enqueues messages of 1-64 KiB into queue
//                                     "fill" until one is refused, then 20 more,
//                                     printing "ok <id>" for each one answered
//                                     and "refused <text>" for each refusal;
//                                     then "full", and after a line on standard
//                                     input one more enqueue, then "done"
//   badger_test_child deadletter <dir> <run>
//                                     until killed, moves messages between
//                                     queues "ping" and "pong", each the
//                                     other's dead-letter queue with a limit
//                                     of one delivery: producers add to
//                                     "ping" ("P <id>" once answered),
//                                     consumers deliver without a hold (the
//                                     move happens with the delivery), with a
//                                     short hold that settles move, and with
//                                     a long hold that they release ("M <id>"
//                                     for each answered delivery or release
//                                     that moved, "S <queue>" for a settle
//                                     that moved); identifiers begin with
//                                     "r<run>-"

#include <fmt/core.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "models/models.h"
#include "storage/badger/storage.h"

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

// Producers, consumers and acknowledgers sharing one queue until killed.
int Mixed(storage::BadgerStorage& store) {
  std::vector<std::thread> threads;
  for (int p = 0; p < 4; ++p) {
    threads.emplace_back([&store, p] {
      for (int i = 0;; ++i) {
        const std::string id = fmt::format("msg-{:02d}-{:08d}", p, i);
        if (store.EnqueueMessage("mixed", models::NewMessage(id, "mixed", "body " + id))) {
          WriteLine("P " + id);
        }
      }
    });
  }
  for (int c = 0; c < 4; ++c) {
    threads.emplace_back([&store] {
      for (int i = 0;; ++i) {
        auto got = store.DequeueMessage("mixed");
        if (!got) continue;
        WriteLine(fmt::format("D {} {}", got->ID, got->Deliveries));
        if (i % 2 != 0) continue;
        WriteLine("a " + got->ID);  // about to acknowledge
        if (store.AcknowledgeMessage("mixed", got->ID)) WriteLine("A " + got->ID);
      }
    });
  }
  for (auto& t : threads) t.join();
  return 0;
}

// Two queues dead-lettering into each other, with every way a move happens,
// until killed.
int DeadLetter(storage::BadgerStorage& store, const std::string& run) {
  using namespace std::chrono_literals;
  for (const auto& [name, other] : {std::pair{"ping", "pong"}, std::pair{"pong", "ping"}}) {
    auto q = models::NewQueue(name);
    q.Settings = models::QueueSettings{.MaxDeliveries = 1, .DeadLetter = other};
    (void)store.CreateQueue(q);  // kept from an earlier run
  }
  auto dequeue = [&store](const std::string& queue, std::chrono::milliseconds hold) {
    return storage::Await<models::Message>([&](auto done) {
      store.DequeueMessage(queue, storage::DeliveryOptions{hold}, std::move(done));
    });
  };
  std::vector<std::thread> threads;
  for (int p = 0; p < 2; ++p) {
    threads.emplace_back([&store, &run, p] {
      for (int i = 0;; ++i) {
        const std::string id = fmt::format("r{}-{}-{:08d}", run, p, i);
        if (store.EnqueueMessage("ping", models::NewMessage(id, "ping", "body " + id))) {
          WriteLine("P " + id);
        }
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  for (const std::string queue : {"ping", "pong"}) {
    // No hold: the delivery moves the message.
    threads.emplace_back([&, queue] {
      for (;;) {
        if (auto m = dequeue(queue, 0ms)) WriteLine("M " + m->ID);
      }
    });
    // A short hold: a settle after it moves the message.
    threads.emplace_back([&, queue] {
      for (;;) {
        (void)dequeue(queue, 1ms);
        auto settled = storage::Await<storage::Settled>(
            [&](auto done) { store.SettleDue(queue, std::move(done)); });
        if (settled && settled->dead_lettered > 0) WriteLine("S " + queue);
      }
    });
    // A long hold, released: the release moves the message.
    threads.emplace_back([&, queue] {
      for (;;) {
        auto m = dequeue(queue, 1h);
        if (!m) continue;
        auto released = storage::Await<models::Message>(
            [&](auto done) { store.ReleaseHold(queue, m->ID, std::move(done)); });
        if (released) WriteLine("M " + released->ID);
      }
    });
  }
  for (auto& t : threads) t.join();
  return 0;
}

// Writes until the disk is full, then a little more, then once it has room;
// `writers` threads at once until it is full.
int Fill(storage::BadgerStorage& store, unsigned seed, int writers) {
  std::mt19937 rng(seed);
  std::atomic<int> n{0};
  auto one = [&](std::mt19937& r) {
    std::uniform_int_distribution<size_t> size(1 << 10, 64 << 10);
    std::uniform_int_distribution<int> letter('a', 'z');
    const int k = n++;
    const std::string id = fmt::format("msg-{:08d}", k);
    std::string body(size(r), 'x');
    // Half the messages compress well, half not at all.
    if ((k + 1) % 2 == 0) {
      for (char& c : body) c = static_cast<char>(letter(r));
    }
    auto put = store.EnqueueMessage("fill", models::NewMessage(id, "fill", body));
    WriteLine(put ? "ok " + id : "refused " + put.error().Message());
    return put.has_value();
  };
  auto fill = [&](std::mt19937& r) {
    while (n < 100000 && one(r)) {
    }
    for (int i = 0; i < 20; ++i) (void)one(r);
  };
  if (writers <= 1) {
    fill(rng);
  } else {
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
      threads.emplace_back([&, w] {
        std::mt19937 r(seed * 64 + static_cast<unsigned>(w));
        fill(r);
      });
    }
    for (auto& t : threads) t.join();
  }
  WriteLine("full");
  std::string line;
  std::getline(std::cin, line);
  // Space was freed: a write works again, within a few tries of the guard's
  // next reading.
  bool ok = false;
  for (int i = 0; i < 50 && !ok; ++i) {
    ok = one(rng);
    if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (auto closed = store.Close(); !closed) WriteLine("close " + closed.error().Message());
  WriteLine(ok ? "done" : "still refused");
  return ok ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string_view mode = argv[1];
  auto store = storage::NewBadgerStorage(argv[2], false);
  if (mode == "open") {
    WriteLine(store ? "ok" : store.error().Message());
    return store ? 0 : 1;
  }
  if (!store) {
    WriteLine("error " + store.error().Message());
    return 2;
  }
  if (mode == "mixed") return Mixed(**store);
  if (mode == "deadletter" && argc == 4) return DeadLetter(**store, argv[3]);
  if (mode == "fill" && (argc == 4 || argc == 5)) {
    return Fill(**store, static_cast<unsigned>(std::stoul(argv[3])),
                argc == 5 ? std::stoi(argv[4]) : 1);
  }
  if (mode != "enqueue") return 2;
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
