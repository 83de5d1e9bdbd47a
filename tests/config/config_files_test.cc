/*
 * Checks how configuration is found, which reader a path gets, and what the YAML and JSON readers
 * accept or refuse. The file tests run in a temporary working directory, because the search for a
 * default file uses relative names. Most successful reads are compared as whole records against
 * the defaults plus the expected changes, so a stray change to another field fails too. Generated
 * secrets differ between calls and are copied across before such a comparison.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/config.h"

namespace config {
namespace {

namespace fs = std::filesystem;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Runs each test in a fresh empty working directory.
class ConfigFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    // Taken before the move, since TearDown needs it to get back.
    old_ = fs::current_path();
    std::string pattern = (fs::temp_directory_path() / "parvox-config-XXXXXX").string();
    // The template is rewritten in place, so pattern holds the real name only after this call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Leaves the directory before it is deleted, so the process does not stay in a removed working
    // directory.
    fs::current_path(old_);
    fs::remove_all(dir_);
  }

  static void write(const fs::path& name, std::string_view text) {
    // A bare file name has no parent path, and asking to create an empty path would be an error.
    if (name.has_parent_path()) fs::create_directories(name.parent_path());
    // An existing file is overwritten. The stream closes on return, so the text is on disk before
    // a test loads it.
    std::ofstream out(name, std::ios::binary);
    out << text;
  }

  fs::path old_;
  fs::path dir_;
};

// The defaults with the secrets `got` carries, for comparing whole records.
Config defaultsLike(const Config& got) {
  Config want = DefaultConfig();
  want.Security.JWTSecret = got.Security.JWTSecret;
  want.Auth.AdminPassword = got.Auth.AdminPassword;
  want.JWTSecretGenerated = got.JWTSecretGenerated;
  want.AdminPasswordGenerated = got.AdminPasswordGenerated;
  return want;
}

TEST_F(ConfigFilesTest, EmptyPathSearchesTheKnownNames) {
  // Nothing there: the defaults, no error.
  base::Result<Config> none = LoadConfig("");
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_EQ(*none, defaultsLike(*none));
  EXPECT_TRUE(none->AdminPasswordGenerated);

  // Not found inside the config directory under the .yml name.
  write("config/config.yml", "server:\n  port: 1111\n");
  base::Result<Config> nested = LoadConfig("");
  ASSERT_TRUE(nested.has_value());
  // 9700 is the default port, which shows that the file holding 1111 was not read.
  EXPECT_EQ(nested->Server.Port, 9700);

  // Files are added from the lowest rank to the highest and none is removed, so each new port
  // proves that its name is preferred to all the earlier ones. The working directory comes before
  // config/, and within each place ini comes first, then yaml, then json.
  write("config/config.json", R"({"server":{"port":2222}})");
  EXPECT_EQ(LoadConfig("")->Server.Port, 2222);
  write("config/config.yaml", "server:\n  port: 3333\n");
  EXPECT_EQ(LoadConfig("")->Server.Port, 3333);
  write("config/config.ini", "[server]\nport = 4444\n");
  EXPECT_EQ(LoadConfig("")->Server.Port, 4444);
  write("config.json", R"({"server":{"port":5555}})");
  EXPECT_EQ(LoadConfig("")->Server.Port, 5555);
  write("config.yml", "server:\n  port: 6666\n");
  EXPECT_EQ(LoadConfig("")->Server.Port, 6666);
  write("config.yaml", "server:\n  port: 7777\n");
  EXPECT_EQ(LoadConfig("")->Server.Port, 7777);
  write("config.ini", "[server]\nport = 8888\n");
  EXPECT_EQ(LoadConfig("")->Server.Port, 8888);

  // An entry that is not a readable file still counts as found.
  fs::remove("config.ini");
  // config.yaml with port 7777 is still there, yet the search must stop at the directory named
  // config.ini and report it rather than fall through to the next name.
  fs::create_directory("config.ini");
  base::Result<Config> dir = LoadConfig("");
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().Message(), "read ini config error: read config.ini: Is a directory");
}

// Each file holds its own port, so a mix-up of files or readers shows in the number.
TEST_F(ConfigFilesTest, ExtensionChoosesTheReader) {
  write("a.ini", "[server]\nport = 1\n");
  write("a.cfg", "[server]\nport = 2\n");
  write("a.conf", "[server]\nport = 3\n");
  write("a.yaml", "server:\n  port: 4\n");
  write("a.yml", "server:\n  port: 5\n");
  write("a.json", R"({"server":{"port":6}})");
  // The dot in the directory name must not be taken for the start of the extension.
  write("dir.v2/config.ini", "[server]\nport = 7\n");
  const struct {
    const char* path;
    int64_t port;
  } ok[] = {{"a.ini", 1}, {"a.cfg", 2},  {"a.conf", 3},           {"a.yaml", 4},
            {"a.yml", 5}, {"a.json", 6}, {"dir.v2/config.ini", 7}};
  for (const auto& tc : ok) {
    SCOPED_TRACE(tc.path);
    base::Result<Config> cfg = LoadConfig(tc.path);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    EXPECT_EQ(cfg->Server.Port, tc.port);
  }

  // None of these files exists, and the error still concerns the format, so the extension is
  // judged before anything is opened. Matching is case-sensitive, and the extension belongs to the
  // last path component, with a backslash counting as a separator too: "dir.ini\\config" has none.
  const struct {
    const char* path;
    const char* ext;
  } unsupported[] = {
      {"settings.toml", ".toml"}, {"config", ""},         {"CONFIG.INI", ".INI"},
      {"a.Yaml", ".Yaml"},        {"dir.ini/config", ""}, {"dir.ini\\config", ""},
      {"config.", "."},           {"a.ini.bak", ".bak"},
  };
  for (const auto& tc : unsupported) {
    SCOPED_TRACE(tc.path);
    base::Result<Config> cfg = LoadConfig(tc.path);
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().Message(), std::string("unsupported config file format: ") + tc.ext);
  }
}

TEST_F(ConfigFilesTest, UnreadableFilesKeepTheirCause) {
  // The outer text depends on the reader: ini has its own prefix, while yaml and json share
  // another. The cause beneath is the same for all three and begins at "open".
  const struct {
    const char* path;
    const char* error;
  } cases[] = {
      {"missing.ini", "read ini config error: open missing.ini: No such file or directory"},
      {"missing.yaml", "read config file error: open missing.yaml: No such file or directory"},
      {"missing.json", "read config file error: open missing.json: No such file or directory"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    base::Result<Config> cfg = LoadConfig(tc.path);
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().Message(), tc.error);
    ASSERT_NE(cfg.error().Cause(), nullptr);
    EXPECT_EQ(cfg.error().Cause()->Message(),
              std::string("open ") + tc.path + ": No such file or directory");
  }
}

// The sample file documents the defaults: reading it changes nothing.
TEST(ExampleFileTest, HoldsTheDefaults) {
  // The macro must expand to a string literal, because it is joined to the file name at compile
  // time.
  base::Result<Config> got = LoadConfig(PARVOX_SOURCE_DIR "/config.example.ini");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, defaultsLike(*got));
  // Checked directly, since the record compared above took both flags from got. They show that the
  // sample sets neither secret.
  EXPECT_TRUE(got->JWTSecretGenerated);
  EXPECT_TRUE(got->AdminPasswordGenerated);
}

base::Result<Config> yaml(std::string_view text) { return ParseYAML(text); }
base::Result<Config> json(std::string_view text) { return ParseJSON(text); }

// The metrics listener's address reads alike in the three forms.
TEST(MetricsSectionTest, EveryFormReadsTheAddress) {
  const struct {
    const char* form;
    base::Result<Config> got;
  } cases[] = {
      {"ini", ParseINI("[metrics]\naddress = 127.0.0.1:9702\n")},
      {"yaml", ParseYAML("metrics:\n  address: \"127.0.0.1:9702\"\n")},
      {"json", ParseJSON(R"({"metrics":{"address":"127.0.0.1:9702"}})")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.form);
    ASSERT_TRUE(tc.got.has_value()) << tc.got.error().Message();
    EXPECT_EQ(tc.got->Metrics.Address, "127.0.0.1:9702");
    // Comparing whole records shows that the address is the one setting that changed.
    Config want = defaultsLike(*tc.got);
    want.Metrics.Address = "127.0.0.1:9702";
    EXPECT_EQ(*tc.got, want);
  }
}

TEST(YamlTest, ReadsSectionsWithExactKeys) {
  // Keys match exactly here: "Port: 1" does not disturb port, and the section "Auth" is skipped,
  // so admin_username keeps its default. Unknown keys and sections are allowed. A null scalar such
  // as "host: ~" leaves the default in place.
  base::Result<Config> got = yaml(R"(
# comment
log:
  level: debug
  compress: off
  max_size: 0x10
server:
  port: 8080.9
  read_timeout: 1m30s
  write_timeout: "2s"
  enable_cors: false
  Port: 1
  unknown: [1, 2]
storage:
  type: memory
node:
  host: ~
  seed_nodes: [a, " b", ~]
  enable_cluster: yes
security:
  api_keys:
    - k1
  jwt_secret: 'from file'
  jwt_expire: 3600
Auth:
  admin_username: ignored
extra: {x: 1}
)");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  Config want = defaultsLike(*got);
  want.Log.Level = "debug";
  want.Log.Compress = false;
  // 0x10 is read as hexadecimal, hence 16.
  want.Log.MaxSize = 16;
  // 8080.9 loses its fraction and is not rounded up.
  want.Server.Port = 8080;
  want.Server.ReadTimeout = seconds(90);
  want.Server.WriteTimeout = seconds(2);
  want.Server.EnableCORS = false;
  want.Storage.Type = "memory";
  // The space inside the quotes is kept, and a null item becomes an empty text instead of being
  // dropped.
  want.Node.SeedNodes = {"a", " b", ""};
  want.Node.EnableCluster = true;
  want.Security.APIKeys = {"k1"};
  want.Security.JWTSecret = "from file";
  want.Security.JWTExpire = 3600;
  EXPECT_EQ(*got, want);
  // A secret given in the text clears its flag, while the password, which was not given, keeps its
  // own.
  EXPECT_FALSE(got->JWTSecretGenerated);
  EXPECT_TRUE(got->AdminPasswordGenerated);
}

TEST(YamlTest, EmptyDocumentGivesTheDefaults) {
  // An empty text, a lone comment, a null and a bare document marker all count as no settings, not
  // as errors.
  for (const char* text : {"", "\n\n", "# only a comment\n", "~\n", "---\n"}) {
    SCOPED_TRACE(text);
    base::Result<Config> got = yaml(text);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, defaultsLike(*got));
    EXPECT_TRUE(got->JWTSecretGenerated);
  }
}

TEST(YamlTest, RefusesWhatDoesNotFit) {
  // Each error names the line and the dotted key. An unquoted 30 or 0 is a number and is refused
  // outright as a duration, while the quoted "30" is parsed as text and fails for its missing
  // unit. Duplicate keys are refused even inside unknown sections, and quoting makes no
  // difference: x and 'x' are the same key.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"server:\n  read_timeout: 30\n",
       "yaml: line 2: server.read_timeout must be a duration with a unit, such as 30s"},
      {"server:\n  read_timeout: 0\n",
       "yaml: line 2: server.read_timeout must be a duration with a unit, such as 30s"},
      {"server:\n  read_timeout: 1.5\n",
       "yaml: line 2: server.read_timeout must be a duration with a unit, such as 30s"},
      {"server:\n  read_timeout: \"30\"\n",
       "yaml: line 2: server.read_timeout: missing unit in duration \"30\""},
      {"server:\n  read_timeout: 30 s\n",
       "yaml: line 2: server.read_timeout: unknown unit \" s\" in duration \"30 s\""},
      {"server:\n  port: abc\n", "yaml: line 2: server.port must be an integer"},
      {"server:\n  port: \"8080\"\n", "yaml: line 2: server.port must be an integer"},
      {"server:\n  port: [1]\n", "yaml: line 2: server.port must be an integer"},
      {"server:\n  port: 99999999999999999999\n", "yaml: line 2: server.port must be an integer"},
      {"server:\n  port: .inf\n", "yaml: line 2: server.port must be an integer"},
      {"log:\n  compress: maybe\n", "yaml: line 2: log.compress must be a boolean"},
      {"log:\n  level: {a: b}\n", "yaml: line 2: log.level must be a text"},
      {"node:\n  seed_nodes: a\n", "yaml: line 2: node.seed_nodes must be a sequence of texts"},
      {"node:\n  seed_nodes: [[a]]\n", "yaml: line 2: node.seed_nodes must be a sequence of texts"},
      {"server: 5\n", "yaml: line 1: section server must be a mapping"},
      {"- a\n", "yaml: line 1: the document must be a mapping"},
      {"just text\n", "yaml: line 1: the document must be a mapping"},
      {"server:\n  port: 1\n  port: 2\n",
       "yaml: line 3: mapping key \"port\" already defined at line 2"},
      {"server: {}\nserver: {}\n",
       "yaml: line 2: mapping key \"server\" already defined at line 1"},
      {"extra:\n  deep:\n    x: 1\n    'x': 2\n",
       "yaml: line 4: mapping key \"x\" already defined at line 3"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    base::Result<Config> got = yaml(tc.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), std::string("parse yaml config error: ") + tc.error);
    ASSERT_NE(got.error().Cause(), nullptr);
    // The cause is the same message without the outer prefix.
    EXPECT_EQ(got.error().Cause()->Message(), tc.error);
  }

  // Syntax errors come from the parser, wrapped the same way.
  base::Result<Config> broken = yaml("server: [1, 2\n");
  // Only the start is compared, as the rest of the text is the library's own.
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().Message().starts_with("parse yaml config error: yaml-cpp: "))
      << broken.error().Message();
}

TEST(YamlTest, AliasesAndLaterDocuments) {
  // The anchor sits in a section that is itself ignored, yet the alias must still deliver port
  // 1234. The second document holds a sequence where server needs a mapping, so it would cause an
  // error if it were read.
  base::Result<Config> got =
      yaml("common: &c\n  port: 1234\nserver: *c\nnode:\n  port: 99\n---\nserver: [not read]\n");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Server.Port, 1234);
  EXPECT_EQ(got->Node.Port, 99);
}

TEST(JsonTest, ReadsSectionsExactKeyFirst) {
  // Section and field names may differ in case, but an exact match wins wherever it stands: port
  // is 2 although "Port": 3 follows. When the exact key occurs twice, the later value counts, so
  // the password is "q". A null path keeps its default.
  base::Result<Config> got = json(R"({
    "log": {"level": "debug", "compress": false, "max_size": -1},
    "Server": {"PORT": 1, "port": 2, "Port": 3, "read_timeout": 30, "Enable_CORS": false},
    "storage": {"type": "memory", "path": null},
    "node": {"seed_nodes": ["a", " b", null], "heartbeat_interval": 1000000000},
    "security": {"api_keys": [], "jwt_expire": 60},
    "auth": {"admin_password": "p", "admin_password": "q"},
    "unknown": [1, {"x": true}]
  })");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  Config want = defaultsLike(*got);
  want.Log.Level = "debug";
  want.Log.Compress = false;
  want.Log.MaxSize = -1;
  want.Server.Port = 2;
  // A JSON number is a count of nanoseconds, so 30 means 30 ns and 1000000000 means one second.
  want.Server.ReadTimeout = nanoseconds(30);
  want.Server.EnableCORS = false;
  want.Storage.Type = "memory";
  want.Node.SeedNodes = {"a", " b", ""};
  want.Node.HeartbeatInterval = seconds(1);
  want.Security.JWTExpire = 60;
  want.Auth.AdminPassword = "q";
  EXPECT_EQ(*got, want);
  // The security section sets the expiry but no secret, so the secret is still the generated one.
  EXPECT_TRUE(got->JWTSecretGenerated);
  EXPECT_FALSE(got->AdminPasswordGenerated);

  // Without an exact key, the last key equal without regard to case counts.
  EXPECT_EQ(json(R"({"server":{"PORT":1,"Port":2}})")->Server.Port, 2);
  // A null document is accepted as no settings, whereas an empty text is refused in the next test.
  base::Result<Config> nothing = json("null");
  ASSERT_TRUE(nothing.has_value());
  EXPECT_EQ(*nothing, defaultsLike(*nothing));
}

TEST(JsonTest, RefusesWhatDoesNotFit) {
  // JSON is stricter than YAML about types: 8080.5 is refused rather than cut, 1e3 is refused
  // although its value is whole, and durations cannot be given as text. 9223372036854775808 is one
  // above the largest 64-bit signed integer.
  const char* cases[] = {
      "",
      "   \n",
      "{",
      "{} x",
      "[]",
      "\"text\"",
      R"({"server": 5})",
      R"({"server": {"port": 8080.5}})",
      R"({"server": {"port": 1e3}})",
      R"({"server": {"port": "8080"}})",
      R"({"server": {"port": 9223372036854775808}})",
      R"({"server": {"read_timeout": "30s"}})",
      R"({"server": {"enable_cors": 1}})",
      R"({"node": {"seed_nodes": "a"}})",
      R"({"node": {"seed_nodes": [1]}})",
      R"({"log": {"level": 5}})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    base::Result<Config> got = json(text);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Message().starts_with("parse json config error: "))
        << got.error().Message();
    EXPECT_NE(got.error().Cause(), nullptr);
  }
  // The message gives the bare field name, without the section or line that the YAML errors carry.
  EXPECT_EQ(json(R"({"server": {"port": "8080"}})").error().Message(),
            "parse json config error: json: cannot read field port as an integer");
}

}  // namespace
}  // namespace config
