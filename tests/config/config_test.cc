/*
 * Checks the built-in defaults, the validation rules, the storage settings in all three formats,
 * duration parsing and the choice of thread count. Validation cases each start from a fresh
 * default record, which must itself be valid, and change only what they test. Durations and errors
 * are compared exactly, so the tables also fix the limits and the wording of messages.
 */
#include "config/config.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace config {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Compares character ranges directly, so the result does not depend on the locale. An empty string
// passes, which is why the lengths are checked separately.
bool onlyAlphanumeric(const std::string& s) {
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

TEST(DefaultConfigTest, HoldsTheBuiltInValues) {
  Config cfg = DefaultConfig();

  EXPECT_EQ(cfg.Log.Level, "info");
  EXPECT_EQ(cfg.Log.Format, "text");
  EXPECT_EQ(cfg.Log.Output, "stdout");
  EXPECT_EQ(cfg.Log.Filename, "parvox.log");
  EXPECT_EQ(cfg.Log.MaxSize, 100);
  EXPECT_EQ(cfg.Log.MaxBackups, 3);
  EXPECT_EQ(cfg.Log.MaxAge, 28);
  EXPECT_TRUE(cfg.Log.Compress);

  EXPECT_EQ(cfg.Server.Host, "0.0.0.0");
  EXPECT_EQ(cfg.Server.Port, 9700);
  EXPECT_EQ(cfg.Server.ReadTimeout, seconds(30));
  EXPECT_EQ(cfg.Server.WriteTimeout, seconds(30));
  EXPECT_EQ(cfg.Server.IdleTimeout, seconds(60));
  EXPECT_EQ(cfg.Server.ShutdownTimeout, seconds(30));
  EXPECT_TRUE(cfg.Server.EnableCORS);
  EXPECT_EQ(cfg.Server.IoThreads, 0);

  EXPECT_EQ(cfg.Storage.Type, "badger");
  EXPECT_EQ(cfg.Storage.Path, "./data");
  EXPECT_TRUE(cfg.Storage.SyncWrites);
  EXPECT_EQ(cfg.Storage.ValueThreshold, 1048576);
  EXPECT_EQ(cfg.Storage.MemTableSize, 67108864);
  EXPECT_EQ(cfg.Storage.NumMemTables, 5);

  // The buffer starts zeroed and its last byte is withheld from the call, so the name is
  // terminated even if gethostname had to cut it.
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(cfg.Node.ID, "");
  EXPECT_EQ(cfg.Node.Host, host);
  EXPECT_EQ(cfg.Node.Port, 9701);
  EXPECT_EQ(cfg.Node.AdvertiseAddr, "");
  EXPECT_EQ(cfg.Node.HeartbeatInterval, seconds(5));
  EXPECT_EQ(cfg.Node.HeartbeatTimeout, seconds(15));
  EXPECT_TRUE(cfg.Node.SeedNodes.empty());
  EXPECT_FALSE(cfg.Node.EnableCluster);

  EXPECT_TRUE(cfg.Security.EnableAuth);
  EXPECT_TRUE(cfg.Security.APIKeys.empty());
  EXPECT_EQ(cfg.Security.JWTExpire, 86400);
  EXPECT_FALSE(cfg.Security.EnableRateLimit);
  EXPECT_EQ(cfg.Security.RateLimit, 1000);

  EXPECT_EQ(cfg.Auth.AdminUsername, "admin");
  EXPECT_EQ(cfg.Auth.AdminRole, "admin");

  EXPECT_EQ(cfg.Metrics.Address, "");

  // The defaults must pass as they stand, since the validation cases below build on them.
  EXPECT_TRUE(Validate(cfg).has_value());
}

TEST(DefaultConfigTest, GeneratesFreshSecretsEachTime) {
  Config a = DefaultConfig();
  Config b = DefaultConfig();

  EXPECT_EQ(a.Security.JWTSecret.size(), 45u);
  EXPECT_EQ(a.Auth.AdminPassword.size(), kGeneratedPasswordLength);
  EXPECT_TRUE(onlyAlphanumeric(a.Security.JWTSecret)) << a.Security.JWTSecret;
  EXPECT_TRUE(onlyAlphanumeric(a.Auth.AdminPassword)) << a.Auth.AdminPassword;
  // Both flags are set because both values were drawn here and not supplied by a user.
  EXPECT_TRUE(a.JWTSecretGenerated);
  EXPECT_TRUE(a.AdminPasswordGenerated);

  // Equal values would mean that the generator repeats itself between calls.
  EXPECT_NE(a.Security.JWTSecret, b.Security.JWTSecret);
  EXPECT_NE(a.Auth.AdminPassword, b.Auth.AdminPassword);
  // The password must not simply be the beginning of the secret, which would let one be derived
  // from the other.
  EXPECT_NE(a.Security.JWTSecret.substr(0, kGeneratedPasswordLength), a.Auth.AdminPassword);
}

struct ValidateCase {
  const char* name;
  // Edits a default record in place before it is validated, so each row states only its difference
  // from the defaults.
  std::function<void(Config&)> change;
  std::optional<std::string> error;  // null: passes
};

TEST(ValidateTest, ReportsTheFirstFailingRule) {
  // Rows sit on both sides of each limit: ports 1 and 65535 pass while 0 and 65536 fail, and
  // io_threads allows 0 to 256. Storage type names are case-sensitive. When several rules are
  // broken, only the first in the checking order is reported.
  const ValidateCase cases[] = {
      {"defaults", [](Config&) {}, std::nullopt},
      {"port 0", [](Config& c) { c.Server.Port = 0; }, "invalid server port: 0"},
      {"port 1", [](Config& c) { c.Server.Port = 1; }, std::nullopt},
      {"port 65535", [](Config& c) { c.Server.Port = 65535; }, std::nullopt},
      {"port 65536", [](Config& c) { c.Server.Port = 65536; }, "invalid server port: 65536"},
      {"port -1", [](Config& c) { c.Server.Port = -1; }, "invalid server port: -1"},
      {"io_threads 0", [](Config& c) { c.Server.IoThreads = 0; }, std::nullopt},
      {"io_threads 256", [](Config& c) { c.Server.IoThreads = 256; }, std::nullopt},
      {"io_threads 257", [](Config& c) { c.Server.IoThreads = 257; },
       "invalid server io_threads: 257"},
      {"io_threads -1", [](Config& c) { c.Server.IoThreads = -1; },
       "invalid server io_threads: -1"},
      {"memory", [](Config& c) { c.Storage.Type = "memory"; }, std::nullopt},
      {"Memory", [](Config& c) { c.Storage.Type = "Memory"; }, "unsupported storage type: Memory"},
      {"empty type", [](Config& c) { c.Storage.Type = ""; }, "unsupported storage type: "},
      {"postgres without dsn", [](Config& c) { c.Storage.Type = "postgres"; },
       "postgres storage needs a dsn"},
      {"postgres",
       [](Config& c) {
         // The type alone is not enough: the row before this one shows that postgres is refused
         // until a dsn is present.
         c.Storage.Type = "postgres";
         c.Storage.Dsn = "postgresql://parvox@127.0.0.1/parvox";
       },
       std::nullopt},
      {"postgres pool 0",
       [](Config& c) {
         c.Storage.Type = "postgres";
         c.Storage.Dsn = "dbname=parvox";
         // A pool size of 0 matters for postgres only; the next row leaves the default storage
         // type in place and passes with the same value.
         c.Storage.PoolSize = 0;
       },
       "invalid storage pool size: 0"},
      {"pool 0 unused by badger", [](Config& c) { c.Storage.PoolSize = 0; }, std::nullopt},
      {"interval 0", [](Config& c) { c.Node.HeartbeatInterval = seconds(0); },
       "heartbeat interval must be positive"},
      {"interval negative", [](Config& c) { c.Node.HeartbeatInterval = seconds(-1); },
       "heartbeat interval must be positive"},
      {"timeout equal",
       [](Config& c) {
         // Both are set to 15 s because the timeout must be strictly greater. With the default
         // interval of 5 s, the next row shows that a single nanosecond more is enough.
         c.Node.HeartbeatInterval = seconds(15);
         c.Node.HeartbeatTimeout = seconds(15);
       },
       "heartbeat timeout must be greater than interval"},
      {"timeout 1ns above",
       [](Config& c) { c.Node.HeartbeatTimeout = seconds(5) + nanoseconds(1); }, std::nullopt},
      {"no username", [](Config& c) { c.Auth.AdminUsername = ""; },
       "admin username cannot be empty"},
      {"no password", [](Config& c) { c.Auth.AdminPassword = ""; },
       "admin password cannot be empty"},
      {"rules 3 and 5",
       [](Config& c) {
         // Breaks two rules at once; the heartbeat error has to win, so the interval is checked
         // before the username.
         c.Node.HeartbeatInterval = seconds(0);
         c.Auth.AdminUsername = "";
       },
       "heartbeat interval must be positive"},
      {"rules 1 and 6",
       [](Config& c) {
         // Breaks the port and password rules together, and the port is the one reported.
         c.Server.Port = 70000;
         c.Auth.AdminPassword = "";
       },
       "invalid server port: 70000"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Built anew for each row, so one row's change cannot leak into the next.
    Config cfg = DefaultConfig();
    tc.change(cfg);
    base::Status status = Validate(cfg);
    // An empty optional means success is expected, while an empty string would still be an error
    // text to compare.
    if (tc.error) {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().Message(), *tc.error);
    } else {
      EXPECT_TRUE(status.has_value()) << status.error().Message();
    }
  }
}

TEST(StorageKeysTest, EveryFormatReadsTheDatabaseSettings) {
  // The dsn contains colons, slashes, a question mark and an equals sign, and must come through
  // unchanged from each format. In the ini text the backquotes around it are not part of the
  // value.
  const struct {
    const char* name;
    base::Result<Config> (*parse)(std::string_view);
    const char* text;
  } cases[] = {
      {"ini", ParseINI,
       "[storage]\ntype = postgres\ndsn = `postgresql://u:p@h:5432/db?sslmode=disable`\npool_size "
       "= 4\n"},
      {"yaml", ParseYAML,
       "storage:\n  type: postgres\n  dsn: \"postgresql://u:p@h:5432/db?sslmode=disable\"\n  "
       "pool_size: 4\n"},
      {"json", ParseJSON,
       R"({"storage":{"type":"postgres","dsn":"postgresql://u:p@h:5432/db?sslmode=disable","pool_size":4}})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = tc.parse(tc.text);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Storage.Type, "postgres");
    EXPECT_EQ(got->Storage.Dsn, "postgresql://u:p@h:5432/db?sslmode=disable");
    EXPECT_EQ(got->Storage.PoolSize, 4);
    // A dsn and a positive pool size together satisfy the postgres rules, so the parsed record
    // must also validate.
    EXPECT_TRUE(Validate(*got).has_value());
  }
  EXPECT_EQ(DefaultConfig().Storage.PoolSize, 16);
  EXPECT_EQ(DefaultConfig().Storage.Dsn, "");
}

// Durations are 64-bit counts of nanoseconds, so these two values are the ends of the range.
constexpr int64_t kMax = INT64_MAX;
constexpr int64_t kMin = INT64_MIN;

TEST(ParseDurationTest, ReadsDurationTexts) {
  // A bare integer counts seconds and may carry a sign. Digits finer than a nanosecond are
  // dropped, so 1.0000000001s is exactly one second. Both Unicode letters used for micro are
  // accepted. The smallest value has no positive counterpart in 64 bits, so negating after reading
  // the digits as a signed number would overflow on it.
  const struct {
    const char* text;
    nanoseconds want;
  } cases[] = {
      {"30", seconds(30)},
      {"-5", seconds(-5)},
      {"+5", seconds(5)},
      {"007", seconds(7)},
      {"0", nanoseconds(0)},
      {"-0", nanoseconds(0)},
      {"+0", nanoseconds(0)},
      {"0s", nanoseconds(0)},
      {"30s", seconds(30)},
      {"1m30s", seconds(90)},
      {"1.5h", minutes(90)},
      {"2h45m", minutes(165)},
      {"300ms", milliseconds(300)},
      {"-1.5s", milliseconds(-1500)},
      {".5s", milliseconds(500)},
      {"5.s", seconds(5)},
      {"1ns", nanoseconds(1)},
      {"1us", nanoseconds(1000)},
      {"1\u00b5s", nanoseconds(1000)},
      {"1\u03bcs", nanoseconds(1000)},
      {"1h1m1s1ms1us1ns", hours(1) + minutes(1) + seconds(1) + nanoseconds(1001001)},
      {"1.0000000001s", nanoseconds(1000000000)},
      {"0.123456789123s", nanoseconds(123456789)},
      {"9223372036854775807ns", nanoseconds(kMax)},
      {"-9223372036854775808ns", nanoseconds(kMin)},
      {"2562047h", hours(2562047)},
      {"9223372036", seconds(9223372036)},
      {"-9223372036", seconds(-9223372036)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    base::Result<Duration> d = parseDuration(tc.text);
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    EXPECT_EQ(*d, tc.want);
  }
}

TEST(ParseDurationTest, RefusesOtherTexts) {
  // A unit runs up to the next digit or dot, and spaces or signs inside it count: "1h-5m" has the
  // unit "h-". In "1.2.3s" the number 1.2 is followed directly by a dot, so the unit is missing.
  // 2562047h still fits but 2562048h is past the largest count, as is 9223372037 in seconds.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "invalid duration \"\""},
      {"+", "invalid duration \"+\""},
      {"abc", "invalid duration \"abc\""},
      {"30 s", "unknown unit \" s\" in duration \"30 s\""},
      {" 30s", "invalid duration \" 30s\""},
      {"30s ", "unknown unit \"s \" in duration \"30s \""},
      {"1x", "unknown unit \"x\" in duration \"1x\""},
      {"1S", "unknown unit \"S\" in duration \"1S\""},
      {"1d", "unknown unit \"d\" in duration \"1d\""},
      {"1h-5m", "unknown unit \"h-\" in duration \"1h-5m\""},
      {"3ms5", "missing unit in duration \"3ms5\""},
      {"1.2.3s", "missing unit in duration \"1.2.3s\""},
      {".s", "invalid duration \".s\""},
      {"s", "invalid duration \"s\""},
      {"--5s", "invalid duration \"--5s\""},
      {"1e3s", "unknown unit \"e\" in duration \"1e3s\""},
      {"9223372036854775808ns", "duration out of range: \"9223372036854775808ns\""},
      {"-9223372036854775809ns", "duration out of range: \"-9223372036854775809ns\""},
      {"2562048h", "duration out of range: \"2562048h\""},
      {"9223372037", "duration out of range: \"9223372037\""},
      {"5000000h5000000h", "duration out of range: \"5000000h5000000h\""},
      {"99999999999999999999999ns", "duration out of range: \"99999999999999999999999ns\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    base::Result<Duration> d = parseDuration(tc.text);
    // If a text is accepted by mistake, the count it produced is printed.
    ASSERT_FALSE(d.has_value()) << d->count();
    EXPECT_EQ(d.error().Message(), tc.error);
  }
}

TEST(ParseDurationTest, TextFormWantsAUnit) {
  // The text form refuses the bare seconds that parseDuration accepts; zero is the exception,
  // since it means the same in each unit.
  EXPECT_FALSE(parseDurationText("30").has_value());
  EXPECT_FALSE(parseDurationText("-5").has_value());
  ASSERT_TRUE(parseDurationText("0").has_value());
  EXPECT_EQ(*parseDurationText("30s"), seconds(30));
}

TEST(IoThreadsTest, ZeroTakesTheHardwareThreadsUpToSixteen) {
  // With 0 configured, the hardware count is held between 1 and 16: 64 gives 16, and 0, which the
  // standard library reports when the count is unknown, gives 1. An explicit setting is taken as
  // it is, so 256 stays 256 even on 2 hardware threads.
  const struct {
    int64_t io_threads;
    unsigned hardware;
    int want;
  } cases[] = {{0, 0, 1},   {0, 1, 1},  {0, 2, 2},    {0, 16, 16},
               {0, 64, 16}, {3, 64, 3}, {256, 2, 256}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("io_threads {} on {} hardware threads", c.io_threads, c.hardware));
    EXPECT_EQ(IoThreadsFor(c.io_threads, c.hardware), c.want);
  }
}

}  // namespace
}  // namespace config
