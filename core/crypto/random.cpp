#include "core/crypto/random.hpp"

#include <openssl/rand.h>

#include <array>
#include <mutex>
#include <stdexcept>

#include "core/base/fork_gate.hpp"
#include "core/base/fork_generation.hpp"

namespace tamzel::crypto {

void random_bytes(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  fork_gate::Inside inside;  // OpenSSL's generator takes locks of its own
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    throw std::runtime_error("random number generator failed");
  }
}

namespace {

constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;

std::uint64_t splitmix64(std::uint64_t x) {
  x += kGolden;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// The process's seed, drawn for each fork generation: a thread whose
// generator was seeded in an earlier generation (that is, in an ancestor
// process) reseeds before its next draw. Streams are numbered so that no two
// threads of one generation start from the same state.
struct ProcessSeed {
  std::mutex mu;
  bool seeded = false;
  std::uint64_t generation = 0;
  std::array<std::uint64_t, 4> words{};
  std::uint64_t next_stream = 0;
};

// Constant-initialised and trivially destroyed, so threads may draw ids at
// any moment, the process's exit included.
constinit ProcessSeed g_seed;

struct ThreadGenerator {
  bool seeded = false;
  std::uint64_t generation = 0;
  std::array<std::uint64_t, 4> s{};
};

thread_local constinit ThreadGenerator t_generator;

void reseed(ThreadGenerator& g, std::uint64_t generation) {
  // No fork happens while a thread holds the seed's lock or waits for it: a
  // child could never take it.
  fork_gate::Inside inside;
  ProcessSeed& seed = g_seed;
  std::lock_guard lock(seed.mu);
  if (!seed.seeded || seed.generation != generation) {
    std::array<std::uint8_t, 32> bytes{};
    random_bytes(bytes);
    for (std::size_t i = 0; i < 4; ++i) {
      std::uint64_t w = 0;
      for (std::size_t j = 0; j < 8; ++j) w = (w << 8) | bytes[i * 8 + j];
      seed.words[i] = w;
    }
    seed.seeded = true;
    seed.generation = generation;
    seed.next_stream = 0;
  }
  const std::uint64_t stream = seed.next_stream++;
  // Mixing the stream number through splitmix64 gives each thread an
  // unrelated starting point. (An all-zero state, which xoshiro never
  // leaves, has a chance of 2^-256.)
  for (std::size_t i = 0; i < 4; ++i) g.s[i] = splitmix64(seed.words[i] ^ splitmix64(stream * 4 + i));
  g.seeded = true;
  g.generation = generation;
}

}  // namespace

std::uint64_t fast_random_u64() {
  ThreadGenerator& g = t_generator;
  const std::uint64_t generation = fork_generation();
  if (!g.seeded || g.generation != generation) reseed(g, generation);
  // xoshiro256++
  const std::uint64_t result = rotl(g.s[0] + g.s[3], 23) + g.s[0];
  const std::uint64_t t = g.s[1] << 17;
  g.s[2] ^= g.s[0];
  g.s[3] ^= g.s[1];
  g.s[1] ^= g.s[2];
  g.s[0] ^= g.s[3];
  g.s[2] ^= t;
  g.s[3] = rotl(g.s[3], 45);
  return result;
}

}  // namespace tamzel::crypto
