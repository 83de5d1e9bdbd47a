// Consume+acknowledge per message on the in-memory store at several queue
// depths, with and without 10,000 used-up messages at the head. The figures
// should stay within a small factor of each other whatever the depth.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "storage/memory_storage.h"
#include "utils/uuid.h"

namespace {

models::Message Make(int64_t n) {
  return models::NewMessage("msg-" + std::to_string(10'000'000'000 + n), "q",
                            std::string(100, 'x'));
}

void BM_ConsumeAck(benchmark::State& state) {
  const int64_t depth = state.range(0);
  const int64_t exhausted = state.range(1);
  storage::MemoryStorage store;
  int64_t next = 0;
  for (int64_t i = 0; i < exhausted; ++i) {
    auto m = Make(next++);
    m.Deliveries = m.MaxDeliveries;
    (void)store.EnqueueMessage("q", m);
  }
  for (int64_t i = 0; i < depth; ++i) (void)store.EnqueueMessage("q", Make(next++));
  // Each round consumes and acknowledges a batch, then (untimed) puts as many
  // new messages at the tail, so the depth stays put and the timer's own
  // cost is spread over the batch.
  constexpr int kBatch = 1000;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      auto m = store.DequeueMessage("q");
      if (!m) {
        state.SkipWithError("queue ran dry");
        return;
      }
      (void)store.AcknowledgeMessage("q", m->ID);
    }
    state.PauseTiming();
    for (int i = 0; i < kBatch; ++i) (void)store.EnqueueMessage("q", Make(next++));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// Consume+acknowledge behind `held` messages on hold at the head of the
// queue (delivered with a hold of an hour beforehand): held messages cost a
// delivery nothing, so the figure should match the one without them.
void BM_ConsumeBehindHeld(benchmark::State& state) {
  const int64_t held = state.range(0);
  storage::MemoryStorage store;
  int64_t next = 0;
  for (int64_t i = 0; i < held; ++i) (void)store.EnqueueMessage("q", Make(next++));
  const storage::DeliveryOptions hour{std::chrono::hours(1)};
  for (int64_t i = 0; i < held; ++i) {
    auto m = storage::Await<models::Message>(
        [&](auto done) { store.DequeueMessage("q", hour, std::move(done)); });
    if (!m) {
      state.SkipWithError("could not put the head on hold");
      return;
    }
  }
  constexpr int kBatch = 1000;
  for (int i = 0; i < kBatch; ++i) (void)store.EnqueueMessage("q", Make(next++));
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      auto m = store.DequeueMessage("q");
      if (!m) {
        state.SkipWithError("queue ran dry");
        return;
      }
      (void)store.AcknowledgeMessage("q", m->ID);
    }
    state.PauseTiming();
    for (int i = 0; i < kBatch; ++i) (void)store.EnqueueMessage("q", Make(next++));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(BM_ConsumeBehindHeld)
    ->ArgNames({"held"})
    ->Arg(0)
    ->Arg(100'000)
    ->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_ConsumeAck)
    ->ArgNames({"depth", "exhausted"})
    ->Args({1'000, 0})
    ->Args({100'000, 0})
    ->Args({1'000'000, 0})
    ->Args({1'000, 10'000})
    ->Args({100'000, 10'000})
    ->Args({1'000'000, 10'000})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

int64_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

// Resident memory a million held messages of 100 bytes cost, as the server
// makes them (one queue, time-ordered identifiers).
void BM_ResidentPerMillion(benchmark::State& state) {
  for (auto _ : state) {
    const int64_t before = ResidentBytes();
    auto store = std::make_unique<storage::MemoryStorage>();
    for (int64_t i = 0; i < 1'000'000; ++i) {
      (void)store->EnqueueMessage(
          "q", models::NewMessage(utils::GenerateMessageID(), "q", std::string(100, 'x')));
    }
    state.counters["resident_MB"] = static_cast<double>(ResidentBytes() - before) / 1e6;
  }
}
BENCHMARK(BM_ResidentPerMillion)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
