/*
 * Derives an AES-256 key and IV from a salt, runs AES-CBC over whole 16-byte blocks, and computes
 * SHA-256 digests. SetSalt has to succeed before non-empty data can be ciphered; the encrypt and
 * decrypt methods check or fill the lengths and hand over to Run. Run works on a context owned by
 * the calling thread, and a process-wide counter numbers the keyings so that a context can tell
 * whether it already holds the right key. The hash functions share one helper and need no SetSalt.
 */
#include "util/crypto/crypto.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "util/crypto/keys.h"
#include "util/log/log.h"

namespace relvane::util::crypto {
namespace {

// Fetched once: an explicit fetch spares OpenSSL the name lookup on every
// initialisation. Never freed, as OpenSSL tears its providers down at exit.
const EVP_CIPHER* AES256CBC() {
  static const EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  return cipher;
}
const EVP_MD* SHA256MD() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

std::string OpenSSLError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Number of the latest keying. SetSalt hands out numbers from 1, so 0 in a ThreadCtx matches no
// keyed instance and means that the key must be loaded.
std::atomic<std::uint64_t> g_generation{0};

// One cipher context per thread and direction. It remembers which keying it
// holds, so a call with the same instance only resets the IV and the AES key
// schedule is not rebuilt; nothing mutable is shared between threads.
struct ThreadCtx {
  EVP_CIPHER_CTX* ctx = nullptr;
  std::uint64_t generation = 0;
  ThreadCtx() : ctx(EVP_CIPHER_CTX_new()) {}
  ~ThreadCtx() { EVP_CIPHER_CTX_free(ctx); }
  ThreadCtx(const ThreadCtx&) = delete;
  ThreadCtx& operator=(const ThreadCtx&) = delete;
};

// The contexts belong to a thread and a direction, not to an instance: two instances used in turn
// on one thread load their key again at each switch.
ThreadCtx& CtxFor(bool encrypt) {
  thread_local ThreadCtx enc;
  thread_local ThreadCtx dec;
  return encrypt ? enc : dec;
}

err::Error Logged(err::Error e) {
  log::Error(e.Text());
  return e;
}

// Both pieces go into one digest, which gives the hash of their concatenation without a joined
// buffer.
Digest HashTwo(conv::ByteSpan first, conv::ByteSpan second) {
  Digest out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int len = 0;
  if (ctx == nullptr || EVP_DigestInit_ex2(ctx, SHA256MD(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, first.data(), first.size()) != 1 ||
      EVP_DigestUpdate(ctx, second.data(), second.size()) != 1 || EVP_DigestFinal_ex(ctx, out.data(), &len) != 1) {
    log::Error(fmt::format("Cannot compute SHA-256: {}", OpenSSLError()));
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

}  // namespace

DefaultVelorinCrypto::DefaultVelorinCrypto() = default;

DefaultVelorinCrypto::~DefaultVelorinCrypto() {
  OPENSSL_cleanse(key_.data(), key_.size());
  OPENSSL_cleanse(iv_.data(), iv_.size());
}

err::Result<AESKey> DefaultVelorinCrypto::SetSalt(conv::ByteSpan salt) {
  salt_.assign(salt.begin(), salt.end());

  // Bytes 0 to 31 are the salt, cut or zero-filled, and bytes 32 to 63 the pad byte. The key is
  // the hash of all 64; the IV is the XOR of the first 16 bytes of key and block. With a 10-byte
  // salt, block[10] to block[15] are 0, so iv[10] to iv[15] equal the key bytes there.
  std::array<std::uint8_t, 64> block{};
  std::memcpy(block.data(), salt.data(), salt.size() < 32 ? salt.size() : 32);
  std::memset(block.data() + 32, GetKeySettings().pad_byte, 32);

  AESKey key = SHA256(block);
  std::array<std::uint8_t, kBlockSize> iv{};
  for (std::size_t i = 0; i < kBlockSize; ++i) iv[i] = static_cast<std::uint8_t>(key[i] ^ block[i]);
  OPENSSL_cleanse(block.data(), block.size());

  // Tested before the key members change, so a failure here leaves the earlier key, IV and
  // generation in force.
  if (AES256CBC() == nullptr) {
    return err::Fail(Logged(err::Wrap("Cannot create AES cipher", err::Error(OpenSSLError()))));
  }
  key_ = key;
  iv_ = iv;
  keyed_ = true;
  // A new number makes a thread's context load the key at its next use, also when the same
  // instance is keyed again. Nothing locks these members, so no other call may use the instance
  // during SetSalt.
  generation_ = g_generation.fetch_add(1, std::memory_order_relaxed) + 1;
  return key;
}

const conv::Bytes& DefaultVelorinCrypto::GetSalt() const { return salt_; }

err::Status DefaultVelorinCrypto::Run(bool encrypt, std::uint8_t* out, const std::uint8_t* in, std::size_t len,
                                     const std::uint8_t* iv) const {
  if (len == 0) return err::Ok();
  if (!keyed_) return err::Fail(Logged(err::Error("No AES cipher: the packet cipher has no key")));
  ThreadCtx& tc = CtxFor(encrypt);
  if (tc.ctx == nullptr) return err::Fail(Logged(err::Error("Cannot allocate a cipher context")));
  int ok;
  if (iv == nullptr) iv = iv_.data();
  if (tc.generation == generation_) {
    // Same key as last time on this thread: restart the chain from the IV.
    ok = EVP_CipherInit_ex2(tc.ctx, nullptr, nullptr, iv, encrypt ? 1 : 0, nullptr);
  } else {
    ok = EVP_CipherInit_ex2(tc.ctx, AES256CBC(), key_.data(), iv, encrypt ? 1 : 0, nullptr);
    if (ok == 1) ok = EVP_CIPHER_CTX_set_padding(tc.ctx, 0);
    tc.generation = ok == 1 ? generation_ : 0;
  }
  if (ok != 1) {
    tc.generation = 0;
    return err::Fail(Logged(err::Error(fmt::format("Cannot start the AES chain: {}", OpenSSLError()))));
  }
  // Whole blocks only: the raw cipher call neither buffers nor pads.
  if (EVP_Cipher(tc.ctx, out, in, static_cast<unsigned int>(len)) <= 0) {
    tc.generation = 0;
    return err::Fail(Logged(err::Error(fmt::format("AES-CBC failed: {}", OpenSSLError()))));
  }
  return err::Ok();
}

err::Status DefaultVelorinCrypto::Encrypt(std::span<std::uint8_t> dst, conv::ByteSpan src) const {
  // A 20-byte src gives whole 16, tail 4 and padded 32; a 32-byte src gives tail 0 and padded 32.
  const std::size_t whole = src.size() / kBlockSize * kBlockSize;
  const std::size_t tail = src.size() - whole;
  const std::size_t padded = whole + (tail ? kBlockSize : 0);
  if (dst.size() < padded) {
    return err::Fail(Logged(err::Errorf("Destination buffer is too small: {} {}", padded, dst.size())));
  }
  // Without a key, nothing is copied into dst; Run returns before it would use the null pointers.
  if (!keyed_) return Run(true, nullptr, nullptr, padded);
  if (tail == 0) return Run(true, dst.data(), src.data(), whole);
  // Copy the source into dst, zero-fill the last block, and encrypt the whole
  // of dst in one chain; the caller's bytes stay untouched.
  if (dst.data() != src.data()) std::memmove(dst.data(), src.data(), src.size());
  std::memset(dst.data() + src.size(), 0, padded - src.size());
  return Run(true, dst.data(), dst.data(), padded);
}

err::Status DefaultVelorinCrypto::EncryptInPlace(conv::Bytes& buf) const {
  // 20 bytes grow by 12 to 32; a multiple of 16, 0 included, stays as it is. The resize may move
  // the buffer, so its address is taken afterwards.
  if (std::size_t rem = buf.size() % kBlockSize; rem != 0) buf.resize(buf.size() + kBlockSize - rem, 0);
  return Run(true, buf.data(), buf.data(), buf.size());
}

// CBC mixes the preceding cipher block into the next one just as it does the IV, so prev is passed
// in the IV's place. For 48 bytes sent as 32 and then 16, the second call takes cipher bytes 16 to
// 31 as prev.
err::Status DefaultVelorinCrypto::EncryptFrom(const std::uint8_t* prev, std::span<std::uint8_t> dst,
                                             conv::ByteSpan src) const {
  if (src.size() % kBlockSize != 0) {
    return err::Fail(Logged(err::Errorf("Source buffer should be a multiple of {}: {}", kBlockSize, src.size())));
  }
  if (dst.size() < src.size()) {
    return err::Fail(Logged(err::Errorf("Destination buffer is too small: {} {}", src.size(), dst.size())));
  }
  return Run(true, dst.data(), src.data(), src.size(), prev);
}

err::Status DefaultVelorinCrypto::Decrypt(std::span<std::uint8_t> dst, conv::ByteSpan src) const {
  if (src.size() % kBlockSize != 0) {
    return err::Fail(Logged(err::Errorf("Source buffer should be a multiple of {}: {}", kBlockSize, src.size())));
  }
  if (dst.size() < src.size()) {
    return err::Fail(Logged(err::Errorf("Destination buffer is too small: {} {}", src.size(), dst.size())));
  }
  return Run(false, dst.data(), src.data(), src.size());
}

err::Status DefaultVelorinCrypto::DecryptInPlace(std::span<std::uint8_t> buf) const {
  if (buf.size() % kBlockSize != 0) {
    return err::Fail(Logged(err::Errorf("Source buffer should be a multiple of {}: {}", kBlockSize, buf.size())));
  }
  return Run(false, buf.data(), buf.data(), buf.size());
}

// Reads the key from the settings in force at each call, not from the instance's AES key, and
// wipes its own copy.
Digest DefaultVelorinCrypto::GetHash(conv::ByteSpan data) const {
  AESKey key = GetPINHashKey();
  Digest d = HashTwo(key, data);
  OPENSSL_cleanse(key.data(), key.size());
  return d;
}

Digest DefaultVelorinCrypto::GetHashWithKey(conv::ByteSpan data, conv::ByteSpan key) const {
  std::array<std::uint8_t, 32> k{};
  std::memcpy(k.data(), key.data(), key.size() < 32 ? key.size() : 32);
  Digest d = HashTwo(k, data);
  OPENSSL_cleanse(k.data(), k.size());
  return d;
}

err::Result<std::shared_ptr<VelorinCrypto>> NewVelorinCrypto(conv::ByteSpan salt) {
  auto c = std::make_shared<DefaultVelorinCrypto>();
  if (auto key = c->SetSalt(salt); !key) return std::unexpected(key.error());
  return std::shared_ptr<VelorinCrypto>(std::move(c));
}

VelorinCrypto& GetVelorinCrypto() {
  static DefaultVelorinCrypto instance;
  static std::once_flag once;
  std::call_once(once, [] {
    // The communication key is read once, here. A later SetKeySettings changes what GetHash
    // returns but does not key this instance again.
    AESKey key = GetDefaultCommunicationEncryptKey();
    (void)instance.SetSalt(key);
    OPENSSL_cleanse(key.data(), key.size());
  });
  return instance;
}

AESKey GetDefaultCommunicationEncryptKey() {
  AESKey k;
  const auto& s = GetKeySettings();
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = s.communication_key[i];
  return k;
}

AESKey GetPINHashKey() {
  AESKey k;
  const auto& s = GetKeySettings();
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = s.pin_hash_key[i];
  return k;
}

Digest SHA256(conv::ByteSpan data) { return HashTwo(data, {}); }

}  // namespace relvane::util::crypto
