/*
 * Checks the tokens AuthManager issues and accepts against tokens built separately with OpenSSL. A
 * token is three base64url parts joined by dots: header, payload, and an HMAC over the first two.
 * Sign can build one from any header, payload, digest and key, while Split and Unb64 take an
 * issued one apart. The fixture starts the clock at a fixed instant and SetClock moves it, so
 * times can be compared exactly. Refusals are told apart by their error: malformed text,
 * unexpected algorithm, wrong signature or time.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "storage/memory_storage.h"
#include "support/fake_clock.h"
#include "support/matchers.h"

namespace {

using auth::AuthManager;
using auth::Claims;
using base::Instant;

constexpr int64_t kStart = 1'765'000'000;
// Nanoseconds in a second, to turn kStart, which is in seconds, into the unit SetClock takes.
constexpr int64_t kSecond = 1'000'000'000;
const std::string kSecret = "a-signing-key-of-some-length-0123456789abcdef";

// base64url without padding, written independently of the code under test.
std::string B64(std::string_view bytes) {
  // Base64 writes 4 characters for each group of up to 3 bytes, and EVP_EncodeBlock adds a closing
  // NUL, hence the 1. A 32-byte MAC needs 4 * (34 / 3) + 1 = 45; the resize to n = 44 drops the
  // NUL and removing '=' leaves 43.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(n);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string Unb64(std::string text) {
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  // The outer % 4 keeps a text of full length from getting four pad characters: 43 characters need
  // 1, 44 need 0.
  std::size_t pad = (4 - text.size() % 4) % 4;
  text.append(pad, '=');
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  EXPECT_GE(n, 0);
  // EVP_DecodeBlock counts the zero bytes that the padding decodes to. For 43 characters n is 33,
  // and taking off the one pad gives back the 32 real bytes.
  out.resize(n - pad);
  return out;
}

std::string Mac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  // A MAC may contain zero bytes, so the length has to be passed and not found by searching for a
  // NUL.
  return std::string(reinterpret_cast<char*>(out), len);
}

// A token with the given header and payload texts, signed with `md` (or
// carrying `signature` as given when md is null).
std::string Sign(std::string_view header, std::string_view payload, const EVP_MD* md = EVP_sha256(),
                 std::string_view key = kSecret, std::string_view signature = "") {
  // The MAC covers the encoded text including its dot, not the decoded JSON, so even a change of
  // spacing in the JSON needs a new signature.
  std::string signed_part = B64(header) + "." + B64(payload);
  return signed_part + "." +
         (md != nullptr ? B64(Mac(md, key, signed_part)) : std::string(signature));
}

std::vector<std::string> Split(const std::string& token) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  // Empty parts are kept: ".." gives three empty strings, and a text without a dot comes back as
  // one part. The piece after the last dot is added below the loop.
  for (std::size_t dot; (dot = token.find('.', from)) != std::string::npos; from = dot + 1) {
    parts.push_back(token.substr(from, dot - from));
  }
  parts.push_back(token.substr(from));
  return parts;
}

models::User Account(std::string name, std::string role) {
  models::User u;
  u.Username = std::move(name);
  u.Role = std::move(role);
  return u;
}

class TokenTest : public testing::Test {
 protected:
  // expire is in seconds: 3600 gives a token whose exp is kStart + 3600.
  AuthManager Manager(int64_t expire = 3600, std::string secret = kSecret) {
    return AuthManager(std::move(secret), expire, store_);
  }
  void SetClock(int64_t unix_nanos) { clock_->SetWall(Instant::FromUnixNanos(unix_nanos)); }

  // The clock starts 0.7 seconds past kStart, so a time that was rounded up or kept its fraction
  // would differ from the whole seconds the tests expect.
  testing_support::ScopedClock clock_{Instant::FromUnix(kStart, 700'000'000)};
  storage::MemoryStorage store_;
};

TEST_F(TokenTest, GeneratedTokenHasTheExactHeaderPayloadAndSignature) {
  auto m = Manager(3600);
  auto token = m.GenerateToken(Account("al\"ice<&>", "operator"));
  ASSERT_OK(token);
  EXPECT_EQ(token->find('='), std::string::npos);
  auto parts = Split(*token);
  ASSERT_EQ(parts.size(), 3u);
  // The comparison is on text, so the order of the members and the absence of spaces count as well
  // as the values.
  EXPECT_EQ(Unb64(parts[0]), R"({"alg":"HS256","typ":"JWT"})");
  // Times cut to the whole second; texts escaped as every JSON the server writes.
  EXPECT_EQ(Unb64(parts[1]), R"({"username":"al\"ice\u003c\u0026\u003e","role":"operator",)"
                             R"("exp":1765003600,"nbf":1765000000,"iat":1765000000})");
  // Computed over the parts as they stand in the token, so this checks the key, the digest and the
  // encoding independently of the payload's content.
  EXPECT_EQ(parts[2], B64(Mac(EVP_sha256(), kSecret, parts[0] + "." + parts[1])));
}

TEST_F(TokenTest, ValidTokenGivesItsClaims) {
  auto m = Manager(3600);
  auto token = m.GenerateToken(Account("alice", "admin"));
  ASSERT_OK(token);
  auto claims = m.ValidateToken(*token);
  ASSERT_OK(claims);
  Claims want;
  want.Username = "alice";
  want.Role = "admin";
  want.ExpiresAt = Instant::FromUnix(kStart + 3600, 0);
  want.NotBefore = Instant::FromUnix(kStart, 0);
  want.IssuedAt = Instant::FromUnix(kStart, 0);
  // Compares the whole struct, so the claims left unset in want, such as the issuer, must also
  // come back empty.
  EXPECT_EQ(*claims, want);
  EXPECT_EQ(claims->GetExpirationTime(), want.ExpiresAt);
  EXPECT_TRUE(claims->GetIssuer().empty());
  EXPECT_TRUE(claims->GetAudience().empty());
}

TEST_F(TokenTest, ExpiryIsExclusiveToTheNanosecond) {
  auto m = Manager(10);
  auto token = m.GenerateToken(Account("alice", "admin"));  // exp = kStart + 10
  ASSERT_OK(token);
  // exp counts from the whole second kStart and not from the 0.7 seconds past it, so the token
  // issued at kStart + 0.7 lives 9.3 seconds.
  SetClock((kStart + 10) * kSecond - 1);
  EXPECT_OK(m.ValidateToken(*token));
  SetClock((kStart + 10) * kSecond);
  EXPECT_ERR_IS(m.ValidateToken(*token), auth::ErrTokenExpired);
}

TEST_F(TokenTest, LifetimeEdges) {
  // A lifetime of 0 (or less) makes a token that is refused at once.
  for (int64_t expire : {0, -5}) {
    auto m = Manager(expire);
    auto token = m.GenerateToken(Account("alice", "admin"));
    ASSERT_OK(token);
    SCOPED_TRACE(expire);
    EXPECT_ERR_IS(m.ValidateToken(*token), auth::ErrTokenExpired);
  }
  // A lifetime beyond any calendar saturates instead of wrapping around.
  auto m = Manager(INT64_MAX);
  auto token = m.GenerateToken(Account("alice", "admin"));
  ASSERT_OK(token);
  auto claims = m.ValidateToken(*token);
  ASSERT_OK(claims);
  // kStart + INT64_MAX does not fit in 64 bits; wrapped around, it would lie far in the past and
  // the token would count as expired. Turning this exp into 64-bit nanoseconds for the comparison
  // with the clock would overflow too.
  EXPECT_EQ(claims->ExpiresAt->UnixSeconds(), INT64_MAX);
}

TEST_F(TokenTest, NotBeforeIsInclusiveAndAbsentTimesAreNotRequired) {
  auto m = Manager();
  auto future =
      Sign(R"({"alg":"HS256","typ":"JWT"})", R"({"username":"u","role":"r","nbf":1765000005})");
  // The mirror image of exp: the instant nbf itself is accepted, so a token is valid from nbf up
  // to, but not including, exp.
  SetClock((kStart + 5) * kSecond - 1);
  EXPECT_ERR_IS(m.ValidateToken(future), auth::ErrTokenNotValidYet);
  SetClock((kStart + 5) * kSecond);
  EXPECT_OK(m.ValidateToken(future));

  // The header here has no "typ" either, so "alg" is the one member it needs.
  auto timeless = m.ValidateToken(Sign(R"({"alg":"HS256"})", R"({"username":"u","role":"r"})"));
  ASSERT_OK(timeless);
  EXPECT_FALSE(timeless->ExpiresAt.has_value());
  EXPECT_FALSE(timeless->NotBefore.has_value());
}

TEST_F(TokenTest, PayloadReadingIgnoresUnknownMembersAndCutsFractionalTimes) {
  auto m = Manager();
  auto token = Sign(R"({"typ":"JWT","alg":"HS256","kid":"x"})",
                    R"({"extra":[1,{"a":null}],"username":"u","role":"r","iss":"me",)"
                    R"("aud":["x","y"],"sub":"s","jti":"j","iat":null,"exp":1765000010.9})");
  auto claims = m.ValidateToken(token);
  ASSERT_OK(claims);
  EXPECT_EQ(claims->Issuer, "me");
  EXPECT_EQ(claims->Subject, "s");
  EXPECT_EQ(claims->ID, "j");
  EXPECT_EQ(claims->Audience, (std::vector<std::string>{"x", "y"}));
  // A null time reads the same as an absent one, and not as zero or as an error.
  EXPECT_FALSE(claims->IssuedAt.has_value());
  EXPECT_EQ(claims->ExpiresAt, Instant::FromUnix(kStart + 10, 0));
  // exp 1765000010.9 was cut to 1765000010, so at half a second past it the token is expired. Had
  // the fraction been kept, it would still be valid here.
  SetClock((kStart + 10) * kSecond + 500'000'000);
  EXPECT_ERR_IS(m.ValidateToken(token), auth::ErrTokenExpired);
}

TEST_F(TokenTest, WiderHmacVariantsUnderTheSameKeyAreAccepted) {
  auto m = Manager();
  const std::string payload = R"({"username":"u","role":"r","exp":1765003600})";
  // All three digests use the one kSecret; the header's "alg" decides which of them the signature
  // is checked with.
  EXPECT_OK(m.ValidateToken(Sign(R"({"alg":"HS384","typ":"JWT"})", payload, EVP_sha384())));
  EXPECT_OK(m.ValidateToken(Sign(R"({"alg":"HS512","typ":"JWT"})", payload, EVP_sha512())));
  // The header names the digest: a token whose header and signature disagree fails.
  EXPECT_ERR_IS(m.ValidateToken(Sign(R"({"alg":"HS512"})", payload, EVP_sha256())),
                auth::ErrTokenSignatureInvalid);
  // Header and digest agree this time and the key alone is wrong, so the wider variants are shown
  // to depend on the key as well.
  EXPECT_ERR_IS(m.ValidateToken(Sign(R"({"alg":"HS512"})", payload, EVP_sha512(), "other key")),
                auth::ErrTokenSignatureInvalid);
}

TEST_F(TokenTest, EveryOtherAlgorithmIsRefused) {
  auto m = Manager();
  const std::string payload = R"({"username":"u","role":"admin","exp":1765003600})";
  // Beside other real algorithms the list holds near misses of "HS256": another letter case, a
  // trailing space, a value that is no string, and a member named "ALG". The match has to be exact
  // in both name and value.
  for (std::string header :
       {R"({"alg":"none","typ":"JWT"})", R"({"alg":"None"})", R"({"alg":"RS256"})",
        R"({"alg":"ES256"})", R"({"alg":"PS512"})", R"({"alg":"hs256"})", R"({"alg":"HS256 "})",
        R"({"alg":""})", R"({"typ":"JWT"})", R"({"alg":256})", R"({"alg":null})",
        R"({"ALG":"HS256"})"}) {
    for (std::string signature : {"", "AAAA"}) {
      // A null md makes Sign attach the signature as given: once empty, as in an unsigned token,
      // and once as "AAAA", which is well-formed base64url. The error must be about the algorithm
      // both times, so the header is judged before the signature.
      auto r = m.ValidateToken(Sign(header, payload, nullptr, kSecret, signature));
      SCOPED_TRACE(header);
      EXPECT_ERR_IS(r, auth::ErrUnexpectedSigningMethod);
      if (!r) {
        EXPECT_NE(r.error().Message().find("unexpected signing method"), std::string::npos);
      }
    }
    // A valid HS256 signature over such a header changes nothing.
    SCOPED_TRACE(header);
    // This signature is right for HS256 under kSecret and exp is still ahead, so a check that
    // ignored the header would accept the token.
    EXPECT_ERR_IS(m.ValidateToken(Sign(header, payload)), auth::ErrUnexpectedSigningMethod);
  }
}

TEST_F(TokenTest, AlteredTokensAndOtherKeysAreRefused) {
  auto m = Manager();
  auto token = m.GenerateToken(Account("bob", "viewer"));
  ASSERT_OK(token);
  // Checked once, so the manager remembers it: near copies must still fail.
  ASSERT_OK(m.ValidateToken(*token));
  auto parts = Split(*token);

  // Role raised to "admin", signature kept.
  std::string payload = Unb64(parts[1]);
  // Replaces the 6 characters of "viewer" and leaves valid JSON, which is then encoded again. The
  // token is well formed, so the signature is all that can give the change away.
  payload.replace(payload.find("viewer"), 6, "admin");
  EXPECT_ERR_IS(m.ValidateToken(parts[0] + "." + B64(payload) + "." + parts[2]),
                auth::ErrTokenSignatureInvalid);

  // Signature altered, truncated, extended, emptied.
  std::string sig = parts[2];
  // Picks a letter sure to differ from the one there. The first character is used because the last
  // of 43 carries two unused bits, and a change there could make the text malformed instead of
  // merely wrong.
  sig[0] = sig[0] == 'A' ? 'B' : 'A';
  // The altered lengths stay decodable, which is why the signature error is expected and not the
  // malformed one: 40 characters give 30 bytes, 47 give 35, and the empty text gives none.
  for (const std::string& s : {sig, parts[2].substr(0, 40), parts[2] + "AAAA", std::string()}) {
    SCOPED_TRACE(s);
    EXPECT_ERR_IS(m.ValidateToken(parts[0] + "." + parts[1] + "." + s),
                  auth::ErrTokenSignatureInvalid);
  }

  // A restart with another key (or an empty one) refuses earlier tokens.
  EXPECT_ERR_IS(Manager(3600, "another key").ValidateToken(*token), auth::ErrTokenSignatureInvalid);
  // An empty key is still a key for HMAC and gives another MAC, so it must not act as a switch
  // that turns checking off.
  EXPECT_ERR_IS(Manager(3600, "").ValidateToken(*token), auth::ErrTokenSignatureInvalid);
}

TEST_F(TokenTest, MalformedTokensAreRefusedWithoutHarm) {
  auto m = Manager();
  const std::string h = B64(R"({"alg":"HS256","typ":"JWT"})");
  const std::string p = B64(R"({"username":"u","role":"r"})");
  const std::string good = Sign(R"({"alg":"HS256","typ":"JWT"})", R"({"username":"u","role":"r"})");
  const std::string sig = Split(good)[2];
  // sig belongs to h and p, so it no longer fits once either is replaced. That the error is still
  // ErrTokenMalformed shows that both parts are decoded and read before the signature is compared.
  auto with_payload = [&](std::string_view json) { return h + "." + B64(json) + "." + sig; };
  auto with_header = [&](std::string_view json) { return B64(json) + "." + p + "." + sig; };

  struct Case {
    std::string name;
    std::string token;
  };
  // Some cases turn on single bits. One character left over after groups of four holds 6 bits, too
  // few for a byte. B64("{}") is "e30", and "e3x" sets one of the two bits that no byte uses;
  // accepting it would let several texts stand for the same bytes. 18446744073709551615 is 2^64 -
  // 1, above the int64 maximum, and 1e300 has no int64 value at all. The 20000 nested arrays would
  // exhaust the stack of a reader that recursed without a limit.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"one segment", "abc"},
      {"two segments", h + "." + p},
      {"four segments", good + ".x"},
      {"only dots", ".."},
      {"empty header", "." + p + "." + sig},
      {"empty payload", h + ".." + sig},
      {"padding", h + "=." + p + "." + sig},
      {"standard alphabet", h + "+/." + p + "." + sig},
      {"space", h + " ." + p + "." + sig},
      {"NUL byte", h + std::string(1, '\0') + "." + p + "." + sig},
      {"high bytes", h + "\xff\xfe." + p + "." + sig},
      {"length 1 mod 4", h + "A." + p + "." + sig},
      {"nonzero trailing bits", B64("{}").substr(0, 2) + "x." + p + "." + sig},
      {"bad signature base64", h + "." + p + ".!!!!"},
      {"header not JSON", with_header("alg=HS256")},
      {"header array", with_header(R"(["alg","HS256"])")},
      {"header string", with_header(R"("HS256")")},
      {"header truncated", with_header(R"({"alg":"HS256")")},
      {"header trailing text", with_header(R"({"alg":"HS256"}x)")},
      {"payload not JSON", with_payload("username=u")},
      {"payload array", with_payload(R"([{"username":"u"}])")},
      {"payload null", with_payload("null")},
      {"payload number", with_payload("42")},
      {"username number", with_payload(R"({"username":7,"role":"r"})")},
      {"role object", with_payload(R"({"username":"u","role":{}})")},
      {"iss array", with_payload(R"({"iss":["a"]})")},
      {"exp string", with_payload(R"({"exp":"1765003600"})")},
      {"exp bool", with_payload(R"({"exp":true})")},
      {"exp beyond int64", with_payload(R"({"exp":18446744073709551615})")},
      {"exp huge double", with_payload(R"({"exp":1e300})")},
      {"nbf huge negative", with_payload(R"({"nbf":-1e300})")},
      {"iat object", with_payload(R"({"iat":{}})")},
      {"aud number", with_payload(R"({"aud":5})")},
      {"aud list with number", with_payload(R"({"aud":["a",5]})")},
      {"deep nesting", with_payload(std::string(20000, '[') + std::string(20000, ']'))},
      {"invalid UTF-8 in JSON", with_payload("{\"username\":\"\xc3\x28\"}")},
      {"oversized",
       h + "." + B64(R"({"username":")" + std::string(70000, 'a') + R"("})") + "." + sig},
  };
  for (const auto& c : cases) {
    // The oversized case is valid JSON in valid base64url, so its length is what makes it
    // malformed. One manager serves all the cases, so a refused token must leave it able to judge
    // the next.
    auto r = m.ValidateToken(c.token);
    SCOPED_TRACE(c.name);
    EXPECT_ERR_IS(r, auth::ErrTokenMalformed);
  }
}

}  // namespace
