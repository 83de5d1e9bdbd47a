// The token gate with API keys, and the rate limit, on the API server in
// this process: which requests pass as which name and role, what the log
// and the figures say of them, and that the plain key is shown nowhere.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "api/server.h"
#include "auth/api_keys.h"
#include "auth/auth.h"
#include "base/json_reader.h"
#include "core/engine.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "node/manager.h"
#include "storage/memory_storage.h"
#include "support/http_client.h"
#include "support/log_lines.h"
#include "support/matchers.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::AnyLineHasAll;
using testing_support::Client;
using testing_support::Reply;

std::string Request(std::string_view method, std::string_view target, std::string_view headers,
                    std::string_view body = "") {
  return fmt::format("{} {} HTTP/1.1\r\nHost: t\r\n{}Content-Length: {}\r\n\r\n{}", method, target,
                     headers, body.size(), body);
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The parts of an access-log line with `path`, `status` and `key`, in the
// log's form.
std::vector<std::string> LineParts(const std::string& form, std::string_view path, int status,
                                   std::string_view key) {
  if (form == "json") {
    return {fmt::format(R"("path":"{}","status":{})", path, status),
            fmt::format(R"("key":"{}")", key)};
  }
  return {fmt::format(" path={} ", path), fmt::format(" status={} ", status),
          fmt::format(" key={} ", key)};
}

// A server with the token gate on, a user account, a user key and an admin
// key; the log goes to a file in a directory of its own, in the form given.
class GateTest : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& ch : name) ch = ch == '/' ? '_' : ch;
    dir_ = fs::temp_directory_path() / fmt::format("parvox-gate-{}-{}", ::getpid(), name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    logger::ResetForTesting();
    logger::Init("info", GetParam(), "file", (dir_ / "parvox.log").string());

    auto user_key = auth::MakeApiKey();
    auto admin_key = auth::MakeApiKey();
    auto revoked_key = auth::MakeApiKey();
    ASSERT_OK(user_key);
    ASSERT_OK(admin_key);
    ASSERT_OK(revoked_key);
    user_key_ = *user_key;
    admin_key_ = *admin_key;
    revoked_key_ = *revoked_key;
    // The revoked key's entry was taken out of the configuration: this
    // server never heard of it.
    auto keys = auth::ParseApiKeys({auth::ApiKeyEntry("ingest", "user", user_key_),
                                    auth::ApiKeyEntry("ops", "admin", admin_key_)});
    ASSERT_OK(keys);
    ASSERT_OK(accounts_->RegisterUser("alice", "alice-password", "user"));
    auto login = accounts_->Login("alice", "alice-password");
    ASSERT_OK(login);
    token_ = login->Token;
    ASSERT_OK(accounts_->RegisterUser("root", "root-password", "admin"));
    auto admin_login = accounts_->Login("root", "root-password");
    ASSERT_OK(admin_login);
    admin_token_ = admin_login->Token;

    api::AppConfig config;
    config.Host = "127.0.0.1";
    config.EnableAuth = true;
    config.APIKeys = std::move(*keys);
    Configure(config);
    config_ = config;
    auto made = api::NewServer(config, *engine_, nodes_, *accounts_, store_,
                               {.web_dir = PARVOX_SOURCE_DIR "/web", .metrics = &figures_});
    ASSERT_OK(made);
    server_ = std::move(*made);
    ASSERT_OK(server_->Start());
  }
  virtual void Configure(api::AppConfig&) {}
  void TearDown() override {
    if (server_) EXPECT_OK(server_->Stop());
    logger::ResetForTesting();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The log as written so far, once the server has stopped.
  std::string StopAndReadLog() {
    EXPECT_OK(server_->Stop());
    server_.reset();
    logger::Close();
    return ReadFile(dir_ / "parvox.log");
  }

  fs::path dir_;
  api::AppConfig config_;
  std::string user_key_, admin_key_, revoked_key_, token_, admin_token_;
  storage::MemoryStorage store_;
  metrics::Metrics figures_{api::StoreSources(store_)};
  std::unique_ptr<core::MessageEngine> engine_ = core::NewMessageEngine(store_);
  node::Manager nodes_ = node::NewManager(store_);
  std::unique_ptr<auth::AuthManager> accounts_ =
      auth::NewAuthManager("a-signing-key-for-tests-only-0123456789", 3600, store_);
  std::unique_ptr<api::Server> server_;
};

TEST_P(GateTest, KeysPassAsTheirNameAndRole) {
  const std::string bearer_user = "Authorization: Bearer " + user_key_ + "\r\n";
  const std::string header_user = "X-API-Key: " + user_key_ + "\r\n";
  const std::string header_admin = "X-API-Key: " + admin_key_ + "\r\n";
  const std::string cookie = "Cookie: token=" + token_ + "\r\n";
  struct Case {
    std::string what, method, target, headers, body;
    int status;
    std::string answer;  // a part of the answer's body
  };
  const Case cases[] = {
      {"user key as Bearer", "GET", "/api/v1/auth/user", bearer_user, "", 200,
       R"({"data":{"role":"user","username":"ingest"},"success":true})"},
      {"user key as X-API-Key", "POST", "/api/v1/produce", header_user,
       R"({"queue":"q","message":"m"})", 200, R"("queue":"q")"},
      {"admin key", "GET", "/api/v1/auth/user", header_admin, "", 200,
       R"({"data":{"role":"admin","username":"ops"},"success":true})"},
      {"admin key on an admin route", "GET", "/api/v1/users", header_admin, "", 200, "alice"},
      {"user key on an admin route", "GET", "/api/v1/users", header_user, "", 403,
       R"({"message":"admin access required","success":false})"},
      {"wrong key", "GET", "/api/v1/queues", "X-API-Key: " + user_key_ + "x\r\n", "", 302, ""},
      {"wrong key as Bearer", "GET", "/api/v1/queues", "Authorization: Bearer pvx_nope\r\n", "",
       302, ""},
      {"revoked key", "GET", "/api/v1/queues", "X-API-Key: " + revoked_key_ + "\r\n", "", 302, ""},
      {"empty X-API-Key", "GET", "/api/v1/queues", "X-API-Key: \r\n", "", 302, ""},
      // The header decides when it is there, as a Bearer token does.
      {"wrong key beside a good cookie", "GET", "/api/v1/queues",
       "X-API-Key: pvx_nope\r\n" + cookie, "", 302, ""},
      {"token beside a key's header", "GET", "/api/v1/auth/user",
       "Authorization: Bearer " + token_ + "\r\n" + header_admin, "", 200, R"("username":"alice")"},
      {"key on a console page", "GET", "/dashboard", header_admin, "", 302, ""},
      {"key on the figures", "GET", "/metrics", header_user, "", 200, "parvox_build_info"},
      {"key changing a password", "POST", "/api/v1/auth/change-password", header_admin,
       R"({"old_password":"x","new_password":"y"})", 403,
       R"({"message":"API keys cannot change passwords","success":false})"},
      {"key as a login password", "POST", "/api/v1/auth/login", "",
       R"({"username":"ingest","password":")" + user_key_ + R"("})", 401,
       R"({"message":"invalid credentials","success":false})"},
  };
  Client c(server_->Port());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Reply r = c.Request(Request(k.method, k.target, k.headers, k.body));
    EXPECT_EQ(r.status, k.status);
    EXPECT_THAT(r.body, HasSubstr(k.answer));
    if (k.status == 302) {
      EXPECT_EQ(r.Header("location"), "/login");
    }
    for (const std::string& key : {user_key_, admin_key_, revoked_key_}) {
      EXPECT_THAT(r.body, Not(HasSubstr(key)));
      for (const auto& [name, value] : r.headers) EXPECT_THAT(value, Not(HasSubstr(key)));
    }
  }

  const std::string figures = figures_.Exposition();
  EXPECT_THAT(figures, HasSubstr(R"(parvox_http_requests_by_auth_total{auth="key"} 7)"));
  EXPECT_THAT(figures, HasSubstr(R"(parvox_http_requests_by_auth_total{auth="token"} 1)"));
  EXPECT_THAT(figures, HasSubstr(R"(parvox_http_requests_by_auth_total{auth="anonymous"} 6)"));

  // The access log names the key that admitted a request, never the key.
  const std::string log = StopAndReadLog();
  for (const std::string& key : {user_key_, admin_key_, revoked_key_}) {
    EXPECT_THAT(log, Not(HasSubstr(key)));
  }
  EXPECT_TRUE(AnyLineHasAll(log, LineParts(GetParam(), "/api/v1/produce", 200, "ingest"))) << log;
  EXPECT_TRUE(AnyLineHasAll(log, LineParts(GetParam(), "/api/v1/users", 200, "ops"))) << log;
  EXPECT_TRUE(AnyLineHasAll(log, LineParts(GetParam(), "/api/v1/users", 403, "ingest"))) << log;
  // A request no key admitted names none.
  EXPECT_FALSE(AnyLineHasAll(log, LineParts(GetParam(), "/dashboard", 302, "ops"))) << log;
}

INSTANTIATE_TEST_SUITE_P(LogForms, GateTest, testing::Values("text", "json"));

class RateLimitTest : public GateTest {
 protected:
  void Configure(api::AppConfig& config) override {
    config.EnableRateLimit = true;
    // One request a second: a client that asks again at once is over it,
    // however slowly this machine runs the test.
    config.RateLimit = 1;
  }
};

TEST_P(RateLimitTest, EachClientHasItsOwnRate) {
  Client c(server_->Port());
  const std::string key = "X-API-Key: " + user_key_ + "\r\n";
  const std::string token = "Authorization: Bearer " + token_ + "\r\n";
  auto get = [&](std::string_view headers, std::string_view target = "/api/v1/queues") {
    return c.Request(Request("GET", target, headers));
  };
  // Each client has a burst of one; the second request within the second
  // finds none left (a second request that came a whole second later would
  // pass: tried until one is refused).
  auto refused_within = [&](std::string_view headers) {
    for (int i = 0; i < 100; ++i) {
      Reply r = get(headers);
      if (r.status == 429) return r;
    }
    return Reply{};
  };
  Reply over = refused_within(key);
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(over.body, R"({"message":"rate limit exceeded, try again later","success":false})");
  EXPECT_EQ(over.Header("retry-after"), "1");
  // Other clients are served meanwhile: the user by token, an address.
  EXPECT_EQ(get(token).status, 200);
  EXPECT_EQ(get("X-Forwarded-For: 203.0.113.9\r\n").status, 302);
  // Health and probes are never limited.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(get(key, "/api/v1/auth/health").status, 200);
    EXPECT_EQ(get(key, "/livez").status, 200);
  }
  EXPECT_EQ(refused_within(token).status, 429);
  // Refused credentials count against their address.
  EXPECT_EQ(refused_within("X-Forwarded-For: 203.0.113.9\r\n").status, 429);

  EXPECT_THAT(figures_.Exposition(),
              HasSubstr(R"(parvox_http_rate_limited_total{method="GET",route="/api/v1/queues"} )"));
  const std::string log = StopAndReadLog();
  EXPECT_TRUE(AnyLineHasAll(log, LineParts(GetParam(), "/api/v1/queues", 429, "ingest"))) << log;
}

INSTANTIATE_TEST_SUITE_P(LogForms, RateLimitTest, testing::Values("text", "json"));

// Keys made at run time, through one server, used and revoked through
// another that shares its store, as two nodes on one database do.
class RuntimeKeysTest : public GateTest {
 protected:
  void Configure(api::AppConfig& config) override { config.ManageAPIKeys = true; }
  void SetUp() override {
    GateTest::SetUp();
    if (HasFatalFailure()) return;
    auto made = api::NewServer(config_, *engine_, nodes_, *accounts_, store_,
                               {.web_dir = PARVOX_SOURCE_DIR "/web"});
    ASSERT_OK(made);
    other_ = std::move(*made);
    ASSERT_OK(other_->Start());
  }
  void TearDown() override {
    if (other_) EXPECT_OK(other_->Stop());
    GateTest::TearDown();
  }
  std::unique_ptr<api::Server> other_;
};

TEST_P(RuntimeKeysTest, MadeListedUsedAndRevokedAtOnceEverywhere) {
  Client here(server_->Port());
  Client there(other_->Port());
  const std::string admin = "Authorization: Bearer " + admin_token_ + "\r\n";
  auto post = [&](std::string_view headers, std::string_view body) {
    return here.Request(Request("POST", "/api/v1/keys", headers, body));
  };

  Reply made = post(admin, R"({"name":"worker","role":"user"})");
  ASSERT_EQ(made.status, 200) << made.body;
  auto parsed = base::ParseJson(made.body);
  ASSERT_OK(parsed);
  const auto& data = parsed->as_object().at("data").as_object();
  const std::string key(data.at("key").as_string());
  EXPECT_THAT(key, ::testing::MatchesRegex("pvx_[A-Za-z0-9_-]{43}"));
  EXPECT_EQ(data.at("name").as_string(), "worker");
  EXPECT_EQ(data.at("role").as_string(), "user");
  const std::string hash = auth::HexHash(auth::HashApiKey(key));

  struct Case {
    std::string what, headers, body;
    int status;
    std::string answer;
  };
  const Case refusals[] = {
      {"a name taken in the store", admin, R"({"name":"worker","role":"admin"})", 400,
       R"({"message":"api key already exists","success":false})"},
      {"a name taken in the configuration", admin, R"({"name":"ingest","role":"user"})", 400,
       R"({"message":"api key already exists","success":false})"},
      {"a role of no use", admin, R"({"name":"x","role":"operator"})", 400,
       R"({"message":"a key's role is \"admin\" or \"user\"","success":false})"},
      {"a name with a colon", admin, R"({"name":"a:b","role":"user"})", 400, "a key's name is"},
      {"no role", admin, R"({"name":"x"})", 400, "Key: 'Role' Error:"},
      {"a user's token", "Authorization: Bearer " + token_ + "\r\n",
       R"({"name":"x","role":"user"})", 403, "admin access required"},
      {"a user's key", "X-API-Key: " + user_key_ + "\r\n", R"({"name":"x","role":"user"})", 403,
       "admin access required"},
      {"the new user key itself", "X-API-Key: " + key + "\r\n", R"({"name":"x","role":"admin"})",
       403, "admin access required"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.what);
    Reply r = post(c.headers, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.body, HasSubstr(c.answer));
  }

  // The other server knows the key at once.
  Reply whoami = there.Request(Request("GET", "/api/v1/auth/user", "X-API-Key: " + key + "\r\n"));
  EXPECT_EQ(whoami.body, R"({"data":{"role":"user","username":"worker"},"success":true})");
  // Listed with the configured keys, by name; never the key or its hash.
  Reply listed = there.Request(Request("GET", "/api/v1/keys", admin));
  ASSERT_EQ(listed.status, 200);
  EXPECT_THAT(
      listed.body,
      ::testing::MatchesRegex(
          R"(\{"data":\[)"
          R"(\{"created_at":null,"last_used_at":null,"name":"ingest","role":"user","source":"config"\},)"
          R"(\{"created_at":null,"last_used_at":null,"name":"ops","role":"admin","source":"config"\},)"
          R"(\{"created_at":"[^"]+","last_used_at":"[^"]+","name":"worker","role":"user","source":"store"\})"
          R"(\],"success":true\})"));
  // The store keeps the hash, never the key.
  auto stored = store_.ListApiKeys();
  ASSERT_OK(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].Hash, hash);

  Reply config_delete = here.Request(Request("DELETE", "/api/v1/keys/ingest", admin));
  EXPECT_EQ(config_delete.status, 400);
  EXPECT_EQ(
      config_delete.body,
      R"({"message":"a key from the configuration cannot be deleted here: take its entry out )"
      R"(of api_keys","success":false})");
  EXPECT_EQ(here.Request(Request("DELETE", "/api/v1/keys/worker", admin)).body,
            R"({"success":true})");
  // Revoked: refused at once by both servers.
  EXPECT_EQ(there.Request(Request("GET", "/api/v1/queues", "X-API-Key: " + key + "\r\n")).status,
            302);
  EXPECT_EQ(here.Request(Request("GET", "/api/v1/queues", "Authorization: Bearer " + key + "\r\n"))
                .status,
            302);
  Reply again = here.Request(Request("DELETE", "/api/v1/keys/worker", admin));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, R"({"message":"api key not found","success":false})");

  // An admin key made at run time opens the admin routes, and makes keys.
  Reply ops = post(admin, R"({"name":"ops-2","role":"admin"})");
  ASSERT_EQ(ops.status, 200);
  const std::string ops_key(
      base::ParseJson(ops.body)->as_object().at("data").as_object().at("key").as_string());
  EXPECT_EQ(there.Request(Request("GET", "/api/v1/users", "X-API-Key: " + ops_key + "\r\n")).status,
            200);
  EXPECT_EQ(
      post("X-API-Key: " + ops_key + "\r\n", R"({"name":"made-by-key","role":"user"})").status,
      200);

  // After the answer that hands it out, no answer, no log line and no
  // stored record shows a key.
  Reply listing = here.Request(Request("GET", "/api/v1/keys", admin));
  EXPECT_THAT(listing.body, Not(HasSubstr(key)));
  EXPECT_THAT(listing.body, Not(HasSubstr(ops_key)));
  EXPECT_THAT(listing.body, Not(HasSubstr(hash)));
  EXPECT_OK(other_->Stop());
  other_.reset();
  const std::string log = StopAndReadLog();
  EXPECT_THAT(log, Not(HasSubstr(key)));
  EXPECT_THAT(log, Not(HasSubstr(ops_key)));
  EXPECT_TRUE(AnyLineHasAll(log, LineParts(GetParam(), "/api/v1/auth/user", 200, "worker"))) << log;
  auto records = store_.ListApiKeys();
  ASSERT_OK(records);
  for (const auto& r : *records) {
    EXPECT_NE(r.Hash, ops_key);
    EXPECT_THAT(r.Name + r.Role + r.Hash, Not(HasSubstr(ops_key)));
  }
}

INSTANTIATE_TEST_SUITE_P(LogForms, RuntimeKeysTest, testing::Values("text", "json"));

// Without keys in the configuration the gate reads what it always read: an
// X-API-Key header means nothing, and the cookie decides.
TEST(GateWithoutKeys, HeadersMeanWhatTheyDidBefore) {
  logger::ResetForTesting();
  logger::Init("error", "text", "stderr", "");
  storage::MemoryStorage store;
  auto engine = core::NewMessageEngine(store);
  node::Manager nodes = node::NewManager(store);
  auto accounts = auth::NewAuthManager("a-signing-key-for-tests-only-0123456789", 3600, store);
  ASSERT_OK(accounts->RegisterUser("alice", "alice-password", "user"));
  auto login = accounts->Login("alice", "alice-password");
  ASSERT_OK(login);
  api::AppConfig config;
  config.Host = "127.0.0.1";
  auto made = api::NewServer(config, *engine, nodes, *accounts, store,
                             {.web_dir = PARVOX_SOURCE_DIR "/web"});
  ASSERT_OK(made);
  ASSERT_OK((*made)->Start());
  Client c((*made)->Port());
  const std::string cookie = "Cookie: token=" + login->Token + "\r\n";
  EXPECT_EQ(c.Request(Request("GET", "/api/v1/queues", "X-API-Key: pvx_nope\r\n" + cookie)).status,
            200);
  EXPECT_EQ(
      c.Request(Request("GET", "/api/v1/queues", "Authorization: Bearer pvx_nope\r\n")).status,
      302);
  // Keys made at run time are a setting of their own: without it there is
  // no such route.
  Reply keys = c.Request(Request("GET", "/api/v1/keys", cookie));
  EXPECT_EQ(keys.status, 404);
  EXPECT_EQ(keys.body, "404 page not found");
  EXPECT_OK((*made)->Stop());
}

}  // namespace
