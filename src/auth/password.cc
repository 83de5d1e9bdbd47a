// bcrypt password hashes through libxcrypt.

#include <crypt.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "auth/auth.h"
#include "utils/uuid.h"

namespace auth {

const Error ErrPasswordTooLong("bcrypt: password length exceeds 72 bytes");
const Error ErrPasswordHasNul("bcrypt: password contains a NUL byte");

namespace {

constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashLength = 60;

// crypt_r's work area is about 32 KiB: too big for a request thread's stack.
// Value-initialised, as crypt_r wants it the first time it sees it.
std::unique_ptr<crypt_data> NewCryptData() { return std::make_unique<crypt_data>(); }

// crypt_r answers failure with NULL or a text starting with '*'.
bool CryptFailed(const char* out) { return out == nullptr || out[0] == '*'; }

// "$2a$", "$2b$" or "$2y$", two cost digits, "$", 53 characters: anything
// else would send crypt_r to another hashing method (a two-character DES
// salt, "$6$" …), which must not be able to verify a password here.
bool LooksLikeBcrypt(std::string_view hash) {
  if (hash.size() != kHashLength) return false;
  if (hash[0] != '$' || hash[1] != '2' || hash[3] != '$' || hash[6] != '$') return false;
  if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') return false;
  return hash[4] >= '0' && hash[4] <= '9' && hash[5] >= '0' && hash[5] <= '9';
}

}  // namespace

Result<std::string> HashPassword(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) return base::Fail(ErrPasswordTooLong);
  if (password.find('\0') != std::string_view::npos) return base::Fail(ErrPasswordHasNul);

  unsigned char salt[kSaltBytes];
  if (!utils::SecureRandom(salt, sizeof salt)) {
    return base::Fail("bcrypt: the secure random source failed");
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2a$", kBcryptCost, reinterpret_cast<const char*>(salt), sizeof salt,
                       setting, sizeof setting) == nullptr) {
    return base::Fail(std::string("bcrypt: cannot make a salt: ") + std::strerror(errno));
  }

  const std::string phrase(password);
  auto data = NewCryptData();
  const char* out = crypt_r(phrase.c_str(), setting, data.get());
  if (CryptFailed(out)) {
    return base::Fail(std::string("bcrypt: hashing failed: ") + std::strerror(errno));
  }
  std::string hash(out);
  if (hash.size() != kHashLength) return base::Fail("bcrypt: hashing gave a malformed hash");
  return hash;
}

bool VerifyPassword(std::string_view hash, std::string_view password) {
  if (!LooksLikeBcrypt(hash)) return false;
  if (password.size() > kMaxPasswordBytes) return false;
  if (password.find('\0') != std::string_view::npos) return false;

  const std::string phrase(password);
  const std::string setting(hash);
  auto data = NewCryptData();
  const char* out = crypt_r(phrase.c_str(), setting.c_str(), data.get());
  if (CryptFailed(out)) return false;
  if (std::strlen(out) != hash.size()) return false;
  return CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
}

}  // namespace auth
