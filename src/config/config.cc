/*
 * Builds the default configuration, checks a finished one, and gives the configuration readers
 * their shared steps: reading a file, limiting the size of a text and settling the flags for
 * generated secrets. DefaultConfig draws new secrets at each call, so a reader has to keep the
 * very defaults it started from and hand them to settleGeneratedSecrets after applying its input.
 * Failures come back as base::Fail values, with the system's error text where a file could not be
 * opened or read.
 */
#include "config/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "config/fields.h"
#include "utils/uuid.h"

namespace config {

namespace {

// Generated secrets hold nothing an INI value would cut or strip, so a
// generated value can be pasted into config.ini as it is.
constexpr std::string_view kSecretAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string randomText(std::size_t length) {
  return utils::RandomText(kSecretAlphabet, length, &utils::SecureRandomOrDevice);
}

std::string hostName() {
  // The buffer starts zeroed and gethostname is given one byte less, so a terminator remains even
  // when the name is cut.
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return std::string(buf, strnlen(buf, sizeof buf));
}

}  // namespace

Config DefaultConfig() {
  Config cfg;
  cfg.Node.Host = hostName();
  cfg.Security.JWTSecret = randomText(kGeneratedSecretLength);
  cfg.Auth.AdminPassword = randomText(kGeneratedPasswordLength);
  cfg.JWTSecretGenerated = true;
  cfg.AdminPasswordGenerated = true;
  return cfg;
}

base::Status Validate(const Config& cfg) {
  if (cfg.Server.Port < 1 || cfg.Server.Port > 65535) {
    return base::Fail(fmt::format("invalid server port: {}", cfg.Server.Port));
  }
  // 0 passes, as it asks IoThreadsFor to choose.
  if (cfg.Server.IoThreads < 0 || cfg.Server.IoThreads > kMaxIoThreads) {
    return base::Fail(fmt::format("invalid server io_threads: {}", cfg.Server.IoThreads));
  }
  if (cfg.Storage.Type != "memory" && cfg.Storage.Type != "badger" &&
      cfg.Storage.Type != "postgres") {
    return base::Fail(fmt::format("unsupported storage type: {}", cfg.Storage.Type));
  }
  // These settings are checked for this type alone, so a bad pool size does not stop a node that
  // uses another store.
  if (cfg.Storage.Type == "postgres") {
    if (cfg.Storage.Dsn.empty()) return base::Fail("postgres storage needs a dsn");
    if (cfg.Storage.PoolSize < 1 || cfg.Storage.PoolSize > 1024) {
      return base::Fail(fmt::format("invalid storage pool size: {}", cfg.Storage.PoolSize));
    }
    if (cfg.Storage.StatementTimeout < Duration::zero() ||
        cfg.Storage.LockTimeout < Duration::zero() ||
        cfg.Storage.IdleInTransactionTimeout < Duration::zero()) {
      return base::Fail("storage timeouts cannot be negative");
    }
    // Unlike the three timeouts above, zero is refused here, because it does not mean "no limit"
    // for this one.
    if (cfg.Storage.PoolTimeout <= Duration::zero()) {
      return base::Fail("storage pool timeout must be positive");
    }
  }
  if (cfg.Node.HeartbeatInterval <= Duration::zero()) {
    return base::Fail("heartbeat interval must be positive");
  }
  // Equal values fail too: an interval of 5s needs a timeout above 5s.
  if (cfg.Node.HeartbeatTimeout <= cfg.Node.HeartbeatInterval) {
    return base::Fail("heartbeat timeout must be greater than interval");
  }
  // The administrator's name and password are required even when Security.EnableAuth is false.
  if (cfg.Auth.AdminUsername.empty()) return base::Fail("admin username cannot be empty");
  if (cfg.Auth.AdminPassword.empty()) return base::Fail("admin password cannot be empty");
  return {};
}

namespace internal {

// `defaults` must be the object `cfg` was copied from; a second DefaultConfig call has other
// secrets, and both flags would come out false.
void settleGeneratedSecrets(const Config& defaults, Config& cfg) {
  // A generated value is 45 or 16 random characters: a file cannot set the
  // same text by chance, so a difference means the file set the key.
  cfg.JWTSecretGenerated =
      defaults.JWTSecretGenerated && cfg.Security.JWTSecret == defaults.Security.JWTSecret;
  cfg.AdminPasswordGenerated =
      defaults.AdminPasswordGenerated && cfg.Auth.AdminPassword == defaults.Auth.AdminPassword;
}

base::Result<std::string> readFile(std::string_view path) {
  // open needs a terminated string, which a string_view does not promise.
  std::string name(path);
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(fmt::format("open {}: {}", name, std::strerror(errno)));
  std::string text;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal arriving before any data was read is no failure, so the read is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so the cause is saved first.
      int err = errno;
      ::close(fd);
      return base::Fail(fmt::format("read {}: {}", name, std::strerror(err)));
    }
    // Zero marks the end of the file; an empty file therefore succeeds with an empty text.
    if (n == 0) break;
    // The limit is tested after each append, so the text can exceed it by at most one buffer (64
    // KiB) before the file is refused. A file of exactly 1048576 bytes is accepted.
    text.append(buf, static_cast<std::size_t>(n));
    // Read no further than needed to know the file is too large: the name
    // may point at a device that never ends.
    if (text.size() > kMaxConfigSize) {
      ::close(fd);
      return base::Fail(fmt::format("read {}: file is larger than {} bytes", name, kMaxConfigSize));
    }
  }
  ::close(fd);
  return text;
}

// Applies readFile's limit to text already in memory, with the same boundary: exactly
// kMaxConfigSize bytes still pass.
base::Status checkSize(std::string_view text) {
  if (text.size() <= kMaxConfigSize) return {};
  return base::Fail(fmt::format("config text is larger than {} bytes", kMaxConfigSize));
}

}  // namespace internal

}  // namespace config
