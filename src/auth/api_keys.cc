/*
 * Reads configured API keys from text entries, makes new random keys, and matches a presented key
 * against the configured ones. Keys are held and compared as SHA-256 hashes; the plain text is
 * handed out once, by MakeApiKey. ParseApiKeys and ApiKeyEntry are the two directions of one entry
 * format, so its separators, hash name and hex case must change together. The hex form of a hash
 * also serves as the lookup key for keys kept in the store.
 */
#include "auth/api_keys.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <set>

#include "utils/uuid.h"

namespace auth {
namespace {

constexpr std::string_view kHashPrefix = "sha256";
constexpr std::string_view kKeyPrefix = "pvx_";
constexpr std::size_t kKeyBytes = 32;

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Upper-case digits give -1, so a hash has one accepted spelling, the one HexHash writes.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The fields of "a:b:c:d" when there are exactly four.
bool SplitFour(std::string_view entry, std::array<std::string_view, 4>& parts) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t colon = entry.find(':', start);
    // The first three fields must end at a colon and the fourth must not: "a:b:c" fails at i == 2,
    // "a:b:c:d:e" at i == 3.
    if ((colon == std::string_view::npos) != (i == 3)) return false;
    parts[i] = entry.substr(start, colon == std::string_view::npos ? colon : colon - start);
    start = colon + 1;
  }
  return true;
}

base::Error EntryError(std::size_t position, std::string_view why) {
  return base::Error(fmt::format("api_keys entry {}: {}", position, why));
}

}  // namespace

// A colon is not allowed, since it would split the entry in the wrong place.
bool ValidApiKeyName(std::string_view name) {
  if (name.empty() || name.size() > kMaxApiKeyNameBytes) return false;
  for (char c : name) {
    if (!IsNameChar(c)) return false;
  }
  return true;
}

bool ValidApiKeyRole(std::string_view role) { return role == "admin" || role == "user"; }

// One bad entry fails the whole list. Positions in errors count from 1 and include blank entries.
base::Result<std::vector<ApiKey>> ParseApiKeys(const std::vector<std::string>& entries) {
  std::vector<ApiKey> keys;
  std::set<std::string, std::less<>> names;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::size_t position = i + 1;
    // "api_keys =" in INI reads as one empty entry, and "a, b" keeps its
    // spaces: both mean what they look like.
    std::string_view entry = entries[i];
    while (!entry.empty() && IsSpace(entry.front())) entry.remove_prefix(1);
    while (!entry.empty() && IsSpace(entry.back())) entry.remove_suffix(1);
    if (entry.empty()) continue;
    std::array<std::string_view, 4> parts;
    if (!SplitFour(entry, parts)) {
      return std::unexpected(
          EntryError(position, "expected name:role:sha256:<64 lower-case hex digits>"));
    }
    const auto [name, role, algorithm, hex] = parts;
    if (!ValidApiKeyName(name)) {
      return std::unexpected(
          EntryError(position, "a key's name is 1 to 64 letters, digits, \"-\", \"_\" or \".\""));
    }
    if (!ValidApiKeyRole(role)) {
      return std::unexpected(EntryError(position, "a key's role is \"admin\" or \"user\""));
    }
    if (algorithm != kHashPrefix) {
      return std::unexpected(EntryError(position, "the hash must be sha256"));
    }
    ApiKey key{std::string(name), std::string(role), {}};
    // The length is settled first, so the loop never indexes past the end of hex. "a3" becomes 10
    // << 4 | 3 = 163.
    bool hex_ok = hex.size() == 2 * key.Hash.size();
    for (std::size_t b = 0; hex_ok && b < key.Hash.size(); ++b) {
      const int hi = HexDigit(hex[2 * b]);
      const int lo = HexDigit(hex[2 * b + 1]);
      hex_ok = hi >= 0 && lo >= 0;
      key.Hash[b] = static_cast<unsigned char>(hi << 4 | lo);
    }
    if (!hex_ok) {
      return std::unexpected(EntryError(position, "the hash must be 64 lower-case hex digits"));
    }
    // Names compare by exact case. The request gate uses the name as the user name and for rate
    // limiting, so two keys may not share one.
    if (!names.insert(key.Name).second) {
      return std::unexpected(EntryError(position, "a key of that name comes earlier"));
    }
    keys.push_back(std::move(key));
  }
  return keys;
}

// No salt goes in: equal keys must give equal hashes for lookups by hash to work.
std::array<unsigned char, 32> HashApiKey(std::string_view key) {
  std::array<unsigned char, 32> hash{};
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), hash.data());
  return hash;
}

std::string HexHash(const std::array<unsigned char, 32>& hash) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * hash.size());
  for (unsigned char b : hash) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

base::Result<std::string> MakeApiKey() {
  // The alphabet has no ".", which is how the token gate tells a key from an access token.
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::array<unsigned char, kKeyBytes> bytes{};
  if (!utils::SecureRandom(bytes.data(), bytes.size())) {
    return base::Fail("the secure random source failed");
  }
  // base64url without padding: 32 bytes give 43 characters.
  std::string key(kKeyPrefix);
  uint32_t bits = 0;
  int held = 0;
  for (unsigned char b : bytes) {
    bits = bits << 8 | b;
    held += 8;
    // At most 12 bits are pending here; used ones shift out of the top of the unsigned word.
    while (held >= 6) {
      held -= 6;
      key += kAlphabet[(bits >> held) & 63];
    }
  }
  // 256 bits fill 42 characters and leave 4 bits, padded with two zero bits for the 43rd.
  if (held > 0) key += kAlphabet[(bits << (6 - held)) & 63];
  // A plain memset of a buffer about to go out of scope could be optimized away.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return key;
}

std::string ApiKeyEntry(std::string_view name, std::string_view role, std::string_view key) {
  return fmt::format("{}:{}:{}:{}", name, role, kHashPrefix, HexHash(HashApiKey(key)));
}

// The result points into keys_, so it lasts only as long as that element. Overlong input is turned
// away before any hashing.
const ApiKey* KeyRing::Find(std::string_view presented) const {
  if (presented.empty() || presented.size() > kMaxApiKeyBytes || keys_.empty()) return nullptr;
  const auto hash = HashApiKey(presented);
  const ApiKey* found = nullptr;
  for (const ApiKey& key : keys_) {
    // Every key is compared, and each comparison reads every byte.
    const bool same = CRYPTO_memcmp(hash.data(), key.Hash.data(), hash.size()) == 0;
    // Different names may carry the same hash; the earliest entry wins.
    if (same && found == nullptr) found = &key;
  }
  return found;
}

}  // namespace auth
