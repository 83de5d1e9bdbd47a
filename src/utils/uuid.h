#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace utils {

// Fills `buf` with `n` bytes from a cryptographically secure source; false
// when the source fails.
using RandomSource = bool (*)(unsigned char* buf, std::size_t n);

// The operating system's secure source (OpenSSL's RAND_bytes).
bool SecureRandom(unsigned char* buf, std::size_t n);
// SecureRandom; should that ever fail, the kernel's source through
// std::random_device, which is secure on Linux too. Never fails.
bool SecureRandomOrDevice(unsigned char* buf, std::size_t n);

// `length` characters drawn uniformly from `alphabet` (1 to 256
// characters) with `source`: bytes at or above the largest multiple of the
// alphabet's size are drawn again, so no character is favoured. A position
// whose draw fails gets the alphabet's character at that position (modulo
// its size).
std::string RandomText(std::string_view alphabet, std::size_t length, RandomSource source);

// A time-ordered identifier, unique within the run:
// "<16+ hex digits of Unix nanoseconds>-<6-hex machine id>-<8+ hex counter>".
// The first identifier of a run carries counter 00000001.
std::string GenerateUUID();

// Eight characters drawn uniformly from [a-zA-Z0-9]. A position whose draw
// fails gets the alphabet's character at that position ("abcdefgh").
std::string GenerateShortID();

std::string GenerateMessageID();   // "msg-" + GenerateUUID()
std::string GenerateProducerID();  // "prod-" + GenerateShortID()
std::string GenerateConsumerID();  // "cons-" + GenerateShortID()
std::string GenerateNodeID();      // "node-" + GenerateShortID()

// The machine id of this run: 6 lower-case hex digits, fixed at start.
const std::string& MachineID();

// Building blocks with the random source injected, for tests.
std::string generateMachineID(RandomSource source);
std::string generateShortID(RandomSource source);

}  // namespace utils
