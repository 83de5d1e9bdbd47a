// The running settings as operators see them: every key in file order, its
// value as a file would state it, secrets masked, and what the server does
// with it.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/fields.h"

namespace config {
namespace {

// What the running server does with each key; a key missing here is read
// and kept but acts on nothing. config.example.ini says the same beside
// each key (a test holds the two together).
struct Effect {
  std::string_view section;
  std::string_view key;
  std::string_view acts_on;
};

constexpr Effect kEffects[] = {
    {"log", "level", "logging"},
    {"log", "format", "the form of log lines"},
    {"log", "output", "where log lines go"},
    {"log", "filename", "logging"},
    {"server", "host", "the HTTP server"},
    {"server", "port", "the HTTP server"},
    {"server", "max_connections_per_address", "the HTTP server"},
    {"server", "io_threads", "the HTTP server"},
    {"storage", "type", "the store"},
    {"storage", "path", "the store"},
    {"storage", "dsn", "the store"},
    {"storage", "pool_size", "the PostgreSQL store"},
    {"storage", "statement_timeout", "the PostgreSQL store"},
    {"storage", "lock_timeout", "the PostgreSQL store"},
    {"storage", "idle_in_transaction_timeout", "the PostgreSQL store"},
    {"storage", "pool_timeout", "the PostgreSQL store"},
    {"node", "host", "the node registry"},
    {"node", "port", "the node registry"},
    {"node", "heartbeat_interval", "the node registry"},
    {"node", "heartbeat_timeout", "the node registry"},
    {"security", "enable_auth", "the HTTP server's token gate"},
    {"security", "api_keys", "the HTTP server's token gate"},
    {"security", "jwt_secret", "login tokens"},
    {"security", "jwt_expire", "login tokens"},
    {"security", "enable_rate_limit", "the HTTP server"},
    {"security", "rate_limit", "the HTTP server"},
    {"security", "manage_api_keys", "the HTTP server"},
    {"auth", "admin_username", "start-up"},
    {"auth", "admin_password", "start-up"},
    {"metrics", "address", "the metrics listener"},
};

std::string_view ActsOn(std::string_view section, std::string_view key) {
  for (const Effect& e : kEffects) {
    if (e.section == section && e.key == key) return e.acts_on;
  }
  return {};
}

std::string Text(const std::string& v) { return v; }
std::string Text(int64_t v) { return std::to_string(v); }
std::string Text(bool v) { return v ? "true" : "false"; }

std::string Text(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& item : v) {
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

// A duration as the readers take it back: "0s", "30s", "1h30m", "250ms".
std::string Text(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string out;
  uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (n < 0) out += '-';
  constexpr uint64_t kSecond = 1'000'000'000;
  if (u % kSecond == 0) {
    uint64_t s = u / kSecond;
    if (s >= 3600) out += std::to_string(s / 3600) + "h";
    if (s % 3600 >= 60) out += std::to_string(s % 3600 / 60) + "m";
    if (s % 60 > 0) out += std::to_string(s % 60) + "s";
    return out;
  }
  if (u % 1'000'000 == 0) return out + std::to_string(u / 1'000'000) + "ms";
  if (u % 1'000 == 0) return out + std::to_string(u / 1'000) + "us";
  return out + std::to_string(u) + "ns";
}

// "name:role:sha256:<hex>" entries keep their name and role; every other
// part is masked, and so is an entry of another form.
std::string MaskKeys(const std::vector<std::string>& entries) {
  std::string out;
  for (const auto& entry : entries) {
    if (!out.empty()) out += ',';
    const size_t first = entry.find(':');
    const size_t second = first == std::string::npos ? first : entry.find(':', first + 1);
    out += second == std::string::npos ? std::string(kMasked)
                                       : entry.substr(0, second + 1) + std::string(kMasked);
  }
  return out;
}

}  // namespace

std::vector<ShownSetting> ShowSettings(const Config& running,
                                       std::string (*mask_dsn)(std::string_view)) {
  Config cfg = running;  // the field walk takes a mutable section
  std::vector<ShownSetting> out;
  internal::forEachSection(cfg, [&](std::string_view section, auto& fields) {
    internal::forEachField(fields, [&](std::string_view key, const auto& value) {
      ShownSetting s{std::string(section), std::string(key), Text(value),
                     std::string(ActsOn(section, key))};
      if ((section == "security" && key == "jwt_secret") ||
          (section == "auth" && key == "admin_password")) {
        if (!s.value.empty()) s.value = std::string(kMasked);
      } else if (section == "security" && key == "api_keys") {
        s.value = MaskKeys(cfg.Security.APIKeys);
      } else if (section == "storage" && key == "dsn" && !s.value.empty()) {
        s.value = mask_dsn != nullptr ? mask_dsn(s.value) : std::string(kMasked);
      }
      out.push_back(std::move(s));
    });
  });
  return out;
}

}  // namespace config
