/*
 * These tests fix the behaviour of the plain records: when a message may be delivered, what the
 * constructors fill in, and the JSON form in which records are written and read back. The JSON
 * tests compare whole strings, so field order, escaping and time format are all part of what is
 * held constant. Reading is tested apart from writing because it accepts more than the writer
 * produces.
 */
#include "models/models.h"

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/matchers.h"

namespace {

using base::Instant;

TEST(Message, CanDeliverRules) {
  // CanDeliver takes no time argument, whereas ExpiredOnlyAt is given one. Holding the clock still
  // makes both judge by the same instant, which the row expiring exactly now depends on.
  testing_support::ScopedClock clock;
  const auto now = base::Now();
  const struct {
    const char* status;
    int64_t deliveries;
    std::optional<Instant> expire;
    bool can;
    // True only when expiry is the sole obstacle. The rows that are also spent or acknowledged
    // therefore keep the default of false.
    bool expired_only = false;
  } cases[] = {
      {"pending", 0, std::nullopt, true},
      {"delivered", 2, std::nullopt, true},
      {"delivered", 3, std::nullopt, false},
      {"acknowledged", 0, std::nullopt, false},
      {"Pending", 0, std::nullopt, false},
      {"pending", 0, now, true},  // expiring exactly now is not expired
      {"pending", 0, now.Add(-1), false, true},
      {"delivered", 3, now.Add(-1), false},  // spent as well as expired
      {"acknowledged", 0, now.Add(-1), false},
  };
  for (const auto& c : cases) {
    // The constructor sets a limit of 3, so a message with 2 deliveries may still go out and one
    // with 3 may not.
    auto m = models::NewMessage("msg-1", "q", "x");
    m.Status = c.status;
    m.Deliveries = c.deliveries;
    m.ExpireAt = c.expire;
    EXPECT_EQ(m.CanDeliver(), c.can) << c.status << " " << c.deliveries;
    EXPECT_EQ(m.ExpiredOnlyAt(now), c.expired_only) << c.status << " " << c.deliveries;
  }
}

TEST(Message, DeliverCountsOneDelivery) {
  const auto t = Instant::FromUnix(1'700'000'000, 0);
  auto m = models::NewMessage("msg-1", "q", "x");
  m.Deliver(t);
  EXPECT_EQ(m.Deliveries, 1);
  EXPECT_EQ(m.Status, "delivered");
  EXPECT_EQ(m.LastDeliveredAt, t);
  // Being delivered does not stop a message from going out again; with 1 of 3 deliveries used it
  // remains available until it is acknowledged, used up or expired.
  EXPECT_TRUE(m.CanDeliverAt(t));
  m.Deliver(t);
  m.Deliver(t.Add(5));
  EXPECT_EQ(m.Deliveries, 3);
  EXPECT_EQ(m.LastDeliveredAt, t.Add(5));
  // No expiry is set, so the third delivery alone causes the refusal.
  EXPECT_FALSE(m.CanDeliverAt(t));
}

TEST(Records, ConstructorsUseOneReading) {
  testing_support::ScopedClock clock;
  auto n = models::NewNode("node-a", "addr", "host", 9700);
  EXPECT_EQ(n.LastHeartbeat, n.JoinedAt);
  EXPECT_EQ(n.Status, "active");
  auto u = models::NewUser("u", "h", "admin");
  EXPECT_EQ(u.CreatedAt, u.UpdatedAt);
  // "Never" has two forms: an empty optional here, and a zero instant for the message times below.
  // In JSON the first is left out and the second is written as year 1.
  EXPECT_FALSE(u.LastLoginAt.has_value());
  auto m = models::NewMessage("msg-1", "q", "c");
  EXPECT_EQ(m.Status, "pending");
  EXPECT_EQ(m.MaxDeliveries, 3);
  EXPECT_EQ(m.Deliveries, 0);
  EXPECT_TRUE(m.LastDeliveredAt.IsZero());
  EXPECT_TRUE(m.AcknowledgedAt.IsZero());
}

TEST(JsonForm, ExactBytes) {
  // The third argument is the zone offset in seconds: 22:13:20 UTC prints as 23:13:20.5+01:00,
  // with the trailing zeros of the fraction dropped.
  const auto t = Instant::FromUnix(1'700'000'000, 500'000'000, 3600);
  auto m = models::NewMessage("msg-1", "q", "<b>");
  m.Timestamp = t;
  auto u = models::NewUser("amy", "$2a$10$x", "admin");
  u.CreatedAt = u.UpdatedAt = t;
  auto n = models::NewNode("node-a", "1.2.3.4:9700", "h", 9700);
  n.LastHeartbeat = n.JoinedAt = Instant::FromUnix(1'700'000'000, 0);
  models::Queue q{"q", 2, 0, 0, t, 0};
  // The Unix epoch is an ordinary time and prints as 1970. It differs from the default Instant()
  // in the next record, which prints as year 1.
  models::Stats s{1, 2, 3, 4, 5, 0, 0, 0, Instant::FromUnix(0, 0)};
  models::Config c{"k", 86400, 9700, true, Instant()};

  EXPECT_EQ(
      *models::ToJson(m),
      R"({"id":"msg-1","queue":"q","content":"\u003cb\u003e","timestamp":"2023-11-14T23:13:20.5+01:00",)"
      R"("status":"pending","deliveries":0,"max_deliveries":3,)"
      R"("last_delivered_at":"0001-01-01T00:00:00Z","acknowledged_at":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(
      *models::ToJson(u),
      R"({"username":"amy","password_hash":"$2a$10$x","role":"admin",)"
      R"("created_at":"2023-11-14T23:13:20.5+01:00","updated_at":"2023-11-14T23:13:20.5+01:00"})");
  EXPECT_EQ(*models::ToJson(n),
            R"({"id":"node-a","address":"1.2.3.4:9700","host":"h","port":9700,"status":"active",)"
            R"("last_heartbeat":"2023-11-14T22:13:20Z","joined_at":"2023-11-14T22:13:20Z"})");
  // The keys are given as z, a and must be written as a, z, so equal metadata always gives equal
  // bytes. Empty metadata is omitted, as the string above shows.
  n.Metadata = {{"z", "1"}, {"a", "2"}};
  EXPECT_NE(models::ToJson(n)->find(R"("metadata":{"a":"2","z":"1"}})"), std::string::npos);
  EXPECT_EQ(*models::ToJson(q), R"({"name":"q","message_count":2,"producers":0,"consumers":0,)"
                                R"("created_at":"2023-11-14T23:13:20.5+01:00","max_size":0})");
  EXPECT_EQ(*models::ToJson(s),
            R"({"total_messages":1,"queue_count":2,"node_count":3,"producer_count":4,)"
            R"("consumer_count":5,"pending_messages":0,"delivered_messages":0,)"
            R"("acknowledged_messages":0,"timestamp":"1970-01-01T00:00:00Z"})");
  EXPECT_EQ(*models::ToJson(c),
            R"({"jwt_secret":"k","jwt_expire":86400,"port":9700,"enable_auth":true,)"
            R"("updated_at":"0001-01-01T00:00:00Z"})");

  m.ExpireAt = t;
  EXPECT_NE(m.Serialize()->find(R"("expire_at":"2023-11-14T23:13:20.5+01:00")"), std::string::npos);
  // This second is the start of year 10000, which no longer fits a four-digit year, so serializing
  // reports failure instead of writing a malformed time.
  m.Timestamp = Instant::FromUnix(253402300800, 0);
  EXPECT_FALSE(m.Serialize().has_value());
}

TEST(JsonForm, RoundTrip) {
  testing_support::ScopedClock clock;
  // The content gathers characters that need care in JSON: a newline, quotes, angle brackets and
  // U+2028, given as its three UTF-8 bytes.
  auto m = models::NewMessage("msg-1", "q", "line\n\"quoted\" <tag> \xe2\x80\xa8");
  m.Deliveries = 2;
  m.Status = "delivered";
  m.ExpireAt = base::Now().Add(5);
  m.LastDeliveredAt = base::Now();
  auto back = models::MessageFromJson(*models::ToJson(m));
  ASSERT_OK(back);
  EXPECT_EQ(*back, m);

  auto u = models::NewUser("amy", "h", "user");
  u.LastLoginAt = base::Now();
  EXPECT_EQ(*models::UserFromJson(*models::ToJson(u)), u);
  auto n = models::NewNode("node-a", "a", "h", 1);
  n.Metadata["k"] = "v";
  EXPECT_EQ(*models::NodeFromJson(*models::ToJson(n)), n);
}

TEST(JsonForm, ReadingIsLenient) {
  // Keys match regardless of case, an unknown key is skipped along with its nested value, and
  // fields not mentioned keep their empty defaults.
  auto m = models::MessageFromJson(R"({"ID":"msg-9","Deliveries":2,"unknown":[1,{}],"queue":"q"})");
  ASSERT_OK(m);
  EXPECT_EQ(m->ID, "msg-9");
  EXPECT_EQ(m->Deliveries, 2);
  EXPECT_EQ(m->Queue, "q");
  EXPECT_EQ(m->Content, "");
  EXPECT_TRUE(m->Timestamp.IsZero());
  EXPECT_FALSE(m->ExpireAt.has_value());
}

TEST(JsonForm, ReadingRefusesGarbage) {
  for (std::string_view bad :
       {"", "null", "[]", "{\"deliveries\":\"2\"}", "{\"timestamp\":\"yesterday\"}", "{\"id\":1}",
        "{\"metadata\":[]}", "{\"id\":\"x\"", "\xff"}) {
    // A row passes once either reader refuses it, because some inputs are wrong for one type only:
    // "deliveries" belongs to messages and "metadata" to nodes, and the other reader skips the key
    // as unknown.
    EXPECT_FALSE(models::MessageFromJson(bad).has_value() && models::NodeFromJson(bad).has_value())
        << bad;
  }
}

}  // namespace
