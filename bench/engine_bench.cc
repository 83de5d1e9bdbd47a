// The messaging path through the engine over the in-memory store, logger at
// its default level (info, so the debug lines of the path are dropped):
// produce+consume+acknowledge by known clients, from one and from several
// threads, and the store alone for comparison. The engine's share (identifiers,
// message making, registry refreshes) should stay a small part of the store's.
//
// BM_Turns runs the path as the server's I/O threads do, on both stores:
// each thread writes a turn of requests through the completion forms, then
// syncs once for the turn (the on-disk store under $TMPDIR, default
// /var/tmp: it must be a disk for the figure to mean anything).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/engine.h"
#include "storage/badger/storage.h"
#include "storage/memory_storage.h"

namespace {

// "<prefix><n>"; built by appending, which also keeps g++ 12's -Wrestrict
// false alarm on `"text" + std::to_string(n)` at -O3 away.
std::string Name(std::string prefix, int64_t n) {
  prefix += std::to_string(n);
  return prefix;
}

// Shared by the threads of one run; made by thread 0.
storage::MemoryStorage* g_store = nullptr;
core::MessageEngine* g_engine = nullptr;

void Setup(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  g_store = new storage::MemoryStorage();
  g_engine = core::NewMessageEngine(*g_store).release();
}
void Teardown(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  delete g_engine;
  delete g_store;
}

void BM_ProduceConsumeAck(benchmark::State& state) {
  const std::string queue = Name("q", state.thread_index());
  const std::string producer = Name("prod-", state.thread_index());
  const std::string consumer = Name("cons-", state.thread_index());
  const std::string content(100, 'x');
  for (auto _ : state) {
    auto id = g_engine->ProduceMessage(queue, content, producer, "10.0.0.1");
    auto m = g_engine->ConsumeMessage(queue, consumer, "10.0.0.2");
    if (!id || !m) {
      state.SkipWithError("engine failed");
      return;
    }
    benchmark::DoNotOptimize(g_engine->AcknowledgeMessage(queue, m->ID, consumer));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProduceConsumeAck)
    ->Setup(Setup)
    ->Teardown(Teardown)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->UseRealTime();

// The same cycle on the store itself, with the engine's message making.
void BM_StoreOnly(benchmark::State& state) {
  storage::MemoryStorage store;
  const std::string content(100, 'x');
  int64_t n = 0;
  for (auto _ : state) {
    auto message = models::NewMessage(Name("msg-", 10'000'000'000 + n++), "q", content);
    (void)store.EnqueueMessage("q", message);
    auto m = store.DequeueMessage("q");
    benchmark::DoNotOptimize(store.AcknowledgeMessage("q", m->ID));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreOnly);

// A produce under a new producer identifier each time (the anonymous case):
// the registry grows, as it does between sweeps.
void BM_ProduceAnonymous(benchmark::State& state) {
  storage::MemoryStorage store;
  auto engine = core::NewMessageEngine(store);
  for (auto _ : state) {
    benchmark::DoNotOptimize(engine->ProduceMessage("q", "m", "", "10.0.0.1"));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProduceAnonymous);

// Shared by the threads of one BM_Turns run; made by thread 0.
std::unique_ptr<storage::Storage> g_turn_store;
std::unique_ptr<core::MessageEngine> g_turn_engine;
std::filesystem::path g_turn_dir;

void TurnSetup(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  if (state.range(0) == 0) {
    g_turn_store = std::make_unique<storage::MemoryStorage>();
  } else {
    const char* tmp = std::getenv("TMPDIR");
    g_turn_dir = std::filesystem::path(tmp != nullptr ? tmp : "/var/tmp") / "parvox-engine-bench";
    std::filesystem::remove_all(g_turn_dir);
    auto opened = storage::BadgerStorage::Open(g_turn_dir.string(), false);
    if (!opened) std::abort();
    g_turn_store = std::move(*opened);
  }
  g_turn_engine = core::NewMessageEngine(*g_turn_store);
}
void TurnTeardown(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  (void)g_turn_store->Close();
  g_turn_engine.reset();
  g_turn_store.reset();
  if (!g_turn_dir.empty()) std::filesystem::remove_all(g_turn_dir);
}

// One iteration: a turn of 16 produces, one of 16 consumes (each with a
// hold) and one of 16 acknowledgements, each turn synced once; 16 items.
void BM_Turns(benchmark::State& state) {
  constexpr int kPerTurn = 16;
  storage::Storage& store = *g_turn_store;
  core::MessageEngine& engine = *g_turn_engine;
  store.RunTurnsOnThisThread();
  const std::string queue = Name("q", state.thread_index());
  const std::string producer = Name("prod-", state.thread_index());
  const std::string consumer = Name("cons-", state.thread_index());
  const std::string content(100, 'x');
  std::atomic<int> failed{0};
  std::vector<std::string> ids;
  // A held delivery is not handed out again: each consume of a turn gets
  // its own message.
  storage::DeliveryOptions held;
  held.hold = std::chrono::minutes(1);
  for (auto _ : state) {
    for (int i = 0; i < kPerTurn; ++i) {
      engine.ProduceMessage(queue, content, producer, "10.0.0.1",
                            [&](storage::Result<std::string> id) {
                              if (!id) failed.fetch_add(1);
                            });
    }
    store.SyncTurn();
    ids.clear();
    for (int i = 0; i < kPerTurn; ++i) {
      engine.ConsumeMessage(queue, consumer, "10.0.0.2", held,
                            [&](storage::Result<models::Message> m) {
                              if (m) {
                                ids.push_back(m->ID);
                              } else {
                                failed.fetch_add(1);
                              }
                            });
    }
    store.SyncTurn();
    for (const auto& id : ids) {
      engine.AcknowledgeMessage(queue, id, consumer, [&](storage::Status acked) {
        if (!acked) failed.fetch_add(1);
      });
    }
    store.SyncTurn();
    if (failed.load() != 0) {
      state.SkipWithError("engine failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kPerTurn);
}
BENCHMARK(BM_Turns)
    ->Setup(TurnSetup)
    ->Teardown(TurnTeardown)
    ->ArgName("on_disk")
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Threads(2)
    ->UseRealTime();

}  // namespace
