/*
 * Adapts the Velorin cipher in util/crypto to the simulator's Cipher interface, so session code
 * encrypts and decrypts buffers in place without knowing the algorithm, and passes on the shared
 * PIN hash key.
 */
#include "tools/devsim/cipher_impl.h"

#include "tools/devsim/keys.h"
#include "util/crypto/crypto.h"

namespace relvane::tools::devsim::detail {

namespace {

// The shared packet cipher, keyed from the shared key settings (pad byte).
class SessionCipher final : public Cipher {
 public:
  explicit SessionCipher(std::shared_ptr<util::crypto::VelorinCrypto> c) : c_(std::move(c)) {}
  void EncryptInPlace(std::span<std::uint8_t> buf) const override {
    // An empty buffer never reaches the cipher, so packets without a payload need no check by the
    // caller.
    if (!buf.empty()) (void)c_->Encrypt(buf, buf);
  }
  void DecryptInPlace(std::span<std::uint8_t> buf) const override {
    if (!buf.empty()) (void)c_->DecryptInPlace(buf);
  }

 private:
  std::shared_ptr<util::crypto::VelorinCrypto> c_;
};

}  // namespace

std::shared_ptr<const Cipher> MakeSessionCipher(ByteSpan sessionKey) {
  auto c = util::crypto::NewVelorinCrypto(sessionKey);
  // A key the factory refuses gives a null pointer, not an error, so the caller has to test the
  // result.
  if (!c) return nullptr;
  return std::make_shared<SessionCipher>(std::move(*c));
}

}  // namespace relvane::tools::devsim::detail

namespace relvane::tools::devsim {

std::array<std::uint8_t, 32> DefaultPINHashKey() { return util::crypto::GetPINHashKey(); }

}  // namespace relvane::tools::devsim
