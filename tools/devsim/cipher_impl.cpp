#include "tools/devsim/cipher_impl.h"

#include <array>
#include <cstring>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace relvane::tools::devsim::detail {

namespace {

// Placeholder until the shared key settings are available.
constexpr std::uint8_t kPad = 0x5A;

class AesCbc final : public Cipher {
 public:
  explicit AesCbc(ByteSpan salt) {
    std::array<std::uint8_t, 64> block{};
    std::memcpy(block.data(), salt.data(), std::min<std::size_t>(salt.size(), 32));
    std::memset(block.data() + 32, kPad, 32);
    SHA256(block.data(), block.size(), key_.data());
    for (std::size_t i = 0; i < 16; ++i) iv_[i] = key_[i] ^ block[i];
  }
  void EncryptInPlace(std::span<std::uint8_t> buf) const override { Run(buf, 1); }
  void DecryptInPlace(std::span<std::uint8_t> buf) const override { Run(buf, 0); }

 private:
  void Run(std::span<std::uint8_t> buf, int enc) const {
    if (buf.empty()) return;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n1 = 0, n2 = 0;
    EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key_.data(), iv_.data(), enc);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, buf.data(), &n1, buf.data(), static_cast<int>(buf.size()));
    EVP_CipherFinal_ex(ctx, buf.data() + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
  }
  std::array<std::uint8_t, 32> key_{};
  std::array<std::uint8_t, 16> iv_{};
};

}  // namespace

std::shared_ptr<const Cipher> MakeSessionCipher(ByteSpan sessionKey) { return std::make_shared<AesCbc>(sessionKey); }

}  // namespace relvane::tools::devsim::detail

namespace relvane::tools::devsim {
std::array<std::uint8_t, 32> DefaultPINHashKey() { return {}; }
}  // namespace relvane::tools::devsim
