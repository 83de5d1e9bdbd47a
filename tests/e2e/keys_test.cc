// API keys and the rate limit in the real process: keys made by
// `parvox keygen`, refused entries at start, a real Prometheus scraping the
// API port with a key, the plain key nowhere on disk or in an answer, and a
// client over its rate refused while another is served.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "parvox_process.h"
#include "prometheus.h"
#include "support/log_lines.h"

namespace e2e {
namespace {

using testing_support::AnyLineHasAll;

using ::testing::HasSubstr;
using ::testing::Not;

struct MadeKey {
  std::string key;
  std::string entry;
};

// A key and its entry from `parvox keygen NAME ROLE`.
MadeKey KeyGen(std::string_view name, std::string_view role) {
  std::string out;
  const int status = RunCommand(
      std::string(PARVOX_BINARY) + " keygen " + std::string(name) + " " + std::string(role), out);
  EXPECT_EQ(status, 0) << out;
  MadeKey made;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("key:")) made.key = line.substr(line.find_first_not_of(' ', 4));
    if (line.starts_with("entry:")) made.entry = line.substr(line.find_first_not_of(' ', 6));
  }
  EXPECT_THAT(made.key, ::testing::MatchesRegex("pvx_[A-Za-z0-9_-]{43}")) << out;
  EXPECT_THAT(made.entry, ::testing::MatchesRegex(std::string(name) + ":" + std::string(role) +
                                                  ":sha256:[0-9a-f]{64}"))
      << out;
  return made;
}

std::string KeysConfig(std::string_view entries, std::string_view extra = "") {
  return std::string(R"([server]
host = 127.0.0.1
port = {port}
[storage]
type = memory
[auth]
admin_password = e2e-admin-pass
[security]
enable_auth = true
api_keys = )") +
         std::string(entries) + "\n" + std::string(extra);
}

// Every file under `dir` that holds `text`.
std::vector<std::string> FilesHolding(const fs::path& dir, const std::string& text) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file() && ReadFile(entry.path()).find(text) != std::string::npos) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

TEST(KeyGen, RefusesNamesAndRolesItCannotWrite) {
  for (const std::string args : {"", "onlyname", "bad:name user", "svc operator", "svc user x"}) {
    SCOPED_TRACE(args);
    std::string out;
    EXPECT_EQ(RunCommand(std::string(PARVOX_BINARY) + " keygen " + args, out), 2);
    EXPECT_THAT(out, HasSubstr("keygen"));
  }
}

// A refused entry ends the start with status 1 and names its position; its
// text, which may be a key pasted in place of its hash, is not shown.
TEST(ApiKeysAtStart, AMalformedEntryIsFatal) {
  const MadeKey good = KeyGen("ingest", "user");
  struct Case {
    std::string entries;
    std::string error;
  };
  const Case cases[] = {
      {good.entry + ",pvx_PastedKeyInsteadOfEntry", "api_keys entry 2: expected"},
      {"svc:operator:sha256:" + good.entry.substr(good.entry.size() - 64),
       "api_keys entry 1: a key's role is"},
      {good.entry + "," + good.entry, "api_keys entry 2: a key of that name comes earlier"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    ParvoxProcess p(KeysConfig(c.entries));
    EXPECT_FALSE(p.Start(10s));
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_THAT(p.Output(), HasSubstr("[FATAL] Invalid API keys"));
    EXPECT_THAT(p.Output(), HasSubstr(c.error));
    EXPECT_THAT(p.Output(), Not(HasSubstr("PastedKey")));
  }
}

// The plain key reaches the server only in request headers: no answer, no
// log line (text or JSON) and no file of the data directory holds it.
TEST(ApiKeysAtStart, ThePlainKeyIsShownAndKeptNowhere) {
  for (const std::string format : {"text", "json"}) {
    SCOPED_TRACE(format);
    const MadeKey made = KeyGen("ingest", "admin");
    ParvoxProcess p(std::string(R"([server]
host = 127.0.0.1
port = {port}
[storage]
type = badger
path = ./data
[log]
level = debug
output = file
filename = parvox.log
format = )") + format +
                    R"(
[auth]
admin_password = e2e-admin-pass
[security]
api_keys = )" + made.entry +
                    "\n");
    ASSERT_TRUE(p.Start()) << p.Output();
    const std::string key = "X-API-Key: " + made.key + "\r\n";
    const std::string bearer = "Authorization: Bearer " + made.key + "\r\n";
    std::vector<testing_support::Reply> replies;
    replies.push_back(
        p.Request(Req("POST", "/api/v1/produce", R"({"queue":"q","message":"m"})", key)));
    EXPECT_EQ(replies.back().status, 200);
    replies.push_back(p.Request(Req("GET", "/api/v1/consume?queue=q", {}, bearer)));
    EXPECT_EQ(replies.back().status, 200);
    replies.push_back(p.Request(Req("GET", "/api/v1/auth/user", {}, key)));
    EXPECT_EQ(replies.back().body,
              R"({"data":{"role":"admin","username":"ingest"},"success":true})");
    replies.push_back(p.Request(Req("GET", "/api/v1/users", {}, key)));
    EXPECT_EQ(replies.back().status, 200);
    replies.push_back(p.Request(Req("GET", "/metrics", {}, bearer)));
    EXPECT_EQ(replies.back().status, 200);
    replies.push_back(p.Request(Req("GET", "/api/v1/queues", {}, "X-API-Key: wrong\r\n")));
    EXPECT_EQ(replies.back().status, 302);
    replies.push_back(p.Request(Req("GET", "/config", {}, key)));
    EXPECT_EQ(replies.back().status, 302);
    for (const auto& r : replies) {
      EXPECT_THAT(r.body, Not(HasSubstr(made.key)));
      for (const auto& [name, value] : r.headers) EXPECT_THAT(value, Not(HasSubstr(made.key)));
    }
    EXPECT_EQ(p.Stop(), 0);
    EXPECT_THAT(ReadFile(p.dir() / "parvox.log"), HasSubstr("ingest"));
    EXPECT_THAT(FilesHolding(p.dir(), made.key), ::testing::IsEmpty());
  }
}

// A real Prometheus scrapes /metrics on the API port, behind the token gate,
// with a user key as its bearer credentials.
TEST(ApiKeysAtStart, PrometheusScrapesTheApiPortWithAKey) {
  const MadeKey made = KeyGen("prometheus", "user");
  ParvoxProcess p(KeysConfig(made.entry));
  ASSERT_TRUE(p.Start()) << p.Output();
  for (int i = 0; i < 3; ++i) {
    auto r = p.Request(Req("POST", "/api/v1/produce", R"({"queue":"q","message":"m"})",
                           "X-API-Key: " + made.key + "\r\n"));
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Without the key the scrape is turned away.
  EXPECT_EQ(p.Request(Req("GET", "/metrics")).status, 302);

  const auto answer = QueryPrometheus(
      p.dir() / "prometheus",
      "    authorization:\n      type: Bearer\n      credentials: " + made.key + "\n" +
          "    static_configs:\n      - targets: ['127.0.0.1:" + std::to_string(p.port()) + "']\n",
      "/api/v1/query?query=parvox_messages_produced_total%7Bqueue%3D%22q%22%7D");
  EXPECT_THAT(answer.body, HasSubstr(R"("queue":"q")"));
  EXPECT_THAT(answer.body, ::testing::MatchesRegex(R"(.*"value":\[[0-9.]+,"3"\].*)")) << answer.log;
  EXPECT_EQ(p.Stop(), 0);
  // The scrapes are logged under the key's name.
  EXPECT_TRUE(AnyLineHasAll(p.Output(), {" path=/metrics ", " status=200 ", " key=prometheus "}))
      << p.Output();
}

// A key made through the API on the key-value store: kept (hashed) across a
// restart, and refused once revoked; the data directory never holds it.
TEST(RuntimeKeys, KeptHashedAcrossARestartAndRevoked) {
  ParvoxProcess p(R"([server]
host = 127.0.0.1
port = {port}
[storage]
type = badger
path = ./data
[log]
output = file
filename = parvox.log
format = json
[auth]
admin_password = e2e-admin-pass
[security]
manage_api_keys = true
)");
  ASSERT_TRUE(p.Start()) << p.Output();
  auto login = p.Request(
      Req("POST", "/api/v1/auth/login", R"({"username":"admin","password":"e2e-admin-pass"})"));
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string admin = "Authorization: Bearer " + Text(Data(login), "token") + "\r\n";
  auto made = p.Request(Req("POST", "/api/v1/keys", R"({"name":"worker","role":"user"})", admin));
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string key = Text(Data(made), "key");
  ASSERT_THAT(key, ::testing::StartsWith("pvx_"));
  const std::string with_key = "X-API-Key: " + key + "\r\n";
  EXPECT_EQ(
      p.Request(Req("POST", "/api/v1/produce", R"({"queue":"q","message":"m"})", with_key)).status,
      200);

  EXPECT_EQ(p.Stop(), 0);
  EXPECT_THAT(FilesHolding(p.dir(), key), ::testing::IsEmpty());
  ASSERT_TRUE(p.Start()) << p.Output();
  EXPECT_EQ(p.Request(Req("GET", "/api/v1/consume?queue=q", {}, with_key)).status, 200);
  auto listed = p.Request(Req("GET", "/api/v1/keys", {}, admin));
  EXPECT_THAT(listed.body, HasSubstr(R"("name":"worker","role":"user","source":"store")"));
  EXPECT_THAT(listed.body, Not(HasSubstr(key)));
  EXPECT_EQ(p.Request(Req("DELETE", "/api/v1/keys/worker", {}, admin)).status, 200);
  EXPECT_EQ(p.Request(Req("GET", "/api/v1/queues", {}, with_key)).status, 302);
  EXPECT_EQ(p.Stop(), 0);
  EXPECT_THAT(FilesHolding(p.dir(), key), ::testing::IsEmpty());
}

// One request a second per client: a client that keeps asking is refused
// with 429 while another client is served.
TEST(RateLimit, AClientOverItsRateIsRefusedWhileAnotherIsServed) {
  ParvoxProcess p(R"([server]
host = 127.0.0.1
port = {port}
[storage]
type = memory
[auth]
admin_password = e2e-admin-pass
[security]
enable_auth = false
enable_rate_limit = true
rate_limit = 1
)");
  ASSERT_TRUE(p.Start()) << p.Output();
  const std::string first = "X-Forwarded-For: 203.0.113.1\r\n";
  const std::string second = "X-Forwarded-For: 203.0.113.2\r\n";
  testing_support::Client busy(p.port());
  testing_support::Reply refused;
  // The burst is one request: the next within the second is over the rate.
  for (int i = 0; i < 100 && refused.status != 429; ++i) {
    refused = busy.Request(Req("POST", "/api/v1/produce", R"({"queue":"q","message":"m"})", first));
  }
  ASSERT_EQ(refused.status, 429);
  EXPECT_EQ(refused.Header("retry-after"), "1");
  EXPECT_EQ(refused.body, R"({"message":"rate limit exceeded, try again later","success":false})");
  testing_support::Client other(p.port());
  EXPECT_EQ(other.Request(Req("POST", "/api/v1/produce", R"({"queue":"q","message":"m"})", second))
                .status,
            200);
  // Health is never limited.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(busy.Request(Req("GET", "/api/v1/auth/health", {}, first)).status, 200);
  }
  EXPECT_EQ(p.Stop(), 0);
  EXPECT_TRUE(AnyLineHasAll(p.Output(), {"HTTP Request", " path=/api/v1/produce ", " status=429 ",
                                         " client=203.0.113.1 "}))
      << p.Output();
}

}  // namespace
}  // namespace e2e
