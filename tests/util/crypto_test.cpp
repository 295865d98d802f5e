/*
 * Tests the AES-256-CBC packet cipher, its keyed hashes and the process-wide key settings behind
 * them. A salt given to SetSalt yields both key and IV, and the later encrypt and decrypt calls
 * use these. Fixed vectors tie the derivation and cipher to outside results; the other tests
 * compare calls with each other or rebuild the hashed block by hand. Settings are shared by the
 * whole process, so the test that changes them must put the defaults back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "util/conv/bytes.h"
#include "util/crypto/crypto.h"
#include "util/crypto/keys.h"

namespace relvane::util::crypto {
namespace {

using conv::Bytes;

// Reads two digits per byte; an odd last digit would be dropped without an error.
Bytes Hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Values wrap at 256, so Seq(4096, 1) repeats its pattern every 256 bytes.
Bytes Seq(std::size_t n, std::uint8_t start = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
  return b;
}

// Callers keep the returned pointer in a local of their own, because the plain references they
// work with do not keep the instance alive.
std::shared_ptr<VelorinCrypto> Keyed(const Bytes& salt) {
  auto c = NewVelorinCrypto(salt);
  EXPECT_TRUE(c);
  return *c;
}

// Vector made with the command-line tools, independently of this code:
//   key = sha256(salt 00..1f || 32 pad bytes), iv = key[0:16] ^ salt[0:16]
//   openssl enc -aes-256-cbc -nopad -K <key> -iv <iv> on the zero-filled text.
TEST(VelorinCrypto, KnownAnswerAgainstCommandLineOpenSSL) {
  DefaultVelorinCrypto c;
  auto key = c.SetSalt(Seq(32));
  ASSERT_TRUE(key);
  EXPECT_EQ(Bytes(key->begin(), key->end()), Hex("e2e5f3ce5a97af5a81b23eaa96be03e02f590f3dce620f449844072832e28aa5"));
  // The first bytes show the XOR with salt 00 01 02 03: e2 e5 f3 ce becomes e2 e4 f1 cd.
  EXPECT_EQ(Bytes(c.IV().begin(), c.IV().end()), Hex("e2e4f1cd5e92a95d89bb34a19ab30def"));

  // The text has 28 bytes, so four zero bytes fill it up to two blocks.
  const std::string text = "relvane packet cipher test!!";
  Bytes buf(text.begin(), text.end());
  ASSERT_TRUE(c.EncryptInPlace(buf));
  EXPECT_EQ(buf, Hex("da2ea312dd1dff89bbe958a21bdf60072fcf84169510b63916cb1fe89cb6be54"));

  // Encrypt needs room for the padded size, 32, not for the 28 bytes of text.
  Bytes dst(32);
  ASSERT_TRUE(c.Encrypt(dst, Bytes(text.begin(), text.end())));
  EXPECT_EQ(dst, buf) << "Encrypt and EncryptInPlace agree";

  ASSERT_TRUE(c.DecryptInPlace(buf));
  Bytes want(text.begin(), text.end());
  want.resize(32, 0);
  EXPECT_EQ(buf, want) << "zero fill is kept on decryption";
}

TEST(VelorinCrypto, EveryCallStartsAFreshChain) {
  auto cp = Keyed(Seq(32, 7));
  auto& c = *cp;
  Bytes block = Seq(16, 0x40);
  Bytes a = block, b = block;
  ASSERT_TRUE(c.EncryptInPlace(a));
  ASSERT_TRUE(c.EncryptInPlace(b));
  EXPECT_EQ(a, b);
  EXPECT_NE(a, block);

  // The first block of a longer text equals the lone block: same IV.
  Bytes longer = Seq(48, 0x40);
  ASSERT_TRUE(c.EncryptInPlace(longer));
  EXPECT_TRUE(std::equal(a.begin(), a.end(), longer.begin()));

  Bytes out(16);
  ASSERT_TRUE(c.Decrypt(out, a));
  EXPECT_EQ(out, block);
}

TEST(VelorinCrypto, InterleavedInstancesOnOneThreadKeepTheirKeys) {
  auto c1p = Keyed(Seq(32, 1));
  auto& c1 = *c1p;
  auto c2p = Keyed(Seq(32, 2));
  auto& c2 = *c2p;
  Bytes p = Seq(32, 9);
  Bytes e1 = p, e2 = p, e1b = p;
  ASSERT_TRUE(c1.EncryptInPlace(e1));
  ASSERT_TRUE(c2.EncryptInPlace(e2));
  // c1 runs again after c2 on the same thread, so any cipher state kept between calls must not
  // carry c2's key into this result.
  ASSERT_TRUE(c1.EncryptInPlace(e1b));
  EXPECT_NE(e1, e2);
  EXPECT_EQ(e1, e1b);
  ASSERT_TRUE(c2.DecryptInPlace(e2));
  ASSERT_TRUE(c1.DecryptInPlace(e1));
  EXPECT_EQ(e1, p);
  EXPECT_EQ(e2, p);
}

TEST(VelorinCrypto, PaddingAndEmptyInput) {
  auto cp = Keyed(Seq(32));
  auto& c = *cp;
  Bytes five{1, 2, 3, 4, 5};
  ASSERT_TRUE(c.EncryptInPlace(five));
  ASSERT_EQ(five.size(), 16u);
  ASSERT_TRUE(c.DecryptInPlace(five));
  // The cipher does not record the original length: five bytes come back as sixteen, and the
  // caller has to know where the data ends.
  EXPECT_EQ(five, (Bytes{1, 2, 3, 4, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  Bytes empty;
  // Empty input stays empty; no block of padding is added, unlike PKCS#7.
  ASSERT_TRUE(c.EncryptInPlace(empty));
  EXPECT_TRUE(empty.empty());

  // Encrypt never writes into the caller's source.
  const Bytes src = Seq(17);
  Bytes copy = src;
  Bytes dst(32);
  ASSERT_TRUE(c.Encrypt(dst, copy));
  EXPECT_EQ(copy, src);
}

TEST(VelorinCrypto, SizeErrors) {
  auto cp = Keyed(Seq(32));
  auto& c = *cp;
  Bytes twenty = Seq(20);
  auto st = c.DecryptInPlace(twenty);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Source buffer should be a multiple of 16: 20");
  EXPECT_EQ(twenty, Seq(20)) << "a refused buffer is unchanged";

  Bytes dst16(16);
  // The source size is rounded up before the check, so 17 bytes ask for 32, the first number in
  // the message.
  st = c.Encrypt(dst16, Seq(17));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Destination buffer is too small: 32 16");

  st = c.Decrypt(dst16, Seq(32));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Destination buffer is too small: 32 16");

  // The destination is large enough for 15 bytes, which leaves the block-size rule as the only
  // reason to refuse.
  st = c.Decrypt(dst16, Seq(15));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Source buffer should be a multiple of 16: 15");
}

TEST(VelorinCrypto, UnkeyedInstanceRefusesInsteadOfCrashing) {
  DefaultVelorinCrypto c;
  Bytes b = Seq(16);
  EXPECT_FALSE(c.EncryptInPlace(b));
  EXPECT_FALSE(c.DecryptInPlace(b));
  EXPECT_TRUE(c.GetSalt().empty());
}

TEST(VelorinCrypto, SaltLongerOrShorterThan32) {
  Bytes salt40 = Seq(40, 3);
  DefaultVelorinCrypto a, b;
  auto ka = a.SetSalt(salt40);
  // Only the first 32 salt bytes enter the key and the IV, so the 40-byte salt and its prefix must
  // derive the same pair.
  auto kb = b.SetSalt(Bytes(salt40.begin(), salt40.begin() + 32));
  ASSERT_TRUE(ka && kb);
  EXPECT_EQ(*ka, *kb);
  EXPECT_EQ(a.IV(), b.IV());
  EXPECT_EQ(a.GetSalt(), salt40) << "the salt is kept whole";

  Bytes salt8 = Seq(8, 0xA0);
  DefaultVelorinCrypto s;
  auto k8 = s.SetSalt(salt8);
  ASSERT_TRUE(k8);
  Bytes block = salt8;
  // A short salt is filled with zeros up to 32 first, and only then does the pad byte fill the
  // block up to 64. Swapping the two steps would give another key.
  block.resize(32, 0);
  block.resize(64, GetKeySettings().pad_byte);
  EXPECT_EQ(*k8, SHA256(block));
  // The XOR reaches only as far as the salt: IV bytes 8 to 15 are plain key bytes, the same as an
  // XOR with the zero fill.
  for (std::size_t i = 8; i < 16; ++i) EXPECT_EQ(s.IV()[i], (*k8)[i]) << i;
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(s.IV()[i], (*k8)[i] ^ salt8[i]) << i;
}

TEST(VelorinCrypto, Hashes) {
  auto& c = GetVelorinCrypto();
  // sha256("abcd" + 28 zero bytes + "1234"), made with openssl dgst.
  const Bytes data{'1', '2', '3', '4'};
  auto h4 = c.GetHashWithKey(data, Bytes{'a', 'b', 'c', 'd'});
  EXPECT_EQ(Bytes(h4.begin(), h4.end()), Hex("48fb2a4f0db54c0d08fbdcd628f26ad076c6023f7d52537a22c4080435ab1884"));

  Bytes key40 = Seq(40, 1);
  // A hash key over 32 bytes is cut to its first 32, just as a shorter one is zero-filled to that
  // length.
  EXPECT_EQ(c.GetHashWithKey(data, key40), c.GetHashWithKey(data, Bytes(key40.begin(), key40.begin() + 32)));

  auto pin = GetPINHashKey();
  // With no data the hash covers the PIN key alone, which shows that nothing else is mixed in.
  EXPECT_EQ(c.GetHash({}), SHA256(pin));
  EXPECT_EQ(c.GetHash(data), c.GetHashWithKey(data, pin));
}

TEST(VelorinCrypto, ProcessInstanceIsKeyedOnceWithTheCommunicationKey) {
  std::vector<VelorinCrypto*> seen(8);
  std::vector<std::thread> ts;
  // Each thread writes its own element of a vector that is never resized, so no lock is needed;
  // the joins come before the reads.
  for (int i = 0; i < 8; ++i) ts.emplace_back([&, i] { seen[i] = &GetVelorinCrypto(); });
  for (auto& t : ts) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  auto key = GetDefaultCommunicationEncryptKey();
  EXPECT_EQ(seen[0]->GetSalt(), Bytes(key.begin(), key.end()));
}

TEST(VelorinCrypto, ConcurrentUseOfOneInstance) {
  auto cp = Keyed(Seq(32, 5));
  auto& c = *cp;
  Bytes plain = Seq(4096, 1);
  Bytes want = plain;
  ASSERT_TRUE(c.EncryptInPlace(want));
  std::vector<std::thread> ts;
  // Workers only count mismatches, and the main thread asserts once after joining them. The joins
  // also keep the locals captured by reference alive long enough.
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        Bytes b = plain;
        if (!c.EncryptInPlace(b) || b != want) ++bad;
        if (!c.DecryptInPlace(b) || b != plain) ++bad;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(KeySettings, DefaultsAreDistinctAndSettable) {
  const auto d = DefaultKeySettings();
  EXPECT_NE(d.communication_key, d.pin_hash_key);
  EXPECT_NE(d.communication_key, (std::array<std::uint8_t, 32>{}));
  // Held across the SetKeySettings call below to check that a replacement neither changes nor
  // frees settings already handed out.
  const KeySettings& before = GetKeySettings();
  EXPECT_EQ(before.communication_key, d.communication_key);

  KeySettings mine = d;
  // The cast wraps 255 to 0, so the new pad differs from the default whatever that is.
  mine.pad_byte = static_cast<std::uint8_t>(d.pad_byte + 1);
  mine.pin_hash_key.fill(0x11);
  SetKeySettings(mine);
  EXPECT_EQ(GetKeySettings().pad_byte, mine.pad_byte);
  EXPECT_EQ(GetPINHashKey(), mine.pin_hash_key);
  // The derivation follows the pad in force.
  DefaultVelorinCrypto c;
  auto k = c.SetSalt(Seq(32));
  Bytes block = Seq(32);
  block.resize(64, mine.pad_byte);
  EXPECT_EQ(*k, SHA256(block));
  EXPECT_EQ(before.pad_byte, d.pad_byte) << "earlier references stay valid";
  // Later tests in the same process rely on the defaults. The checks above are EXPECTs, which
  // carry on after a failure; a failing ASSERT would return before this line.
  SetKeySettings(d);
}

}  // namespace
}  // namespace relvane::util::crypto
