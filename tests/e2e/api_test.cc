// The JSON API over HTTP against the real binary, once with each store (in
// memory, the on-disk key-value store, PostgreSQL on a private cluster):
// accounts, messaging, queues, nodes, statistics and the answers in which the
// in-memory store differs from the other two.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/json_reader.h"
#include "parvox_process.h"
#include "support/postgres_cluster.h"

namespace e2e {
namespace {

namespace json = boost::json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing_support::Reply;

// ConfigFor writes this into the server's configuration and LoginBody sends it back at login. The
// Login test also spells the value out by hand in its mixed-case body, so both places have to
// change together.
constexpr std::string_view kAdminPassword = "e2e-admin-pass";
// An RFC 3339 instant as the writer renders one.
const std::string kInstant =
    R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?(Z|[+-][0-9]{2}:[0-9]{2}))";

// Builds the whole configuration text for one server. `storage` and `node` are raw configuration
// lines, not values, and a non-empty one has to end with a newline because the next section header
// is appended straight after it. An empty `node` leaves just the host line in that section.
std::string ConfigFor(std::string_view storage, bool enable_auth = true,
                      std::string_view node = {}) {
  // The order of the pieces decides which section a line belongs to: the storage lines follow the
  // [storage] header and the node lines follow the host entry of [node]. `{port}` goes to
  // ParvoxProcess literally, as the text is not formatted here.
  return "[server]\nhost = 127.0.0.1\nport = {port}\n[storage]\n" + std::string(storage) +
         "[node]\nhost = e2e-node\n" + std::string(node) +
         "[security]\nenable_auth = " + (enable_auth ? "true" : "false") +
         "\njwt_secret = e2e-signing-key-0123456789abcdefghijklmnopq\n[auth]\nadmin_password = " +
         std::string(kAdminPassword) + "\n";
}

struct MemoryStore {
  // The one switch the tests branch on when stores answer differently. It selects `[]` or `null`
  // for empty lists, 404 or 200 for the messages of an unknown queue, and whether the message
  // total drops after an acknowledgement.
  static constexpr bool kInMemory = true;
  static std::string Config() { return ConfigFor("type = memory\n"); }
};
struct BadgerStore {
  static constexpr bool kInMemory = false;
  // A data directory inside the process's own temporary directory.
  static std::string Config() { return ConfigFor("type = badger\npath = ./data\n"); }
};
// A fresh database of the binary's private cluster; it answers as the
// key-value store does. Its heartbeat would record a deleted node again, so
// none comes while the suite runs.
struct PostgresStore {
  static constexpr bool kInMemory = false;
  static std::string Config() {
    auto& cluster = testing_support::PostgresCluster::Shared();
    // NewDatabase runs on each call, so calling Config twice gives two configurations with
    // different databases. SetUpTestSuite calls it once per suite and keeps one process on the
    // result. The node lines end in newlines, as ConfigFor needs.
    return ConfigFor("type = postgres\ndsn = `" + cluster.Dsn(cluster.NewDatabase()) + "`\n", true,
                     "heartbeat_interval = 3600s\nheartbeat_timeout = 7200s\n");
  }
};

// --- Expected texts ---

const std::string kOk = R"({"success":true})";
// The message is pasted in without escaping, so callers pass it as it looks inside a JSON string,
// with backslashes before quotes and newlines. "message" stands before "success" because answers
// are compared byte for byte, member order included.
std::string Fail(std::string_view message) {
  return R"({"message":")" + std::string(message) + R"(","success":false})";
}
// `data` is finished JSON, not text to be quoted: Data("null") gives {"data":null,"success":true},
// while a string value would have to bring its own quotes.
std::string Data(std::string_view data) {
  return R"({"data":)" + std::string(data) + R"(,"success":true})";
}
// One line of the required-field check, as it appears inside a JSON string.
std::string Required(std::string_view field) {
  // The field is named in its capitalised form, not by its JSON key: a missing message_id is
  // reported as MessageID, and a missing old_password as OldPassword.
  return "Key: '" + std::string(field) + "' Error:Field validation for '" + std::string(field) +
         "' failed on the 'required' tag";
}
std::string Required(std::string_view a, std::string_view b) {
  // The separator is a backslash followed by the letter n, two characters, because the expected
  // text is compared with the raw body, where a newline inside a JSON string is escaped.
  return Required(a) + "\\n" + Required(b);
}

// --- Reading answers ---

json::value Parse(const std::string& text) {
  // Text that doesn't parse is recorded as a failure without ending the test, and the caller gets
  // a null value. Calling at() on that null throws, whereas Keys, Str and Find accept it.
  auto v = base::ParseJson(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::value();
}
// The `data` of a successful envelope.
json::value DataOf(const Reply& r) {
  // A status other than 200 is recorded as a failure, but the body is still read. Null comes back
  // both for a missing "data" and for "data":null, so tests that care about the difference compare
  // the body text instead.
  EXPECT_EQ(r.status, 200) << r.body;
  json::value v = Parse(r.body);
  if (!v.is_object() || !v.as_object().contains("data")) return json::value();
  return v.as_object().at("data");
}
// An object's keys in the order they were written, comma-joined.
std::string Keys(const json::value& v) {
  // Boost.JSON objects iterate in insertion order, which for parsed text is the order in the
  // document. That is what lets one string comparison check names, number and order of members at
  // once, for example "messages,next_after".
  std::string out;
  if (!v.is_object()) return "<not an object>";
  for (const auto& [key, value] : v.as_object()) {
    if (!out.empty()) out += ",";
    out += key;
  }
  return out;
}
// Yields the marker "<absent>" when the value is no object, the key is missing, or the field is
// not a string, null included. It never throws on a wrong shape, so a failed expectation shows the
// marker instead of ending the test.
std::string Str(const json::value& v, std::string_view key) {
  const auto* field = v.is_object() ? v.as_object().if_contains(key) : nullptr;
  return field && field->is_string() ? std::string(field->as_string()) : "<absent>";
}
// The element of an array of objects whose `key` is `value`.
json::value Find(const json::value& list, std::string_view key, std::string_view value) {
  // A non-array, such as the null some stores send for an empty list, is treated like a list
  // without a match. Both give a null value, so tests compare with json::value() to say that an
  // entry does not exist. The first match wins and is returned as a copy.
  if (!list.is_array()) return json::value();
  for (const auto& e : list.as_array()) {
    if (Str(e, key) == value) return e;
  }
  return json::value();
}

// These key lists are compared with the output of Keys, so their order is part of the expectation.
// Message, queue, node and statistics objects have a fixed order that is not alphabetical.
constexpr std::string_view kMessageKeys =
    "id,queue,content,timestamp,status,deliveries,max_deliveries,last_delivered_at,acknowledged_at";
constexpr std::string_view kQueueKeys =
    "name,message_count,producers,consumers,created_at,max_size";
constexpr std::string_view kNodeKeys = "id,address,host,port,status,last_heartbeat,joined_at";
constexpr std::string_view kStatsKeys =
    "total_messages,queue_count,node_count,producer_count,consumer_count,pending_messages,"
    "delivered_messages,acknowledged_messages,timestamp";
// Producers and consumers carry capitalised keys, unlike the other objects, which is why the tests
// look them up by "ID" and "Queue" and not by "id" and "queue".
constexpr std::string_view kClientKeys = "ID,Queue,Address,ConnectedAt,LastActiveAt";
// This one is in byte order and has no member for a password or its hash, so a user object that
// gained such a field would fail the comparison.
constexpr std::string_view kUserKeys = "created_at,last_login,role,updated_at,username";

// Neither value is escaped, so names and passwords with quotes or backslashes would produce broken
// JSON.
std::string LoginBody(std::string_view user, std::string_view password) {
  return R"({"username":")" + std::string(user) + R"(","password":")" + std::string(password) +
         R"("})";
}
// The token of a successful login, empty otherwise.
std::string TokenOf(const Reply& r) {
  std::smatch m;
  // The pattern is anchored at the start and wants "user" right after the token, so a refused
  // login, whose body starts with "message", gives an empty string. Being static, the expression
  // is compiled on first use and then shared by later calls.
  static const std::regex token(R"re(^\{"data":\{"token":"([^"]+)","user":)re");
  return std::regex_search(r.body, m, token) ? m[1].str() : "";
}
// The line ends with its own CRLF, so header lines can be joined by plain concatenation, as in
// Admin() followed by an X-Real-IP line.
std::string BearerOf(std::string_view token) {
  return "Authorization: Bearer " + std::string(token) + "\r\n";
}

// A request and the answer it must get; an expected body starting with "^"
// is a regular expression, any other is compared byte for byte.
struct Exchange {
  std::string method;
  std::string target;
  std::string body;
  int status;
  std::string answer;
};

// Sends the rows in table order with the same headers on each. A mismatch doesn't stop the run,
// and rows may build on earlier ones: a table can create a user in its first row and expect the
// second to be refused as a duplicate. Reordering rows can therefore change the answers.
void Check(ParvoxProcess& p, const std::vector<Exchange>& table, const std::string& headers) {
  for (const auto& e : table) {
    auto r = p.Request(Req(e.method, e.target, e.body, headers));
    EXPECT_EQ(r.status, e.status) << e.method << " " << e.target << " " << e.body << "\n" << r.body;
    // The caret works as a marker because the JSON answers begin with a brace. It stays in the
    // pattern here, where it is a harmless anchor: MatchesRegex has to match the whole body
    // anyway.
    if (e.answer.starts_with("^")) {
      EXPECT_THAT(r.body, MatchesRegex(e.answer)) << e.method << " " << e.target;
    } else {
      EXPECT_EQ(r.body, e.answer) << e.method << " " << e.target << " " << e.body;
    }
  }
}

// --- One server per store ---

template <typename Store>
class Api : public ::testing::Test {
 protected:
  // Runs once per store, before the first test of that store. The tests then share one server and
  // whatever earlier tests left in it, so each works on queue and user names of its own or
  // measures against a baseline, and a new test has to do the same.
  static void SetUpTestSuite() {
    process_ = new ParvoxProcess(Store::Config());
    if (!process_->Start()) {
      // A failed start leaves process_ set but token_ empty, so the token check in SetUp then
      // fails each test of this store and shows the server's output.
      ADD_FAILURE() << process_->Output();
      return;
    }
    // The login has to come before the two Get calls below, because Get without headers sends the
    // admin token stored here.
    token_ = TokenOf(
        process_->Request(Req("POST", "/api/v1/auth/login", LoginBody("admin", kAdminPassword))));
    // What a fresh server shows, before any test changes it.
    fresh_overview_ = Get("/api/v1/stats/overview").body;
    // Kept as text because NodesCanBeDeleted later removes the only node from the running server.
    // Reading the stored copy makes the fresh-start test independent of the order in which tests
    // run.
    fresh_nodes_ = Get("/api/v1/nodes").body;
  }
  static void TearDownTestSuite() {
    delete process_;
    process_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use p() and
    // Admin() without checking them again.
    ASSERT_NE(process_, nullptr);
    ASSERT_FALSE(token_.empty()) << process_->Output();
  }

  static ParvoxProcess& p() { return *process_; }
  static std::string Admin() { return BearerOf(token_); }
  static Reply Get(std::string_view target, std::string_view headers = {}) {
    // Empty headers mean "as admin", not "without credentials". Anonymous requests therefore go
    // through p().Request directly. Headers that are given replace the admin line instead of
    // adding to it, which is why callers wanting both pass Admin() plus their own line.
    return p().Request(Req("GET", target, {}, headers.empty() ? Admin() : std::string(headers)));
  }
  static Reply Send(std::string_view method, std::string_view target, std::string_view body,
                    std::string_view headers = {}) {
    return p().Request(Req(method, target, body, headers.empty() ? Admin() : std::string(headers)));
  }
  // The answer of a store without a list where the in-memory store has an empty one.
  static std::string EmptyList() { return Store::kInMemory ? "[]" : "null"; }
  // The same answer for use inside a regular expression: unescaped, the brackets would open a
  // character class instead of standing for an empty list.
  static std::string EmptyListPattern() { return Store::kInMemory ? R"(\[\])" : "null"; }

  // Static members of a class template exist once per instantiation, so each store has its own
  // process, token and first answers, and the suites do not touch each other's.
  static inline ParvoxProcess* process_ = nullptr;
  static inline std::string token_;
  static inline std::string fresh_overview_;
  static inline std::string fresh_nodes_;
};

using Stores = ::testing::Types<MemoryStore, BadgerStore, PostgresStore>;
// Gives the typed suites readable names, so a test is reported as Api/Postgres.Login rather than
// under a numeric index.
class StoreNames {
 public:
  template <typename T>
  static std::string GetName(int) {
    // This has to be asked before kInMemory: PostgresStore has false there just as BadgerStore
    // does, and would otherwise be named "Badger".
    if constexpr (std::is_same_v<T, PostgresStore>) return "Postgres";
    return T::kInMemory ? "Memory" : "Badger";
  }
};
TYPED_TEST_SUITE(Api, Stores, StoreNames);

TYPED_TEST(Api, FreshStartShowsOnlyTheLocalNode) {
  // In typed tests the fixture is a dependent base class, so its members are reached through
  // `this->`. An unqualified name would not be looked up there.
  const json::value nodes = Parse(this->fresh_nodes_);
  ASSERT_TRUE(nodes.at("data").is_array()) << this->fresh_nodes_;
  // Fatal, because the next line indexes the first element and an empty array would have none.
  ASSERT_EQ(nodes.at("data").as_array().size(), 1u);
  const json::value& node = nodes.at("data").as_array()[0];
  EXPECT_EQ(Keys(node), kNodeKeys);
  EXPECT_THAT(Str(node, "id"), MatchesRegex("node-[A-Za-z0-9]{8}"));
  EXPECT_EQ(Str(node, "address"), "e2e-node");
  EXPECT_EQ(Str(node, "host"), "e2e-node");
  // ConfigFor sets a node host but no node port, so this number is what the server reports without
  // being told, and it differs from the HTTP port the tests connect to.
  EXPECT_EQ(Int(node, "port"), 9701);
  EXPECT_EQ(Str(node, "status"), "active");

  // Members in byte order, empty registries as arrays, and no queues yet:
  // an empty list from the in-memory store, none at all from the other.
  const std::string& overview = this->fresh_overview_;
  // The pattern pins the order consumers, nodes, producers, queues, stats and skips over what
  // varies, such as the identifier and the times. The stats object is then parsed for exact
  // values.
  EXPECT_THAT(overview, MatchesRegex(R"(\{"data":\{"consumers":\[\],"nodes":\[\{"id":"node-.*)"
                                     R"(,"producers":\[\],"queues":)" +
                                     this->EmptyListPattern() +
                                     R"(,"stats":\{"total_messages":0,.*\}\},"success":true\})"));
  const json::value stats = Parse(overview).at("data").at("stats");
  EXPECT_EQ(Keys(stats), kStatsKeys);
  EXPECT_EQ(Int(stats, "node_count"), 1);
  EXPECT_EQ(Int(stats, "queue_count"), 0);
}

TYPED_TEST(Api, Login) {
  // Refused logins set no cookie.
  const struct {
    // The rows separate the ways a body can fall short. Empty or blank is "EOF", one that breaks
    // off is "unexpected EOF", and a null password counts as missing. Only complete credentials
    // get as far as the 401 answers.
    std::string body;
    int status;
    std::string answer;
  } refused[] = {
      {"", 400, Fail("EOF")},
      {"   ", 400, Fail("EOF")},
      {R"({"username":"admin","password":"e2e)", 400, Fail("unexpected EOF")},
      {"{}", 400, Fail(Required("Username", "Password"))},
      {R"({"username":"admin","password":null})", 400, Fail(Required("Password"))},
      {LoginBody("admin", "wrong"), 401, Fail("invalid credentials")},
      {LoginBody("nobody", "wrong"), 401, Fail("invalid credentials")},
      {LoginBody("ADMIN", kAdminPassword), 401, Fail("invalid credentials")},
  };
  // Sent without any credentials through p(). An unknown user, a wrong password and a name in
  // another letter case get the same 401 text, so the answer does not reveal which part was wrong.
  for (const auto& c : refused) {
    auto r = this->p().Request(Req("POST", "/api/v1/auth/login", c.body));
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
    EXPECT_EQ(r.Header("set-cookie"), "") << c.body;
  }
  auto wrong_type =
      this->p().Request(Req("POST", "/api/v1/auth/login", R"({"username":1,"password":"x"})"));
  // Here just the shape is fixed: some non-empty message and no success. The wording for a member
  // of the wrong type is left open.
  EXPECT_EQ(wrong_type.status, 400);
  EXPECT_THAT(wrong_type.body, MatchesRegex(R"(\{"message":".+","success":false\})"));

  // Keys match without regard to letter case.
  auto ok = this->p().Request(
      Req("POST", "/api/v1/auth/login", R"({"USERNAME":"admin","Password":"e2e-admin-pass"})"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_THAT(ok.body,
              MatchesRegex(R"(\{"data":\{"token":"[A-Za-z0-9_.-]+",)"
                           R"("user":\{"role":"admin","username":"admin"\}\},"success":true\})"));
  const std::string token = TokenOf(ok);
  // The cookie carries the same token as the body. Max-Age is given in seconds: 86400 is 24 * 60 *
  // 60, one day.
  EXPECT_EQ(ok.Header("set-cookie"), "token=" + token + "; Path=/; Max-Age=86400; HttpOnly");
  EXPECT_EQ(ok.Header("content-type"), "application/json; charset=utf-8");

  // The cookie alone reaches the API.
  const std::string cookie = "Cookie: token=" + token + "\r\n";
  // Passing the cookie as headers replaces the Authorization line that Get would otherwise add, so
  // a 200 here can come from nothing but the cookie.
  auto me = this->Get("/api/v1/auth/user", cookie);
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.body, Data(R"({"role":"admin","username":"admin"})"));

  // Logout clears the cookie but the token stays valid until it expires.
  auto out = this->Send("POST", "/api/v1/auth/logout", "", BearerOf(token));
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, kOk);
  EXPECT_EQ(out.Header("set-cookie"), "token=; Path=/; Max-Age=0; HttpOnly");
  EXPECT_EQ(this->Get("/api/v1/auth/user", BearerOf(token)).status, 200);

  // With the token gate on, a logout without a token is redirected to the login page before it
  // reaches the handler, so there is no cookie header either. With authentication off the same
  // request answers 200, as the WithoutAuth test shows.
  auto anonymous = this->p().Request(Req("POST", "/api/v1/auth/logout"));
  EXPECT_EQ(anonymous.status, 302);
  EXPECT_EQ(anonymous.Header("location"), "/login");
  EXPECT_EQ(anonymous.Header("set-cookie"), "");
}

// On one kept-alive connection each request is read afresh: a login without
// a body after one with a body is refused as empty, not served with the
// body (and account) of the request before it.
TYPED_TEST(Api, KeptAliveConnectionReadsEachBodyAfresh) {
  // One Client is one connection, so all requests of this test follow each other on it. The
  // successful login has to be first: it is the one whose body must not reappear in the answers
  // after it.
  testing_support::Client c(this->p().port());
  auto first = c.Request(Req("POST", "/api/v1/auth/login", LoginBody("admin", kAdminPassword)));
  EXPECT_EQ(first.status, 200);
  const struct {
    // The first three rows are different ways of having no body: an explicit length of zero, no
    // length header at all, and a chunked body whose first chunk is already the closing one. The
    // stray CRLF of the fourth row is met by the fifth, whose normal answer proves it was skipped.
    std::string raw;
    int status;
    std::string answer;
  } next[] = {
      {"POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Content-Length: 0\r\n\r\n",
       400, Fail("EOF")},
      {"POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400, Fail("EOF")},
      {"POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n",
       400, Fail("EOF")},
      // A CRLF left after a body is not taken for a request.
      {Req("POST", "/api/v1/auth/login", LoginBody("admin", "wrong")) + "\r\n", 401,
       Fail("invalid credentials")},
      {Req("GET", "/api/v1/auth/health"), 200, "^.*\"status\":\"ok\".*"},
  };
  for (const auto& n : next) {
    auto r = c.Request(n.raw);
    EXPECT_EQ(r.status, n.status) << n.raw;
    if (n.answer.starts_with("^")) {
      // The caret is just the marker here and is cut off before matching, unlike in Check.
      EXPECT_THAT(r.body, MatchesRegex(n.answer.substr(1))) << n.raw;
    } else {
      EXPECT_EQ(r.body, n.answer) << n.raw;
    }
    // A login answered from the first request's body would succeed and set a cookie, so this
    // catches it even if the texts were to agree.
    EXPECT_EQ(r.Header("set-cookie"), "") << n.raw;
  }
}

TYPED_TEST(Api, UserAdministration) {
  // This summary is expected again near the end, after alice's role has changed and her account is
  // gone, because it then comes from the old token.
  const std::string summary_alice = Data(R"({"role":"user","username":"alice"})");
  Check(
      this->p(),
      {
          {"POST", "/api/v1/users", R"({"username":"alice","password":"alice-pass","role":"user"})",
           200, summary_alice},
          {"POST", "/api/v1/users", R"({"username":"alice","password":"other","role":"user"})", 400,
           Fail("user already exists")},
          {"POST", "/api/v1/users", R"({"username":"bob"})", 400,
           Fail(Required("Password", "Role"))},
          {"POST", "/api/v1/users", "", 400, Fail("EOF")},
          {"PUT", "/api/v1/users/nobody/role", R"({"role":"admin"})", 400, Fail("user not found")},
          {"PUT", "/api/v1/users/alice/role", "{}", 400, Fail(Required("Role"))},
          {"DELETE", "/api/v1/users/admin", "", 400, Fail("cannot delete yourself")},
          // Another letter case is another name.
          {"DELETE", "/api/v1/users/Admin", "", 400, Fail("user not found")},
          {"DELETE", "/api/v1/users/nobody", "", 400, Fail("user not found")},
      },
      this->Admin());

  // Five members in byte order, no password hash, last_login null until the
  // first login.
  auto list = this->Get("/api/v1/users");
  // Covers keys and values alike: neither a password nor a field named after its hash may occur
  // anywhere in the list.
  EXPECT_THAT(list.body, Not(HasSubstr("password")));
  json::value alice = Find(DataOf(list), "username", "alice");
  EXPECT_EQ(Keys(alice), kUserKeys);
  // alice has not logged in yet, whereas admin did so in SetUpTestSuite. Her own login follows
  // further down and the field is checked again after it.
  EXPECT_TRUE(alice.at("last_login").is_null());
  EXPECT_EQ(Str(alice, "role"), "user");
  EXPECT_THAT(Str(alice, "created_at"), MatchesRegex(kInstant));
  EXPECT_THAT(Str(Find(DataOf(list), "username", "admin"), "last_login"), MatchesRegex(kInstant));

  const std::string user_token = TokenOf(
      this->p().Request(Req("POST", "/api/v1/auth/login", LoginBody("alice", "alice-pass"))));
  // Fatal, since an empty token would make the requests below fail for a reason that has nothing
  // to do with roles.
  ASSERT_FALSE(user_token.empty());
  const std::string as_user = BearerOf(user_token);
  // The role is checked before the request itself: an empty object that an admin would get a 400
  // for is a 403 here. The last two rows show that an ordinary user still reaches its own data and
  // the queues.
  Check(this->p(),
        {
            {"GET", "/api/v1/users", "", 403, Fail("admin access required")},
            {"POST", "/api/v1/users", "{}", 403, Fail("admin access required")},
            {"PUT", "/api/v1/users/alice/role", R"({"role":"admin"})", 403,
             Fail("admin access required")},
            {"DELETE", "/api/v1/users/admin", "", 403, Fail("admin access required")},
            {"GET", "/api/v1/auth/user", "", 200, summary_alice},
            {"GET", "/api/v1/queues", "", 200, "^\\{\"data\":.*,\"success\":true\\}"},
        },
        as_user);
  EXPECT_THAT(Str(Find(DataOf(this->Get("/api/v1/users")), "username", "alice"), "last_login"),
              MatchesRegex(kInstant));

  // A new role shows in the list at once, at the gates only with a new token.
  EXPECT_EQ(this->Send("PUT", "/api/v1/users/alice/role", R"({"role":"admin"})").body, kOk);
  EXPECT_EQ(Str(Find(DataOf(this->Get("/api/v1/users")), "username", "alice"), "role"), "admin");
  // The old token was issued while alice was a plain user and keeps that role, although the list
  // already says "admin". A fresh login two lines down gets through.
  EXPECT_EQ(this->Get("/api/v1/users", as_user).status, 403);
  const std::string admin_token = TokenOf(
      this->p().Request(Req("POST", "/api/v1/auth/login", LoginBody("alice", "alice-pass"))));
  EXPECT_EQ(this->Get("/api/v1/users", BearerOf(admin_token)).status, 200);

  // Changing one's own password.
  Check(
      this->p(),
      {
          {"POST", "/api/v1/auth/change-password", "{}", 400,
           Fail(Required("OldPassword", "NewPassword"))},
          {"POST", "/api/v1/auth/change-password",
           R"({"old_password":"bad","new_password":"alice-2"})", 400, Fail("invalid old password")},
          {"POST", "/api/v1/auth/change-password",
           R"({"old_password":"alice-pass","new_password":"alice-2"})", 200, kOk},
      },
      as_user);
  // The two logins belong together: one shows that the old password stopped working, the other
  // that the new one took its place rather than the change having broken the account.
  EXPECT_EQ(
      this->p().Request(Req("POST", "/api/v1/auth/login", LoginBody("alice", "alice-pass"))).status,
      401);
  EXPECT_EQ(
      this->p().Request(Req("POST", "/api/v1/auth/login", LoginBody("alice", "alice-2"))).status,
      200);

  // Deleting the account leaves its tokens speaking for it.
  EXPECT_EQ(this->Send("DELETE", "/api/v1/users/alice", "").body, kOk);
  EXPECT_EQ(this->Send("DELETE", "/api/v1/users/alice", "").body, Fail("user not found"));
  // The account had the role "admin" when it was deleted, yet the answer still says "user". It is
  // taken from the token, which carries name and role from the time of login, and not looked up in
  // the store.
  EXPECT_EQ(this->Get("/api/v1/auth/user", as_user).body, summary_alice);
  EXPECT_EQ(Find(DataOf(this->Get("/api/v1/users")), "username", "alice"), json::value());
}

TYPED_TEST(Api, RequestsThatDoNothing) {
  // Some statuses are less obvious than others. Consuming from an unknown queue is a 404 that says
  // no message is available, not that the queue is missing, while deleting an unknown queue or
  // node and acknowledging an unknown message are 500s.
  Check(
      this->p(),
      {
          {"POST", "/api/v1/produce", "", 400, Fail("EOF")},
          {"POST", "/api/v1/produce", "{}", 400, Fail(Required("Queue", "Message"))},
          {"POST", "/api/v1/produce", R"({"queue":"","message":"m"})", 400,
           Fail(Required("Queue"))},
          {"POST", "/api/v1/produce", R"({"queue":"q","message":"m")", 400, Fail("unexpected EOF")},
          {"POST", "/api/v1/ack", R"({"queue":"idle","message_id":""})", 400,
           Fail(Required("MessageID"))},
          {"POST", "/api/v1/ack", R"({"queue":"idle","message_id":"msg-none"})", 500,
           Fail("message not found")},
          {"GET", "/api/v1/consume", "", 400, Fail("queue parameter is required")},
          {"GET", "/api/v1/consume?queue=&consumer=c", "", 400,
           Fail("queue parameter is required")},
          {"GET", "/api/v1/consume?queue=idle", "", 404, Fail("no message available")},
          {"POST", "/api/v1/queues", "{}", 400, Fail(Required("Name"))},
          {"GET", "/api/v1/queues/idle", "", 404, Fail("queue not found")},
          {"DELETE", "/api/v1/queues/idle", "", 500, Fail("queue not found")},
          {"DELETE", "/api/v1/nodes/node-missing", "", 500, Fail("node not found")},
      },
      this->Admin());
  // None of them made a queue or a client.
  const json::value overview = DataOf(this->Get("/api/v1/stats/overview"));
  // "idle" is the queue the well-formed requests above named. Find also copes with a null queue
  // list, which stores other than the in-memory one may send when they have no queues.
  EXPECT_EQ(Find(overview.at("queues"), "name", "idle"), json::value());
  EXPECT_EQ(Find(overview.at("consumers"), "Queue", "idle"), json::value());
  EXPECT_EQ(Find(overview.at("producers"), "Queue", "idle"), json::value());
}

TYPED_TEST(Api, ProduceConsumeAcknowledge) {
  // The server sees the test connect over loopback, so a different address in this header shows
  // whether the overview reports the forwarded one.
  const std::string from = "X-Real-IP: 198.51.100.9\r\n";
  // The keys are written in odd letter case because they match regardless of it. The message holds
  // characters that are escaped on output: angle brackets, an ampersand, quotes and a newline.
  auto produced = this->Send("POST", "/api/v1/produce",
                             R"({"QUEUE":"pc","Message":"<b>&\"x\"\n","producer":"prod-e2e"})",
                             this->Admin() + from);
  ASSERT_EQ(produced.status, 200) << produced.body;
  EXPECT_THAT(
      produced.body,
      MatchesRegex(R"(\{"data":\{"message_id":"msg-[^"]+","queue":"pc"\},"success":true\})"));
  const std::string id = Str(DataOf(produced), "message_id");

  // Handed out three times, each time counted, then held back.
  for (int delivery = 1; delivery <= 3; ++delivery) {
    auto r = this->Get("/api/v1/consume?queue=pc&consumer=cons-e2e", this->Admin() + from);
    EXPECT_THAT(r.body, MatchesRegex(R"(\{"data":\{"message":\{"id":".*\}\},"success":true\})"));
    // Checked on the raw text, because parsing would undo the escapes and hide whether the server
    // wrote them.
    EXPECT_THAT(r.body, HasSubstr(R"("content":"\u003cb\u003e\u0026\"x\"\n")"));
    // Copied into a value of its own: DataOf returns a temporary, and a reference into it would
    // dangle after this statement.
    const json::value message = DataOf(r).at("message");
    EXPECT_EQ(Keys(message), kMessageKeys);
    EXPECT_EQ(Str(message, "id"), id);
    EXPECT_EQ(Str(message, "status"), "delivered");
    EXPECT_EQ(Int(message, "deliveries"), delivery);
    EXPECT_EQ(Int(message, "max_deliveries"), 3);
    EXPECT_THAT(Str(message, "last_delivered_at"), MatchesRegex(kInstant));
    // A message that has not been acknowledged shows the zero instant of year one, not null. The
    // last_login of a user, in contrast, is null until it is set.
    EXPECT_EQ(Str(message, "acknowledged_at"), "0001-01-01T00:00:00Z");
  }
  // Used up is not removed: the message can no longer be consumed, but it is still listed in the
  // queue with its three deliveries until someone acknowledges it.
  EXPECT_EQ(this->Get("/api/v1/consume?queue=pc").body, Fail("no message available"));
  const json::value listed = DataOf(this->Get("/api/v1/queues/pc/messages"));
  ASSERT_TRUE(listed.is_array());
  ASSERT_EQ(listed.as_array().size(), 1u);
  EXPECT_EQ(Int(listed.as_array()[0], "deliveries"), 3);

  // The overview names both clients with the address they came from.
  const json::value overview = DataOf(this->Get("/api/v1/stats/overview"));
  EXPECT_EQ(Keys(overview), "consumers,nodes,producers,queues,stats");
  const json::value producer = Find(overview.at("producers"), "ID", "prod-e2e");
  EXPECT_EQ(Keys(producer), kClientKeys);
  EXPECT_EQ(Str(producer, "Queue"), "pc");
  EXPECT_EQ(Str(producer, "Address"), "198.51.100.9");
  EXPECT_THAT(Str(producer, "ConnectedAt"), MatchesRegex(kInstant));
  const json::value consumer = Find(overview.at("consumers"), "ID", "cons-e2e");
  EXPECT_EQ(Keys(consumer), kClientKeys);
  EXPECT_EQ(Str(consumer, "Address"), "198.51.100.9");
  EXPECT_EQ(Keys(Find(overview.at("queues"), "name", "pc")), kQueueKeys);

  // Acknowledged once, gone for good.
  const std::string ack = R"({"queue":"pc","message_id":")" + id + R"(","consumer":"cons-e2e"})";
  EXPECT_EQ(this->Send("POST", "/api/v1/ack", ack).body, kOk);
  // Acknowledging removes the message, so repeating the same request is an error and not a silent
  // success. The queue itself stays, with a count of 0.
  EXPECT_EQ(this->Send("POST", "/api/v1/ack", ack).body, Fail("message not found"));
  EXPECT_EQ(this->Get("/api/v1/queues/pc/messages").body, Data(this->EmptyList()));
  EXPECT_EQ(Int(DataOf(this->Get("/api/v1/queues/pc")), "message_count"), 0);

  // Without a producer identifier each produce makes a new one.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(this->Send("POST", "/api/v1/produce", R"({"queue":"anon","message":"m"})").status,
              200);
  }
  int anonymous = 0;
  const json::value after = DataOf(this->Get("/api/v1/stats/overview"));
  for (const auto& p : after.at("producers").as_array()) {
    if (Str(p, "Queue") == "anon") {
      ++anonymous;
      EXPECT_THAT(Str(p, "ID"), MatchesRegex("prod-.+"));
    }
  }
  EXPECT_EQ(anonymous, 2);
}

TYPED_TEST(Api, QueueNamesTravelByteForByte) {
  auto r = this->Send("POST", "/api/v1/produce", R"({"queue":"a<b&c d","message":"m"})");
  EXPECT_THAT(
      r.body,
      MatchesRegex(
          R"(\{"data":\{"message_id":"msg-[^"]+","queue":"a\\u003cb\\u0026c d"\},"success":true\})"));
  // In a query the ampersand has to be written %26, as a bare one would start the next parameter,
  // and a plus sign stands for the space. In the path below the ampersand can stand as it is and
  // the space is %20.
  auto consumed = this->Get("/api/v1/consume?queue=a%3Cb%26c+d");
  EXPECT_EQ(Str(DataOf(consumed).at("message"), "queue"), "a<b&c d");
  EXPECT_EQ(Str(DataOf(this->Get("/api/v1/queues/a%3Cb&c%20d")), "name"), "a<b&c d");

  // A slash fits the body and the query, and an escaped one stays inside
  // its path segment; an unescaped one ends it.
  EXPECT_EQ(this->Send("POST", "/api/v1/produce", R"({"queue":"a/b","message":"m"})").status, 200);
  EXPECT_EQ(this->Get("/api/v1/consume?queue=a%2Fb").status, 200);
  EXPECT_EQ(Str(DataOf(this->Get("/api/v1/queues/a%2Fb")), "name"), "a/b");
  // The route does not exist, so this answer is plain text and not the JSON envelope used
  // elsewhere.
  EXPECT_EQ(this->Get("/api/v1/queues/a/b").body, "404 page not found");
}

// Every place a client names a queue, producer, consumer or user refuses a
// name beyond 255 bytes, and the names "." and "..", before anything is
// stored; a name of 255 bytes works all the way, path routes included.
TYPED_TEST(Api, NamesBeyondTheLimitAreRefusedEverywhere) {
  // The three lengths sit at the limit, one byte past it and far beyond it. Each uses one repeated
  // letter, so that a later search for "ooo" or "hhh" finds any refused name that was stored after
  // all.
  const std::string longest(255, 'n');
  const std::string over(256, 'o');
  const std::string huge(9000, 'h');
  // Writes the fields in the given order without escaping them. A size above 1 means that
  // something already follows the opening brace, so a comma is due: two fields give
  // {"queue":"a","message":"m"}.
  auto body = [](std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
    std::string out = "{";
    for (const auto& [k, v] : fields) {
      if (out.size() > 1) out += ",";
      out += "\"" + std::string(k) + "\":\"" + std::string(v) + "\"";
    }
    return out + "}";
  };
  const std::string too_long = " is longer than 255 bytes";
  // The backslashes belong to the expected text: the quotes around the dots are escaped in the
  // JSON body, and Fail adds no escaping.
  const std::string dots = R"( must not be \".\" or \"..\")";
  std::vector<Exchange> table;
  // These rows put the name into a body. The query-string rows further down use just the 256-byte
  // name, not the 9000-byte one.
  for (const std::string& name : {over, huge}) {
    table.push_back({"POST", "/api/v1/produce", body({{"queue", name}, {"message", "m"}}), 400,
                     Fail("queue name" + too_long)});
    table.push_back({"POST", "/api/v1/produce",
                     body({{"queue", "names"}, {"message", "m"}, {"producer", name}}), 400,
                     Fail("producer name" + too_long)});
    table.push_back(
        {"POST", "/api/v1/queues", body({{"name", name}}), 400, Fail("queue name" + too_long)});
    table.push_back({"POST", "/api/v1/users",
                     body({{"username", name}, {"password", "pw"}, {"role", "user"}}), 400,
                     Fail("user name" + too_long)});
    table.push_back({"POST", "/api/v1/ack", body({{"queue", name}, {"message_id", "msg-x"}}), 400,
                     Fail("queue name" + too_long)});
    // The message does not exist, which would be a 500 by itself. The expected 400 shows that the
    // names are checked before any lookup.
    table.push_back({"POST", "/api/v1/ack",
                     body({{"queue", "names"}, {"message_id", "msg-x"}, {"consumer", name}}), 400,
                     Fail("consumer name" + too_long)});
  }
  table.push_back({"GET", "/api/v1/consume?queue=" + over, "", 400, Fail("queue name" + too_long)});
  table.push_back({"GET", "/api/v1/consume?queue=names&consumer=" + over, "", 400,
                   Fail("consumer name" + too_long)});
  for (const std::string name : {".", ".."}) {
    table.push_back({"POST", "/api/v1/produce", body({{"queue", name}, {"message", "m"}}), 400,
                     Fail("queue name" + dots)});
    table.push_back({"POST", "/api/v1/produce",
                     body({{"queue", "names"}, {"message", "m"}, {"producer", name}}), 400,
                     Fail("producer name" + dots)});
    table.push_back(
        {"POST", "/api/v1/queues", body({{"name", name}}), 400, Fail("queue name" + dots)});
    table.push_back({"POST", "/api/v1/users",
                     body({{"username", name}, {"password", "pw"}, {"role", "user"}}), 400,
                     Fail("user name" + dots)});
    table.push_back({"GET", "/api/v1/consume?queue=" + name, "", 400, Fail("queue name" + dots)});
    table.push_back({"GET", "/api/v1/consume?queue=names&consumer=" + name, "", 400,
                     Fail("consumer name" + dots)});
    table.push_back({"POST", "/api/v1/ack", body({{"queue", name}, {"message_id", "msg-x"}}), 400,
                     Fail("queue name" + dots)});
  }
  Check(this->p(), table, this->Admin());
  // Nothing was stored: no queue, no message, no producer, no account.
  EXPECT_EQ(this->Get("/api/v1/queues/names").status, 404);
  EXPECT_THAT(this->Get("/api/v1/queues").body, Not(HasSubstr("ooo")));
  const std::string overview = this->Get("/api/v1/stats/overview").body;
  EXPECT_THAT(overview, Not(HasSubstr("ooo")));
  EXPECT_THAT(overview, Not(HasSubstr("hhh")));
  EXPECT_THAT(this->Get("/api/v1/users").body, Not(HasSubstr("ooo")));

  // Names of 255 bytes and names holding dots work on every route.
  for (const std::string& name : {longest, std::string("..."), std::string(".a")}) {
    // Takes each name through the body, the query and the path: produce, consume, acknowledge,
    // read, delete. Creating it once more shows that deletion freed the name, and the last delete
    // leaves nothing for other tests to trip over.
    auto produced = this->Send("POST", "/api/v1/produce",
                               body({{"queue", name}, {"message", "m"}, {"producer", name}}));
    ASSERT_EQ(produced.status, 200) << produced.body;
    auto consumed = this->Get("/api/v1/consume?queue=" + name + "&consumer=" + name);
    ASSERT_EQ(consumed.status, 200) << consumed.body;
    const std::string id = Str(DataOf(consumed).at("message"), "id");
    EXPECT_EQ(this->Send("POST", "/api/v1/ack",
                         body({{"queue", name}, {"message_id", id}, {"consumer", name}}))
                  .body,
              kOk);
    EXPECT_EQ(Str(DataOf(this->Get("/api/v1/queues/" + name)), "name"), name);
    EXPECT_EQ(this->Send("DELETE", "/api/v1/queues/" + name, "").body, kOk);
    EXPECT_EQ(this->Send("POST", "/api/v1/queues", body({{"name", name}})).status, 200);
    EXPECT_EQ(this->Send("DELETE", "/api/v1/queues/" + name, "").body, kOk);
  }
  auto user = this->Send("POST", "/api/v1/users",
                         body({{"username", longest}, {"password", "pw"}, {"role", "user"}}));
  EXPECT_EQ(user.status, 200) << user.body;
  EXPECT_EQ(this->Send("DELETE", "/api/v1/users/" + longest, "").body, kOk);
}

TYPED_TEST(Api, Queues) {
  // One pattern serves both creation and lookup, so the two answers have to have the same form.
  // The caret marks it as a regular expression for Check, and kInstant stands in for the time,
  // which can't be known beforehand.
  const std::string queue =
      "^" + std::string(R"(\{"data":\{"name":"orders","message_count":0,"producers":0,)") +
      R"("consumers":0,"created_at":")" + kInstant + R"(","max_size":0\},"success":true\})";
  // The rows depend on their order: "orders" is created, refused as a duplicate with a 500, read
  // back and listed while still empty.
  Check(this->p(),
        {
            {"POST", "/api/v1/queues", R"({"name":"orders"})", 200, queue},
            {"POST", "/api/v1/queues", R"({"Name":"orders"})", 500, Fail("queue already exists")},
            {"GET", "/api/v1/queues/orders", "", 200, queue},
            // An empty queue: a list or none, by store.
            {"GET", "/api/v1/queues/orders/messages", "", 200, Data(this->EmptyList())},
            // A queue that does not exist: only the in-memory store says so.
            {"GET", "/api/v1/queues/missing/messages", "", TypeParam::kInMemory ? 404 : 200,
             TypeParam::kInMemory ? Fail("queue not found") : Data("null")},
        },
        this->Admin());
  EXPECT_EQ(Keys(Find(DataOf(this->Get("/api/v1/queues")), "name", "orders")), kQueueKeys);

  // Queue order survives an acknowledgement in the middle.
  std::vector<std::string> ids;
  for (std::string content : {"m1", "m2", "m3"}) {
    auto r = this->Send("POST", "/api/v1/produce",
                        R"({"queue":"orders","message":")" + content + R"("})");
    ids.push_back(Str(DataOf(r), "message_id"));
  }
  EXPECT_EQ(Int(DataOf(this->Get("/api/v1/queues/orders")), "message_count"), 3);
  EXPECT_EQ(
      this->Send("POST", "/api/v1/ack", R"({"queue":"orders","message_id":")" + ids[1] + R"("})")
          .body,
      kOk);
  const json::value messages = DataOf(this->Get("/api/v1/queues/orders/messages"));
  ASSERT_TRUE(messages.is_array());
  ASSERT_EQ(messages.as_array().size(), 2u);
  EXPECT_EQ(Str(messages.as_array()[0], "id"), ids[0]);
  EXPECT_EQ(Str(messages.as_array()[0], "status"), "pending");
  EXPECT_EQ(Str(messages.as_array()[1], "content"), "m3");

  EXPECT_EQ(this->Send("DELETE", "/api/v1/queues/orders", "").body, kOk);
  EXPECT_EQ(this->Get("/api/v1/queues/orders").body, Fail("queue not found"));
  // Deleting the queue took its messages along. The acknowledgement reports the missing message,
  // not the missing queue.
  EXPECT_EQ(
      this->Send("POST", "/api/v1/ack", R"({"queue":"orders","message_id":")" + ids[0] + R"("})")
          .body,
      Fail("message not found"));
}

TYPED_TEST(Api, StatisticsCountMessagesByStore) {
  // Reads the current total and checks the form of the statistics on the way, so each of the three
  // calls verifies both.
  auto total = [this] {
    auto r = this->Get("/api/v1/stats");
    EXPECT_THAT(r.body, MatchesRegex(R"(\{"data":\{"total_messages":[0-9]+,.*,"timestamp":")" +
                                     kInstant + R"("\},"success":true\})"));
    const json::value stats = DataOf(r);
    EXPECT_EQ(Keys(stats), kStatsKeys);
    return Int(stats, "total_messages");
  };
  // A baseline is needed because other tests on the same server have already produced messages.
  const int64_t before = total();
  auto r = this->Send("POST", "/api/v1/produce", R"({"queue":"counted","message":"m"})");
  EXPECT_EQ(total(), before + 1);
  const std::string id = Str(DataOf(r), "message_id");
  EXPECT_EQ(
      this->Send("POST", "/api/v1/ack", R"({"queue":"counted","message_id":")" + id + R"("})").body,
      kOk);
  // The in-memory store counts every message ever put in; the on-disk store
  // counts those held now.
  EXPECT_EQ(total(), TypeParam::kInMemory ? before + 1 : before);
}

TYPED_TEST(Api, NodesCanBeDeleted) {
  const json::value nodes = DataOf(this->Get("/api/v1/nodes"));
  ASSERT_TRUE(nodes.is_array());
  // Relies on the server's own node being the only one and not yet deleted, so no other test may
  // remove it.
  ASSERT_EQ(nodes.as_array().size(), 1u);
  const std::string id = Str(nodes.as_array()[0], "id");
  EXPECT_EQ(this->Send("DELETE", "/api/v1/nodes/" + id, "").body, kOk);
  EXPECT_EQ(this->Send("DELETE", "/api/v1/nodes/" + id, "").body, Fail("node not found"));
  EXPECT_EQ(this->Get("/api/v1/nodes").body, Data(this->EmptyList()));
  // The commas on both sides pin the complete value of the "nodes" member, so a list that still
  // held something would not match.
  EXPECT_THAT(this->Get("/api/v1/stats/overview").body,
              HasSubstr(R"(,"nodes":)" + this->EmptyList() + ","));
}

TYPED_TEST(Api, HealthNeedsNoToken) {
  // Sent through p() because Get would add the admin token and prove nothing about access without
  // one.
  auto r = this->p().Request(Req("GET", "/api/v1/auth/health"));
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, MatchesRegex(R"(\{"status":"ok","time":")" + kInstant + R"("\})"));
  EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
}

// Consumers racing on one queue: a delivery count of a message is handed out
// at most once, and none is lost.
TYPED_TEST(Api, ConcurrentConsumersNeverShareADelivery) {
  // With three deliveries allowed per message, the consumers together have to receive 12 * 3 = 36
  // deliveries, numbered 1 to 3 for each message.
  constexpr int kMessages = 12;
  constexpr int kConsumers = 4;
  std::set<std::string> produced;
  for (int i = 0; i < kMessages; ++i) {
    auto r = this->Send("POST", "/api/v1/produce",
                        R"({"queue":"race","message":"m)" + std::to_string(i) + R"("})");
    produced.insert(Str(DataOf(r), "message_id"));
  }
  ASSERT_EQ(produced.size(), static_cast<size_t>(kMessages));

  std::mutex mu;
  // A multiset, because a plain set would swallow the second copy of a delivery handed out twice,
  // which is exactly what the test looks for. `mu` guards both this and `faults`.
  std::multiset<std::pair<std::string, int64_t>> seen;
  std::vector<std::string> faults;
  // Consumes over one connection until the queue looks empty three times in a
  // row (the on-disk store may refuse a racing consume that lost a conflict).
  auto consume_all = [&](const std::string& consumer) {
    // Each thread opens its own connection, so the requests really overlap instead of queuing up
    // on a shared one.
    testing_support::Client client(this->p().port());
    const std::string request =
        Req("GET", "/api/v1/consume?queue=race&consumer=" + consumer, {}, this->Admin());
    // There is no step expression: the counter grows on an empty answer and goes back to 0 on a
    // message, so only three empty answers in a row end the loop.
    for (int empty = 0; empty < 3;) {
      Reply r = client.Request(request);
      // Taken after the answer has arrived, so that waiting for the server is not serialised and
      // just the shared containers are protected.
      std::lock_guard lock(mu);
      if (r.status == 404 && r.body == Fail("no message available")) {
        ++empty;
        continue;
      }
      if (r.status != 200) {
        // Anything but a message or the empty answer is noted and ends this consumer. The notes
        // are checked once all threads have been joined.
        faults.push_back(std::to_string(r.status) + " " + r.body);
        return;
      }
      empty = 0;
      const json::value message = DataOf(r).at("message");
      seen.emplace(Str(message, "id"), Int(message, "deliveries"));
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kConsumers; ++i)
    threads.emplace_back(consume_all, "cons-race-" + std::to_string(i));
  for (auto& t : threads) t.join();
  consume_all("cons-race-last");  // whatever a lost conflict left behind

  EXPECT_THAT(faults, ::testing::IsEmpty());
  for (const auto& delivery : seen) {
    EXPECT_EQ(seen.count(delivery), 1u) << delivery.first << " delivery " << delivery.second;
  }
  // This and the loop below complete each other. The total rules out additional deliveries, such
  // as a fourth one, and the loop shows that none of the 36 expected pairs is missing.
  EXPECT_EQ(seen.size(), static_cast<size_t>(3 * kMessages));
  for (const auto& id : produced) {
    for (int64_t n = 1; n <= 3; ++n) EXPECT_EQ(seen.count({id, n}), 1u) << id << " delivery " << n;
  }
}

// --- Queue tools: counts, pages, redrive, purge ---

TYPED_TEST(Api, QueueToolsCountPageRedriveAndPurge) {
  std::vector<std::string> ids;
  for (int i = 1; i <= 4; ++i) {
    auto r = this->Send("POST", "/api/v1/produce",
                        R"({"queue":"tools","message":"t)" + std::to_string(i) + R"("})");
    ids.push_back(Str(DataOf(r), "message_id"));
  }
  // Unacknowledged messages are handed out oldest first until used up, so the first three calls
  // all get t1 and the fourth gets t2. That leaves t1 exhausted, t2 delivered once, and t3 and t4
  // pending, the state the tables below are built on.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(this->Get("/api/v1/consume?queue=tools").status, 200);
  // The first message is used up, the second delivered once.
  const std::string page = "/api/v1/queues/tools/messages";
  auto ids_of = [](const json::value& data) {
    std::vector<std::string> out;
    for (const auto& m : data.at("messages").as_array()) out.push_back(Str(m, "id"));
    return out;
  };
  // Maps a JSON null to the text "null" so that both cases fit one string column of the table.
  auto next_of = [](const json::value& data) {
    const json::value& next = data.at("next_after");
    return next.is_null() ? std::string("null") : std::string(next.as_string());
  };
  // next_after is the last identifier of a page that reached its limit, and null on a shorter one.
  // It does not promise that more follows: with limit 1 the page holding t4 still names t4, and
  // the page after it is empty with null. An empty `after` starts from the beginning.
  const struct {
    std::string query;
    std::vector<std::string> ids;
    std::string next;
  } pages[] = {
      {"?state=exhausted", {ids[0]}, "null"},
      {"?state=delivered", {ids[1]}, "null"},
      {"?state=pending&limit=1", {ids[2]}, ids[2]},
      {"?state=pending&limit=1&after=" + ids[2], {ids[3]}, ids[3]},
      {"?state=pending&limit=1&after=" + ids[3], {}, "null"},
      {"?limit=3", {ids[0], ids[1], ids[2]}, ids[2]},
      {"?after=" + ids[1], {ids[2], ids[3]}, "null"},
      {"?after=", {ids[0], ids[1], ids[2], ids[3]}, "null"},
  };
  for (const auto& c : pages) {
    auto r = this->Get(page + c.query);
    const json::value data = DataOf(r);
    ASSERT_EQ(Keys(data), "messages,next_after") << c.query << " " << r.body;
    EXPECT_EQ(ids_of(data), c.ids) << c.query;
    EXPECT_EQ(next_of(data), c.next) << c.query;
  }
  // A page holds each message in its one JSON form.
  const json::value first = DataOf(this->Get(page + "?limit=1")).at("messages").as_array()[0];
  EXPECT_EQ(Keys(first), kMessageKeys);
  EXPECT_EQ(Int(first, "deliveries"), 3);
  // Without the parameters, the whole queue as before.
  EXPECT_TRUE(DataOf(this->Get(page)).is_array());

  const std::string bad_state = Fail("state must be one of pending, delivered, exhausted");
  const std::string bad_limit = Fail("limit must be a whole number from 1 to 1000");
  // The counts add up, 1 delivered + 1 exhausted + 2 pending = 4 held. The refused values lie just
  // outside 1 to 1000, and a long run of leading zeros is refused although its value is 1. With a
  // limit, an unknown queue is a 404 in all stores, unlike the plain listing. The tools counts
  // repeated in the last row show that the refused requests changed nothing.
  Check(this->p(),
        {
            {"GET", "/api/v1/queues/tools/counts", "", 200,
             Data(R"({"delivered":1,"exhausted":1,"held":4,"pending":2})")},
            {"GET", "/api/v1/queues/missing/counts", "", 404, Fail("queue not found")},
            {"GET", page + "?state=Pending", "", 400, bad_state},
            {"GET", page + "?state=", "", 400, bad_state},
            {"GET", page + "?state=any", "", 400, bad_state},
            {"GET", page + "?limit=0", "", 400, bad_limit},
            {"GET", page + "?limit=1001", "", 400, bad_limit},
            {"GET", page + "?limit=-1", "", 400, bad_limit},
            {"GET", page + "?limit=ten", "", 400, bad_limit},
            {"GET", page + "?limit=00000000000000000000001", "", 400, bad_limit},
            {"GET", page + "?limit=", "", 400, bad_limit},
            {"GET", "/api/v1/queues/missing/messages?limit=5", "", 404, Fail("queue not found")},
            {"POST", "/api/v1/queues/tools/redrive", R"({"message_ids":"x"})", 400,
             Fail("message_ids must be an array of message identifiers")},
            {"POST", "/api/v1/queues/tools/redrive", R"({"message_ids":[7]})", 400,
             Fail("message_ids must be an array of message identifiers")},
            {"POST", "/api/v1/queues/tools/redrive", R"({"message_ids":[]})", 400,
             Fail("message_ids is empty: leave it out to redrive every exhausted message")},
            {"POST", "/api/v1/queues/tools/redrive", "[]", 400,
             Fail("the body must be a JSON object")},
            {"POST", "/api/v1/queues/tools/redrive", R"({"message_ids":[)", 400,
             "^\\{\"message\":\".+\",\"success\":false\\}"},
            {"POST", "/api/v1/queues/missing/redrive", "", 404, Fail("queue not found")},
            {"DELETE", "/api/v1/queues/missing/messages", "", 404, Fail("queue not found")},
            // Only exhausted messages are redriven.
            {"POST", "/api/v1/queues/tools/redrive", R"({"message_ids":[")" + ids[1] + R"("]})",
             200, Data(R"({"redriven":0})")},
            {"GET", "/api/v1/queues/tools/counts", "", 200,
             Data(R"({"delivered":1,"exhausted":1,"held":4,"pending":2})")},
        },
        this->Admin());

  // Redriven, the used-up message is handed out again from its place.
  EXPECT_EQ(this->Send("POST", "/api/v1/queues/tools/redrive", "").body, Data(R"({"redriven":1})"));
  EXPECT_EQ(this->Get("/api/v1/queues/tools/counts").body,
            Data(R"({"delivered":1,"exhausted":0,"held":4,"pending":3})"));
  const json::value again = DataOf(this->Get("/api/v1/consume?queue=tools")).at("message");
  // t1 comes before t2, which was already delivered once, so it kept its place at the front. Its
  // delivery count started over, since it is 1 again and not 4.
  EXPECT_EQ(Str(again, "id"), ids[0]);
  EXPECT_EQ(Int(again, "deliveries"), 1);

  // Purged, the queue stays and holds nothing.
  EXPECT_EQ(this->Send("DELETE", "/api/v1/queues/tools/messages", "").body,
            Data(R"({"removed":4})"));
  EXPECT_EQ(Int(DataOf(this->Get("/api/v1/queues/tools")), "message_count"), 0);
  EXPECT_EQ(this->Get("/api/v1/queues/tools/counts").body,
            Data(R"({"delivered":0,"exhausted":0,"held":0,"pending":0})"));
  EXPECT_EQ(this->Get(page + "?limit=10").body, Data(R"({"messages":[],"next_after":null})"));
  EXPECT_EQ(this->Send("DELETE", "/api/v1/queues/tools/messages", "").body,
            Data(R"({"removed":0})"));
  EXPECT_EQ(
      this->Send("POST", "/api/v1/ack", R"({"queue":"tools","message_id":")" + ids[3] + R"("})")
          .body,
      Fail("message not found"));

  // The same gate as deleting a queue: no token, no entry.
  for (const auto& [method, target] :
       std::vector<std::pair<std::string, std::string>>{{"DELETE", "/api/v1/queues/tools/messages"},
                                                        {"POST", "/api/v1/queues/tools/redrive"},
                                                        {"GET", "/api/v1/queues/tools/counts"},
                                                        {"GET", page + "?limit=1"}}) {
    // Without a token these API routes redirect to the login page, hence 302 and not 401.
    EXPECT_EQ(this->p().Request(Req(method, target)).status, 302) << method << " " << target;
  }
}

// --- Waiting consumes and batches ---

// A name with "/" (or a literal "%2F") that produce accepts is reachable
// through every queue route, its path segment escaped.
TYPED_TEST(Api, NamesWithSlashesAreManageable) {
  // `segment` is the name percent-encoded for use in a path. A slash becomes %2F and a percent
  // sign becomes %25, so a name that literally contains "%2F" has to travel as "%252F".
  const struct {
    std::string name;
    std::string segment;
  } names[] = {{"team/jobs", "team%2Fjobs"}, {"odd%2Fname", "odd%252Fname"}, {"/", "%2F"}};
  for (const auto& n : names) {
    ASSERT_EQ(
        this->Send("POST", "/api/v1/produce", R"({"queue":")" + n.name + R"(","message":"m"})")
            .status,
        200)
        << n.name;
    const std::string base = "/api/v1/queues/" + n.segment;
    auto queue = this->Get(base);
    EXPECT_EQ(queue.status, 200) << n.name << " " << queue.body;
    EXPECT_EQ(Str(DataOf(queue), "name"), n.name);
    auto counts = this->Get(base + "/counts");
    EXPECT_EQ(counts.status, 200) << n.name;
    EXPECT_EQ(Int(DataOf(counts), "held"), 1) << n.name;
    EXPECT_EQ(this->Get(base + "/messages?limit=10").status, 200) << n.name;
    // The purge reports the one message produced above, after which the queue still exists and has
    // to be deleted separately before the lookup gives a 404.
    EXPECT_EQ(this->Send("DELETE", base + "/messages", "").body, Data(R"({"removed":1})"))
        << n.name;
    EXPECT_EQ(this->Send("DELETE", base, "").body, kOk) << n.name;
    EXPECT_EQ(this->Get(base).status, 404) << n.name;
  }
  // The escape is decoded once: "%252F" names "%2F", never "/".
  EXPECT_EQ(this->Get("/api/v1/queues/team%252Fjobs").status, 404);
}

TYPED_TEST(Api, QueueSummariesArePagedSearchedAndSorted) {
  // Created out of order so that sorted output can't come from creation order. "other-sum"
  // contains "sum" but does not start with it, which tells a prefix search from a substring
  // search.
  for (const std::string name : {"sum-b", "sum-a", "sum-c", "other-sum"}) {
    ASSERT_EQ(this->Send("POST", "/api/v1/queues", R"({"name":")" + name + R"("})").status, 200);
  }
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(this->Send("POST", "/api/v1/produce", R"({"queue":"sum-c","message":"m"})").status,
              200);
  }
  ASSERT_EQ(this->Send("POST", "/api/v1/produce", R"({"queue":"sum-b","message":"m"})").status,
            200);
  // This delivers the one message of sum-b without acknowledging it. The queues then hold 0
  // (sum-a), 1 (sum-b) and 3 (sum-c) messages, and sum-b alone has one in flight.
  ASSERT_EQ(this->Get("/api/v1/consume?queue=sum-b").status, 200);
  // Gives the names in the order of the answer. A refused request has already been reported by
  // DataOf and gives an empty list here.
  auto names = [&](const std::string& query) {
    auto r = this->Get("/api/v1/queues?" + query);
    std::vector<std::string> out;
    auto data = DataOf(r);
    if (!data.is_object()) return out;
    for (const auto& row : data.as_object().at("queues").as_array()) {
      out.push_back(Str(row.as_object().at("queue"), "name"));
    }
    return out;
  };
  using V = std::vector<std::string>;
  // The extra parentheses keep the commas in the braces from being read as separate macro
  // arguments. The lists with a single name or none do not need them.
  EXPECT_EQ(names("prefix=sum-"), (V{"sum-a", "sum-b", "sum-c"}));
  EXPECT_EQ(names("prefix=sum-&order=desc"), (V{"sum-c", "sum-b", "sum-a"}));
  EXPECT_EQ(names("prefix=sum-&sort=depth&order=desc"), (V{"sum-c", "sum-b", "sum-a"}));
  EXPECT_EQ(names("prefix=sum-&sort=in_flight&order=desc&limit=1"), V{"sum-b"});
  // The offset counts from 0 in the sorted result: of sum-a, sum-b, sum-c it skips two and leaves
  // sum-c. An offset past the end gives an empty page and is not an error.
  EXPECT_EQ(names("prefix=sum-&offset=2&limit=5"), V{"sum-c"});
  EXPECT_EQ(names("prefix=sum-&offset=9"), V{});

  auto page = this->Get("/api/v1/queues?prefix=sum-c");
  // With a query parameter such as prefix the answer is an object of summaries, each with counts
  // and the queue, instead of the plain array. "total" is the number of matches, here 1.
  EXPECT_THAT(page.body,
              MatchesRegex(R"(^\{"data":\{"offset":0,"queues":\[\{"counts":\{"delivered":0,)"
                           R"("exhausted":0,"held":3,"pending":3\},"queue":\{"name":"sum-c",.*)"
                           R"(\}\],"total":1\},"success":true\}$)"));
  const struct {
    std::string query;
    std::string answer;
  } refused[] = {
      {"sort=size", "sort must be one of name, depth, in_flight, exhausted"},
      {"order=up", "order must be asc or desc"},
      {"limit=0", "limit must be a whole number from 1 to 1000"},
      {"limit=1001", "limit must be a whole number from 1 to 1000"},
      {"offset=-1", "offset must be a whole number"},
      {"view=full", "view must be summary"},
  };
  for (const auto& c : refused) {
    auto r = this->Get("/api/v1/queues?" + c.query);
    EXPECT_EQ(r.status, 400) << c.query;
    EXPECT_EQ(r.body, Fail(c.answer)) << c.query;
  }
}

TYPED_TEST(Api, ConsumeWaitParameter) {
  // A whole number without a unit is read as seconds, so "21" is over the limit, while "1.5"
  // without one is refused. 20001ms is one millisecond past 20s. An empty value is an error and
  // not the same as leaving the parameter out.
  const struct {
    std::string wait;
    std::string answer;
  } refused[] = {
      {"soon", Fail(R"(invalid wait parameter: invalid duration \"soon\")")},
      {"", Fail(R"(invalid wait parameter: invalid duration \"\")")},
      {"1.5", Fail(R"(invalid wait parameter: missing unit in duration \"1.5\")")},
      {"21", Fail("invalid wait parameter: a wait is at most 20s")},
      {"20001ms", Fail("invalid wait parameter: a wait is at most 20s")},
      {"-1s", Fail("invalid wait parameter: a wait cannot be negative")},
  };
  for (const auto& c : refused) {
    auto r = this->Get("/api/v1/consume?queue=lp-empty&wait=" + c.wait);
    EXPECT_EQ(r.status, 400) << c.wait;
    EXPECT_EQ(r.body, c.answer) << c.wait;
  }
  // No wait: today's answers.
  for (const std::string target :
       {"/api/v1/consume?queue=lp-empty&wait=0", "/api/v1/consume?queue=lp-empty&wait=0s"}) {
    auto r = this->Get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, Fail("no message available")) << target;
  }
  // A wait that ends with nothing answers as an empty queue does.
  testing_support::Client waiting(this->p().port());
  ASSERT_TRUE(
      waiting.Send(Req("GET", "/api/v1/consume?queue=lp-empty&wait=200ms", {}, this->Admin())));
  // The limit for reading is far longer than the longest wait the server accepts, so it does not
  // cut an ordinary wait short.
  auto ended = waiting.Read(std::chrono::seconds(60));
  EXPECT_EQ(ended.status, 404);
  EXPECT_EQ(ended.body, Fail("no message available"));
}

TYPED_TEST(Api, WaitingConsumesGetProducedMessagesOldestFirst) {
  // Two consumers wait on one queue, a third on a queue that gets deleted.
  testing_support::Client first(this->p().port());
  testing_support::Client second(this->p().port());
  testing_support::Client doomed(this->p().port());
  ASSERT_EQ(this->Send("POST", "/api/v1/queues", R"({"name":"lp-doomed"})").status, 200);
  // "lp" has not been created, so this consumer waits on a queue that comes into being with the
  // first produce. Whether its request or the message reaches the server first does not matter: it
  // gets the message either way.
  ASSERT_TRUE(
      first.Send(Req("GET", "/api/v1/consume?queue=lp&wait=20&consumer=c1", {}, this->Admin())));
  ASSERT_TRUE(
      doomed.Send(Req("GET", "/api/v1/consume?queue=lp-doomed&wait=20s", {}, this->Admin())));
  auto produced = this->Send("POST", "/api/v1/produce", R"({"queue":"lp","message":"one"})");
  ASSERT_EQ(produced.status, 200);
  auto got = first.Read(std::chrono::seconds(60));
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(Str(DataOf(got).at("message"), "id"), Str(DataOf(produced), "message_id"));
  EXPECT_EQ(Int(DataOf(got).at("message"), "deliveries"), 1);
  // Needed before the second consumer asks: a message delivered once and not acknowledged would be
  // handed out again, and that consumer would get "one" straight away instead of waiting for
  // "two".
  EXPECT_EQ(
      this->Send("POST", "/api/v1/ack",
                 R"({"queue":"lp","message_id":")" + Str(DataOf(produced), "message_id") + R"("})")
          .body,
      kOk);

  // A batch wakes the waiting consumer too.
  ASSERT_TRUE(second.Send(Req("GET", "/api/v1/consume?queue=lp&wait=20s", {}, this->Admin())));
  auto batch = this->Send("POST", "/api/v1/produce/batch", R"({"queue":"lp","messages":["two"]})");
  ASSERT_EQ(batch.status, 200) << batch.body;
  auto woken = second.Read(std::chrono::seconds(60));
  ASSERT_EQ(woken.status, 200) << woken.body;
  EXPECT_EQ(Str(DataOf(woken).at("message"), "content"), "two");

  // Deleting the queue ends the wait with the same answer as an empty queue, not with one about a
  // missing queue.
  EXPECT_EQ(this->Send("DELETE", "/api/v1/queues/lp-doomed", {}).body, kOk);
  auto released = doomed.Read(std::chrono::seconds(60));
  EXPECT_EQ(released.status, 404);
  EXPECT_EQ(released.body, Fail("no message available"));
}

TYPED_TEST(Api, BatchProduceAndAcknowledge) {
  // Built by a lambda that is called on the spot, so the constant can be filled in a loop. It has
  // 1001 entries, one more than a batch may hold, and the comma is left out before the first.
  const std::string too_many = [] {
    std::string list = R"({"queue":"b","messages":[)";
    for (int i = 0; i < 1001; ++i) list += std::string(i ? "," : "") + R"("m")";
    return list + "]}";
  }();
  // Entries are numbered from 0, so the bad second one is reported as messages[1] or Messages[1].
  // One bad entry refuses the whole batch, even though the first was fine.
  const struct {
    std::string target;
    std::string body;
    std::string answer;
  } refused[] = {
      {"/api/v1/produce/batch", "", Fail("EOF")},
      {"/api/v1/produce/batch", "{}", Fail(Required("Queue") + "\\n" + Required("Messages"))},
      {"/api/v1/produce/batch", R"({"queue":"b","messages":[]})", Fail(Required("Messages"))},
      {"/api/v1/produce/batch", R"({"queue":"b","messages":"m"})",
       Fail("json: cannot unmarshal string into field messages of type []string")},
      {"/api/v1/produce/batch", R"({"queue":"b","messages":["m",7]})",
       Fail("json: cannot unmarshal number into field messages[1] of type string")},
      {"/api/v1/produce/batch", R"({"queue":"b","messages":["m",""]})",
       Fail(Required("Messages[1]"))},
      {"/api/v1/produce/batch", too_many, Fail("messages: at most 1000 entries, got 1001")},
      {"/api/v1/ack/batch", R"({"queue":"b"})", Fail(Required("MessageIDs"))},
      {"/api/v1/ack/batch", R"({"queue":"b","message_ids":[null]})",
       Fail("json: cannot unmarshal null into field message_ids[0] of type string")},
  };
  for (const auto& c : refused) {
    auto r = this->Send("POST", c.target, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  EXPECT_EQ(this->Get("/api/v1/queues/b").status, 404);  // nothing was stored

  auto produced = this->Send("POST", "/api/v1/produce/batch",
                             R"({"queue":"b","messages":["x","y","z"],"producer":"prod-batch"})");
  ASSERT_EQ(produced.status, 200) << produced.body;
  EXPECT_THAT(produced.body,
              MatchesRegex(R"(\{"data":\{"message_ids":\["msg-[^"]+","msg-[^"]+","msg-[^"]+"\],)"
                           R"("queue":"b"\},"success":true\})"));
  std::vector<std::string> ids;
  const json::value data = DataOf(produced);
  for (const auto& id : data.at("message_ids").as_array()) ids.emplace_back(id.as_string());
  const json::value listed = DataOf(this->Get("/api/v1/queues/b/messages"));
  ASSERT_EQ(listed.as_array().size(), 3u);
  // Ties three orders together: the messages as sent, the identifiers as returned and the queue as
  // listed. Position 1 has to be "y" under the second identifier in all of them.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Str(listed.as_array()[i], "id"), ids[i]);
    EXPECT_EQ(Str(listed.as_array()[i], "content"), std::string(1, "xyz"[i]));
  }

  // The results follow the order of the request, entry by entry, and the status is 200 although
  // some entries fail. The second identifier is sent twice: it succeeds the first time and is
  // unknown the second, because it has been removed by then.
  auto acked = this->Send("POST", "/api/v1/ack/batch",
                          R"({"queue":"b","message_ids":[")" + ids[1] + R"(","msg-none",")" +
                              ids[1] + R"(",")" + ids[0] + R"("]})");
  EXPECT_EQ(acked.status, 200);
  EXPECT_EQ(acked.body,
            Data(R"({"results":[{"acknowledged":true,"message_id":")" + ids[1] +
                 R"("},{"acknowledged":false,"error":"message not found","message_id":"msg-none"},)"
                 R"({"acknowledged":false,"error":"message not found","message_id":")" +
                 ids[1] + R"("},{"acknowledged":true,"message_id":")" + ids[0] + R"("}]})"));
  // Three messages were produced and two acknowledged, so the third is left.
  EXPECT_EQ(Int(DataOf(this->Get("/api/v1/queues/b")), "message_count"), 1);
}

// --- Without the token gate ---

class WithoutAuth : public ::testing::Test {
 protected:
  // A separate process is needed because authentication is fixed in the configuration a server is
  // started with. The in-memory store is enough here, as the answers under test do not depend on
  // the store.
  static void SetUpTestSuite() {
    process_ = new ParvoxProcess(ConfigFor("type = memory\n", /*enable_auth=*/false));
    if (!process_->Start()) ADD_FAILURE() << process_->Output();
  }
  static void TearDownTestSuite() {
    delete process_;
    process_ = nullptr;
  }
  static inline ParvoxProcess* process_ = nullptr;
};

TEST_F(WithoutAuth, EndpointsThatNeedACallerAnswer401) {
  ASSERT_NE(process_, nullptr);
  const std::string unauthorized = Fail("unauthorized");
  // No headers are sent at all. Listing and changing users ask for the caller first, so even an
  // empty body gets a 401, while change-password checks its fields before that and answers 400 for
  // an empty object. Logout answers 200 here, not with the redirect an anonymous caller gets when
  // the gate is on.
  Check(*process_,
        {
            {"GET", "/api/v1/users", "", 401, unauthorized},
            {"POST", "/api/v1/users", "", 401, unauthorized},
            {"PUT", "/api/v1/users/admin/role", R"({"role":"user"})", 401, unauthorized},
            {"DELETE", "/api/v1/users/admin", "", 401, unauthorized},
            {"GET", "/api/v1/auth/user", "", 401, unauthorized},
            // The body is read first.
            {"POST", "/api/v1/auth/change-password", "{}", 400,
             Fail(Required("OldPassword", "NewPassword"))},
            {"POST", "/api/v1/auth/change-password", R"({"old_password":"a","new_password":"b"})",
             401, unauthorized},
            // Everything else is open.
            {"POST", "/api/v1/produce", R"({"queue":"open","message":"m"})", 200,
             R"(^\{"data":\{"message_id":"msg-[^"]+","queue":"open"\},"success":true\})"},
            {"GET", "/api/v1/queues/open", "", 200, R"(^\{"data":\{"name":"open",.*)"},
            {"POST", "/api/v1/auth/logout", "", 200, kOk},
        },
        "");
}

}  // namespace
}  // namespace e2e
