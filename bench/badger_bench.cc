// Throughput and costs of the key-value store, with synchronous commits on
// the disk that holds the temporary directory (every answer waits for the
// log sync that covers it).
//
//   BM_Enqueue, BM_Dequeue, BM_Acknowledge   operations per second, 1 and
//                                            16 threads on one queue
//   BM_DequeueExhaustedHead/<n>              one dequeue behind n messages
//                                            whose deliveries are used up
//   BM_DequeueHeldHead/<n>                   one dequeue behind n messages
//                                            on hold: about what one costs on
//                                            a queue without them
//   BM_DequeueHeldHeadInMemory/<n>           the same without the disk (a
//                                            store in memory, the holds put
//                                            on by its own consumes): the CPU
//                                            cost alone
//   BM_DeleteQueue/<n>                       deleting a queue of n messages
//                                            in one batch
//   BM_DeleteQueueUnderProducers             the same while 32 producers
//                                            write into the queue
//   BM_Open/<n>/<bytes>                      opening a directory that holds
//                                            n messages of <bytes> of one
//                                            queue (CPU time of every thread)
//   BM_OpenOldLayout/<n>/<bytes>             the first opening of such a
//                                            directory written before index
//                                            entries carried states: every
//                                            record is read, the index
//                                            rewritten once
//
// Queues are filled straight into the data directory in the store's layout
// (unsynced, in large batches) before the store opens it, so only the
// measured operations pay for synchronous commits.

#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "models/models.h"
#include "storage/badger/keys.h"
#include "storage/badger/storage.h"
#include "storage/message_state.h"

namespace {

namespace fs = std::filesystem;

const fs::path& BenchDir() {
  static const fs::path dir =
      fs::temp_directory_path() / fmt::format("parvox-badger-bench-{}", ::getpid());
  return dir;
}

std::string Id(int64_t n) { return fmt::format("msg-{:016x}", n); }

models::Message MakeMessage(int64_t n, const std::string& queue, size_t bytes = 0) {
  std::string content = fmt::format("payload of message {} with some text", n);
  if (bytes > content.size()) content.resize(bytes, 'x');
  return models::NewMessage(Id(n), queue, std::move(content));
}

enum class Layout { kCurrent, kOld };

// Writes messages first..first+count-1 of `queue`, and the queue record, into
// the data directory in the store's layout (or in the layout from before
// index entries carried states). The first `exhausted` of them have used up
// their deliveries; the rest may be delivered `max_deliveries` times.
bool Prefill(const std::string& dir, const std::string& queue, int64_t first, int64_t count,
             int64_t exhausted, int64_t max_deliveries = models::kDefaultMaxDeliveries,
             size_t bytes = 0, Layout layout = Layout::kCurrent) {
  rocksdb::Options options;
  options.create_if_missing = true;
  rocksdb::DB* raw = nullptr;
  if (!rocksdb::DB::Open(options, dir, &raw).ok()) return false;
  std::unique_ptr<rocksdb::DB> db(raw);
  rocksdb::WriteBatch batch;
  batch.Put("queue:" + queue, *models::ToJson(models::NewQueue(queue)));
  if (layout == Layout::kCurrent) {
    batch.Put(std::string(storage::kv::kLayoutKey), std::string(storage::kv::kLayoutStatesInIndex));
  }
  for (int64_t i = 0; i < count; ++i) {
    models::Message m = MakeMessage(first + i, queue, bytes);
    m.MaxDeliveries = max_deliveries;
    if (i < exhausted) {
      m.Status = models::kStatusDelivered;
      m.Deliveries = m.MaxDeliveries;
    }
    batch.Put("message:" + m.ID, *models::ToJson(m));
    batch.Put(
        "queuemsg:" + queue + ":" + m.ID,
        layout == Layout::kCurrent ? storage::kv::IndexValue(m.ID, storage::StateOf(m)) : m.ID);
    if (batch.Count() >= 20'000) {
      if (!db->Write(rocksdb::WriteOptions(), &batch).ok()) return false;
      batch.Clear();
    }
  }
  return db->Write(rocksdb::WriteOptions(), &batch).ok() && db->Close().ok();
}

// The store the threads of one benchmark run share.
std::unique_ptr<storage::BadgerStorage> g_store;

// Opens a fresh store on a directory filled with `count` messages of queue
// "q" (the first `exhausted` used up). Thread 0 only.
bool OpenFresh(benchmark::State& state, int64_t count, int64_t exhausted = 0,
               int64_t max_deliveries = models::kDefaultMaxDeliveries) {
  std::error_code ec;
  fs::remove_all(BenchDir(), ec);
  const std::string dir = (BenchDir() / "db").string();
  fs::create_directories(dir, ec);
  if (count > 0 && !Prefill(dir, "q", 0, count, exhausted, max_deliveries)) {
    state.SkipWithError("prefill failed");
    return false;
  }
  auto store = storage::NewBadgerStorage(dir, false);
  if (!store) {
    state.SkipWithError(store.error().Message().c_str());
    return false;
  }
  g_store = std::move(*store);
  // The queue exists before the threads start, as a queue in use does.
  if (count == 0 && !g_store->CreateQueue(models::NewQueue("q"))) {
    state.SkipWithError("CreateQueue failed");
    return false;
  }
  return true;
}

void CloseStore() {
  if (g_store) (void)g_store->Close();
  g_store.reset();
  std::error_code ec;
  fs::remove_all(BenchDir(), ec);
}

void BM_Enqueue(benchmark::State& state) {
  if (state.thread_index() == 0) OpenFresh(state, 0);
  int64_t n = int64_t{state.thread_index()} << 32;
  for (auto _ : state) {
    auto done = g_store->EnqueueMessage("q", MakeMessage(n++, "q"));
    if (!done) state.SkipWithError(done.error().Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) CloseStore();
}
BENCHMARK(BM_Enqueue)->Threads(1)->Iterations(1000)->UseRealTime();
BENCHMARK(BM_Enqueue)->Threads(16)->Iterations(300)->UseRealTime();

// Each thread produces into a queue of its own: commits share no key and so
// share disk syncs.
void BM_EnqueueOwnQueues(benchmark::State& state) {
  // Only thread 0 may touch the store before the loop starts.
  if (state.thread_index() == 0 && OpenFresh(state, 0)) {
    for (int t = 0; t < state.threads(); ++t) {
      if (!g_store->CreateQueue(models::NewQueue(fmt::format("q{}", t))))
        state.SkipWithError("CreateQueue failed");
    }
  }
  const std::string queue = fmt::format("q{}", state.thread_index());
  int64_t n = int64_t{state.thread_index()} << 32;
  for (auto _ : state) {
    auto done = g_store->EnqueueMessage(queue, MakeMessage(n++, queue));
    if (!done) state.SkipWithError(done.error().Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) CloseStore();
}
BENCHMARK(BM_EnqueueOwnQueues)->Threads(16)->Iterations(300)->UseRealTime();

// All threads consume one queue, as consumers of one queue do: they take
// turns at the same head message under the queue's lock and share the log's
// syncs. items_per_second counts deliveries. The head message never runs out
// of deliveries, so no used-up messages pile up in front of it
// (BM_DequeueExhaustedHead measures those).
void BM_Dequeue(benchmark::State& state) {
  if (state.thread_index() == 0) OpenFresh(state, 1'000, 0, int64_t{1} << 40);
  int64_t delivered = 0;
  for (auto _ : state) {
    auto m = g_store->DequeueMessage("q");
    if (m) {
      ++delivered;
    } else {
      state.SkipWithError(m.error().Message().c_str());
    }
  }
  state.SetItemsProcessed(delivered);
  if (state.thread_index() == 0) CloseStore();
}
BENCHMARK(BM_Dequeue)->Threads(1)->Iterations(1000)->UseRealTime();
BENCHMARK(BM_Dequeue)->Threads(16)->Iterations(100)->UseRealTime();

// Each thread acknowledges messages of its own.
void BM_Acknowledge(benchmark::State& state) {
  const int64_t per_thread = static_cast<int64_t>(state.max_iterations);
  if (state.thread_index() == 0) OpenFresh(state, per_thread * state.threads());
  int64_t n = per_thread * state.thread_index();
  for (auto _ : state) {
    auto done = g_store->AcknowledgeMessage("q", Id(n++));
    if (!done) state.SkipWithError(done.error().Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) CloseStore();
}
BENCHMARK(BM_Acknowledge)->Threads(1)->Iterations(1000)->UseRealTime();
BENCHMARK(BM_Acknowledge)->Threads(16)->Iterations(300)->UseRealTime();

// A dequeue walks its queue from the head and reads every message it passes,
// so used-up messages at the head cost every dequeue until acknowledged.
void BM_DequeueExhaustedHead(benchmark::State& state) {
  const int64_t exhausted = state.range(0);
  if (!OpenFresh(state, exhausted + 1, exhausted, int64_t{1} << 40)) return;
  const std::string live = Id(exhausted);
  for (auto _ : state) {
    auto m = g_store->DequeueMessage("q");
    if (!m || m->ID != live) state.SkipWithError("dequeue missed the live message");
  }
  state.SetItemsProcessed(state.iterations());
  CloseStore();
}
BENCHMARK(BM_DequeueExhaustedHead)
    ->Arg(0)
    ->Arg(100)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Writes `held` messages on hold for an hour (one delivery each) and then
// `live` deliverable ones into queue "q", in the store's layout.
bool PrefillHeld(const std::string& dir, int64_t held, int64_t live) {
  rocksdb::Options options;
  options.create_if_missing = true;
  rocksdb::DB* raw = nullptr;
  if (!rocksdb::DB::Open(options, dir, &raw).ok()) return false;
  std::unique_ptr<rocksdb::DB> db(raw);
  rocksdb::WriteBatch batch;
  batch.Put("queue:q", *models::ToJson(models::NewQueue("q")));
  batch.Put(std::string(storage::kv::kLayoutKey), std::string(storage::kv::kLayoutStatesInIndex));
  const base::Instant until = storage::After(base::Now(), std::chrono::hours(1));
  for (int64_t i = 0; i < held + live; ++i) {
    models::Message m = MakeMessage(i, "q");
    m.MaxDeliveries = int64_t{1} << 40;
    storage::MessageState state = storage::MessageState::kPending;
    if (i < held) {
      m.Deliver(base::Now());
      m.AvailableAt = until;
      state = storage::MessageState::kOnHold;
    }
    batch.Put("message:" + m.ID, *models::ToJson(m));
    batch.Put("queuemsg:q:" + m.ID,
              storage::kv::IndexValue(m.ID, state, storage::kv::NanosOf(until)));
    if (batch.Count() >= 20'000) {
      if (!db->Write(rocksdb::WriteOptions(), &batch).ok()) return false;
      batch.Clear();
    }
  }
  return db->Write(rocksdb::WriteOptions(), &batch).ok() && db->Close().ok();
}

// A delivery passes messages on hold without reading them (the cursor goes
// past them once, by their kept state), so n held messages at the head cost
// a consume nothing: BM_DequeueHeldHead/100000 runs about as fast as /0.
// Each dequeue is without a hold, so the live message stays deliverable.
void BM_DequeueHeldHead(benchmark::State& state) {
  const int64_t held = state.range(0);
  std::error_code ec;
  fs::remove_all(BenchDir(), ec);
  const std::string dir = (BenchDir() / "db").string();
  fs::create_directories(dir, ec);
  if (!PrefillHeld(dir, held, 1)) {
    state.SkipWithError("prefill failed");
    return;
  }
  auto store = storage::NewBadgerStorage(dir, false);
  if (!store) {
    state.SkipWithError(store.error().Message().c_str());
    return;
  }
  g_store = std::move(*store);
  const std::string live = Id(held);
  const storage::DeliveryOptions no_hold{std::chrono::milliseconds(0)};
  for (auto _ : state) {
    auto m = storage::Await<models::Message>(
        [&](auto done) { g_store->DequeueMessage("q", no_hold, std::move(done)); });
    if (!m || m->ID != live) state.SkipWithError("dequeue missed the live message");
  }
  state.SetItemsProcessed(state.iterations());
  CloseStore();
}
BENCHMARK(BM_DequeueHeldHead)
    ->Arg(0)
    ->Arg(100'000)
    ->Iterations(1000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The same in memory, where no sync hides the cost of a consume: the held
// messages are put on hold by consumes of the store itself, so that the
// cursor has walked past them as it does in a running queue.
void BM_DequeueHeldHeadInMemory(benchmark::State& state) {
  const int64_t held = state.range(0);
  auto store = storage::NewBadgerStorage("held-head", /*in_memory=*/true);
  if (!store) {
    state.SkipWithError(store.error().Message().c_str());
    return;
  }
  storage::BadgerStorage& s = **store;
  auto dequeue = [&](std::chrono::milliseconds hold) {
    return storage::Await<models::Message>(
        [&](auto done) { s.DequeueMessage("q", storage::DeliveryOptions{hold}, std::move(done)); });
  };
  for (int64_t first = 0; first <= held; first += 10'000) {
    std::vector<models::Message> batch;
    for (int64_t i = first; i < std::min(first + 10'000, held + 1); ++i) {
      batch.push_back(MakeMessage(i, "q"));
      batch.back().MaxDeliveries = int64_t{1} << 40;
    }
    auto put = storage::Await<void>(
        [&](auto done) { s.EnqueueMessages("q", std::move(batch), std::move(done)); });
    if (!put) state.SkipWithError(put.error().Message().c_str());
  }
  for (int64_t i = 0; i < held; ++i) {
    if (!dequeue(std::chrono::hours(1))) state.SkipWithError("holding failed");
  }
  const std::string live = Id(held);
  for (auto _ : state) {
    auto m = dequeue(std::chrono::milliseconds(0));
    if (!m || m->ID != live) state.SkipWithError("dequeue missed the live message");
  }
  state.SetItemsProcessed(state.iterations());
  (void)s.Close();
}
BENCHMARK(BM_DequeueHeldHeadInMemory)
    ->Arg(0)
    ->Arg(100'000)
    ->Iterations(20'000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The whole queue goes in one batch; its memory grows with the queue.
void BM_DeleteQueue(benchmark::State& state) {
  const int64_t count = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    if (!OpenFresh(state, count)) return;
    state.ResumeTiming();
    auto done = g_store->DeleteQueue("q");
    state.PauseTiming();
    if (!done) state.SkipWithError(done.error().Message().c_str());
    auto total = g_store->GetTotalMessages();
    if (!total || *total != 0) state.SkipWithError("messages left after DeleteQueue");
    CloseStore();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_DeleteQueue)
    ->Arg(1'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Deleting a queue of 10,000 messages while 32 producers write into it
// without pause: the deletion takes its turn at the queue's lock, so it
// finishes in about the time it takes alone, however busy the queue is.
void BM_DeleteQueueUnderProducers(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    if (!OpenFresh(state, 10'000)) return;
    std::atomic<bool> stop{false};
    std::atomic<int64_t> produced{0};
    std::vector<std::thread> producers;
    for (int t = 0; t < 32; ++t) {
      producers.emplace_back([&, t] {
        for (int64_t n = (int64_t{t} + 1) << 32; !stop.load(); ++n) {
          if (g_store->EnqueueMessage("q", MakeMessage(n, "q"))) ++produced;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    state.ResumeTiming();
    auto done = g_store->DeleteQueue("q");
    state.PauseTiming();
    stop = true;
    for (auto& p : producers) p.join();
    if (!done) state.SkipWithError(done.error().Message().c_str());
    state.counters["produced"] = static_cast<double>(produced.load());
    CloseStore();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DeleteQueueUnderProducers)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Opening reads every queue record and index entry back, and no message
// record. A third of the messages have had one delivery, a third are used
// up. CPU time counts every thread of the process.
void BM_Open(benchmark::State& state) {
  const int64_t count = state.range(0);
  const auto bytes = static_cast<size_t>(state.range(1));
  std::error_code ec;
  fs::remove_all(BenchDir(), ec);
  const std::string dir = (BenchDir() / "db").string();
  fs::create_directories(dir, ec);
  if (!Prefill(dir, "q", 0, count, count / 3, models::kDefaultMaxDeliveries, bytes)) {
    state.SkipWithError("prefill failed");
    return;
  }
  for (auto _ : state) {
    auto store = storage::NewBadgerStorage(dir, false);
    state.PauseTiming();
    if (!store) {
      state.SkipWithError(store.error().Message().c_str());
      break;
    }
    auto held = (*store)->GetMessageCount("q");
    if (!held || *held != count) state.SkipWithError("messages missing after opening");
    (void)(*store)->Close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
  fs::remove_all(BenchDir(), ec);
}
BENCHMARK(BM_Open)
    ->Args({1'000'000, 64})
    ->Args({1'000'000, 4096})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The first opening of a directory from before index entries carried
// states: every message record is read, as every opening did then, and the
// index entries are rewritten once.
void BM_OpenOldLayout(benchmark::State& state) {
  const int64_t count = state.range(0);
  const auto bytes = static_cast<size_t>(state.range(1));
  std::error_code ec;
  const std::string dir = (BenchDir() / "db").string();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(BenchDir(), ec);
    fs::create_directories(dir, ec);
    if (!Prefill(dir, "q", 0, count, count / 3, models::kDefaultMaxDeliveries, bytes,
                 Layout::kOld)) {
      state.SkipWithError("prefill failed");
      break;
    }
    state.ResumeTiming();
    auto store = storage::NewBadgerStorage(dir, false);
    state.PauseTiming();
    if (!store) {
      state.SkipWithError(store.error().Message().c_str());
      break;
    }
    auto held = (*store)->GetMessageCount("q");
    if (!held || *held != count) state.SkipWithError("messages missing after opening");
    (void)(*store)->Close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
  fs::remove_all(BenchDir(), ec);
}
BENCHMARK(BM_OpenOldLayout)
    ->Args({100'000, 4096})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
