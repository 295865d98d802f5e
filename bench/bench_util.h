#pragma once

// Shared pieces of the micro-benchmarks: a keyed link cipher, random bytes
// and a bare OpenSSL AES-256-CBC context as the reference.

#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <stdexcept>

#include "util/conv/bytes.h"
#include "util/crypto/crypto.h"

namespace relvane::bench {

// Random bytes from a fixed seed, so runs are alike.
inline util::conv::Bytes RandomBytes(std::size_t n, std::uint32_t seed = 1) {
  std::mt19937 rng(seed);
  util::conv::Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// A link cipher keyed as a plain TCP link keys it: from 32 random bytes.
inline util::crypto::DefaultVelorinCrypto& TestCipher() {
  static auto* c = [] {
    auto* p = new util::crypto::DefaultVelorinCrypto();
    auto key = RandomBytes(32, 7);
    if (auto r = p->SetSalt(key); !r) throw std::runtime_error(r.error().Text());
    return p;
  }();
  return *c;
}

// AES-256-CBC through OpenSSL EVP with nothing around it: the key schedule is
// made once, every Run starts a fresh chain from the IV over whole blocks.
class EvpCbc {
 public:
  explicit EvpCbc(bool encrypt) : encrypt_(encrypt), ctx_(EVP_CIPHER_CTX_new()) {
    auto key = RandomBytes(32, 3);
    auto iv = RandomBytes(16, 4);
    std::copy(iv.begin(), iv.end(), iv_);
    if (EVP_CipherInit_ex(ctx_, EVP_aes_256_cbc(), nullptr, key.data(), iv_, encrypt ? 1 : 0) != 1) {
      throw std::runtime_error("EVP_CipherInit_ex failed");
    }
    EVP_CIPHER_CTX_set_padding(ctx_, 0);
  }
  ~EvpCbc() { EVP_CIPHER_CTX_free(ctx_); }
  EvpCbc(const EvpCbc&) = delete;
  EvpCbc& operator=(const EvpCbc&) = delete;

  void Run(std::uint8_t* out, const std::uint8_t* in, std::size_t len) {
    int n = 0;
    if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, iv_, encrypt_ ? 1 : 0) != 1 ||
        EVP_CipherUpdate(ctx_, out, &n, in, static_cast<int>(len)) != 1) {
      throw std::runtime_error("EVP_CipherUpdate failed");
    }
  }

 private:
  bool encrypt_;
  EVP_CIPHER_CTX* ctx_;
  std::uint8_t iv_[16];
};

}  // namespace relvane::bench
