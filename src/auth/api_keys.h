#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace auth {

// --- API keys ---
//
// A service (a producer, a worker fleet, a scraper) presents a long random
// key instead of logging in. The configuration names each key, its role and
// the SHA-256 of the key, never the key itself:
//
//   name:role:sha256:<64 lower-case hex digits>
//
// The name is 1 to 64 letters, digits, "-", "_" or "."; the role is "admin"
// or "user". The key the server hands out (MakeApiKey) is "pvx_" and 43
// characters of base64url (32 random bytes); any key without "." works, since
// a text with a "." is taken for an access token.

inline constexpr std::size_t kMaxApiKeyNameBytes = 64;
// Presented keys longer than this are refused unhashed.
inline constexpr std::size_t kMaxApiKeyBytes = 1024;

struct ApiKey {
  std::string Name;
  std::string Role;
  // SHA-256 of the key.
  std::array<unsigned char, 32> Hash{};
};

// The keys of `entries` (security.api_keys), in order; white space around
// an entry is ignored, and an empty entry stands for nothing. Fails at the first
// entry that is malformed, has a role other than "admin" or "user", or
// repeats an earlier name, with "api_keys entry N: <why>" (N counting from
// 1); the entry's own text is never part of the error, since it may be a key
// pasted by mistake.
[[nodiscard]] base::Result<std::vector<ApiKey>> ParseApiKeys(
    const std::vector<std::string>& entries);

// Whether `name` may name a key (see above).
bool ValidApiKeyName(std::string_view name);
// Whether `role` may be a key's role: "admin" or "user".
bool ValidApiKeyRole(std::string_view role);

// SHA-256 of `key`.
std::array<unsigned char, 32> HashApiKey(std::string_view key);
// Lower-case hex of `hash`.
std::string HexHash(const std::array<unsigned char, 32>& hash);

// A new key from the secure random source: "pvx_" and 43 base64url
// characters. Fails only when the random source fails.
[[nodiscard]] base::Result<std::string> MakeApiKey();
// The configuration entry for a key: "name:role:sha256:<hex>".
std::string ApiKeyEntry(std::string_view name, std::string_view role, std::string_view key);

// The keys the server accepts, fixed at start.
//
// Find hashes the presented key once and compares that hash with every
// key's hash, each comparison taking the same time wherever the hashes
// differ and every key compared whatever matched, so the time of a check
// tells nothing about the keys. The plain key is neither kept nor copied.
//
// Thread-safety: read-only after construction; Find may run on any thread.
class KeyRing {
 public:
  KeyRing() = default;
  explicit KeyRing(std::vector<ApiKey> keys) : keys_(std::move(keys)) {}

  // The key whose hash matches `presented`, or null (also for an empty or
  // oversized text).
  const ApiKey* Find(std::string_view presented) const;

  bool Empty() const { return keys_.empty(); }
  const std::vector<ApiKey>& Keys() const { return keys_; }

 private:
  std::vector<ApiKey> keys_;
};

}  // namespace auth
