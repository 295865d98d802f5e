#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "util/conv/bytes.h"
#include "util/err/error.h"

namespace relvane::util::crypto {

inline constexpr std::size_t kBlockSize = 16;
inline constexpr std::size_t kKeySize = 32;

using Digest = std::array<std::uint8_t, 32>;
using AESKey = std::array<std::uint8_t, kKeySize>;

// The packet cipher of a plain TCP device link: AES-256-CBC without padding
// scheme (zero fill), every call starting a fresh chain from the stored IV.
// A keyed instance is only read, so any number of threads may use it at once.
class VelorinCrypto {
 public:
  virtual ~VelorinCrypto() = default;

  // Decrypts src (a multiple of 16 bytes) into the first bytes of dst.
  virtual err::Status Decrypt(std::span<std::uint8_t> dst, conv::ByteSpan src) const = 0;
  // Decrypts buf (a multiple of 16 bytes) in place; zero fill is kept.
  virtual err::Status DecryptInPlace(std::span<std::uint8_t> buf) const = 0;
  // Zero-fills src to a multiple of 16 (without touching the caller's bytes)
  // and writes its encryption into the first bytes of dst.
  virtual err::Status Encrypt(std::span<std::uint8_t> dst, conv::ByteSpan src) const = 0;
  // Zero-fills buf to a multiple of 16 and encrypts it in place. Fails only
  // on an instance that has no key.
  virtual err::Status EncryptInPlace(conv::Bytes& buf) const = 0;
  // Goes on with a chain: encrypts src (whole blocks) into the first bytes
  // of dst, chained to `prev`, the cipher block that comes before src in its
  // chain (null: src begins the chain, from the stored IV). A chain encrypted
  // a part at a time this way is what Encrypt gives for the whole of it, so a
  // writer can make a long payload's bytes piece by piece as it sends them.
  // dst may be src itself (encrypted in place).
  virtual err::Status EncryptFrom(const std::uint8_t* prev, std::span<std::uint8_t> dst, conv::ByteSpan src) const = 0;
  // SHA-256 over the PIN hash key followed by data.
  virtual Digest GetHash(conv::ByteSpan data) const = 0;
  // SHA-256 over key (cut or zero-filled to 32 bytes) followed by data.
  virtual Digest GetHashWithKey(conv::ByteSpan data, conv::ByteSpan key) const = 0;
  // The salt last given to SetSalt, as given.
  virtual const conv::Bytes& GetSalt() const = 0;
  // Keys the instance from salt and returns the derived AES key.
  virtual err::Result<AESKey> SetSalt(conv::ByteSpan salt) = 0;
};

class DefaultVelorinCrypto final : public VelorinCrypto {
 public:
  DefaultVelorinCrypto();
  ~DefaultVelorinCrypto() override;
  DefaultVelorinCrypto(const DefaultVelorinCrypto&) = delete;
  DefaultVelorinCrypto& operator=(const DefaultVelorinCrypto&) = delete;

  err::Status Decrypt(std::span<std::uint8_t> dst, conv::ByteSpan src) const override;
  err::Status DecryptInPlace(std::span<std::uint8_t> buf) const override;
  err::Status Encrypt(std::span<std::uint8_t> dst, conv::ByteSpan src) const override;
  err::Status EncryptInPlace(conv::Bytes& buf) const override;
  err::Status EncryptFrom(const std::uint8_t* prev, std::span<std::uint8_t> dst, conv::ByteSpan src) const override;
  Digest GetHash(conv::ByteSpan data) const override;
  Digest GetHashWithKey(conv::ByteSpan data, conv::ByteSpan key) const override;
  const conv::Bytes& GetSalt() const override;
  err::Result<AESKey> SetSalt(conv::ByteSpan salt) override;

  // True once SetSalt has succeeded.
  bool Keyed() const { return keyed_; }
  // The derived initialisation vector (meaningful once keyed).
  const std::array<std::uint8_t, kBlockSize>& IV() const { return iv_; }

 private:
  // Runs CBC over whole blocks (len a multiple of 16): a fresh chain from the
  // stored IV, or one that goes on from `iv` when given.
  err::Status Run(bool encrypt, std::uint8_t* out, const std::uint8_t* in, std::size_t len,
                  const std::uint8_t* iv = nullptr) const;

  conv::Bytes salt_;
  AESKey key_{};
  std::array<std::uint8_t, kBlockSize> iv_{};
  bool keyed_ = false;
  // Identifies this keying for the per-thread cipher contexts.
  std::uint64_t generation_ = 0;
};

// A new cipher keyed with SetSalt(salt).
err::Result<std::shared_ptr<VelorinCrypto>> NewVelorinCrypto(conv::ByteSpan salt);

// The process-wide instance, keyed with the default communication key on the
// first call (exactly once, also when several threads race to it). Its
// callers use the hash operations.
VelorinCrypto& GetVelorinCrypto();

// A fresh buffer holding the default communication key.
AESKey GetDefaultCommunicationEncryptKey();
// A fresh buffer holding the default PIN hash key.
AESKey GetPINHashKey();

// Plain SHA-256 of data.
Digest SHA256(conv::ByteSpan data);

}  // namespace relvane::util::crypto
