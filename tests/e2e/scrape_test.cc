// The figures and probes of the real process: a real Prometheus server
// scrapes the metrics listener, promtool reads a real scrape, and the
// readiness probe follows the shutdown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "parvox_process.h"
#include "prometheus.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;

// A memory-store server whose metrics listener is on `metrics_port`.
std::string Config(uint16_t metrics_port, std::string_view address = "") {
  const std::string addr =
      address.empty() ? "127.0.0.1:" + std::to_string(metrics_port) : std::string(address);
  return R"([server]
host = 127.0.0.1
port = {port}
[storage]
type = memory
[security]
enable_auth = false
[auth]
admin_password = e2e-admin-pass
[metrics]
address = )" +
         addr + "\n";
}

testing_support::Reply Get(uint16_t port, std::string_view target) {
  testing_support::Client client(port);
  return client.Request(Req("GET", target));
}

void Produce(ParvoxProcess& p, std::string_view queue_json, int n) {
  for (int i = 0; i < n; ++i) {
    auto r = p.Request(Req("POST", "/api/v1/produce",
                           R"({"queue":)" + std::string(queue_json) + R"(,"message":"m"})"));
    ASSERT_EQ(r.status, 200) << r.body;
  }
}

TEST(Metrics, PromtoolAcceptsARealScrape) {
  const uint16_t mport = FreePort();
  ParvoxProcess p(Config(mport));
  ASSERT_TRUE(p.Start()) << p.Output();
  // Names a client chose: quotes, backslashes, line breaks, other scripts.
  Produce(p, R"("plain")", 2);
  Produce(p, R"("with \"quotes\" and \\ backslash")", 1);
  Produce(p, R"("two\nlines")", 1);
  Produce(p, R"("caf\u00e9 \ud83d\ude00")", 1);
  (void)p.Request(Req("GET", "/api/v1/consume?queue=plain"));
  (void)p.Request(Req("GET", "/no/such/route"));

  auto scrape = Get(mport, "/metrics");
  ASSERT_EQ(scrape.status, 200);
  EXPECT_EQ(scrape.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_THAT(scrape.body, HasSubstr("parvox_messages_produced_total{queue=\"plain\"} 2\n"));
  EXPECT_THAT(scrape.body, HasSubstr("parvox_messages_delivered_total{queue=\"plain\"} 1\n"));
  EXPECT_THAT(scrape.body, HasSubstr("parvox_messages_produced_total{queue=\"two\\nlines\"} 1\n"));
  EXPECT_THAT(scrape.body,
              HasSubstr(R"(parvox_http_requests_total{route="unmatched",code="404"} 1)"));
  EXPECT_THAT(scrape.body, HasSubstr(R"(parvox_build_info{version=)"));
  EXPECT_THAT(scrape.body, HasSubstr("process_resident_memory_bytes "));

  const fs::path file = p.dir() / "scrape.txt";
  std::ofstream(file, std::ios::binary) << scrape.body;
  std::string out;
  EXPECT_EQ(RunCommand("/usr/bin/promtool check metrics < " + file.string(), out), 0) << out;
  EXPECT_EQ(out, "") << "promtool's remarks";
  EXPECT_EQ(p.Stop(), 0);
}

// A Prometheus server scrapes the metrics listener on loopback, and its
// query API gives the produced-messages counter of a queue.
TEST(Metrics, PrometheusScrapesTheMetricsListener) {
  const uint16_t mport = FreePort();
  ParvoxProcess p(Config(mport));
  ASSERT_TRUE(p.Start()) << p.Output();
  Produce(p, R"("q")", 3);

  const auto answer = QueryPrometheus(
      p.dir() / "prometheus",
      "    static_configs:\n      - targets: ['127.0.0.1:" + std::to_string(mport) + "']\n",
      "/api/v1/query?query=parvox_messages_produced_total%7Bqueue%3D%22q%22%7D");
  EXPECT_THAT(answer.body, HasSubstr(R"("status":"success")"));
  EXPECT_THAT(answer.body, HasSubstr(R"("__name__":"parvox_messages_produced_total")"));
  EXPECT_THAT(answer.body, HasSubstr(R"("queue":"q")"));
  EXPECT_THAT(answer.body, ::testing::MatchesRegex(R"(.*"value":\[[0-9.]+,"3"\].*)")) << answer.log;
  EXPECT_EQ(p.Stop(), 0);
}

// While SIGTERM is handled and a request is still coming in, the metrics
// listener answers the probes: alive, not ready. Once the request is
// answered the process ends normally.
TEST(Metrics, NotReadyDuringShutdown) {
  const uint16_t mport = FreePort();
  ParvoxProcess p(Config(mport));
  ASSERT_TRUE(p.Start()) << p.Output();
  EXPECT_EQ(Get(mport, "/readyz").body, "ok");
  EXPECT_EQ(Get(p.port(), "/readyz").body, "ok");

  // A request whose header has begun to arrive: the shutdown waits for it.
  testing_support::Client slow(p.port());
  const std::string request = Req("GET", "/livez");
  ASSERT_TRUE(slow.Send(request.substr(0, 10)));
  // Its first bytes are read before the signal comes.
  std::this_thread::sleep_for(200ms);
  ::kill(p.pid(), SIGTERM);
  ASSERT_TRUE(p.WaitForLog("API server stopping"));
  auto ready = Get(mport, "/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "shutting down");
  EXPECT_EQ(Get(mport, "/livez").body, "ok");
  EXPECT_FALSE(p.Exited());

  ASSERT_TRUE(slow.Send(request.substr(10)));
  auto answer = slow.Read();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "ok");
  EXPECT_EQ(p.Wait(), 0);
}

TEST(Metrics, AnAddressThatCannotBeServedIsFatal) {
  ParvoxProcess first(Config(FreePort()));
  ASSERT_TRUE(first.Start()) << first.Output();
  const std::string in_use = "127.0.0.1:" + std::to_string(first.port());
  for (const std::string& address :
       {std::string("no-port-here"), std::string("127.0.0.1:99999"), in_use}) {
    SCOPED_TRACE(address);
    ParvoxProcess p(Config(0, address));
    EXPECT_FALSE(p.Start(10s));
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_THAT(p.Output(), HasSubstr("[FATAL] Metrics server failed"));
  }
}

}  // namespace
}  // namespace e2e
