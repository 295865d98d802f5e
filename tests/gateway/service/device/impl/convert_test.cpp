/*
 * Checks how a device's capability record becomes two API messages, a detailed one and a summary.
 * The detailed message is examined by field number through protobuf reflection, so a flag that
 * lands on a neighbouring field shows up as a difference between two sets. The summary is checked
 * by field name, and it depends on the device type and on a separate argument for alphanumeric ids
 * as well as on the record.
 */
#include <cstdint>
#include <set>

#include <gtest/gtest.h>

#include "gateway/service/device/impl/convert.h"

namespace relvane::gateway::service::device::impl {
namespace {

using proto::command::maintenance::data::ExtendedAuthMasks;
using proto::command::maintenance::data::LegacyAuthMasks;
using proto::command::maintenance::data::VL2DeviceCapabilities;

// The bool fields of DeviceCapability by field number.
std::set<int> trueFields(const qnex::device::DeviceCapability& c) {
  std::set<int> out;
  const auto* d = c.GetDescriptor();
  const auto* r = c.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    // The type is tested first because GetBool may only be called on a bool field; protobuf aborts
    // on a mismatch.
    if (f->type() == google::protobuf::FieldDescriptor::TYPE_BOOL && r->GetBool(c, f)) out.insert(f->number());
  }
  return out;
}

// Both ends are included, so range(20, 26) holds seven numbers.
std::set<int> range(int from, int to) {
  std::set<int> s;
  for (int i = from; i <= to; ++i) s.insert(i);
  return s;
}

std::set<int> join(std::initializer_list<std::set<int>> sets) {
  std::set<int> s;
  for (const auto& x : sets) s.insert(x.begin(), x.end());
  return s;
}

// The counter with field number n is given 100 + n, so two counters swapped in the conversion show
// up as two wrong values. The RS485 channels stand outside this pattern and are checked by name.
TEST(ConvertCapabilityTest, CountersKeepTheirOrderAndNumbers) {
  VL2DeviceCapabilities r;
  r.MaxUsers = 101, r.MaxEventLogs = 102, r.MaxImageLogs = 103, r.MaxBlacklists = 104, r.MaxOperators = 105;
  r.MaxCards = 106, r.MaxFaces = 107, r.MaxFingerprints = 108, r.MaxUserNames = 109, r.MaxUserImages = 110;
  r.MaxUserJobs = 111, r.MaxUserPhrases = 112, r.MaxCardsPerUser = 113, r.MaxFacesPerUser = 114;
  r.MaxFingerprintsPerUser = 115, r.MaxInputPorts = 116, r.MaxOutputPorts = 117, r.MaxRelays = 118;
  r.MaxRS485Channels = 255;
  auto c = convertToCapability(r);
  const auto* d = c.GetDescriptor();
  for (int n = 1; n <= 18; ++n) {
    EXPECT_EQ(c.GetReflection()->GetUInt32(c, d->FindFieldByNumber(n)), static_cast<std::uint32_t>(100 + n)) << n;
  }
  EXPECT_EQ(c.maxrs485channels(), 255u);
}

TEST(ConvertCapabilityTest, FlagsLandOnTheirFields) {
  struct Case {
    const char* name;
    void (*fill)(VL2DeviceCapabilities&);
    std::set<int> want;
  };
  // Set bits may outnumber the fields: 0xFF has eight bits and gives the seven fields 20 to 26,
  // and 0x3F has six and gives five. The legacy masks have 2 + 5 + 4 = 11 bits for fields 44 to
  // 54, the extended ones 5 + 5 + 15 + 14 = 39 for fields 55 to 93. Field 38 is expected with the
  // extended masks and not with the legacy ones.
  const Case cases[] = {
      {"feature flags", [](VL2DeviceCapabilities& r) { r.FeatureFlag = 0xFF; }, range(20, 26)},
      {"card technologies", [](VL2DeviceCapabilities& r) { r.CardSupported = 0x3FF; }, range(27, 36)},
      {"card operation only", [](VL2DeviceCapabilities& r) { r.CardSupported = 0x80000000; }, {37}},
      {"feature flags 2", [](VL2DeviceCapabilities& r) { r.FeatureFlag2 = 0x3F; }, range(94, 98)},
      {"legacy masks", [](VL2DeviceCapabilities& r) { r.SetLegacyAuth(LegacyAuthMasks{0x03, 0x1F, 0x0F}); },
       // card, fingerprint? no: MaxFingerprints and MaxFaces are 0
       join({{39, 42, 43}, range(44, 54)})},
      {"extended masks",
       [](VL2DeviceCapabilities& r) { r.SetExtendedAuth(ExtendedAuthMasks{0x1F, 0x1F, 0x7FFF, 0x3FFF}); },
       join({{38}, range(39, 43), range(55, 93)})},
  };
  for (const auto& c : cases) {
    VL2DeviceCapabilities r;
    c.fill(r);
    // Comparing whole sets catches a flag that is wrongly true as well as one that is missing.
    EXPECT_EQ(trueFields(convertToCapability(r)), c.want) << c.name;
  }
}

TEST(ConvertCapabilityInfoTest, SummaryFromRecord) {
  VL2DeviceCapabilities r;
  r.MaxUsers = 5000;
  // A count of 1 is enough to turn a feature on. MaxUserImages and MaxUserJobs stay at 0, so
  // photos and job codes are reported as unsupported.
  r.MaxUserNames = 1;
  r.MaxImageLogs = 1;
  r.FeatureFlag = 0x04;        // WLAN
  r.CardSupported = 0x80;      // SEOS
  r.Auth.CredentialMask = 0x11;  // card and PIN
  auto c = convertToCapabilityInfo(r, 20, false);
  EXPECT_EQ(c.type(), qnex::device::TOLVI_D);
  EXPECT_EQ(c.maxnumofuser(), 5000u);
  EXPECT_TRUE(c.pinsupported());
  EXPECT_TRUE(c.cardsupported());
  EXPECT_FALSE(c.fingersupported());
  EXPECT_FALSE(c.facesupported());
  EXPECT_TRUE(c.seossupported());
  EXPECT_TRUE(c.wlansupported());
  EXPECT_TRUE(c.usernamesupported());
  EXPECT_FALSE(c.userphotosupported());
  EXPECT_FALSE(c.userphrasesupported());
  EXPECT_TRUE(c.imagelogsupported());
  EXPECT_FALSE(c.jobcodesupported());
  EXPECT_FALSE(c.alphanumericidsupported());
  // Always true, whatever the record says.
  for (bool b : {c.card1xsupported(), c.tnasupported(), c.wiegandsupported(), c.wiegandmultisupported(),
                 c.triggeractionsupported(), c.dstsupported(), c.dnssupported(), c.osdpkeysupported()}) {
    EXPECT_TRUE(b);
  }
  // The record and type are the same as above, where the result was false, so the last argument
  // decides.
  EXPECT_TRUE(convertToCapabilityInfo(r, 20, true).alphanumericidsupported());
}

TEST(ConvertCapabilityInfoTest, TypeDecidesVoipRS485ExtAndQR) {
  struct Case {
    std::uint32_t type;
    bool voip, rs485ext, qr;
  };
  const Case cases[] = {
      {9, true, false, false},  {10, true, false, false}, {14, false, true, false}, {30, false, false, false},
      {31, true, false, true},  {32, true, false, false}, {35, true, false, true},  {2, false, false, false},
  };
  // The record stays as constructed for every row, so differences in these three flags can come
  // from the type alone. Types 2 and 30 have none of them.
  VL2DeviceCapabilities r;
  for (const auto& c : cases) {
    auto info = convertToCapabilityInfo(r, c.type, false);
    EXPECT_EQ(info.voipsupported(), c.voip) << c.type;
    EXPECT_EQ(info.rs485extsupported(), c.rs485ext) << c.type;
    EXPECT_EQ(info.qrsupported(), c.qr) << c.type;
  }
}

}  // namespace
}  // namespace relvane::gateway::service::device::impl
