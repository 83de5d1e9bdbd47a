/*
 * Follows an API key from its configuration text to a lookup. Entries of the form
 * name:role:sha256:hex go through ParseApiKeys, the resulting list moves into a KeyRing, and Find
 * takes the plain key and returns the matching entry or null. Entries carry the hash of a key and
 * not the key, so the tests use kTestHash for a key whose plain text, "test", they know. Entry
 * joins its arguments without checking them, which lets one helper build good entries and broken
 * ones.
 */
#include "auth/api_keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/matchers.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// SHA-256 of "test".
constexpr std::string_view kTestHash =
    "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// With the default hex the plain key is "test", so Entry("one", "user") is later found by
// Find("test").
std::string Entry(std::string_view name, std::string_view role, std::string_view hex = kTestHash) {
  return std::string(name) + ":" + std::string(role) + ":sha256:" + std::string(hex);
}

TEST(ParseApiKeys, GoodEntries) {
  // The leading space has to be dropped before the name is read, and the empty and blank texts are
  // skipped, so four texts give two keys in their given order.
  auto keys = auth::ParseApiKeys(
      {Entry("ingest", "user"), " " + Entry("ops.admin-1_x", "admin"), "", "  "});
  ASSERT_OK(keys);
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0].Name, "ingest");
  EXPECT_EQ((*keys)[0].Role, "user");
  EXPECT_EQ(auth::HexHash((*keys)[0].Hash), kTestHash);
  EXPECT_EQ((*keys)[1].Name, "ops.admin-1_x");
  EXPECT_EQ((*keys)[1].Role, "admin");
  // An empty list, and the one empty entry of "api_keys =", hold no key.
  for (const std::vector<std::string>& none : {std::vector<std::string>{}, {""}}) {
    auto empty = auth::ParseApiKeys(none);
    ASSERT_OK(empty);
    EXPECT_TRUE(empty->empty());
  }
}

// Each refusal names the entry's position and why, and never echoes the
// entry: a key pasted in place of its hash must not reach the log.
TEST(ParseApiKeys, RefusalsNamePositionNotText) {
  // 64 characters, all of them hex digits, so the length is right and the letter case alone is
  // wrong.
  const std::string upper(kTestHash.size(), 'A');
  struct Case {
    std::vector<std::string> entries;
    std::string error;
  };
  // Positions count from 1 and include skipped blanks: in the last case the second "a" follows an
  // empty entry and is reported as entry 3, although it is only the second key. It is refused even
  // though its role differs.
  const Case cases[] = {
      {{"pvx_SecretPastedByMistake"}, "api_keys entry 1: expected name:role:sha256:"},
      {{Entry("a", "user"), "pvx_SecretPastedByMistake"}, "api_keys entry 2: expected"},
      {{Entry("a", "user") + ":extra"}, "api_keys entry 1: expected"},
      {{Entry("", "user")}, "api_keys entry 1: a key's name is"},
      {{Entry("has space", "user")}, "api_keys entry 1: a key's name is"},
      {{Entry(std::string(65, 'n'), "user")}, "api_keys entry 1: a key's name is"},
      {{Entry("a", "operator")}, "api_keys entry 1: a key's role is \"admin\" or \"user\""},
      {{Entry("a", "Admin")}, "api_keys entry 1: a key's role is"},
      {{"a:user:md5:" + std::string(kTestHash)}, "api_keys entry 1: the hash must be sha256"},
      {{Entry("a", "user", upper)}, "api_keys entry 1: the hash must be 64 lower-case hex"},
      {{Entry("a", "user", kTestHash.substr(1))}, "api_keys entry 1: the hash must be"},
      {{Entry("a", "user", std::string(kTestHash) + "0")}, "api_keys entry 1: the hash must be"},
      {{Entry("a", "user", "pvx_SecretPastedByMistake")}, "api_keys entry 1: the hash must be"},
      {{Entry("a", "user"), "", Entry("a", "admin")}, "api_keys entry 3: a key of that name"},
  };
  for (const Case& c : cases) {
    auto keys = auth::ParseApiKeys(c.entries);
    ASSERT_FALSE(keys) << c.entries.back();
    EXPECT_THAT(keys.error().Message(), HasSubstr(c.error));
    // The pasted keys in the table all contain "Secret", so this one word detects an echo of any
    // of them.
    EXPECT_THAT(keys.error().Message(), Not(HasSubstr("Secret")));
    EXPECT_THAT(keys.error().Message(), Not(HasSubstr(kTestHash)));
  }
}

TEST(ApiKeys, MadeKeysAreLongRandomAndMatchTheirEntry) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto key = auth::MakeApiKey();
    ASSERT_OK(key);
    // 43 characters are what 32 bytes take in unpadded base64url: 256 bits / 6 rounds up to 43.
    EXPECT_THAT(*key, ::testing::MatchesRegex("pvx_[A-Za-z0-9_-]{43}"));
    EXPECT_TRUE(seen.insert(*key).second);
  }
  const std::string key = *seen.begin();
  const std::string entry = auth::ApiKeyEntry("svc", "user", key);
  EXPECT_THAT(entry, Not(HasSubstr(key)));
  auto parsed = auth::ParseApiKeys({entry});
  ASSERT_OK(parsed);
  const auth::KeyRing ring(std::move(*parsed));
  const auth::ApiKey* found = ring.Find(key);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Name, "svc");
  // The round trip above would also pass if making and finding a key shared the same hashing
  // mistake; a known digest rules that out.
  EXPECT_EQ(auth::HexHash(auth::HashApiKey("test")), kTestHash);
}

TEST(KeyRing, FindsOnlyTheExactKey) {
  auto parsed = auth::ParseApiKeys(
      {Entry("one", "user"), auth::ApiKeyEntry("two", "admin", "pvx_second-key")});
  ASSERT_OK(parsed);
  const auth::KeyRing ring(std::move(*parsed));
  struct Case {
    std::string presented;
    const char* name;  // null: refused
  };
  // The near misses differ from a held key by one letter's case, one trailing space or one missing
  // last character, so neither trimming nor prefix matching may creep into Find.
  const Case cases[] = {
      {"test", "one"},
      {"pvx_second-key", "two"},
      {"Test", nullptr},
      {"test ", nullptr},
      {"pvx_second-ke", nullptr},
      {"", nullptr},
      {std::string(kTestHash), nullptr},  // the hash is not the key
      {std::string(auth::kMaxApiKeyBytes + 1, 'x'), nullptr},
  };
  for (const Case& c : cases) {
    const auth::ApiKey* found = ring.Find(c.presented);
    if (c.name == nullptr) {
      EXPECT_EQ(found, nullptr) << c.presented;
    } else {
      ASSERT_NE(found, nullptr) << c.presented;
      EXPECT_EQ(found->Name, c.name);
    }
  }
  EXPECT_EQ(auth::KeyRing().Find("test"), nullptr);
}

}  // namespace
