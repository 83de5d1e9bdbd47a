/*
 * Pins how HashPassword and VerifyPassword use bcrypt: the form of a fresh hash, the limits on the
 * password, and which hash texts may verify. Fresh hashes test the two functions together, while a
 * known hash tests VerifyPassword on its own. Many of the malformed hashes are cut or patched from
 * that known one, so they stay close to a text that does verify.
 */
#include <crypt.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "auth/auth.h"
#include "support/matchers.h"

namespace {

using auth::HashPassword;
using auth::VerifyPassword;

// Published bcrypt test vectors (cost 5, so they check quickly).
constexpr const char* kVectorHash = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
constexpr const char* kVectorPassword = "U*U";

TEST(Password, HashIsVersion2aCost10WithAFreshSaltEachTime) {
  auto a = HashPassword("correct horse");
  auto b = HashPassword("correct horse");
  ASSERT_OK(a);
  ASSERT_OK(b);
  for (const std::string& h : {*a, *b}) {
    // 7 characters of version and cost, 22 of salt and 31 of digest make 60. The offsets 7 and 29
    // used in these tests come from this layout.
    EXPECT_EQ(h.size(), 60u);
    EXPECT_EQ(h.substr(0, 7), "$2a$10$");
    EXPECT_EQ(
        h.find_first_not_of("./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 7),
        std::string::npos);
  }
  EXPECT_NE(a->substr(7, 22), b->substr(7, 22));
  EXPECT_TRUE(VerifyPassword(*a, "correct horse"));
  EXPECT_TRUE(VerifyPassword(*b, "correct horse"));
  EXPECT_FALSE(VerifyPassword(*a, "correct horsf"));
  EXPECT_FALSE(VerifyPassword(*a, "correct hors"));
  EXPECT_FALSE(VerifyPassword(*a, ""));
}

TEST(Password, SeventyTwoBytesIsTheLimit) {
  const std::string p72(72, 'x');
  auto h = HashPassword(p72);
  ASSERT_OK(h);
  EXPECT_TRUE(VerifyPassword(*h, p72));
  // bcrypt reads only 72 bytes; a longer password must not pass for its prefix.
  EXPECT_FALSE(VerifyPassword(*h, p72 + "y"));
  EXPECT_ERR_TEXT(HashPassword(std::string(73, 'x')), "bcrypt: password length exceeds 72 bytes");
  EXPECT_ERR_IS(HashPassword(std::string(1000, 'x')), auth::ErrPasswordTooLong);
}

TEST(Password, NulBytesAreNotSilentlyCut) {
  // The explicit length 5 matters: built from the literal alone, the string would end at the NUL
  // and hold just "ab".
  EXPECT_ERR_IS(HashPassword(std::string("ab\0cd", 5)), auth::ErrPasswordHasNul);
  EXPECT_TRUE(VerifyPassword(kVectorHash, kVectorPassword));
  // Read as a C string this password is "U*U", which matches the hash, so the bytes after the NUL
  // have to be noticed before hashing.
  EXPECT_FALSE(VerifyPassword(kVectorHash, std::string("U*U\0zz", 6)));
}

TEST(Password, KnownHashesOfEachAcceptedVersionVerify) {
  std::string hash = kVectorHash;
  for (char minor : {'a', 'b', 'y'}) {
    // Index 2 is the version letter. For a short ASCII password these versions compute the same
    // digest, so the rest of the hash can stay as it is.
    hash[2] = minor;
    EXPECT_TRUE(VerifyPassword(hash, kVectorPassword)) << hash;
    EXPECT_FALSE(VerifyPassword(hash, "U*V")) << hash;
  }
}

TEST(Password, MalformedHashesNeverVerify) {
  const std::string good = kVectorHash;
  // A valid hash of another method: crypt_r would happily verify it.
  auto data = std::make_unique<crypt_data>();
  // The returned pointer refers to memory inside data, which therefore has to outlive sha512.
  const char* sha512 = crypt_r(kVectorPassword, "$6$saltsalt$", data.get());
  ASSERT_NE(sha512, nullptr);
  // crypt_r can report failure with a text that starts with '*'. Such a text would be refused
  // below for the wrong reason and leave the SHA-512 case untested.
  ASSERT_NE(sha512[0], '*');

  // The patches keep the fields aligned: substr(3) starts at the '$' before the cost, substr(6) at
  // the '$' after it, and substr(29) at the digest. "$2a$5$$" is also 7 characters, so that case
  // keeps the full length of 60 and fails on its cost field.
  const std::string cases[] = {
      "",
      "*0",
      "*1",
      "$2a$05$",
      good.substr(0, 59),
      good + "x",
      "$3a" + good.substr(3),
      "$2c" + good.substr(3),
      "$2x" + good.substr(3),
      "$2a$5$$" + good.substr(7),
      "$2a$03" + good.substr(6),  // cost below bcrypt's minimum
      "$2a$32" + good.substr(6),  // cost above its maximum
      "$2a$05$!!!!!!!!!!!!!!!!!!!!!!" + good.substr(29),
      "$2a$05$CCCCCCCCCCCCCCCCCCCCC." + std::string(31, '!'),
      std::string(sha512),
      "CCh9RD0rKbmcE",  // two-character-salt DES form
  };
  for (const auto& hash : cases) {
    EXPECT_FALSE(VerifyPassword(hash, kVectorPassword)) << hash;
  }
}

}  // namespace
