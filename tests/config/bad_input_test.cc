// Hostile and absurd input: every reader answers with an error or, for the
// tolerant INI reader, a configuration, and never crashes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "config/config.h"

namespace config {
namespace {

// Ten times the size limit, so these texts must be refused whatever they contain.
constexpr std::size_t kTenMegabytes = 10 * 1024 * 1024;

// A fixed seed makes the bytes the same on each run, so a failure can be repeated. Callers pass
// different seeds to get different texts.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string s;
  s.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) s += piece;
  return s;
}

// Each level is indented one space more than its parent: depth 2 gives "a:", " a:" and "  x" on
// three lines. The size grows with the square of the depth; depth 1000 takes 503502 bytes, which
// stays below the size limit, so the nesting itself is what gets tested.
std::string blockNesting(std::size_t depth) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += std::string(i, ' ') + "a:\n";
  return s + std::string(depth, ' ') + "x\n";
}

// Each row: a reader, its input, and whether it must fail (`error` holds
// the start of the error text) or may succeed (`error` empty).
struct BadInput {
  const char* name;
  std::function<base::Result<Config>(std::string_view)> reader;
  // A function rather than a string, so each large text is built when its row runs and freed
  // afterwards instead of all being held at once.
  std::function<std::string()> text;
  std::string error;
};

TEST(BadInputTest, NeverCrashes) {
  const std::string ini = "read ini config error: ";
  const std::string yaml = "parse yaml config error: ";
  const std::string json = "parse json config error: ";
  const std::string tooLarge = "config text is larger than 1048576 bytes";
  // Just under the size limit.
  const std::size_t kNearly = kMaxConfigSize - 64;
  // The repeat counts divide kNearly by the length of the piece: "port = 1234567\n" has 15 bytes,
  // so 1048512 / 15 gives 69900 lines. Rows with NUL bytes pass a length, because the literal
  // would otherwise be cut at the NUL.
  const BadInput cases[] = {
      {"ini random bytes", ParseINI, [] { return randomBytes(64 * 1024, 1); }, ini},
      {"ini 10 MB", ParseINI,
       [] { return "[server]\nhost = " + std::string(kTenMegabytes, 'h') + "\n"; }, ini + tooLarge},
      {"ini 1 MB of keys", ParseINI,
       [&] { return "[server]\n" + repeat("port = 1234567\n", kNearly / 15); }, ""},
      {"ini 1 MB continued value", ParseINI,
       [&] { return "[server]\nhost = " + repeat("h\\\n", kNearly / 3) + "\n"; }, ""},
      {"ini NUL bytes", ParseINI, [] { return std::string("[server]\nhost = a\0b\n", 19); }, ""},
      {"ini reference bomb", ParseINI,
       [] {
         // The two values refer to each other four times each, so expansion without a bound would
         // never finish. The row expects success; TolerantResultsStayBounded checks the size of
         // the same input's result.
         return "[server]\nhost = %(a)s\na = %(b)s%(b)s%(b)s%(b)s\n"
                "b = %(a)s%(a)s%(a)s%(a)s\n";
       },
       ""},
      {"yaml random bytes", ParseYAML, [] { return randomBytes(64 * 1024, 2); }, yaml},
      {"yaml 10 MB", ParseYAML,
       [] { return "server:\n  host: " + std::string(kTenMegabytes, 'h') + "\n"; },
       yaml + tooLarge},
      {"yaml 1 MB of ignored keys", ParseYAML,
       [&] {
         std::string s = "extra:\n";
         // Stopping 32 bytes early leaves room for the last line, so the text cannot pass kNearly.
         for (std::size_t i = 0; s.size() < kNearly - 32; ++i) {
           s += "  k" + std::to_string(i) + ": v\n";
         }
         return s;
       },
       ""},
      {"yaml deep flow", ParseYAML, [] { return std::string(100000, '['); }, yaml},
      {"yaml deep flow mappings", ParseYAML, [] { return repeat("{a: ", 100000); }, yaml},
      {"yaml deep sequences", ParseYAML, [] { return repeat("- ", 50000) + "x\n"; }, yaml},
      {"yaml deep indentation", ParseYAML, [] { return blockNesting(1000); }, yaml},
      {"yaml alias bomb", ParseYAML,
       [] {
         // Each level names the one before it twice, doubling the leaves: a0 holds 2, a1 stands
         // for 4 and a39 for 2^40. A reader that copied aliases out in full would run out of
         // memory on a very short text.
         std::string s = "a0: &a0 [x, x]\n";
         for (int i = 1; i < 40; ++i) {
           s += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" +
                std::to_string(i - 1) + ", *a" + std::to_string(i - 1) + "]\n";
         }
         return s;
       },
       ""},
      {"yaml NUL bytes", ParseYAML, [] { return std::string("server:\n  host: a\0b\n", 20); }, ""},
      {"json random bytes", ParseJSON, [] { return randomBytes(64 * 1024, 3); }, json},
      {"json 10 MB", ParseJSON,
       [] { return R"({"server":{"host":")" + std::string(kTenMegabytes, 'h') + R"("}})"; },
       json + tooLarge},
      {"json 1 MB value", ParseJSON,
       [&] { return R"({"server":{"host":")" + std::string(kNearly, 'h') + R"("}})"; }, ""},
      {"json deep arrays", ParseJSON, [] { return std::string(100000, '['); }, json},
      {"json deep objects", ParseJSON, [] { return repeat(R"({"a":)", 100000); }, json},
      {"json invalid UTF-8", ParseJSON,
       [] { return std::string("{\"log\":{\"level\":\"\xff\"}}"); }, json},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The text is a temporary that lives until the end of this statement, which covers the
    // reader's use of its view.
    base::Result<Config> got = tc.reader(tc.text());
    if (tc.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Message().starts_with(tc.error)) << got.error().Message();
      // The message carries the prefix of the format, and the cause beneath it must exist and say
      // something as well. The assertion keeps the next line from following a null pointer.
      ASSERT_NE(got.error().Cause(), nullptr);
      EXPECT_FALSE(got.error().Cause()->Message().empty());
    }
  }
}

TEST(BadInputTest, TextEndingInsideAnEscapeIsReadNoFurther) {
  // Held in a buffer of its exact size, so reading one byte past the end is
  // caught by the address sanitizer (a std::string has its NUL there).
  const std::string_view texts[] = {"host: \"9\\", "\"\\"};
  for (std::string_view text : texts) {
    SCOPED_TRACE(text);
    auto exact = std::make_unique<char[]>(text.size());
    std::copy(text.begin(), text.end(), exact.get());
    // The buffer has no terminating NUL, so the length must be passed along with the pointer.
    base::Result<Config> got = ParseYAML(std::string_view(exact.get(), text.size()));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Message().starts_with("parse yaml config error"))
        << got.error().Message();
  }
}

TEST(BadInputTest, TolerantResultsStayBounded) {
  base::Result<Config> bomb =
      ParseINI("[server]\nhost = %(a)s\na = %(b)s%(b)s%(b)s%(b)s\nb = %(a)s%(a)s%(a)s%(a)s\n");
  ASSERT_TRUE(bomb.has_value());
  // The upper bound shows that expansion stops. The lower one shows that it took place at all,
  // since leaving the references as plain text would give a far shorter host.
  EXPECT_LE(bomb->Server.Host.size(), 64u * 1024);
  EXPECT_GT(bomb->Server.Host.size(), 16u * 1024);
}

TEST(BadInputTest, FilesThatNeverEndAreRefused) {
  // The device yields zero bytes without end, so the reader has to give up by counting what it has
  // read; waiting for the end of the file would hang.
  base::Result<Config> got = LoadConfigFromINI("/dev/zero");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "read ini config error: read /dev/zero: file is larger than " +
                                       std::to_string(kMaxConfigSize) + " bytes");
}

TEST(BadInputTest, TenMegabyteFileOfRandomBytes) {
  // mkdtemp replaces the X characters in place, so the string must be writable and afterwards
  // holds the real directory name.
  std::string dir = (std::filesystem::temp_directory_path() / "parvox-bad-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  std::string bytes = randomBytes(kTenMegabytes, 4);
  for (const char* name : {"/random.ini", "/random.yaml", "/random.json"}) {
    SCOPED_TRACE(name);
    std::string path = dir + name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before LoadConfig opens it.
    std::ofstream(path, std::ios::binary) << bytes;
    base::Result<Config> got = LoadConfig(path);
    ASSERT_FALSE(got.has_value());
    EXPECT_FALSE(got.error().Message().empty());
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace config
