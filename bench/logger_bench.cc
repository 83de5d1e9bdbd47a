// Cost of log calls on the hot paths: "Message produced" at Debug on every
// produce (dropped at the usual Info level) and the "HTTP Request" access
// line at Info on every request.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "logger/logger.h"

namespace {

using namespace std::chrono_literals;

// The process-wide logger at Info, writing to /dev/null.
void InitProcessLogger() { logger::Init("info", "text", "file", "/dev/null"); }

void BM_DisabledDebugThreeFields(benchmark::State& state) {
  InitProcessLogger();
  const std::string id = "0190b2c4-7d1e-7a3b-9c4d-5e6f7a8b9c0d";
  const std::string queue = "orders";
  int64_t size = 42;
  for (auto _ : state) {
    benchmark::DoNotOptimize(size);
    logger::Debug("Message produced", {{"id", id}, {"queue", queue}, {"size", size}});
  }
}
BENCHMARK(BM_DisabledDebugThreeFields);

void BM_EnabledInfoHttpRequestText(benchmark::State& state) {
  InitProcessLogger();
  const std::string path = "/api/v1/produce";
  const std::string client = "192.168.1.20";
  for (auto _ : state) {
    logger::Info("HTTP Request", {{"method", "POST"},
                                  {"path", path},
                                  {"status", 200},
                                  {"latency", 1534us},
                                  {"client_ip", client}});
  }
}
BENCHMARK(BM_EnabledInfoHttpRequestText);

void BM_EnabledInfoHttpRequestJson(benchmark::State& state) {
  const int fd = ::open("/dev/null", O_WRONLY | O_APPEND | O_CLOEXEC);
  logger::Logger log(logger::LogLevel::kInfo, std::make_unique<logger::JSONFormatter>(), fd, {},
                     fd);
  const std::string path = "/api/v1/produce";
  const std::string client = "192.168.1.20";
  for (auto _ : state) {
    log.Info("HTTP Request", {{"method", "POST"},
                              {"path", path},
                              {"status", 200},
                              {"latency", 1534us},
                              {"client_ip", client}});
  }
}
BENCHMARK(BM_EnabledInfoHttpRequestJson);

// The floor under every written line: one write(2) of a line-sized buffer.
void BM_WriteSyscallOnly(benchmark::State& state) {
  const int fd = ::open("/dev/null", O_WRONLY | O_APPEND | O_CLOEXEC);
  const std::string line(160, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  ::close(fd);
}
BENCHMARK(BM_WriteSyscallOnly);

// Building the access line without writing it.
void BM_FormatHttpRequestText(benchmark::State& state) {
  const logger::TextFormatter f;
  const std::string path = "/api/v1/produce";
  const std::string client = "192.168.1.20";
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.Format(logger::LogLevel::kInfo, "HTTP Request",
                                      {{{"method", "POST"},
                                        {"path", path},
                                        {"status", 200},
                                        {"latency", 1534us},
                                        {"client_ip", client}}}));
  }
}
BENCHMARK(BM_FormatHttpRequestText);

}  // namespace
