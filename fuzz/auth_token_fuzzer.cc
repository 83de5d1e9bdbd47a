// Access-token validation. The first byte picks what the rest is:
//   'T'  a token as a client sends it;
//   'S'  a header and a payload (JSON, split at the first line feed) that are
//        encoded and signed under the server's key, so that the claims'
//        times and the algorithm choice are reached past the signature;
//   'G'  a user name and a role (split at the first line feed): a token
//        issued for them must validate and carry them back (unchanged when
//        they are valid UTF-8).
// Anything else is taken as a token too.

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "auth/auth.h"
#include "models/models.h"
#include "storage/memory_storage.h"

namespace {

constexpr std::string_view kSecret = "fuzzing-signing-key";

auth::AuthManager& Manager() {
  // The manager lives to the end of the process and its check thread may still
  // be drawing random bytes for its stand-in hash when the fuzzer exits; left
  // to itself OpenSSL would free its random generator under that thread at
  // exit. The server itself ends with _exit and never runs that cleanup.
  static const bool openssl_kept = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  (void)openssl_kept;
  static storage::MemoryStorage* store = new storage::MemoryStorage();
  static auth::AuthManager* manager = new auth::AuthManager(std::string(kSecret), 3600, *store);
  return *manager;
}

std::string Base64Url(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

std::string Sign(std::string_view header, std::string_view payload) {
  const EVP_MD* md = EVP_sha256();
  if (header.find("HS384") != std::string_view::npos) md = EVP_sha384();
  if (header.find("HS512") != std::string_view::npos) md = EVP_sha512();
  std::string token = Base64Url(header) + "." + Base64Url(payload);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(md, kSecret.data(), static_cast<int>(kSecret.size()),
       reinterpret_cast<const unsigned char*>(token.data()), token.size(), mac, &mac_len);
  return token + "." + Base64Url(std::string_view(reinterpret_cast<const char*>(mac), mac_len));
}

// Text that is valid UTF-8: only such names come back unchanged, since the
// JSON form replaces every other byte by U+FFFD.
bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : c & (0x7f >> n);
    for (size_t k = 1; k < n; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n;
  }
  return true;
}

std::pair<std::string_view, std::string_view> SplitLine(std::string_view text) {
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return {text, {}};
  return {text.substr(0, nl), text.substr(nl + 1)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auth::AuthManager& manager = Manager();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const char mode = input.empty() ? 'T' : input[0];
  std::string_view rest = input.empty() ? input : input.substr(1);
  switch (mode) {
    case 'S': {
      auto [header, payload] = SplitLine(rest);
      (void)manager.ValidateToken(Sign(header, payload));
      break;
    }
    case 'G': {
      auto [username, role] = SplitLine(rest);
      models::User user = models::NewUser(std::string(username), "", std::string(role));
      auto token = manager.GenerateToken(user);
      if (!token) break;
      auto claims = manager.ValidateToken(*token);
      if (!claims) {
        std::fprintf(stderr, "issued token refused: %s\n", claims.error().Message().c_str());
        std::abort();
      }
      if (ValidUtf8(user.Username) && ValidUtf8(user.Role) &&
          (claims->Username != user.Username || claims->Role != user.Role)) {
        std::fprintf(stderr, "issued token carries other names\n");
        std::abort();
      }
      break;
    }
    case 'T':
      (void)manager.ValidateToken(rest);
      break;
    default:
      (void)manager.ValidateToken(input);
      break;
  }
  return 0;
}
