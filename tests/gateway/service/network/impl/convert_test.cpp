/*
 * Takes one WLAN message through validation, conversion to the fixed-size device record and back
 * again. The steps run in order on the same message, so each one inherits the fields that earlier
 * steps set and has to replace any that would still be at fault.
 */
#include <gtest/gtest.h>

#include <string>

#include "gateway/service/network/impl/convert_wlan.h"
#include "tests/support/record_golden.h"
#include "util/record/record.h"

namespace relvane::gateway::service::network::impl {
namespace {

using qnex::network::WLANConfig;

TEST(WLANConfig, ValidationAndConversion) {
  WLANConfig c;
  c.set_essid(std::string(32, 'n'));
  c.set_authkey(std::string(64, 'k'));
  EXPECT_TRUE(validateWLANConfig(&c));
  // Measured as the field holds them: without surrounding white space.
  c.set_essid(std::string(32, 'n') + " ");
  EXPECT_TRUE(validateWLANConfig(&c));
  // The trailing space made the field 33 bytes, yet it passed: the 32 bytes left after trimming
  // are what is measured and stored.
  EXPECT_EQ(convertToVL2WLANConfig(c)->ESSID.Held(), std::string(32, 'n'));
  c.set_essid(std::string(33, 'n'));
  auto st = validateWLANConfig(&c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "SSID is too long " + std::string(32, 'n') + "... (33 bytes): 33 > 32");
  c.set_essid(std::string("net\0work", 8));
  EXPECT_EQ(validateWLANConfig(&c).error().Text(), "SSID holds a zero byte: net\\0work");
  std::string threeBytes;
  for (int i = 0; i < 11; ++i) threeBytes += "\xE2\x82\xAC";  // 11 characters, 33 bytes
  c.set_essid(threeBytes);
  // Refused with only 11 characters, because the limit of 32 counts bytes.
  EXPECT_FALSE(validateWLANConfig(&c));
  // Clears the 33-byte name so that the key is the only field at fault.
  c.set_essid("");
  c.set_authkey(std::string(65, 'k'));
  st = validateWLANConfig(&c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Auth key is too long: 65 > 64");
  EXPECT_EQ(validateWLANConfig(nullptr).error().Text(), "WLAN config should not be null");

  c.set_enabled(true);
  c.set_opmode(static_cast<qnex::network::WLANOperationMode>(2));
  c.set_authtype(qnex::network::WLAN_AUTH_WPA2_PSK);
  // In a one-byte field 260 would be cut to 4, a different encryption type, so the conversion has
  // to fail instead.
  c.set_enctype(static_cast<qnex::network::WLANEncryptionType>(260));
  c.set_essid(std::string(32, 'n'));
  c.set_authkey("secret");
  EXPECT_EQ(convertToVL2WLANConfig(c).error().Text(), "Too large encType: 260 > 255");
  c.set_enctype(static_cast<qnex::network::WLANEncryptionType>(255));
  auto rec = *convertToVL2WLANConfig(c);
  // Four one-byte fields come first, then 32 bytes of name, 64 of key (6 used, 58 zero) and 32
  // zero bytes.
  EXPECT_EQ(test::HexOf(util::record::Encode(rec)), test::HexOf(test::Hex("01 02 03 ff | 6e*32 | 736563726574 00*58 | 00*32")));
  auto back = convertToWLANConfig(rec);
  EXPECT_EQ(back.essid(), std::string(32, 'n')) << "a full field reads back whole";
  EXPECT_EQ(back.authkey(), "secret") << "the key is returned";
  rec.Enabled = 2;
  EXPECT_FALSE(convertToWLANConfig(rec).enabled());
}

}  // namespace
}  // namespace relvane::gateway::service::network::impl
