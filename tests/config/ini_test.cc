/*
 * Feeds short INI texts to the parser and to the configuration loader above it, and compares the
 * results with fixed tables. The first tests go through IniFile::Parse and look at sections, raw
 * and expanded values, and error texts; the next call the integer and boolean readers directly;
 * the last go through ParseINI and compare Config records. Small helpers turn a text into a file,
 * a value or a Config and record a failure when parsing fails. ParseINI generates secrets the text
 * leaves out, so a wanted record borrows them from the record under test before the two are
 * compared.
 */
#include "config/ini.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"

namespace config {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// A failed parse is recorded and an empty file returned, so the calling test goes on and its
// lookups find nothing. The message operand is evaluated just on failure, which is why error() may
// stand there without a check.
IniFile parse(std::string_view text) {
  base::Result<IniFile> file = IniFile::Parse(text);
  EXPECT_TRUE(file.has_value()) << file.error().Message();
  return file ? std::move(*file) : IniFile();
}

std::optional<std::string> valueOf(std::string_view text, std::string_view section,
                                   std::string_view key) {
  return parse(text).Value(section, key);
}

// One key's value as the line rules read it, from a file holding only `body`
// under [s].
std::optional<std::string> read(std::string_view body) {
  return valueOf("[s]\n" + std::string(body), "s", "k");
}

TEST(IniFileTest, ValueRules) {
  // The rows pin the order of the rules. The comment cut comes before plain quotes are removed, so
  // "#not kept" shrinks to a lone quote mark, while backticks and triple quotes keep # and ;. A
  // continued line loses its leading spaces but keeps those before its backslash: one, "two " and
  // three join to "onetwo three".
  const struct {
    const char* body;
    const char* want;
  } cases[] = {
      {"k = v", "v"},
      {"   k=v   ", "v"},
      {"k: v", "v"},
      {"k = a:b=c", "a:b=c"},
      {"k: a=b", "a=b"},
      {"k =", ""},
      {"k = run#2.log", "run"},
      {"k = x ; y", "x"},
      {"k = ;all comment", ""},
      {"k = `run#2.log`", "run#2.log"},
      {"k = `a`b` tail", "a`b"},
      {"k = \"\"\"say \"hi\"; #1\"\"\"", "say \"hi\"; #1"},
      {"k = `  spaced  `", "  spaced  "},
      {"k = \"quoted\"", "quoted"},
      {"k = 'single'", "single"},
      {"k = \"it's\"", "it's"},
      {"k = \"a\"b\"", "\"a\"b\""},
      {"k = \"", "\""},
      {"k = \"open", "\"open"},
      {"k = \"#not kept\"", "\""},
      {"k = one\\\n  two \\\n three", "onetwo three"},
      {"k = x#\\\n y", "x#y"},
      {"k = last\\", "last"},
      {"k = `line one\n  line two\nend` ignored", "line one\n  line two\nend"},
      {"k = \"\"\"a\nb\"\"\"", "a\nb"},
      {"k = first\nk = second", "second"},
      {"k = v\r\n", "v"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    // Wrapping the wanted text in an optional keeps an absent key apart from an empty value: the
    // row "k =" must give an empty string, and a missing key would fail it.
    EXPECT_EQ(read(tc.body), std::optional<std::string>(tc.want));
  }
}

TEST(IniFileTest, SectionsCommentsAndByteOrderMarks) {
  // A section name runs to the last closing bracket of its header, so [a]b] opens a]b and no
  // section a exists. Names differ by case: port is 1 in server and 3 in Server. Keys before the
  // first header belong to DEFAULT.
  const char* text =
      "top = 1\n"
      "  # comment = no\n"
      "; other = no\n"
      "\n"
      "[server] trailing text\n"
      "port = 1\n"
      "[a]b]\n"
      "k = 2\n"
      "[Server]\n"
      "port = 3\n"
      "[server]\n"
      "host = h\n";
  IniFile file = parse(text);
  EXPECT_EQ(file.Value("DEFAULT", "top"), "1");
  EXPECT_FALSE(file.Value("DEFAULT", "# comment").has_value());
  EXPECT_EQ(file.Value("server", "port"), "1");
  EXPECT_EQ(file.Value("server", "host"), "h");  // a repeated header reopens the section
  EXPECT_EQ(file.Value("a]b", "k"), "2");
  EXPECT_EQ(file.Value("Server", "port"), "3");
  EXPECT_FALSE(file.HasSection("a"));

  // For all three marks the mark is dropped and the rest is read as plain single-byte text.
  // Without the skip the first line would not begin with its bracket.
  for (std::string bom : {"\xEF\xBB\xBF", "\xFF\xFE", "\xFE\xFF"}) {
    IniFile marked = parse(bom + "[server]\nport = 5\n");
    EXPECT_EQ(marked.Value("server", "port"), "5");
  }
  // The default section may also be opened by name.
  EXPECT_EQ(valueOf("[DEFAULT]\nk = d\n", "DEFAULT", "k"), "d");
}

TEST(IniFileTest, ErrorsNameTheLineNeverItsText) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"[auth]\nadmin_password hunter2\n", "key-value delimiter not found: line 2"},
      {"[auth]\n\n  = hunter2\n", "empty key name: line 3"},
      {"[hunter2\n", "unclosed section: line 1"},
      {"[auth]\nadmin_password = `hunter2\nmore\n", "unclosed quoted value: line 2"},
      {"[auth]\nadmin_password = \"\"\"hunter2\n", "unclosed quoted value: line 2"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    base::Result<IniFile> file = IniFile::Parse(tc.text);
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().Message(), tc.error);

    // ParseINI puts its own prefix before the parser's message and keeps the parser's error as the
    // cause, so both levels have to leave the value's text out.
    base::Result<Config> cfg = ParseINI(tc.text);
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().Message(), std::string("read ini config error: ") + tc.error);
    ASSERT_NE(cfg.error().Cause(), nullptr);
    EXPECT_EQ(cfg.error().Cause()->Message(), tc.error);
    EXPECT_EQ(cfg.error().Message().find("hunter2"), std::string::npos);
  }
}

TEST(IniFileTest, References) {
  // Names are looked up in the key's own section before DEFAULT: path takes name from s and dir
  // from the top. A reference that cannot be resolved ends the expansion, which is why the good
  // %(dir)s after %(nope)s stays as written. Text not of the form %(name)s is passed over, as
  // broken shows.
  const char* text =
      "dir = /srv\n"
      "name = default-name\n"
      "[s]\n"
      "name = own\n"
      "path = %(dir)s/%(name)s/%(dir)s\n"
      "missing = %(nope)s and %(dir)s\n"
      "self = <%(self)s>\n"
      "name2 = %(name)s\n"
      "chain = %(name2)s!\n"
      "broken = %()s %(dir)x %(dir)s\n"
      "ping = [%(pong)s]\n"
      "pong = [%(pung)s]\n"
      "pung = [%(pong)s]\n"
      "[t]\n"
      "name = %(name)s+\n";
  IniFile file = parse(text);
  EXPECT_EQ(file.Value("s", "path"), "/srv/own//srv");
  EXPECT_EQ(file.Value("s", "missing"), "%(nope)s and %(dir)s");
  EXPECT_EQ(file.Value("s", "self"), "<%(self)s>");
  EXPECT_EQ(file.Value("s", "chain"), "own!");
  EXPECT_EQ(file.Value("s", "broken"), "%()s %(dir)x /srv");
  // A reference to the key's own name comes from the default section.
  EXPECT_EQ(file.Value("t", "name"), "default-name+");
  EXPECT_EQ(file.RawValue("s", "path") != nullptr, true);
  EXPECT_EQ(*file.RawValue("s", "path"), "%(dir)s/%(name)s/%(dir)s");

  // References that feed each other stop after the 99th round; one that
  // leads back to the key being read stops at once.
  EXPECT_EQ(file.Value("s", "pong"), "[[%(pong)s]]");
  std::optional<std::string> ping = file.Value("s", "ping");
  ASSERT_TRUE(ping.has_value());
  // The raw value has 10 characters. A round swaps an 8-character reference for a 10-character
  // value, a gain of 2, so 99 rounds give 198 + 10 = 208.
  EXPECT_EQ(ping->size(), 2 * 99 + 10u);
}

TEST(IniFileTest, ReferenceRoundsAreLimited) {
  // k0 -> k1 -> ... -> k120: the 99th round leaves k0 at the reference to k100.
  std::string text = "[s]\n";
  for (int i = 0; i < 120; ++i)
    text += "k" + std::to_string(i) + " = %(k" + std::to_string(i + 1) + ")s\n";
  text += "k120 = end\n";
  // Reading k0 starts from %(k1)s and each round moves one key on, hence k100 after 99 rounds.
  // Reading k30 starts from %(k31)s and needs 90 rounds to arrive at end, which is within the
  // limit.
  EXPECT_EQ(parse(text).Value("s", "k0"), "%(k100)s");
  EXPECT_EQ(parse(text).Value("s", "k30"), "end");

  // References that double the text every round stop at a bounded size.
  std::string doubling = "[s]\na = %(b)s%(b)s\nb = %(c)s%(c)s\nc = %(b)s%(b)s\n";
  std::optional<std::string> a = parse(doubling).Value("s", "a");
  ASSERT_TRUE(a.has_value());
  EXPECT_LE(a->size(), IniFile::kMaxInterpolatedSize);
  // The lower bound shows that expansion went on until the size limit was near, and did not stop
  // at the first sight of the loop between b and c.
  EXPECT_GT(a->size(), IniFile::kMaxInterpolatedSize / 4);
}

TEST(IniValueTest, Integers) {
  // A leading 0 means octal, so 010 is 8 and 09700 is refused for its 9. One underscore may stand
  // between digits or right after a prefix, but not at an end. The range check takes the sign into
  // account: 9223372036854775808 is accepted with a minus and refused without.
  const struct {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"8080", 8080},
      {"+7", 7},
      {"-5", -5},
      {"0", 0},
      {"-0", 0},
      {"0x2000", 8192},
      {"0X1f", 31},
      {"-0x10", -16},
      {"010", 8},
      {"0o17", 15},
      {"0O17", 15},
      {"0b101", 5},
      {"1_000", 1000},
      {"0x_1F", 31},
      {"0_7", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"09700", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"0x", std::nullopt},
      {"0b2", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"1__0", std::nullopt},
      {"0x__1", std::nullopt},
      {"1.5", std::nullopt},
      {" 1", std::nullopt},
      {"1e3", std::nullopt},
      {"+-1", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(parseIniInteger(tc.text), tc.want);
  }
}

TEST(IniValueTest, Booleans) {
  for (const char* t :
       {"1", "t", "T", "y", "true", "TRUE", "True", "yes", "YES", "Yes", "on", "ON", "On"}) {
    EXPECT_EQ(parseIniBoolean(t), true) << t;
  }
  for (const char* f :
       {"0", "f", "F", "n", "false", "FALSE", "False", "no", "NO", "No", "off", "OFF", "Off"}) {
    EXPECT_EQ(parseIniBoolean(f), false) << f;
  }
  // The spellings form a fixed list, not a case-blind match: T and F are accepted but Y and N are
  // not, and neither is tRUE.
  for (const char* other : {"Y", "N", "tRUE", "2", "", " yes", "enable"}) {
    EXPECT_EQ(parseIniBoolean(other), std::nullopt) << other;
  }
}

// The defaults with the secrets `got` generated, for comparing whole records.
Config defaultsLike(const Config& got) {
  // The four copied fields cannot fail the comparison that follows, so a test that cares about
  // them has to check them on their own.
  Config want = DefaultConfig();
  want.Security.JWTSecret = got.Security.JWTSecret;
  want.Auth.AdminPassword = got.Auth.AdminPassword;
  want.JWTSecretGenerated = got.JWTSecretGenerated;
  want.AdminPasswordGenerated = got.AdminPasswordGenerated;
  return want;
}

Config parseConfig(std::string_view text) {
  base::Result<Config> cfg = ParseINI(text);
  EXPECT_TRUE(cfg.has_value()) << cfg.error().Message();
  return cfg ? *cfg : Config();
}

TEST(ParseIniTest, OneKeyChangesOneField) {
  Config got = parseConfig("[server]\nport = 8080\n");
  Config want = defaultsLike(got);
  want.Server.Port = 8080;
  EXPECT_EQ(got, want);
  EXPECT_TRUE(got.JWTSecretGenerated);
  EXPECT_TRUE(got.AdminPasswordGenerated);

  Config empty = parseConfig("");
  EXPECT_EQ(empty, defaultsLike(empty));
}

TEST(ParseIniTest, ReadsEveryKey) {
  const char* text =
      "[log]\nlevel = debug\nformat = json\noutput = file\nfilename = /tmp/p.log\n"
      "max_size = 1\nmax_backups = 2\nmax_age = 3\ncompress = off\n"
      "[server]\nhost = 127.0.0.1\nport = 1\nread_timeout = 45\nwrite_timeout = 2m\n"
      "idle_timeout = 1h\nshutdown_timeout = 500ms\nenable_cors = false\n"
      "[storage]\ntype = memory\npath = /d\nsync_writes = no\nvalue_threshold = 4\n"
      "mem_table_size = 5\nnum_mem_tables = 6\n"
      "[node]\nid = n1\nhost = h1\nport = 7\nadvertise_addr = a:1\nheartbeat_interval = 1s\n"
      "heartbeat_timeout = 3s\nseed_nodes = a, b,\nenable_cluster = yes\n"
      "[security]\nenable_auth = 0\napi_keys = k1,k2\njwt_secret = `s3cr#t`\njwt_expire = 60\n"
      "enable_rate_limit = true\nrate_limit = 10\nmanage_api_keys = on\n"
      "[auth]\nadmin_username = root\nadmin_password = \"hunter2\"\nadmin_role = boss\n";
  Config got = parseConfig(text);

  Config want;
  // These records are filled by position, so the values must follow the field order of each
  // struct. A bare 45 is read as seconds and a suffixed duration by its unit. seed_nodes is split
  // at the commas without trimming, so "a, b," gives three entries, the last one empty.
  want.Log = {"debug", "json", "file", "/tmp/p.log", 1, 2, 3, false};
  want.Server = {
      "127.0.0.1", 1, seconds(45), minutes(2), minutes(60), std::chrono::milliseconds(500), false};
  want.Storage = {"memory", "/d", false, 4, 5, 6};
  want.Node = {"n1", "h1", 7, "a:1", seconds(1), seconds(3), {"a", " b", ""}, true};
  want.Security = {false, {"k1", "k2"}, "s3cr#t", 60, true, 10, true};
  want.Auth = {"root", "hunter2", "boss"};
  want.JWTSecretGenerated = false;
  want.AdminPasswordGenerated = false;
  EXPECT_EQ(got, want);
}

TEST(ParseIniTest, UnreadableValuesKeepTheirDefaults) {
  // The reasons differ: Y is not an accepted boolean, 09700 is bad octal, "30 s" has a space,
  // #nothing is cut to an empty value, and an empty value counts as not given. [Security] is
  // another section than [security], so its key goes unused.
  Config got = parseConfig(
      "[log]\ncompress = Y\nmax_size = 09700\nlevel =\n"
      "[server]\nport = abc\nread_timeout = abc\nwrite_timeout = 30 s\n"
      "[node]\nseed_nodes =\n"
      "[auth]\nadmin_password = #nothing\n"
      "[Security]\njwt_secret = ignored\n");
  EXPECT_EQ(got, defaultsLike(got));
  EXPECT_TRUE(got.JWTSecretGenerated);
  EXPECT_TRUE(got.AdminPasswordGenerated);

  EXPECT_FALSE(parseConfig("[log]\ncompress = n\n").Log.Compress);
  EXPECT_EQ(parseConfig("[server]\nport = 0x2000\n").Server.Port, 8192);
  EXPECT_EQ(parseConfig("[server]\nport = 010\n").Server.Port, 8);
  EXPECT_EQ(parseConfig("[server]\nread_timeout = -5\n").Server.ReadTimeout, seconds(-5));
}

TEST(ParseIniTest, CommentCutAppliesToSecrets) {
  // The cut needs no space before the mark. What is left still counts as a given secret, so
  // nothing is generated in its place.
  Config cut = parseConfig("[security]\njwt_secret = abc#def\n[auth]\nadmin_password = pa;ss\n");
  EXPECT_EQ(cut.Security.JWTSecret, "abc");
  EXPECT_EQ(cut.Auth.AdminPassword, "pa");
  EXPECT_FALSE(cut.JWTSecretGenerated);
  EXPECT_FALSE(cut.AdminPasswordGenerated);

  Config quoted = parseConfig("[auth]\nadmin_password = `pa;ss#1`\n");
  EXPECT_EQ(quoted.Auth.AdminPassword, "pa;ss#1");
  EXPECT_TRUE(quoted.JWTSecretGenerated);
}

TEST(ParseIniTest, ReferencesReachConfigKeys) {
  // Both sections find base in DEFAULT, while name is found in log itself.
  Config got = parseConfig(
      "base = /srv/parvox\n[storage]\npath = %(base)s/data\n"
      "[log]\nfilename = %(base)s/%(name)s.log\nname = run\n");
  EXPECT_EQ(got.Storage.Path, "/srv/parvox/data");
  EXPECT_EQ(got.Log.Filename, "/srv/parvox/run.log");
}

}  // namespace
}  // namespace config
