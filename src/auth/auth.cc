#include "auth/auth.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "utils/uuid.h"

namespace auth {

const Error ErrCredentialsRequired("username and password are required");
const Error ErrUserAlreadyExists("user already exists");
const Error ErrInvalidCredentials("invalid credentials");
const Error ErrInvalidOldPassword("invalid old password");
const Error ErrTooManyLogins("too many logins in progress, try again later");
const Error ErrTooManyPasswordChecks("too many password checks in progress, try again later");

LoginLimits DefaultLoginLimits() {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return {cores, 2 * cores};
}

AuthManager::AuthManager(std::string jwt_secret, int64_t jwt_expire, UserStorage& store,
                         LoginLimits limits)
    : jwtSecret(std::move(jwt_secret)),
      jwtExpire(jwt_expire),
      storage(store),
      checks_(std::make_unique<CheckPool>(limits.checks, limits.waiting)) {
  // The first task of the pool: every login check comes after it.
  auto made = std::make_shared<std::promise<std::string>>();
  standInHash_ = made->get_future().share();
  checks_->Submit([made] {
    std::string hash;
    try {
      unsigned char secret[32];
      if (utils::SecureRandom(secret, sizeof secret)) {
        static constexpr char kHex[] = "0123456789abcdef";
        std::string text;
        for (unsigned char b : secret) {
          text.push_back(kHex[b >> 4]);
          text.push_back(kHex[b & 15]);
        }
        // 64 hex digits, cut to bcrypt's 72-byte limit anyway.
        if (auto h = HashPassword(text)) hash = std::move(*h);
      }
    } catch (...) {
    }
    // Without a hash (no random source) the check fails at once, as it does
    // for an account whose stored hash is malformed.
    made->set_value(std::move(hash));
  });
}

Result<bool> AuthManager::checkPassword(const std::string* hash, std::string_view password,
                                        const Error& busy) {
  bool matched = false;
  const bool ran = checks_->TryRun([&] {
    try {
      matched = VerifyPassword(hash != nullptr ? *hash : standInHash_.get(), password);
    } catch (...) {
      matched = false;
    }
  });
  if (!ran) return base::Fail(busy);
  return matched;
}

Result<std::string> AuthManager::hashPassword(std::string_view password) {
  Result<std::string> hash = base::Fail(ErrTooManyPasswordChecks);
  const bool ran = checks_->TryRun([&] {
    try {
      hash = HashPassword(password);
    } catch (...) {
      hash = base::Fail(Error("bcrypt: hashing failed"));
    }
  });
  if (!ran) return base::Fail(ErrTooManyPasswordChecks);
  return hash;
}

std::unique_ptr<AuthManager> NewAuthManager(std::string jwt_secret, int64_t jwt_expire,
                                            UserStorage& store) {
  return std::make_unique<AuthManager>(std::move(jwt_secret), jwt_expire, store);
}

std::mutex& AuthManager::lockFor(std::string_view username) {
  return stripes_[std::hash<std::string_view>{}(username) % kStripes];
}

Result<models::User> AuthManager::RegisterUser(std::string_view username, std::string_view password,
                                               std::string_view role) {
  if (username.empty() || password.empty()) return base::Fail(ErrCredentialsRequired);
  // A record that is there but cannot be read still occupies the name: only
  // "user not found" leaves it free, so an unreadable account is never
  // overwritten. Checked before hashing to spare the bcrypt work...
  if (auto existing = storage.GetUser(username);
      existing || !existing.error().Is(storage::ErrUserNotFound)) {
    return base::Fail(ErrUserAlreadyExists);
  }
  auto hash = hashPassword(password);
  if (!hash) return base::Fail(hash.error());

  // ...and again under the lock, where a registration of the same name that
  // ran alongside has either saved already or waits for us.
  std::lock_guard lock(lockFor(username));
  if (auto existing = storage.GetUser(username);
      existing || !existing.error().Is(storage::ErrUserNotFound)) {
    return base::Fail(ErrUserAlreadyExists);
  }
  models::User user = models::NewUser(std::string(username), std::move(*hash), std::string(role));
  if (auto saved = storage.SaveUser(user); !saved) return base::Fail(saved.error());
  return user;
}

Result<LoginResult> AuthManager::Login(std::string_view username, std::string_view password) {
  auto found = storage.GetUser(username);
  // A name without an account costs the same bcrypt work as a wrong password.
  auto matched = checkPassword(found ? &found->PasswordHash : nullptr, password);
  if (!matched) return base::Fail(matched.error());
  if (!found || !*matched) return base::Fail(ErrInvalidCredentials);

  models::User user;
  {
    std::lock_guard lock(lockFor(username));
    // Re-read: the record may have changed while the password was checked.
    // A changed password means the one just checked may no longer be valid.
    auto current = storage.GetUser(username);
    if (!current || current->PasswordHash != found->PasswordHash) {
      return base::Fail(ErrInvalidCredentials);
    }
    user = std::move(*current);
    const base::Instant now = base::Now();
    user.LastLoginAt = now;
    user.UpdatedAt = now;
    if (auto saved = storage.SaveUser(user); !saved) return base::Fail(saved.error());
  }

  auto token = GenerateToken(user);
  if (!token) return base::Fail(token.error());
  return LoginResult{std::move(*token), std::move(user)};
}

Status AuthManager::ChangePassword(std::string_view username, std::string_view old_password,
                                   std::string_view new_password) {
  auto found = storage.GetUser(username);
  if (!found) return base::Fail(found.error());
  auto matched = checkPassword(&found->PasswordHash, old_password, ErrTooManyPasswordChecks);
  if (!matched) return base::Fail(matched.error());
  if (!*matched) return base::Fail(ErrInvalidOldPassword);
  auto hash = hashPassword(new_password);
  if (!hash) return base::Fail(hash.error());

  std::lock_guard lock(lockFor(username));
  auto current = storage.GetUser(username);
  if (!current) return base::Fail(current.error());
  // Another change got in first: the old password was checked against a
  // hash that is no longer there.
  if (current->PasswordHash != found->PasswordHash) return base::Fail(ErrInvalidOldPassword);
  current->PasswordHash = std::move(*hash);
  current->UpdatedAt = base::Now();
  return storage.SaveUser(*current);
}

Status AuthManager::UpdateUserRole(std::string_view username, std::string_view role) {
  std::lock_guard lock(lockFor(username));
  auto user = storage.GetUser(username);
  if (!user) return base::Fail(user.error());
  user->Role = std::string(role);
  user->UpdatedAt = base::Now();
  return storage.SaveUser(*user);
}

Status AuthManager::InitializeDefaultUser(std::string_view username, std::string_view password) {
  auto existing = storage.GetUser(username);
  if (existing) return {};
  // An account that is there but cannot be read is left alone; the caller
  // learns why.
  if (!existing.error().Is(storage::ErrUserNotFound)) return base::Fail(existing.error());
  auto user = RegisterUser(username, password, "admin");
  if (!user) return base::Fail(user.error());
  return {};
}

Result<storage::List<models::User>> AuthManager::ListUsers() { return storage.ListUsers(); }

Status AuthManager::DeleteUser(std::string_view username) {
  // Under the lock, so that a sequence already holding the record cannot
  // save it back after it is gone.
  std::lock_guard lock(lockFor(username));
  return storage.DeleteUser(username);
}

Result<models::User> AuthManager::GetUser(std::string_view username) {
  return storage.GetUser(username);
}

}  // namespace auth
