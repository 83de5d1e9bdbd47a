#include "utils/uuid.h"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>

#include "base/time.h"

namespace utils {
namespace {

constexpr std::string_view kShortIDAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::size_t kShortIDLength = 8;

// Guards the counter and the clock reading that goes with each step of it.
std::mutex uuidMutex;
uint64_t uuidCounter = 0;

// Bumped in a forked child, so that it never hands out the bytes its parent
// already drew into a pool.
std::atomic<unsigned> forkGeneration{0};
void OnFork() { forkGeneration.fetch_add(1, std::memory_order_relaxed); }
const bool forkHandlerSet = pthread_atfork(nullptr, nullptr, &OnFork) == 0;

// Each thread draws from the secure source a block at a time and hands the
// bytes out once each: a draw of a few bytes per request costs the source's
// locking and fork check every time otherwise.
struct RandomPool {
  static constexpr std::size_t kSize = 512;
  unsigned char bytes[kSize];
  std::size_t used = kSize;
  unsigned generation = 0;
};

bool PooledSecureRandom(unsigned char* buf, std::size_t n) {
  thread_local RandomPool pool;
  const unsigned generation = forkGeneration.load(std::memory_order_relaxed);
  if (pool.generation != generation || !forkHandlerSet) {
    pool.used = RandomPool::kSize;
    pool.generation = generation;
  }
  if (n > RandomPool::kSize) return SecureRandom(buf, n);
  if (RandomPool::kSize - pool.used < n) {
    if (!SecureRandom(pool.bytes, RandomPool::kSize)) return false;
    pool.used = 0;
  }
  std::memcpy(buf, pool.bytes + pool.used, n);
  // Handed-out bytes do not stay behind in the pool.
  std::memset(pool.bytes + pool.used, 0, n);
  pool.used += n;
  return true;
}

}  // namespace

bool SecureRandom(unsigned char* buf, std::size_t n) {
  return RAND_bytes(buf, static_cast<int>(n)) == 1;
}

bool SecureRandomOrDevice(unsigned char* buf, std::size_t n) {
  if (SecureRandom(buf, n)) return true;
  std::random_device device("/dev/urandom");
  for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<unsigned char>(device());
  return true;
}

std::string RandomText(std::string_view alphabet, std::size_t length, RandomSource source) {
  const std::size_t size = alphabet.size();
  // Bytes at or above this would favour the first characters (unless the
  // alphabet's size divides 256).
  const unsigned reject_from = static_cast<unsigned>(256 - 256 % size);
  std::string out(length, '\0');
  unsigned char pool[16];
  std::size_t used = sizeof pool;  // nothing drawn yet
  for (std::size_t pos = 0; pos < length; ++pos) {
    for (;;) {
      if (used == sizeof pool) {
        if (!source(pool, sizeof pool)) {
          out[pos] = alphabet[pos % size];
          break;
        }
        used = 0;
      }
      const unsigned b = pool[used++];
      if (b < reject_from) {
        out[pos] = alphabet[b % size];
        break;
      }
    }
  }
  return out;
}

std::string generateMachineID(RandomSource source) {
  unsigned char b[3];
  if (source(b, sizeof b)) return fmt::format("{:02x}{:02x}{:02x}", b[0], b[1], b[2]);
  const int64_t nanos = base::SystemClock().Now().UnixNanos();
  // The remainder of a negative reading would be negative; keep six digits.
  int64_t v = nanos % 16777215;
  if (v < 0) v += 16777215;
  return fmt::format("{:06x}", v);
}

const std::string& MachineID() {
  static const std::string id = generateMachineID(&SecureRandom);
  return id;
}

std::string GenerateUUID() {
  const std::string& machine = MachineID();
  int64_t nanos;
  uint64_t counter;
  {
    // The clock reading and the counter step are one step, so the counter
    // orders identifiers as their times do; the text is made outside.
    std::lock_guard lock(uuidMutex);
    nanos = base::DefaultClock().Now().UnixNanos();
    counter = ++uuidCounter;
  }
  return fmt::format("{:016x}-{}-{:08x}", static_cast<uint64_t>(nanos), machine, counter);
}

std::string generateShortID(RandomSource source) {
  return RandomText(kShortIDAlphabet, kShortIDLength, source);
}

std::string GenerateShortID() { return generateShortID(&PooledSecureRandom); }

std::string GenerateMessageID() { return "msg-" + GenerateUUID(); }
std::string GenerateProducerID() { return "prod-" + GenerateShortID(); }
std::string GenerateConsumerID() { return "cons-" + GenerateShortID(); }
std::string GenerateNodeID() { return "node-" + GenerateShortID(); }

}  // namespace utils
