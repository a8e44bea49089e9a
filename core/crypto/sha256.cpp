/*
 * Wraps an OpenSSL EVP digest context behind a private Ctx: the constructor allocates and
 * initialises it for SHA-256, each update feeds more bytes, and finish writes the 32-byte digest.
 */
#include "core/crypto/sha256.hpp"

#include <openssl/evp.h>

#include <stdexcept>

#include "core/base/fork_gate.hpp"

namespace tamzel::crypto {

struct Sha256::Ctx {
  EVP_MD_CTX* md = nullptr;
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  ctx_->md = EVP_MD_CTX_new();
  // Initialising looks the digest up in OpenSSL's locked tables.
  fork_gate::Inside inside;
  // A null context from EVP_MD_CTX_new also throws here; because ctx_ is already built, unwinding
  // still runs Ctx's destructor.
  if (ctx_->md == nullptr || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 initialisation failed");
  }
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256& Sha256::update(std::string_view text) {
  EVP_DigestUpdate(ctx_->md, text.data(), text.size());
  return *this;
}

Sha256& Sha256::update(std::span<const std::uint8_t> bytes) {
  EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size());
  return *this;
}

Digest Sha256::finish() {
  Digest out{};
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx_->md, out.data(), &len);
  return out;
}

// Each update returns *this, so one temporary hasher is fed and finished in a single expression.
Digest sha256(std::string_view text) { return Sha256().update(text).finish(); }

}  // namespace tamzel::crypto
