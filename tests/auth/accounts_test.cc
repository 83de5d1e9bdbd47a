/*
 * Tests the account manager against each store type in the suite: registration, login, password
 * and role changes, deletion and the default user. Calls go from the manager through a
 * FaultyStorage probe to the real store, so a test can fail, delay or count store operations.
 * Results are checked by reading the store directly, past the probe and its faults. Time comes
 * from a test clock that moves only when a test advances it, so timestamps can be compared
 * exactly. Some tests build a second manager with a single password check over the same probe, to
 * see what happens when that check is taken.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth.h"
#include "stores.h"
#include "support/fake_clock.h"
#include "support/faulty_storage.h"
#include "support/matchers.h"

namespace auth {
// The login checks' pool and the stand-in hash, which no operation shows.
struct AuthManagerTestPeer {
  static CheckPool& Checks(AuthManager& m) { return *m.checks_; }
  // Blocks until the manager has finished making the hash, so a call also serves to wait for that
  // task to leave the pool.
  static std::string StandInHash(AuthManager& m) { return m.standInHash_.get(); }
};
}  // namespace auth

namespace {

using auth::AuthManager;
using auth::AuthManagerTestPeer;
using base::Error;
using base::Instant;
using storage::ErrUserNotFound;

constexpr int64_t kStart = 1'765'000'000;
// Nanoseconds in a second, the unit in which the clock is advanced.
constexpr int64_t kSecond = 1'000'000'000;

using testing_support::FaultyStorage;
using testing_support::StoreOp;

template <typename Store>
class AccountsTest : public testing::Test {
 protected:
  // Built from the inside out, since the probe wraps the store and the manager is handed the
  // probe.
  void SetUp() override {
    store_ = Store::Make();
    probe_ = std::make_unique<FaultyStorage>(*store_);
    manager_ = auth::NewAuthManager("test-key", 3600, *probe_);
  }
  // Closes the store while the manager still exists, so nothing may use the manager after this.
  void TearDown() override { (void)store_->Close(); }

  AuthManager& m() { return *manager_; }
  // The store itself, without the probe: reads made here are neither failed nor counted.
  storage::Storage& store() { return *store_; }
  // Stands between the manager and the store: fails or holds up its calls.
  FaultyStorage& probe() { return *probe_; }
  Instant Now() const { return base::Now(); }
  void Advance(int64_t seconds) { clock_->Advance(seconds * kSecond); }

  // Starts a quarter of a second past a whole one, so a store that dropped fractions of a second
  // would fail the exact time comparisons. Members are destroyed in reverse order: the manager
  // goes before the probe and store it works on, and the clock goes last.
  testing_support::ScopedClock clock_{Instant::FromUnix(kStart, 250'000'000)};
  std::unique_ptr<storage::Storage> store_;
  std::unique_ptr<FaultyStorage> probe_;
  std::unique_ptr<AuthManager> manager_;
};

TYPED_TEST_SUITE(AccountsTest, auth_test::Stores);

TYPED_TEST(AccountsTest, RegisterStoresAHashedAccountWithItsRoleAsGiven) {
  auto user = this->m().RegisterUser("carol", "s3cret", "operator");
  ASSERT_OK(user);
  auto stored = this->store().GetUser("carol");
  ASSERT_OK(stored);
  EXPECT_EQ(*stored, *user);
  EXPECT_EQ(stored->Role, "operator");
  EXPECT_EQ(stored->CreatedAt, this->Now());
  EXPECT_EQ(stored->UpdatedAt, stored->CreatedAt);
  EXPECT_FALSE(stored->LastLoginAt.has_value());
  // The bcrypt prefix: variant 2a with cost 10.
  EXPECT_EQ(stored->PasswordHash.substr(0, 7), "$2a$10$");
  EXPECT_TRUE(auth::VerifyPassword(stored->PasswordHash, "s3cret"));
}

TYPED_TEST(AccountsTest, RegisterRefusals) {
  ASSERT_OK(this->m().RegisterUser("taken", "pw", "admin"));
  const models::User before = *this->store().GetUser("taken");
  struct Case {
    std::string name, password, want;
  };
  // The rows fix the order of the checks. An empty field is reported even for a taken name, and a
  // taken name is reported before a password that is too long. The 73 bytes are one more than
  // bcrypt's limit.
  const Case cases[] = {
      {"", "pw", "username and password are required"},
      {"new", "", "username and password are required"},
      {"taken", "", "username and password are required"},
      {"taken", "other", "user already exists"},
      {"taken", std::string(73, 'p'), "user already exists"},
      {"new", std::string(73, 'p'), "bcrypt: password length exceeds 72 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_ERR_TEXT(this->m().RegisterUser(c.name, c.password, "viewer"), c.want);
  }
  EXPECT_EQ(*this->store().GetUser("taken"), before);
  EXPECT_ERR_IS(this->store().GetUser("new"), ErrUserNotFound);
  // Exactly 72 bytes is still accepted, and the name is still free after its refused attempts.
  EXPECT_OK(this->m().RegisterUser("new", std::string(72, 'p'), "viewer"));
}

// Each hash gets its own random salt, so equal passwords can't be recognised by comparing stored
// hashes.
TYPED_TEST(AccountsTest, SamePasswordGivesDifferentHashes) {
  auto a = this->m().RegisterUser("a", "same", "viewer");
  auto b = this->m().RegisterUser("b", "same", "viewer");
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_NE(a->PasswordHash, b->PasswordHash);
}

TYPED_TEST(AccountsTest, LoginRecordsTheTimeAndIssuesATokenForTheAccount) {
  auto created = this->m().RegisterUser("dave", "pw", "operator");
  ASSERT_OK(created);
  // Sets the login time apart from the creation time; without it the checks on UpdatedAt and
  // CreatedAt below would prove nothing.
  this->Advance(30);
  auto login = this->m().Login("dave", "pw");
  ASSERT_OK(login);
  auto stored = *this->store().GetUser("dave");
  // The returned user is the record as saved, with the new login time already in it.
  EXPECT_EQ(login->User, stored);
  EXPECT_EQ(stored.LastLoginAt, this->Now());
  EXPECT_EQ(stored.UpdatedAt, this->Now());
  EXPECT_EQ(stored.CreatedAt, created->CreatedAt);
  auto claims = this->m().ValidateToken(login->Token);
  ASSERT_OK(claims);
  EXPECT_EQ(claims->Username, "dave");
  EXPECT_EQ(claims->Role, "operator");
}

TYPED_TEST(AccountsTest, FailedLoginsChangeNothing) {
  ASSERT_OK(this->m().RegisterUser("erin", "pw", "viewer"));
  const auto before = *this->store().GetUser("erin");
  // Moves the clock so that a timestamp written by a failed login would show up in the comparison
  // below.
  this->Advance(5);
  EXPECT_ERR_IS(this->m().Login("erin", "wrong"), auth::ErrInvalidCredentials);
  EXPECT_ERR_TEXT(this->m().Login("nobody", "pw"), "invalid credentials");
  // Four bytes with a NUL in the middle. A comparison that stopped at the NUL would see just "pw",
  // the right password, and let the login through.
  EXPECT_ERR_TEXT(this->m().Login("erin", std::string("pw\0x", 4)), "invalid credentials");
  EXPECT_EQ(*this->store().GetUser("erin"), before);
  EXPECT_ERR_IS(this->store().GetUser("nobody"), ErrUserNotFound);
}

// A login for a name without an account does the same bcrypt work as a wrong
// password: it waits for a password check like any other, against a real
// hash of a random secret made for this manager.
TYPED_TEST(AccountsTest, UnknownNamesCostAPasswordCheckLikeKnownOnes) {
  // Registered through the fixture's manager, which has its own pool; the second manager finds the
  // account because both use the same store.
  ASSERT_OK(this->m().RegisterUser("dana", "right", "viewer"));
  // One check at a time and no room to wait, so a single blocked task is enough to have every
  // further check refused.
  AuthManager m("test-key", 3600, this->probe(), {.checks = 1, .waiting = 0});
  const std::string stand_in = AuthManagerTestPeer::StandInHash(m);
  EXPECT_EQ(stand_in.size(), 60u);
  EXPECT_EQ(stand_in.substr(0, 7), "$2a$10$");
  EXPECT_NE(stand_in, AuthManagerTestPeer::StandInHash(this->m()));
  // Includes the signing key both managers were given: the hash must not be derived from it or
  // from an obvious word.
  for (std::string_view guess : {"", "password", "admin", "test-key", "secret"}) {
    EXPECT_FALSE(auth::VerifyPassword(stand_in, guess)) << guess;
  }

  // The one check is taken: known and unknown names alike are turned away
  // unchecked, and nothing is saved.
  std::promise<void> release;
  // A shared future can be copied, so the task holds its own handle. The promise is declared after
  // the manager and so destroyed before it, which ends the wait even if the test leaves early.
  std::shared_future<void> released = release.get_future().share();
  AuthManagerTestPeer::Checks(m).Submit([released] { released.wait(); });
  const int saves = this->probe().Calls(StoreOp::kSaveUser);
  for (std::string_view name : {"dana", "nobody"}) {
    SCOPED_TRACE(name);
    EXPECT_ERR_IS(m.Login(name, "wrong"), auth::ErrTooManyLogins);
  }
  // Even the right password is refused, which shows that the refusal comes before the password is
  // looked at.
  EXPECT_ERR_IS(m.Login("dana", "right"), auth::ErrTooManyLogins);
  EXPECT_EQ(this->probe().Calls(StoreOp::kSaveUser), saves);
  // Frees the check, then the loop waits until the pool is empty. Without that wait the next login
  // could still find the check taken and be turned away.
  release.set_value();
  while (AuthManagerTestPeer::Checks(m).Pending() != 0) std::this_thread::yield();
  for (std::string_view name : {"dana", "nobody"}) {
    SCOPED_TRACE(name);
    EXPECT_ERR_IS(m.Login(name, "wrong"), auth::ErrInvalidCredentials);
  }
  EXPECT_OK(m.Login("dana", "right"));
}

// Password changes and registrations check and hash on the login checks'
// threads too: with those taken they are turned away unchecked and unhashed,
// saving nothing, rather than running bcrypt on the caller's thread.
TYPED_TEST(AccountsTest, ChangesAndRegistrationsWaitForAPasswordCheck) {
  ASSERT_OK(this->m().RegisterUser("fay", "old", "viewer"));
  // Set up like the manager in the test above. The hash is fetched before the pool is blocked,
  // because making it takes up the only check, and with no waiting room the blocking task might be
  // refused.
  AuthManager m("test-key", 3600, this->probe(), {.checks = 1, .waiting = 0});
  (void)AuthManagerTestPeer::StandInHash(m);  // its own task is done
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  AuthManagerTestPeer::Checks(m).Submit([released] { released.wait(); });
  const int saves = this->probe().Calls(StoreOp::kSaveUser);
  // The wrong and the right old password get the same answer here, so neither was checked.
  EXPECT_ERR_IS(m.ChangePassword("fay", "wrong", "new"), auth::ErrTooManyPasswordChecks);
  EXPECT_ERR_IS(m.ChangePassword("fay", "old", "new"), auth::ErrTooManyPasswordChecks);
  EXPECT_ERR_IS(m.RegisterUser("gil", "pw", "viewer"), auth::ErrTooManyPasswordChecks);
  EXPECT_EQ(this->probe().Calls(StoreOp::kSaveUser), saves);
  release.set_value();
  while (AuthManagerTestPeer::Checks(m).Pending() != 0) std::this_thread::yield();
  // With the check free again, the same calls get their real answers. The name "gil" can be
  // registered, so its refused attempt left no account behind.
  EXPECT_ERR_IS(m.ChangePassword("fay", "wrong", "new"), auth::ErrInvalidOldPassword);
  EXPECT_OK(m.ChangePassword("fay", "old", "new"));
  EXPECT_OK(m.RegisterUser("gil", "pw", "viewer"));
  EXPECT_OK(m.Login("fay", "new"));
}

TYPED_TEST(AccountsTest, ChangePassword) {
  ASSERT_OK(this->m().RegisterUser("fay", "old", "viewer"));
  const auto before = *this->store().GetUser("fay");
  EXPECT_ERR_TEXT(this->m().ChangePassword("fay", "wrong", "new"), "invalid old password");
  // The old password is right here, so the refusal is due to the new one, a byte over bcrypt's
  // limit.
  EXPECT_ERR_TEXT(this->m().ChangePassword("fay", "old", std::string(73, 'n')),
                  "bcrypt: password length exceeds 72 bytes");
  EXPECT_EQ(*this->store().GetUser("fay"), before);
  // Unlike a login, a password change does tell that the account doesn't exist.
  EXPECT_ERR_IS(this->m().ChangePassword("ghost", "old", "new"), ErrUserNotFound);

  // Lets UpdatedAt differ from CreatedAt, so the checks below can tell which of them the change
  // moved.
  this->Advance(10);
  ASSERT_OK(this->m().ChangePassword("fay", "old", "new"));
  auto after = *this->store().GetUser("fay");
  EXPECT_EQ(after.UpdatedAt, this->Now());
  EXPECT_EQ(after.CreatedAt, before.CreatedAt);
  EXPECT_ERR_IS(this->m().Login("fay", "old"), auth::ErrInvalidCredentials);
  EXPECT_OK(this->m().Login("fay", "new"));
}

TYPED_TEST(AccountsTest, RoleChangesAndDeletionDoNotTouchIssuedTokens) {
  ASSERT_OK(this->m().RegisterUser("gus", "pw", "admin"));
  auto login = this->m().Login("gus", "pw");
  ASSERT_OK(login);

  this->Advance(1);
  // The role is free text to the manager: spaces and quotes must come back from the store
  // unchanged.
  ASSERT_OK(this->m().UpdateUserRole("gus", "read only \"role\""));
  auto stored = *this->store().GetUser("gus");
  EXPECT_EQ(stored.Role, "read only \"role\"");
  EXPECT_EQ(stored.UpdatedAt, this->Now());
  EXPECT_ERR_IS(this->m().UpdateUserRole("ghost", "admin"), ErrUserNotFound);
  // The role is read from the token's own claims, so a token keeps the role it was issued with.
  EXPECT_EQ(this->m().ValidateToken(login->Token)->Role, "admin");

  ASSERT_OK(this->m().DeleteUser("gus"));
  EXPECT_ERR_IS(this->m().DeleteUser("gus"), ErrUserNotFound);
  EXPECT_ERR_IS(this->m().GetUser("gus"), ErrUserNotFound);
  // Validation doesn't look the account up, so the token outlives it.
  EXPECT_OK(this->m().ValidateToken(login->Token));
}

TYPED_TEST(AccountsTest, ListAndGetPassThrough) {
  ASSERT_OK(this->m().RegisterUser("u1", "pw", "viewer"));
  ASSERT_OK(this->m().RegisterUser("u2", "pw", "admin"));
  auto mine = this->m().ListUsers();
  auto theirs = this->store().ListUsers();
  ASSERT_OK(mine);
  ASSERT_OK(theirs);
  EXPECT_EQ(*mine, *theirs);
  EXPECT_EQ(*this->m().GetUser("u2"), *this->store().GetUser("u2"));
}

TYPED_TEST(AccountsTest, DefaultUserIsCreatedOnceAndThenLeftAlone) {
  ASSERT_OK(this->m().InitializeDefaultUser("admin", "first"));
  auto created = *this->store().GetUser("admin");
  EXPECT_EQ(created.Role, "admin");
  EXPECT_OK(this->m().Login("admin", "first"));

  // Makes the record differ from what a fresh default user would get, so creating it again would
  // show as the role going back to "admin".
  ASSERT_OK(this->m().UpdateUserRole("admin", "viewer"));
  const auto before = *this->store().GetUser("admin");
  this->Advance(60);
  // Counted after the login and the role change, which save as well; from here on no save may
  // happen.
  const int saves = this->probe().Calls(StoreOp::kSaveUser);
  // A later start with another configured password changes nothing.
  ASSERT_OK(this->m().InitializeDefaultUser("admin", "second"));
  EXPECT_EQ(this->probe().Calls(StoreOp::kSaveUser), saves);
  EXPECT_EQ(*this->store().GetUser("admin"), before);
  EXPECT_ERR_IS(this->m().Login("admin", "second"), auth::ErrInvalidCredentials);

  EXPECT_ERR_TEXT(this->m().InitializeDefaultUser("root", ""),
                  "username and password are required");
}

TYPED_TEST(AccountsTest, AnUnreadableAccountIsNeverOverwritten) {
  ASSERT_OK(this->m().RegisterUser("admin", "pw", "admin"));
  const auto before = *this->store().GetUser("admin");
  const Error corrupt("stored user record is damaged");
  // The fault is chosen by name, so only reads of "admin" fail. The lambda refers to the local
  // error, which has to live as long as the fault can be called.
  this->probe().SetFault(StoreOp::kGetUser, [&](std::string_view name) -> std::optional<Error> {
    if (name == "admin") return corrupt;
    return std::nullopt;
  });
  const int saves = this->probe().Calls(StoreOp::kSaveUser);
  // Each operation reports the failed read in its own way: registration treats the name as taken,
  // login answers as for a wrong password, and the others return the store's error. What they
  // share is that none takes the failure for a missing account, which would let a new record
  // replace the old one.
  EXPECT_ERR_IS(this->m().RegisterUser("admin", "new", "viewer"), auth::ErrUserAlreadyExists);
  EXPECT_ERR_IS(this->m().InitializeDefaultUser("admin", "new"), corrupt);
  EXPECT_ERR_IS(this->m().Login("admin", "pw"), auth::ErrInvalidCredentials);
  EXPECT_ERR_IS(this->m().ChangePassword("admin", "pw", "new"), corrupt);
  EXPECT_ERR_IS(this->m().UpdateUserRole("admin", "viewer"), corrupt);
  EXPECT_EQ(this->probe().Calls(StoreOp::kSaveUser), saves);
  EXPECT_EQ(*this->store().GetUser("admin"), before);
}

TYPED_TEST(AccountsTest, StoreFailuresOnSaveAreReturned) {
  ASSERT_OK(this->m().RegisterUser("hal", "pw", "viewer"));
  const auto before = *this->store().GetUser("hal");
  const Error full("disk full");
  // Refuses every save, whatever the name; reads still work, so each call below gets as far as
  // saving.
  this->probe().SetFault(StoreOp::kSaveUser,
                         [&](std::string_view) -> std::optional<Error> { return full; });
  // The password is right, but a login that can't record its time fails as a whole and gives out
  // no token.
  EXPECT_ERR_IS(this->m().Login("hal", "pw"), full);
  EXPECT_ERR_IS(this->m().RegisterUser("ivy", "pw", "viewer"), full);
  EXPECT_ERR_IS(this->m().UpdateUserRole("hal", "admin"), full);
  EXPECT_EQ(*this->store().GetUser("hal"), before);
  EXPECT_ERR_IS(this->store().GetUser("ivy"), ErrUserNotFound);
}

// Two registrations of one new name run their bcrypt work side by side; only
// one may create the account, and the account is the winner's.
TYPED_TEST(AccountsTest, ConcurrentRegistrationsOfOneNameCreateOneAccount) {
  // A new name for each round, so every round races to create an account and gives the threads
  // another chance to overlap.
  for (int round = 0; round < 3; ++round) {
    const std::string name = "racer" + std::to_string(round);
    // A starting gate: each thread counts itself in and spins until both are there, so the two
    // registrations begin close together.
    std::atomic<int> ready{0};
    // Each thread writes only its own slot, and the slots are read after the joins, so they need
    // no lock.
    std::optional<base::Result<models::User>> results[2];
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        ++ready;
        while (ready < 2) std::this_thread::yield();
        results[i] =
            this->m().RegisterUser(name, "pw" + std::to_string(i), "role" + std::to_string(i));
      });
    }
    for (auto& t : threads) t.join();
    const int wins = int(results[0]->has_value()) + int(results[1]->has_value());
    ASSERT_EQ(wins, 1) << round;
    const int winner = results[0]->has_value() ? 0 : 1;
    EXPECT_ERR_IS(*results[1 - winner], auth::ErrUserAlreadyExists);
    // The passwords and roles differ between the threads, so comparing the whole record also
    // catches an account mixed from both or overwritten by the loser.
    EXPECT_EQ(*this->store().GetUser(name), **results[winner]);
  }
}

// A login that saves its time while the password is being changed: neither
// change may be lost. The probe holds the first save until another read of
// the account has happened (or a while has passed), which is exactly the
// moment an unguarded change would read the old record.
TYPED_TEST(AccountsTest, ConcurrentLoginAndPasswordChangeKeepBothChanges) {
  ASSERT_OK(this->m().RegisterUser("jo", "old", "viewer"));
  this->Advance(100);
  std::mutex mu;
  std::condition_variable cv;
  // This flag and the counter below are shared by the two store hooks and guarded by the mutex.
  bool holding = false;
  int gets_while_holding = 0;
  std::atomic<bool> held_once{false};
  // Never fails a read. It counts the reads that arrive while a save is held and wakes the holder.
  // Both hooks are set after the registration, so its save isn't the one held.
  this->probe().SetFault(StoreOp::kGetUser, [&](std::string_view) -> std::optional<Error> {
    std::lock_guard lock(mu);
    if (holding) {
      ++gets_while_holding;
      cv.notify_all();
    }
    return std::nullopt;
  });
  this->probe().SetFault(StoreOp::kSaveUser, [&](std::string_view) -> std::optional<Error> {
    // Holds the first save only; the second passes straight through, without taking the mutex.
    if (held_once.exchange(true)) return std::nullopt;
    std::unique_lock lock(mu);
    holding = true;
    // Waiting releases the mutex, so the read hook can get in and count. If the manager keeps the
    // other operation from reading until this save is done, no read comes and the save goes on
    // after 500 ms. If a read does slip in, the save goes on at once and the reader is left with
    // an old record, whose later save would undo this one.
    cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return gets_while_holding > 0; });
    holding = false;
    return std::nullopt;
  });

  std::optional<base::Result<auth::LoginResult>> login;
  std::optional<base::Status> change;
  std::thread a([&] { login = this->m().Login("jo", "old"); });
  std::thread b([&] { change = this->m().ChangePassword("jo", "old", "new"); });
  a.join();
  b.join();
  // The change has to succeed in either order, since a login leaves the password as it was. Only
  // the login's outcome depends on who went first.
  ASSERT_OK(*change);
  auto stored = *this->store().GetUser("jo");
  EXPECT_TRUE(auth::VerifyPassword(stored.PasswordHash, "new"));
  if (login->has_value()) {
    // The login went first: its time must have survived the change.
    EXPECT_EQ(stored.LastLoginAt, this->Now());
  } else {
    // The change went first: the old password no longer logs in.
    EXPECT_ERR_IS(*login, auth::ErrInvalidCredentials);
    EXPECT_FALSE(stored.LastLoginAt.has_value());
  }
}

}  // namespace
