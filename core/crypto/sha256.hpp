#pragma once
// SHA-256 over OpenSSL's EVP interface; incremental so a definition tree can
// be fed into one running computation node by node.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace tamzel::crypto {

using Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Sha256& update(std::string_view text);
  Sha256& update(std::span<const std::uint8_t> bytes);
  // Ends the computation; the object must not be updated afterwards.
  Digest finish();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

Digest sha256(std::string_view text);

}  // namespace tamzel::crypto
