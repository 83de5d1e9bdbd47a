#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"

namespace config {
namespace {

std::map<std::string, ShownSetting> ByKey(const std::vector<ShownSetting>& shown) {
  std::map<std::string, ShownSetting> out;
  for (const auto& s : shown) out[s.section + "." + s.key] = s;
  return out;
}

TEST(ShowSettingsTest, ValuesReadBackAndSecretsAreMasked) {
  auto parsed = ParseINI(
      "[server]\nport = 9800\n"
      "[storage]\nlock_timeout = 1h30m\nstatement_timeout = 250ms\npool_timeout = 90s\n"
      "dsn = postgresql://parvox:hunter2@db/parvox\n"
      "[node]\nseed_nodes = a:1,b:2\n"
      "[security]\njwt_secret = `sekrit-signing-key`\n"
      "api_keys = ingest:user:sha256:"
      "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08,odd\n"
      "[auth]\nadmin_password = `pa55word`\n");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
  const auto shown = ShowSettings(*parsed);
  const auto by_key = ByKey(shown);

  struct Case {
    const char* key;
    const char* value;
  } cases[] = {
      {"server.port", "9800"},
      {"server.host", "0.0.0.0"},
      {"server.enable_cors", "true"},
      {"storage.lock_timeout", "1h30m"},
      {"storage.statement_timeout", "250ms"},
      {"storage.pool_timeout", "1m30s"},
      {"storage.dsn", "***"},
      {"node.seed_nodes", "a:1,b:2"},
      {"security.jwt_secret", "***"},
      {"security.api_keys", "ingest:user:***,***"},
      {"auth.admin_password", "***"},
      {"metrics.address", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_TRUE(by_key.contains(c.key));
    EXPECT_EQ(by_key.at(c.key).value, c.value);
  }
  for (const auto& s : shown) {
    for (const char* secret : {"hunter2", "sekrit", "pa55word", "9f86d0"}) {
      EXPECT_EQ(s.value.find(secret), std::string::npos) << s.section << "." << s.key;
    }
  }

  // The durations shown read back as the same values.
  for (const char* key : {"storage.lock_timeout", "storage.statement_timeout",
                          "storage.pool_timeout", "node.heartbeat_interval"}) {
    SCOPED_TRACE(key);
    auto back = parseDurationText(by_key.at(key).value);
    ASSERT_TRUE(back.has_value());
  }
  EXPECT_EQ(*parseDurationText(by_key.at("storage.lock_timeout").value),
            parsed->Storage.LockTimeout);

  // The dsn goes through the caller's masking when one is given.
  const auto with_masker = ByKey(ShowSettings(
      *parsed, [](std::string_view) -> std::string { return "postgresql://parvox:***@db"; }));
  EXPECT_EQ(with_masker.at("storage.dsn").value, "postgresql://parvox:***@db");
  // Unset secrets show as unset.
  Config unset = DefaultConfig();
  unset.Security.JWTSecret.clear();
  EXPECT_EQ(ByKey(ShowSettings(unset)).at("security.jwt_secret").value, "");
}

// Every key of config.example.ini is shown, in the file's order, and the
// file's "Acts on:" note beside each key agrees with what the server says
// it acts on (the file says "nothing" exactly where the server has no use).
TEST(ShowSettingsTest, AgreesWithTheExampleFile) {
  std::ifstream in(PARVOX_SOURCE_DIR "/config.example.ini");
  ASSERT_TRUE(in.good());
  struct Key {
    std::string name;
    bool acts;
  };
  std::vector<Key> keys;
  std::string line, section, note;
  bool note_open = false;  // the comment block above the keys being read
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line[0] == '#') {
      if (!note_open) note.clear();
      note_open = true;
      note += line + "\n";
      continue;
    }
    note_open = false;
    if (line[0] == '[') {
      section = line.substr(1, line.find(']') - 1);
      note.clear();
      continue;
    }
    const std::string key = line.substr(0, line.find(" ="));
    const size_t at = note.rfind("Acts on: ");
    ASSERT_NE(at, std::string::npos) << section << "." << key << " has no Acts on note";
    keys.push_back({section + "." + key, note.compare(at + 9, 7, "nothing") != 0});
  }

  const auto shown = ShowSettings(DefaultConfig());
  std::vector<std::string> shown_names;
  for (const auto& s : shown) shown_names.push_back(s.section + "." + s.key);
  std::vector<std::string> file_names;
  for (const auto& k : keys) file_names.push_back(k.name);
  // Keys the file shows only commented out: their defaults are made at start
  // (the host name, a generated key and password).
  for (const char* generated : {"node.host", "security.jwt_secret", "auth.admin_password"}) {
    std::erase(shown_names, generated);
  }
  EXPECT_EQ(shown_names, file_names);

  const auto by_key = ByKey(shown);
  for (const auto& k : keys) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(!by_key.at(k.name).acts_on.empty(), k.acts);
  }
}

}  // namespace
}  // namespace config
