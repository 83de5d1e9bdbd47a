// The messaging path through the engine over the in-memory store, logger at
// its default level (info, so the debug lines of the path are dropped):
// produce+consume+acknowledge by known clients, from one and from several
// threads, and the store alone for comparison. The engine's share (identifiers,
// message making, registry refreshes) should stay a small part of the store's.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "core/engine.h"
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

}  // namespace
