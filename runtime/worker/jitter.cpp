/*
 * Derives a worker's first-poll offset by hashing its id with SipHash-1-3 and reducing the hash
 * modulo the poll interval. SipState holds the four-word state and its mixing round. load_le packs
 * up to eight bytes little-endian. siphash13 absorbs each whole word, then a tail word that
 * carries the message length's low byte, and then runs three finishing rounds.
 */
#include "runtime/worker/jitter.hpp"

#include <bit>
#include <cstring>
#include <limits>
#include <string>

namespace tamzel::runtime::worker {

namespace {

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  // One compression round per message word (the "1" of SipHash-1-3).
  void absorb(std::uint64_t word) {
    v3 ^= word;
    round();
    v0 ^= word;
  }
};

std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < n; ++i) word |= std::uint64_t{p[i]} << (8 * i);
  return word;
}

// SipHash-1-3 keyed with zeros (the key words are XORed into the initial
// state, so a zero key leaves it as it is).
std::uint64_t siphash13(std::string_view message) {
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  const std::size_t size = message.size();
  SipState s;
  std::size_t offset = 0;
  for (; offset + 8 <= size; offset += 8) s.absorb(load_le(data + offset, 8));
  // For a 10-byte message, one full word is absorbed first; the tail word holds bytes 8 and 9 in
  // its two low bytes and the value 10 in its top byte.
  const std::uint64_t tail = load_le(data + offset, size - offset) | (std::uint64_t{size & 0xff} << 56);
  s.absorb(tail);
  s.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

Duration poll_jitter(std::string_view worker_id, Duration poll_interval) {
  std::string message(worker_id);
  message.push_back(static_cast<char>(0xFF));
  const u128 nanos = poll_interval.as_nanos();
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // An interval longer than 2^64−1 ns is capped at that count, and a zero interval becomes 1, so
  // the modulo never divides by zero and the offset is then 0.
  std::uint64_t modulus = nanos > max ? max : static_cast<std::uint64_t>(nanos);
  if (modulus == 0) modulus = 1;
  return Duration::from_nanos(siphash13(message) % modulus);
}

}  // namespace tamzel::runtime::worker
