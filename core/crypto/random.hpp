#pragma once
// Two sources of randomness: the system's CSPRNG, for seeds and anything
// secret, and a fast per-thread generator for identifiers that must be
// unique but not secret (span and trace ids), drawn so often that a system
// call each would cost more than the work they label.
#include <cstdint>
#include <span>

namespace tamzel::crypto {

// Fills `out` from the operating system's CSPRNG (OpenSSL RAND_bytes).
// Throws std::runtime_error when the generator cannot deliver.
void random_bytes(std::span<std::uint8_t> out);

// A uniformly distributed 64-bit word from the calling thread's xoshiro256++
// generator. Every thread's generator derives from one 256-bit seed that is
// drawn from random_bytes once per process, at the first call; a child made
// by fork() draws a fresh seed at its first call, so parent and child never
// continue the same sequence. Throws std::runtime_error only when a seed is
// needed and random_bytes fails.
std::uint64_t fast_random_u64();

}  // namespace tamzel::crypto
