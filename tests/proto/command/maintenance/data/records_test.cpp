/*
 * Checks the maintenance records and the answers drawn from them. Capability records are compared
 * with fixed bytes, then single bits are set to see which support tests they turn on; the
 * authentication answers depend on whether the legacy or the extended masks were set last, and on
 * the credential mask. The rest covers the printed names of device types and statuses, and the
 * resource payloads, in which a 12-byte header goes before each item's data.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "proto/command/maintenance/data/capability.h"
#include "proto/command/maintenance/data/resource.h"
#include "proto/command/maintenance/data/type.h"
#include "tests/support/record_golden.h"

namespace relvane::proto::command::maintenance::data {
namespace {

using util::conv::Bytes;

// The limits all differ, so two fields swapped in the layout would change the golden bytes.
// MaxUsers has four different bytes to show the byte order: 0x01020304 comes out as 04 03 02 01.
VL2DeviceCapabilities Capabilities() {
  VL2DeviceCapabilities c;
  c.MaxUsers = 0x01020304;
  c.MaxEventLogs = 5;
  c.MaxImageLogs = 6;
  c.MaxBlacklists = 7;
  c.MaxOperators = 8;
  c.MaxCards = 9;
  c.MaxFaces = 10;
  c.MaxFingerprints = 11;
  c.MaxUserNames = 12;
  c.MaxUserImages = 13;
  c.MaxUserJobs = 14;
  c.MaxUserPhrases = 15;
  c.MaxCardsPerUser = 16;
  c.MaxFacesPerUser = 17;
  c.MaxFingerprintsPerUser = 18;
  c.MaxInputPorts = 19;
  c.MaxOutputPorts = 20;
  c.MaxRelays = 21;
  c.MaxRS485Channels = 22;
  c.FeatureFlag = 0x80;
  c.CardSupported = 0x80000201;
  c.SetExtendedAuth({0x11, 0x22, 0x33, 0x44});
  c.Auth.CredentialMask = 0x1F;
  c.FeatureFlag2 = 0x21;
  return c;
}

// Four 32-bit masks, low byte first, in the order face, fingerprint, card, ID. The three goldens
// that hold them share this text.
constexpr const char* kExtendedMasksHex = "11000000 22000000 33000000 44000000";

const std::vector<test::Golden<CapabilityRecords>> kCapabilityGolden{
    {"legacy masks", LegacyAuthMasks{1, 2, 3}, "01 02 03"},
    {"extended masks", ExtendedAuthMasks{0x11, 0x22, 0x33, 0x44}, kExtendedMasksHex},
    // Two unused bytes after the credential mask.
    {"auth", Capabilities().Auth, std::string("01 1f 0000 ") + kExtendedMasksHex},
    {"capabilities", Capabilities(),
     std::string("04030201 05000000 06000000 07000000 08000000 09000000 0a000000 0b000000 0c000000 0d000000"
                 " 0e000000 0f000000 | 10 11 12 13 14 15 16 | 80 | 01020080 | 01 1f 0000 ") +
         kExtendedMasksHex + " | 21"},
};

TEST(DeviceCapabilities, Golden) { test::CheckGolden(kCapabilityGolden); }

TEST(DeviceCapabilities, ExtraBytesAndTheUnusedBytesAreNotPartOfTheRecord) {
  const auto c = Capabilities();
  Bytes b = util::record::Encode(c);
  ASSERT_EQ(b.size(), VL2DeviceCapabilities::kSize);
  // The twelve 32-bit limits end at 48, the seven one-byte limits at 55, the feature flag at 56
  // and the card bits at 60. The auth part starts there with two used bytes, so 62 is the first
  // unused one. A decoder that kept it, or refused the extra byte at the end, would fail here.
  b[62] = 0xEE;
  b.push_back(0x99);
  EXPECT_EQ(*util::record::Decode<VL2DeviceCapabilities>(b), c);
}

TEST(DeviceCapabilities, FeatureAndCardBits) {
  VL2DeviceCapabilities c;
  c.FeatureFlag = 0x80;
  EXPECT_TRUE(c.VoipExSupported());
  EXPECT_FALSE(c.FaceExSupported());
  EXPECT_FALSE(c.CameraSupported());
  c.FeatureFlag = 0x01;
  EXPECT_TRUE(c.CameraSupported());

  // The top bit tells only that card operation is in use. It must not make any single card type
  // look supported, which the loop below checks.
  c.CardSupported = 0x80000000;
  EXPECT_TRUE(c.UseCardOperation());
  for (bool b : {c.EMCardSupported(), c.HIDProxCardSupported(), c.MifareFelicaCardSupported(),
                 c.IClassCardSupported(), c.ClassicPlusCardSupported(), c.DesFireEV1CardSupported(),
                 c.SRSECardSupported(), c.SEOSCardSupported(), c.NFCSupported(), c.BLESupported()}) {
    EXPECT_FALSE(b);
  }
  // Bit 9 is BLE alone; NFC has a bit of its own.
  c.CardSupported = 0x200;
  EXPECT_TRUE(c.BLESupported());
  EXPECT_FALSE(c.NFCSupported());

  c.FeatureFlag2 = 0x20;
  EXPECT_TRUE(c.RtspSupported());
  EXPECT_FALSE(c.QrAsCSNSupported());
  c.FeatureFlag2 = 0x08;
  EXPECT_TRUE(c.SmartCardByteOrderSupported());
}

TEST(DeviceCapabilities, CredentialMaskWinsOverTheMasks) {
  VL2DeviceCapabilities c;
  // Every mask is full, so each input the credential mask leaves out must be refused against what
  // the masks say.
  c.SetExtendedAuth({0xFF, 0xFF, 0xFFFF, 0xFFFF});
  c.Auth.CredentialMask = 0x01;
  EXPECT_TRUE(c.CardInputSupported());
  EXPECT_FALSE(c.FingerprintInputSupported());
  EXPECT_FALSE(c.FaceInputSupported());
  EXPECT_FALSE(c.IdInputSupported());
  EXPECT_FALSE(c.PINInputSupported());
  // 0x1E is the other four of the five low bits, so each answer flips from the case above.
  c.Auth.CredentialMask = 0x1E;
  EXPECT_FALSE(c.CardInputSupported());
  EXPECT_TRUE(c.FingerprintInputSupported());
  EXPECT_TRUE(c.FaceInputSupported());
  EXPECT_TRUE(c.IdInputSupported());
  EXPECT_TRUE(c.PINInputSupported());
}

TEST(DeviceCapabilities, LegacyMasks) {
  VL2DeviceCapabilities c;
  // The legacy biometric mask does not tell fingers from faces, so the limits decide: with room
  // for 1000 faces and no fingerprints, the same bit means face input only.
  c.MaxFingerprints = 0;
  c.MaxFaces = 1000;
  c.SetLegacyAuth({0x01, 0, 0});
  EXPECT_TRUE(c.FaceInputSupported());
  EXPECT_FALSE(c.FingerprintInputSupported());
  EXPECT_TRUE(c.LegacyBiometricOnlySupported());
  EXPECT_FALSE(c.ExtendedFaceOnlySupported()) << "extended tests are false in legacy mode";
  // The masks are read back as an optional value, empty for the form that is not in use, so a
  // caller must check before reading.
  EXPECT_FALSE(c.ExtendedAuth().has_value());
  EXPECT_EQ(*c.LegacyAuth(), (LegacyAuthMasks{0x01, 0, 0}));

  // Card plus PIN in the legacy card mask does not count as PIN input.
  c.SetLegacyAuth({0, 0x04, 0});
  EXPECT_TRUE(c.LegacyCardPINSupported());
  EXPECT_TRUE(c.CardInputSupported());
  EXPECT_FALSE(c.PINInputSupported());

  struct IdCase {
    std::uint8_t mask;
    bool pin;
  };
  // Unlike the card mask, the ID mask does count towards PIN input, but only for modes that
  // involve a PIN. ID input itself holds for every one of these masks.
  for (auto [mask, pin] : {IdCase{0x01, false}, IdCase{0x02, true}, IdCase{0x10, true}, IdCase{0x20, false}}) {
    c.SetLegacyAuth({0, 0, mask});
    EXPECT_EQ(c.PINInputSupported(), pin) << int(mask);
    EXPECT_TRUE(c.IdInputSupported());
  }
  // Biometric and PIN together is a mode apart from biometric or PIN; a bit for one must not
  // answer for the other.
  c.SetLegacyAuth({0, 0, 0x08});
  EXPECT_TRUE(c.LegacyIdBiometricPINSupported());
  EXPECT_FALSE(c.LegacyIdBiometricOrPINSupported());
}

TEST(DeviceCapabilities, ExtendedMasks) {
  VL2DeviceCapabilities c;
  // Bit 3 of the card mask is card plus PIN. Here it counts as PIN input too, where the legacy
  // card mask's PIN mode does not.
  c.SetExtendedAuth({0, 0, 1u << 3, 0});
  EXPECT_TRUE(c.ExtendedAuthSupported());
  EXPECT_TRUE(c.CardInputSupported());
  EXPECT_TRUE(c.PINInputSupported());
  EXPECT_TRUE(c.ExtendedCardPINSupported());
  EXPECT_FALSE(c.ExtendedCardOnlySupported());
  EXPECT_FALSE(c.LegacyAuth().has_value());
  // With extended masks in use, every legacy test must answer false rather than read the extended
  // bits as legacy ones.
  for (bool b : {c.LegacyBiometricOnlySupported(), c.LegacyBiometricPINSupported(), c.LegacyCardOnlySupported(),
                 c.LegacyCardBiometricSupported(), c.LegacyCardPINSupported(), c.LegacyCardBiometricOrPINSupported(),
                 c.LegacyCardBiometricPINSupported(), c.LegacyIdBiometricSupported(), c.LegacyIdPINSupported(),
                 c.LegacyIdBiometricOrPINSupported(), c.LegacyIdBiometricPINSupported()}) {
    EXPECT_FALSE(b);
  }

  // PIN input comes from exactly the modes that involve a PIN.
  struct Case {
    ExtendedAuthMasks m;
    bool pin;
  };
  const Case cases[] = {
      {{1u << 2, 0, 0, 0}, true},  {{1u << 1, 0, 0, 0}, false}, {{0, 1u << 4, 0, 0}, true},
      {{0, 1u << 0, 0, 0}, false}, {{0, 0, 1u << 14, 0}, true}, {{0, 0, 1u << 10, 0}, false},
      {{0, 0, 1u << 8, 0}, false}, {{0, 0, 0, 1u << 13}, true}, {{0, 0, 0, 1u << 9}, false},
      {{0, 0, 0, 1u << 7}, false}, {{0, 0, 0, 1u << 2}, true},
  };
  for (const auto& k : cases) {
    // The same record is used for all rows, so setting masks must replace the old ones: if bits
    // were merged, the PIN mode of the first row would make the second row true.
    c.SetExtendedAuth(k.m);
    EXPECT_EQ(c.PINInputSupported(), k.pin) << k.m.FaceAuthMask << " " << k.m.FingerprintAuthMask << " "
                                            << k.m.CardAuthMask << " " << k.m.IdAuthMask;
  }
  c.SetExtendedAuth({0, 0x10, 0, 1u << 13});
  EXPECT_TRUE(c.ExtendedFingerprintFacePINSupported());
  EXPECT_TRUE(c.ExtendedIdFingerprintFaceOrPINSupported());
  EXPECT_TRUE(c.FingerprintInputSupported());
  // Both modes set above involve a face, yet neither sits in the face mask, and face input is not
  // inferred from them.
  EXPECT_FALSE(c.FaceInputSupported());
}

TEST(DeviceTypeStatus, PrintedForms) {
  struct TypeCase {
    std::uint32_t v;
    const char* want;
  };
  // Numbers without a name, whether gaps such as 27 and 34 or past the named range such as 256,
  // print as the number, so an unknown device type can still be told from the log.
  for (auto [v, want] : {TypeCase{20, "VL2_TOLVI_D"}, TypeCase{0, "VL2_UNDEFINED"}, TypeCase{5, "VL2_TOLVI_B"},
                         TypeCase{29, "VL2_DRAVIN_R8_FP"}, TypeCase{33, "VL2_INPUT_UNIT_A"},
                         TypeCase{34, "Type(34)"}, TypeCase{35, "Type(35)"}, TypeCase{38, "Type(38)"},
                         TypeCase{27, "Type(27)"}, TypeCase{128, "VL2_RS485_SLAVE"}, TypeCase{255, "VL2_UNKNOWN"},
                         TypeCase{256, "Type(256)"}}) {
    EXPECT_EQ(String(static_cast<Type>(v)), want);
    EXPECT_EQ(fmt::format("{}", static_cast<Type>(v)), want);
  }
  struct StatusCase {
    std::int32_t v;
    const char* want;
  };
  // The status is signed, so -1 must print as -1 and not as a large unsigned number.
  for (auto [v, want] : {StatusCase{0, "DISCONNECTED"}, StatusCase{1, "TCP_CONNECTED"}, StatusCase{2, "TLS_CONNECTED"},
                         StatusCase{256, "TCP_CANNOT_CONNECT"}, StatusCase{257, "TCP_NOT_ALLOWED"},
                         StatusCase{512, "TLS_CANNOT_CONNECT"}, StatusCase{513, "TLS_NOT_ALLOWED"},
                         StatusCase{3, "Status(3)"}, StatusCase{-1, "Status(-1)"}}) {
    EXPECT_EQ(String(static_cast<Status>(v)), want);
    EXPECT_EQ(fmt::format("{}", static_cast<Status>(v)), want);
  }
}

const std::vector<test::Golden<ResourceRecords>> kResourceGolden{
    {"PNG header", VL2ResourceHeader{2, kResourceTagPNG, 20}, "02000000 504e4700 14000000"},
};

TEST(ResourceRecords, Golden) { test::CheckGolden(kResourceGolden); }

TEST(ResourcePayload, SlideImagesSkipEmptyItems) {
  std::vector<Bytes> items{Bytes(10, 0xA), Bytes{}, Bytes(20, 0xB)};
  // The index argument, 99, is not used for slides: each header carries the item's own position.
  // The size is 12 + 10 + 12 + 20 = 54, with nothing at all for the empty item.
  Bytes p = GetResourcePayload(ResourceType::SLIDE_IMAGES, 99, 3, items);
  ASSERT_EQ(p.size(), 54u);
  util::conv::ByteReader r(p);
  VL2ResourceHeader h;
  ASSERT_TRUE(util::record::DecodeFrom(r, h));
  EXPECT_EQ(h, (VL2ResourceHeader{0, kResourceTagPNG, 10}));
  auto first = *r.Raw(10);
  EXPECT_EQ(Bytes(first.begin(), first.end()), items[0]);
  ASSERT_TRUE(util::record::DecodeFrom(r, h));
  // The index is 2, not 1: a skipped item still keeps its number, so the later slides do not move
  // up.
  EXPECT_EQ(h, (VL2ResourceHeader{2, kResourceTagPNG, 20}));
  auto rest = r.Rest();
  EXPECT_EQ(Bytes(rest.begin(), rest.end()), items[2]);
  // count limits the items used.
  EXPECT_EQ(GetResourcePayload(ResourceType::SLIDE_IMAGES, 0, 1, items).size(), 22u);
}

TEST(ResourcePayload, SingleItemTypes) {
  std::vector<Bytes> one{Bytes(1000, 0x5)};
  // The count of 0 does not matter for a type with a single item; the item is still sent.
  Bytes p = GetResourcePayload(ResourceType::SOUND, 7, 0, one);
  ASSERT_EQ(p.size(), 1012u);
  // The header is the index, a four-letter tag and the size, low byte first: 1000 is 0x03E8, so E8
  // 03 00 00.
  EXPECT_EQ(Bytes(p.begin(), p.begin() + 12),
            (Bytes{7, 0, 0, 0, 'W', 'A', 'V', 'E', 0xE8, 0x03, 0, 0}));

  std::vector<Bytes> two{Bytes{'h', 'i'}, Bytes{'x'}};
  // Only the first item is used, even with a count of 2, and here the index argument does go into
  // the header.
  EXPECT_EQ(GetResourcePayload(ResourceType::NOTICE, 1, 2, two),
            (Bytes{1, 0, 0, 0, 'T', 'E', 'X', 'T', 2, 0, 0, 0, 'h', 'i'}));
  EXPECT_EQ(GetResourcePayload(ResourceType::BACKGROUND_IMAGE, 3, 1, two),
            (Bytes{3, 0, 0, 0, 'P', 'N', 'G', 0, 2, 0, 0, 0, 'h', 'i'}));
}

TEST(ResourcePayload, EmptyForLanguagePacksUnknownTypesAndBrokenLimits) {
  // The item has data, so an empty payload below comes from the type or the count and not from an
  // empty item.
  std::vector<Bytes> one{Bytes(5, 1)};
  EXPECT_TRUE(GetResourcePayload(ResourceType::LANGUAGE_PACK, 0, 1, one).empty());
  EXPECT_TRUE(GetResourcePayload(static_cast<ResourceType>(9), 0, 1, one).empty());
  EXPECT_TRUE(GetResourcePayload(ResourceType::SOUND, 0, 1, std::vector<Bytes>{}).empty());
  // A count of 2 with one item gives nothing at all, rather than the one slide that is there.
  EXPECT_TRUE(GetResourcePayload(ResourceType::SLIDE_IMAGES, 0, 2, one).empty());
}

}  // namespace
}  // namespace relvane::proto::command::maintenance::data
