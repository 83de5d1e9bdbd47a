#include "utils/uuid.h"

#include <gtest/gtest.h>

#include <array>
#include <regex>

namespace {

bool FailingSource(unsigned char*, std::size_t) { return false; }

// Hands out a fixed byte pattern, to show rejection of biased bytes.
bool HighBytesThenZeros(unsigned char* buf, std::size_t n) {
  static int calls = 0;
  for (std::size_t i = 0; i < n; ++i)
    buf[i] = (calls == 0 && i < 4) ? 0xff : static_cast<unsigned char>(i);
  ++calls;
  return true;
}

TEST(Identifiers, UuidFormAndCounter) {
  const std::string a = utils::GenerateMessageID();
  const std::string b = utils::GenerateMessageID();
  const std::regex form("msg-[0-9a-f]{16}-[0-9a-f]{6}-[0-9a-f]{8}");
  ASSERT_TRUE(std::regex_match(a, form)) << a;
  ASSERT_TRUE(std::regex_match(b, form)) << b;
  EXPECT_EQ(a.size(), 36u);
  EXPECT_EQ(a.substr(21, 6), utils::MachineID());
  EXPECT_EQ(std::stoull(b.substr(28), nullptr, 16), std::stoull(a.substr(28), nullptr, 16) + 1);
  EXPECT_LE(a, b);  // time-ordered
}

TEST(Identifiers, FirstCounterOfARunIsOne) {
  // Run in a fresh process so no other identifier was made before: the
  // "threadsafe" style starts the binary again for this test alone, where a
  // plain fork would inherit the counter of the tests that ran before it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string id = utils::GenerateUUID();
        std::_Exit(id.substr(id.size() - 8) == "00000001" ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(Identifiers, ShortIds) {
  for (int i = 0; i < 200; ++i) {
    const std::string id = utils::GenerateShortID();
    ASSERT_EQ(id.size(), 8u);
    for (char c : id) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << id;
  }
  EXPECT_EQ(utils::generateShortID(&FailingSource), "abcdefgh");
  // Bytes of 248 and above are drawn again rather than folded onto "a".."h".
  EXPECT_EQ(utils::generateShortID(&HighBytesThenZeros), "efghijkl");
  EXPECT_EQ(utils::GenerateProducerID().substr(0, 5), "prod-");
  EXPECT_EQ(utils::GenerateConsumerID().size(), 13u);
  EXPECT_EQ(utils::GenerateNodeID().substr(0, 5), "node-");
}

// Hands out 0xff, 0xfe, 0xfd, then 0, 1, 2, ... (each call starts over).
bool HighThenCounting(unsigned char* buf, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    buf[i] = i < 3 ? static_cast<unsigned char>(0xff - i) : static_cast<unsigned char>(i - 3);
  }
  return true;
}

TEST(Identifiers, RandomTextFromAnyAlphabet) {
  const std::string secret = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const struct {
    std::string_view alphabet;
    std::size_t length;
    utils::RandomSource source;
    std::string want;
  } cases[] = {
      {secret, 10, &FailingSource, "ABCDEFGHIJ"},
      {"xyz", 5, &FailingSource, "xyzxy"},
      // 256 % 3 == 1: only 0xff is drawn again; 0xfe % 3 == 2, 0xfd % 3 == 1.
      {"xyz", 5, &HighThenCounting, "zyxyz"},
      // 256 % 62 == 8: 0xff, 0xfe and 0xfd are all drawn again.
      {secret, 4, &HighThenCounting, "ABCD"},
      {secret, 0, &FailingSource, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils::RandomText(c.alphabet, c.length, c.source), c.want) << c.alphabet;
  }
  const std::string drawn = utils::RandomText(secret, 40, &utils::SecureRandomOrDevice);
  ASSERT_EQ(drawn.size(), 40u);
  for (char c : drawn) EXPECT_NE(secret.find(c), std::string::npos) << drawn;
}

TEST(Identifiers, MachineIdFallback) {
  const std::regex hex6("[0-9a-f]{6}");
  EXPECT_TRUE(std::regex_match(utils::generateMachineID(&FailingSource), hex6));
  EXPECT_TRUE(std::regex_match(utils::generateMachineID(&utils::SecureRandom), hex6));
  EXPECT_TRUE(std::regex_match(utils::MachineID(), hex6));
}

TEST(Identifiers, ShortIdDrawIsUniform) {
  std::array<int, 62> counts{};
  constexpr int kDraws = 62 * 400;
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int i = 0; i < kDraws / 8; ++i) {
    for (char c : utils::GenerateShortID()) ++counts[alphabet.find(c)];
  }
  // Each character expects 400 draws; a modulo bias would give the first
  // eight about 3% more. This only guards against gross faults.
  for (int c : counts) {
    EXPECT_GT(c, 250);
    EXPECT_LT(c, 560);
  }
}

}  // namespace
