// Accounts and API keys made at run time: logins, passwords, users, keys.
#include "api/handlers.h"

namespace api {

// --- Accounts ---

void Server::Impl::handleLogin(Context& ctx) {
  std::string username, password;
  // When this returns false the handler adds nothing, so the answer to a bad body is left to
  // ReadFields. The other handlers that read fields rely on the same contract.
  if (!ReadFields(ctx, {{"Username", "username", true, &username},
                        {"Password", "password", true, &password}})) {
    return;
  }
  auto login = authManager.Login(username, password);
  if (!login) return FailLogin(ctx, login.error());
  // The cookie lives as long as the token it carries (a day by default).
  const int64_t lifetime = config.JWTExpire > 0 ? config.JWTExpire : 86400;
  // Escaping keeps a character such as ";" in the token from ending the cookie's value early. With
  // JWTExpire at 3600 the cookie gets Max-Age=3600; zero or a negative value gives 86400. HttpOnly
  // hides the cookie from page scripts, while the body below carries the same token for clients
  // that keep no cookies.
  ctx.response().headers.Add("Set-Cookie", "token=" + http::QueryEscape(login->Token) +
                                               "; Path=/; Max-Age=" + std::to_string(lifetime) +
                                               "; HttpOnly");
  base::JsonWriter w;
  w.BeginObject().Key("token").String(login->Token).Key("user");
  // Writes the value of the "user" key opened just before, so nothing may come between the two.
  // Elsewhere the same helper writes the whole data value.
  WriteAccountSummary(w, login->User.Role, login->User.Username);
  w.EndObject();
  OkData(ctx, std::move(w));
}

void Server::Impl::handleLogout(Context& ctx) {
  // Max-Age=0 makes the browser drop the cookie. The name and Path must match those set by
  // handleLogin, or the browser would treat this as a different cookie and keep the old one.
  ctx.response().headers.Add("Set-Cookie", "token=; Path=/; Max-Age=0; HttpOnly");
  Ok(ctx);
}

void Server::Impl::handleChangePassword(Context& ctx) {
  std::string old_password, new_password;
  if (!ReadFields(ctx, {{"OldPassword", "old_password", true, &old_password},
                        {"NewPassword", "new_password", true, &new_password}})) {
    return;
  }
  // The account comes from the claims and not from the body, so a caller can name no account but
  // its own.
  const auth::Claims* claims = ClaimsOf(ctx);
  if (claims == nullptr) return Fail(ctx, 401, "unauthorized");
  // A key names no account: it has no password to change, and must not
  // change the password of an account that shares its name.
  if (ctx.Get(kViaKeyKey) != nullptr) return Fail(ctx, 403, "API keys cannot change passwords");
  if (auto st = authManager.ChangePassword(claims->Username, old_password, new_password); !st) {
    return FailAccountChange(ctx, st.error());
  }
  Ok(ctx);
}

// Answers from the claims attached to the request and asks neither the auth manager nor the store.
void Server::Impl::handleGetCurrentUser(Context& ctx) {
  const auth::Claims* claims = ClaimsOf(ctx);
  if (claims == nullptr) return Fail(ctx, 401, "unauthorized");
  base::JsonWriter w;
  WriteAccountSummary(w, claims->Role, claims->Username);
  OkData(ctx, std::move(w));
}

void Server::Impl::handleListUsers(Context& ctx) {
  auto users = authManager.ListUsers();
  if (!users) return Fail(ctx, 500, users.error());
  base::JsonWriter w;
  w.BeginArray();
  // There are two levels to check: the result may be an error, and a successful result may still
  // hold no list. The second case is answered as an empty array.
  if (*users) {
    for (const auto& u : **users) {
      // Fields are picked one by one, so a field added to the user model stays out of the answer
      // until it is written here. An account that has never logged in gets a null last_login,
      // which keeps the same five keys in each entry.
      w.BeginObject().Key("created_at").Time(u.CreatedAt).Key("last_login");
      if (u.LastLoginAt) {
        w.Time(*u.LastLoginAt);
      } else {
        w.Null();
      }
      w.Key("role").String(u.Role).Key("updated_at").Time(u.UpdatedAt);
      w.Key("username").String(u.Username).EndObject();
    }
  }
  w.EndArray();
  OkData(ctx, std::move(w));
}

void Server::Impl::handleCreateUser(Context& ctx) {
  std::string username, password, role;
  if (!ReadFields(ctx, {{"Username", "username", true, &username},
                        {"Password", "password", true, &password},
                        {"Role", "role", true, &role}})) {
    return;
  }
  // Like ReadFields, NamesOk is left to answer a refusal itself. It runs before registration, so a
  // refused name never reaches the auth manager.
  if (!NamesOk(ctx, {{"user name", username}})) return;
  auto user = authManager.RegisterUser(username, password, role);
  if (!user) return FailAccountChange(ctx, user.error());
  base::JsonWriter w;
  WriteAccountSummary(w, user->Role, user->Username);
  OkData(ctx, std::move(w));
}

void Server::Impl::handleUpdateUserRole(Context& ctx) {
  const std::string username(ctx.Param("username"));
  std::string role;
  if (!ReadFields(ctx, {{"Role", "role", true, &role}})) return;
  // The account is taken from the path and the new role from the body. Any refusal by the manager
  // is answered as 400 with its own message.
  if (auto st = authManager.UpdateUserRole(username, role); !st) {
    return Fail(ctx, 400, st.error().Message());
  }
  Ok(ctx);
}

void Server::Impl::handleDeleteUser(Context& ctx) {
  const std::string_view username = ctx.Param("username");
  const auth::Claims* claims = ClaimsOf(ctx);
  if (claims == nullptr) return Fail(ctx, 401, "unauthorized");
  // Compared by name before the manager is called: a caller logged in as "ann" who asks to delete
  // "ann" gets 400 and nothing is removed.
  if (username == claims->Username) return Fail(ctx, 400, "cannot delete yourself");
  if (auto st = authManager.DeleteUser(username); !st) return Fail(ctx, 400, st.error().Message());
  Ok(ctx);
}

// --- API keys made at run time ---

namespace {

// One shape for keys from both sources. The source is a view, so it must point at text that
// outlives the listing, as the string literals used below do. Keys from the configuration have no
// times and show null for both.
struct KeyListing {
  std::string name, role;
  std::optional<base::Instant> created_at, last_used_at;
  std::string_view source;
};

}  // namespace

// Keys from the configuration and from the store, by name; never a key,
// never a hash.
void Server::Impl::handleListKeys(Context& ctx) {
  auto stored = storage.ListApiKeys();
  if (!stored) return FailStore(ctx, stored.error());
  std::vector<KeyListing> all;
  for (const auth::ApiKey& k : keys.Keys()) {
    // Names and roles are copied here because the key ring stays in use, but moved in the loop
    // below, where the stored list is not needed again.
    all.push_back({k.Name, k.Role, std::nullopt, std::nullopt, "config"});
  }
  for (auto& k : *stored) {
    all.push_back({std::move(k.Name), std::move(k.Role), k.CreatedAt, k.LastUsedAt, "store"});
  }
  // The sort must be stable: configured keys were added first, so if both sources hold a key named
  // "ci", the one marked "config" comes first.
  std::stable_sort(all.begin(), all.end(),
                   [](const KeyListing& a, const KeyListing& b) { return a.name < b.name; });
  base::JsonWriter w;
  w.BeginArray();
  for (const KeyListing& k : all) {
    w.BeginObject().Key("created_at");
    if (k.created_at) {
      w.Time(*k.created_at);
    } else {
      w.Null();
    }
    w.Key("last_used_at");
    if (k.last_used_at) {
      w.Time(*k.last_used_at);
    } else {
      w.Null();
    }
    w.Key("name").String(k.name).Key("role").String(k.role).Key("source").String(k.source);
    w.EndObject();
  }
  w.EndArray();
  OkData(ctx, std::move(w));
}

// Makes a key and answers it, once: only its hash is kept.
void Server::Impl::handleCreateKey(Context& ctx) {
  std::string name, role;
  if (!ReadFields(ctx, {{"Name", "name", true, &name}, {"Role", "role", true, &role}})) return;
  if (!auth::ValidApiKeyName(name)) {
    return Fail(ctx, 400, "a key's name is 1 to 64 letters, digits, \"-\", \"_\" or \".\"");
  }
  if (!auth::ValidApiKeyRole(role)) return Fail(ctx, 400, "a key's role is \"admin\" or \"user\"");
  // The store is not asked about configured names, so they are compared here; a clash between
  // stored keys is reported by AddApiKey below with the same message. handleDeleteKey refuses any
  // configured name, so a stored key sharing one could not be deleted through it.
  for (const auth::ApiKey& k : keys.Keys()) {
    if (k.Name == name) return Fail(ctx, 400, storage::ErrApiKeyAlreadyExists.Message());
  }
  auto key = auth::MakeApiKey();
  if (!key) return Fail(ctx, 500, key.error().Message());
  const storage::ApiKeyRecord record{name, role, auth::HexHash(auth::HashApiKey(*key)), base::Now(),
                                     std::nullopt};
  // The record must be stored before the key is answered. On failure the new key is dropped
  // without being shown, so no caller receives a key the store did not take.
  if (auto st = storage.AddApiKey(record); !st) {
    if (st.error().Is(storage::ErrApiKeyAlreadyExists)) {
      return Fail(ctx, 400, st.error().Message());
    }
    return FailStore(ctx, st.error());
  }
  base::JsonWriter w;
  w.BeginObject()
      .Key("created_at")
      .Time(record.CreatedAt)
      .Key("key")
      .String(*key)
      .Key("name")
      .String(record.Name)
      .Key("role")
      .String(record.Role)
      .EndObject();
  OkData(ctx, std::move(w));
}

void Server::Impl::handleDeleteKey(Context& ctx) {
  const std::string_view name = ctx.Param("name");
  // Configured names are checked before the store is touched, so a name present in both places is
  // refused and the stored key remains.
  for (const auth::ApiKey& k : keys.Keys()) {
    if (k.Name == name) {
      return Fail(
          ctx, 400,
          "a key from the configuration cannot be deleted here: take its entry out of api_keys");
    }
  }
  if (auto st = storage.DeleteApiKey(name); !st) {
    // An unknown name is the caller's mistake and gets 404; other errors are passed to FailStore
    // as failures of the store.
    if (st.error().Is(storage::ErrApiKeyNotFound)) return Fail(ctx, 404, st.error().Message());
    return FailStore(ctx, st.error());
  }
  Ok(ctx);
}

}  // namespace api
