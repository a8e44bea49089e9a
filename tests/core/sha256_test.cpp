/*
 * Checks one-shot sha256 against the known digests of "" and "abc", and that feeding "abc" one
 * byte at a time gives the same digest.
 */
#include "core/crypto/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tamzel::crypto {
namespace {

// Writes each byte as two lowercase hex digits, high nibble first.
std::string hex(const Digest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : d) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

TEST(Sha256, KnownVectorsAndIncrementalFeeding) {
  EXPECT_EQ(hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.update("a").update("b").update("c");
  EXPECT_EQ(hex(h.finish()), hex(sha256("abc")));
}

}  // namespace
}  // namespace tamzel::crypto
