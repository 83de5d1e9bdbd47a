// Access tokens: compact JSON Web Tokens signed with HMAC.

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/json/value.hpp>
#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "auth/auth.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

namespace auth {

// Callers tell failures apart with Error::Is, which compares identity, so return these objects or
// keep them as a cause, as Malformed does; a new error with equal text would not match.
const Error ErrTokenMalformed("token is malformed");
const Error ErrUnexpectedSigningMethod("unexpected signing method");
const Error ErrTokenSignatureInvalid("token signature is invalid");
const Error ErrTokenExpired("token is expired");
const Error ErrTokenNotValidYet("token is not valid yet");
const Error ErrInvalidToken("invalid token");

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// base64url without padding.
std::string Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  auto at = [&](std::size_t k) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // A last single byte has 8 bits, so it takes two characters with four zero bits at the end: "M"
  // (0x4D) gives indexes 19 and 16, TQ. Two left-over bytes take three characters with two zero
  // bits.
  if (bytes.size() - i == 1) {
    uint32_t v = at(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// Must stay the exact inverse of kAlphabet, where a character's index is its 6-bit value.
int DecodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Strict base64url without padding: only the URL-safe alphabet, no "=", and
// the unused low bits of the last character zero, so that every byte string
// has exactly one encoding.
std::optional<std::string> Decode(std::string_view text) {
  // One left-over character carries 6 bits, too few for a byte, so no input encodes to such a
  // length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = DecodeChar(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // A byte goes out as soon as 8 bits are pending. For TQ, acc is 19 * 64 + 16 = 1232 with 12
    // bits; shifting by 4 gives 77, "M". Bits already written may fall off the top of acc, as they
    // are not needed again.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // TR would decode to the same "M" as TQ but leaves 0001 in the low four bits, so it is refused
  // here.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

Error Malformed(std::string_view detail) {
  return Error("token is malformed: " + std::string(detail), ErrTokenMalformed);
}

// The digest of an HMAC algorithm named in a token header; null for any
// algorithm outside the family.
const EVP_MD* HmacDigest(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

// Returns the raw digest bytes, 32 for SHA-256, not hex text; they may include zero bytes, hence
// the explicit length. Nullopt means OpenSSL failed.
std::optional<std::string> Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  // An empty key is still a key; OpenSSL wants a pointer either way.
  static const unsigned char kEmpty = 0;
  const void* key_ptr = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(md, key_ptr, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out,
           &len) == nullptr) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  // A sum overflows only when both operands have the same sign, so the sign of b alone tells which
  // end was passed. A huge lifetime thus gives the latest time instead of wrapping into the past.
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}

void WriteClaims(base::JsonWriter& w, const Claims& c) {
  w.BeginObject();
  w.Key("username").String(c.Username);
  w.Key("role").String(c.Role);
  if (!c.Issuer.empty()) w.Key("iss").String(c.Issuer);
  if (!c.Subject.empty()) w.Key("sub").String(c.Subject);
  // A single audience is written as a plain text, not a list of one; ReadAudience accepts both.
  if (c.Audience.size() == 1) {
    w.Key("aud").String(c.Audience.front());
  } else if (!c.Audience.empty()) {
    w.Key("aud").BeginArray();
    for (const auto& a : c.Audience) w.String(a);
    w.EndArray();
  }
  if (c.ExpiresAt) w.Key("exp").Int(c.ExpiresAt->UnixSeconds());
  if (c.NotBefore) w.Key("nbf").Int(c.NotBefore->UnixSeconds());
  if (c.IssuedAt) w.Key("iat").Int(c.IssuedAt->UnixSeconds());
  if (!c.ID.empty()) w.Key("jti").String(c.ID);
  w.EndObject();
}

// A NumericDate: seconds since 1970 as a JSON number, cut to the whole
// second. Null leaves the time unset.
Status ReadNumericDate(const boost::json::object& o, std::string_view name,
                       std::optional<base::Instant>& out) {
  const auto* v = base::FindField(o, name);
  if (v == nullptr || v->is_null()) return {};
  int64_t seconds;
  if (v->is_int64()) {
    seconds = v->get_int64();
  } else if (v->is_uint64()) {
    // The parser uses uint64 only for integers above INT64_MAX, so a value of this kind is too
    // large.
    return base::Fail(Malformed(std::string(name) + " is out of range"));
  } else if (v->is_double()) {
    // Floor rounds toward the past, also below zero: 1.9 becomes 1 and -0.5 becomes -1. The range
    // check must come before the cast, as converting a double that does not fit is undefined.
    double d = std::floor(v->get_double());
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
      return base::Fail(Malformed(std::string(name) + " is out of range"));
    }
    seconds = static_cast<int64_t>(d);
  } else {
    return base::Fail(Malformed(std::string(name) + " is not a number"));
  }
  out = base::Instant::FromUnix(seconds, 0);
  return {};
}

// "aud": one text or a list of texts.
Status ReadAudience(const boost::json::object& o, std::vector<std::string>& out) {
  const auto* v = base::FindField(o, "aud");
  if (v == nullptr || v->is_null()) return {};
  if (v->is_string()) {
    out.emplace_back(v->get_string().data(), v->get_string().size());
    return {};
  }
  if (!v->is_array()) return base::Fail(Malformed("aud is neither a text nor a list of texts"));
  for (const auto& item : v->get_array()) {
    if (!item.is_string()) return base::Fail(Malformed("aud holds a value that is not a text"));
    out.emplace_back(item.get_string().data(), item.get_string().size());
  }
  return {};
}

// Unknown keys are ignored and missing ones leave the field as it was. Nothing here proves who
// wrote the payload: checkToken still has to check the signature before the claims may be used.
Result<Claims> ReadClaims(std::string_view json) {
  auto parsed = base::ParseJson(json);
  if (!parsed) return base::Fail(Malformed("payload is not JSON: " + parsed.error().Message()));
  if (!parsed->is_object()) return base::Fail(Malformed("payload is not a JSON object"));
  const auto& o = parsed->get_object();
  Claims c;
  for (auto [key, field] :
       {std::pair{"username", &c.Username}, std::pair{"role", &c.Role}, std::pair{"iss", &c.Issuer},
        std::pair{"sub", &c.Subject}, std::pair{"jti", &c.ID}}) {
    if (auto s = base::ReadString(o, key, *field); !s)
      return base::Fail(Malformed(s.error().Message()));
  }
  if (auto s = ReadAudience(o, c.Audience); !s) return base::Fail(s.error());
  if (auto s = ReadNumericDate(o, "exp", c.ExpiresAt); !s) return base::Fail(s.error());
  if (auto s = ReadNumericDate(o, "nbf", c.NotBefore); !s) return base::Fail(s.error());
  if (auto s = ReadNumericDate(o, "iat", c.IssuedAt); !s) return base::Fail(s.error());
  return c;
}

}  // namespace

// Builds header.payload, signs that encoded text and appends the signature as a third segment.
// checkToken computes its HMAC over the same bytes, so it does not need to rebuild the JSON.
Result<std::string> AuthManager::GenerateToken(const models::User& user) const {
  // Three readings, in this order: expiry, issued-at, not-before.
  const int64_t exp = SaturatingAdd(base::Now().UnixSeconds(), jwtExpire.count());
  const int64_t iat = base::Now().UnixSeconds();
  const int64_t nbf = base::Now().UnixSeconds();

  Claims claims;
  claims.Username = user.Username;
  claims.Role = user.Role;
  claims.ExpiresAt = base::Instant::FromUnix(exp, 0);
  claims.IssuedAt = base::Instant::FromUnix(iat, 0);
  claims.NotBefore = base::Instant::FromUnix(nbf, 0);

  base::JsonWriter header;
  header.BeginObject().Key("alg").String("HS256").Key("typ").String("JWT").EndObject();
  auto header_text = std::move(header).Finish();
  if (!header_text) return base::Fail(header_text.error());
  base::JsonWriter payload;
  WriteClaims(payload, claims);
  auto payload_text = std::move(payload).Finish();
  if (!payload_text) return base::Fail(payload_text.error());

  std::string token = Encode(*header_text);
  token += '.';
  token += Encode(*payload_text);
  auto signature = Hmac(EVP_sha256(), jwtSecret, token);
  if (!signature) return base::Fail("token signing failed");
  token += '.';
  token += Encode(*signature);
  return token;
}

// Returns the claims of a token whose signature and times both hold. Tokens that passed checkToken
// are remembered, one per slot, so a repeated token can skip decoding and HMAC; the times are
// checked on every such call, because a remembered token can expire.
Result<Claims> AuthManager::ValidateToken(std::string_view token) const {
  if (token.size() > kMaxTokenBytes) return base::Fail(Malformed("token is too long"));
  std::optional<Claims> claims;
  CheckedToken* slot = nullptr;
  if (token.size() <= kMaxCheckedTokenBytes) {
    // Tokens whose hashes fall on one slot replace each other; the full text is compared, so a
    // collision costs only a new check.
    slot = &checked_[std::hash<std::string_view>{}(token) % kCheckedSlots];
    std::lock_guard lock(slot->mu);
    // Compared in constant time: how far a guess matches must not show.
    if (slot->token.size() == token.size() && !token.empty() &&
        CRYPTO_memcmp(slot->token.data(), token.data(), token.size()) == 0) {
      // Copied while the lock is held, since another thread may refill the slot right after.
      claims = slot->claims;
    }
  }
  if (!claims) {
    // The lock is not held here, so a slow check does not block others on the slot; two threads
    // may check the same token at once and store equal results.
    auto checked = checkToken(token);
    if (!checked) return base::Fail(checked.error());
    claims = std::move(*checked);
    if (slot != nullptr) {
      std::lock_guard lock(slot->mu);
      slot->token.assign(token);
      slot->claims = *claims;
    }
  }

  // Times, without leeway; iat is not looked at.
  const base::Instant now = base::Now();
  // The expiry itself is already too late, while the not-before second is already valid: with nbf
  // 900 and exp 1000, times from 900 up to but not including 1000 pass. An unset time sets no
  // limit.
  if (auto exp = claims->GetExpirationTime(); exp && !(now < *exp)) {
    return base::Fail(ErrTokenExpired);
  }
  if (auto nbf = claims->GetNotBefore(); nbf && now < *nbf) return base::Fail(ErrTokenNotValidYet);
  return std::move(*claims);
}

// Checks form, algorithm and signature, but not the times. A payload that cannot be read is
// reported as malformed even when the signature is wrong too, as it is read first.
Result<Claims> AuthManager::checkToken(std::string_view token) const {
  const auto dot1 = token.find('.');
  // When there is no first dot, npos is carried over, because npos + 1 would wrap to 0 and start
  // the search again.
  const auto dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return base::Fail(Malformed("token contains an invalid number of segments"));
  }
  const std::string_view signed_part = token.substr(0, dot2);
  const std::string_view header_b64 = token.substr(0, dot1);
  const std::string_view payload_b64 = token.substr(dot1 + 1, dot2 - dot1 - 1);
  const std::string_view signature_b64 = token.substr(dot2 + 1);

  // 1. Header and payload.
  auto header_json = Decode(header_b64);
  if (!header_json) return base::Fail(Malformed("header is not base64url"));
  auto header = base::ParseJson(*header_json);
  if (!header) return base::Fail(Malformed("header is not JSON: " + header.error().Message()));
  if (!header->is_object()) return base::Fail(Malformed("header is not a JSON object"));
  auto payload_json = Decode(payload_b64);
  if (!payload_json) return base::Fail(Malformed("payload is not base64url"));
  auto claims = ReadClaims(*payload_json);
  if (!claims) return base::Fail(claims.error());

  // 2. Only the HMAC family under our own key; "none" and every public-key
  // algorithm are refused before any signature is looked at.
  const auto* alg = header->get_object().if_contains("alg");
  // Stays null when alg is missing, not a text or unknown, and all three end in the same refusal.
  // GenerateToken writes only HS256, but HS384 and HS512 under the same key are accepted too.
  const EVP_MD* md = nullptr;
  if (alg != nullptr && alg->is_string()) {
    md = HmacDigest(std::string_view(alg->get_string().data(), alg->get_string().size()));
  }
  if (md == nullptr)
    return base::Fail(Error::Wrap("token is unverifiable", ErrUnexpectedSigningMethod));

  // 3. Signature, compared in constant time.
  auto signature = Decode(signature_b64);
  if (!signature) return base::Fail(Malformed("signature is not base64url"));
  auto expected = Hmac(md, jwtSecret, signed_part);
  if (!expected) return base::Fail("token verification failed");
  // The lengths are compared first because CRYPTO_memcmp reads expected->size() bytes from both
  // buffers.
  if (signature->size() != expected->size() ||
      CRYPTO_memcmp(signature->data(), expected->data(), expected->size()) != 0) {
    return base::Fail(ErrTokenSignatureInvalid);
  }
  return claims;
}

}  // namespace auth
