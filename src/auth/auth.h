#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/check_pool.h"
#include "base/error.h"
#include "base/time.h"
#include "models/models.h"
#include "storage/storage.h"

namespace auth {

using base::Error;
using base::Result;
using base::Status;

// The four user operations of the store; every storage::Storage is one.
using UserStorage = storage::UserStorage;

// --- Passwords ---

// Longest password bcrypt can hash, in bytes.
inline constexpr std::size_t kMaxPasswordBytes = 72;
// bcrypt work factor of every new hash.
inline constexpr int kBcryptCost = 10;

extern const Error ErrPasswordTooLong;  // "bcrypt: password length exceeds 72 bytes"
extern const Error ErrPasswordHasNul;   // "bcrypt: password contains a NUL byte"

// The bcrypt text of `password` ("$2a$10$" and 53 characters of salt and
// hash), under a fresh 16-byte salt from the secure random source. Fails with
// ErrPasswordTooLong beyond 72 bytes, with ErrPasswordHasNul for a password
// holding a NUL byte (bcrypt would silently ignore everything after it), and
// with the hashing library's or random source's error.
[[nodiscard]] Result<std::string> HashPassword(std::string_view password);

// True exactly when `password` matches the bcrypt text `hash` (versions 2a,
// 2b and 2y). A malformed hash, a password longer than 72 bytes (no hash can
// have been made from it) or one holding a NUL byte gives false. The final
// comparison takes the same time wherever the texts differ.
bool VerifyPassword(std::string_view hash, std::string_view password);

// --- Access tokens ---

// The payload of an access token: the account's name and role beside the
// registered claims. An empty text or list, or an absent time, is "unset" and
// is left out of the token. Times are whole seconds.
struct Claims {
  std::string Username;
  std::string Role;
  std::string Issuer;                      // iss
  std::string Subject;                     // sub
  std::vector<std::string> Audience;       // aud
  std::optional<base::Instant> ExpiresAt;  // exp
  std::optional<base::Instant> NotBefore;  // nbf
  std::optional<base::Instant> IssuedAt;   // iat
  std::string ID;                          // jti

  const std::vector<std::string>& GetAudience() const { return Audience; }
  std::optional<base::Instant> GetExpirationTime() const { return ExpiresAt; }
  std::optional<base::Instant> GetIssuedAt() const { return IssuedAt; }
  const std::string& GetIssuer() const { return Issuer; }
  std::optional<base::Instant> GetNotBefore() const { return NotBefore; }
  const std::string& GetSubject() const { return Subject; }

  friend bool operator==(const Claims&, const Claims&) = default;
};

// Why ValidateToken refused a token. The error it returns is, or wraps, one
// of these; the texts reach no client and no log.
extern const Error ErrTokenMalformed;           // "token is malformed"
extern const Error ErrUnexpectedSigningMethod;  // "unexpected signing method"
extern const Error ErrTokenSignatureInvalid;    // "token signature is invalid"
extern const Error ErrTokenExpired;             // "token is expired"
extern const Error ErrTokenNotValidYet;         // "token is not valid yet"
extern const Error ErrInvalidToken;             // "invalid token"

// Tokens longer than this are refused unread.
inline constexpr std::size_t kMaxTokenBytes = 64 * 1024;

// --- Accounts ---

extern const Error ErrCredentialsRequired;  // "username and password are required"
extern const Error ErrUserAlreadyExists;    // "user already exists"
extern const Error ErrInvalidCredentials;   // "invalid credentials"
extern const Error ErrInvalidOldPassword;   // "invalid old password"

// A login refused unchecked because the password checks are all busy.
extern const Error ErrTooManyLogins;  // "too many logins in progress, try again later"
// A password change or registration refused, unchecked and unhashed, for the
// same reason.
extern const Error
    ErrTooManyPasswordChecks;  // "too many password checks in progress, try again later"

// How many logins may have their password checked at once, and how many may
// wait for a check beyond those; a login beyond both fails at once with
// ErrTooManyLogins.
struct LoginLimits {
  std::size_t checks;
  std::size_t waiting;
};

// One check per core and twice as many waiting.
LoginLimits DefaultLoginLimits();

// What a successful login gives: the token and the account as saved.
struct LoginResult {
  std::string Token;
  models::User User;
};

// The account manager: keeps user accounts in the store with bcrypt hashes
// of their passwords, checks logins and issues and checks access tokens
// (compact JSON Web Tokens signed with HMAC-SHA256 under the signing key).
//
// Operation: holds no accounts itself; every account is a models::User in
// the store, read and saved whole. The store's own errors ("user not found"
// above all) pass through unchanged. A token is valid because of its
// signature and its times alone: changing or deleting an account does not
// touch tokens already issued.
//
// Concurrency: every operation may be called from any number of threads.
// The sequences that read an account, change it and save it back are kept
// apart per account name (a striped lock held only around get, change and
// save, never around bcrypt work), so a login saving its time and a password
// change, or two registrations of one new name, cannot undo one another.
// Changes made to the store behind the manager's back are not covered.
//
// Logins, password changes and registrations check and hash passwords on a
// few threads of the manager's own (see LoginLimits), so a flood of them
// holds at most checks + waiting of the caller's threads and the rest go on
// serving other work. A login for a name
// with no readable account checks the password against a bcrypt hash of a
// random secret made when the manager is created, so it takes as long as a
// wrong password for an existing account and tells nothing of which names
// exist.
//
// Ownership: borrows the store, which must outlive the manager.
class AuthManager {
 public:
  // `jwt_expire` is the token lifetime in seconds (0 or less: tokens are
  // expired when made).
  AuthManager(std::string jwt_secret, int64_t jwt_expire, UserStorage& store,
              LoginLimits limits = DefaultLoginLimits());
  AuthManager(const AuthManager&) = delete;
  AuthManager& operator=(const AuthManager&) = delete;

  // --- Accounts ---

  // Creates the account with a hash of `password` and `role` as given.
  // Fails with ErrCredentialsRequired when the name or the password is
  // empty, ErrUserAlreadyExists when the store holds the name (or cannot
  // read the record there: it is never overwritten), the hashing error,
  // ErrTooManyPasswordChecks when the password checks are all taken, or the
  // store's error from saving.
  [[nodiscard]] Result<models::User> RegisterUser(std::string_view username,
                                                  std::string_view password, std::string_view role);

  // Checks the password, records the login (LastLoginAt and UpdatedAt, one
  // reading of the clock) and issues a token for the saved account. Fails
  // with ErrInvalidCredentials when there is no readable account or the
  // password does not match (nothing changes), with ErrTooManyLogins when
  // the password checks are all taken (nothing checked, nothing changes),
  // with the store's error from saving, or with the token error (the login
  // time is then already saved).
  [[nodiscard]] Result<LoginResult> Login(std::string_view username, std::string_view password);

  // Replaces the password hash when `old_password` matches. Fails with the
  // store's error ("user not found"), ErrInvalidOldPassword, the hashing
  // error, or ErrTooManyPasswordChecks when the password checks are all
  // taken (for the check or for the new hash); a failed change saves
  // nothing.
  [[nodiscard]] Status ChangePassword(std::string_view username, std::string_view old_password,
                                      std::string_view new_password);

  // Sets the role, whatever its text. Fails with the store's error.
  [[nodiscard]] Status UpdateUserRole(std::string_view username, std::string_view role);

  // Makes sure the account exists: an account already there keeps its
  // password and role; otherwise it is registered with role "admin". Fails
  // with RegisterUser's errors, or with the store's error when the record
  // there cannot be read (it is left untouched).
  [[nodiscard]] Status InitializeDefaultUser(std::string_view username, std::string_view password);

  // The store's operations, passed through. A deletion waits for a change
  // of the same account in progress, which therefore cannot bring the
  // account back.
  [[nodiscard]] Result<storage::List<models::User>> ListUsers();
  [[nodiscard]] Status DeleteUser(std::string_view username);
  [[nodiscard]] Result<models::User> GetUser(std::string_view username);

  // --- Access tokens ---

  // The signed token for the account's name and role: expiry now plus the
  // lifetime, issued-at and not-before now, each cut to the whole second.
  // Fails only when signing fails.
  [[nodiscard]] Result<std::string> GenerateToken(const models::User& user) const;

  // The claims of a token made under this manager's signing key with HS256,
  // HS384 or HS512, whose expiry (when present) lies strictly after now and
  // whose not-before time (when present) does not lie after now. Fails, with
  // an error that is or wraps one of the ErrToken* errors above, for a
  // malformed or oversized token, another algorithm ("unexpected signing
  // method", "none" included), a wrong signature or a time outside those
  // bounds. Never crashes on any input.
  [[nodiscard]] Result<Claims> ValidateToken(std::string_view token) const;

 private:
  friend struct AuthManagerTestPeer;
  static constexpr std::size_t kStripes = 64;
  std::mutex& lockFor(std::string_view username);

  // The claims of a token with a good signature, times not looked at.
  Result<Claims> checkToken(std::string_view token) const;

  // Whether `password` matches `hash` (the stand-in hash when null), checked
  // on checks_ while the caller waits; ErrTooManyLogins when it is full.
  Result<bool> checkPassword(const std::string* hash, std::string_view password,
                             const Error& busy = ErrTooManyLogins);
  // The bcrypt hash of `password`, made on checks_ while the caller waits;
  // ErrTooManyPasswordChecks when it is full.
  Result<std::string> hashPassword(std::string_view password);

  const std::string jwtSecret;
  const std::chrono::seconds jwtExpire;
  UserStorage& storage;  // borrowed

  // Tokens whose signature was checked lately, with their claims, so that a
  // client presenting its token on every request is spared the decoding and
  // the HMAC. A token is found only by its exact bytes; its times are judged
  // again at every use. The signing key never changes, so an entry cannot go
  // stale.
  struct CheckedToken {
    std::mutex mu;
    std::string token;
    Claims claims;
  };
  static constexpr std::size_t kCheckedSlots = 256;
  static constexpr std::size_t kMaxCheckedTokenBytes = 4096;
  mutable std::array<CheckedToken, kCheckedSlots> checked_;

  // Each guards the read-change-save sequences of the account names that
  // hash to it.
  std::array<std::mutex, kStripes> stripes_;

  // The bcrypt hash of a random secret that logins for unknown names are
  // checked against; made on checks_ ahead of any login.
  std::shared_future<std::string> standInHash_;
  // Last: destroyed first, finishing the checks in progress.
  std::unique_ptr<CheckPool> checks_;
};

// The account manager over `store` (see AuthManager's constructor).
std::unique_ptr<AuthManager> NewAuthManager(std::string jwt_secret, int64_t jwt_expire,
                                            UserStorage& store);

}  // namespace auth
