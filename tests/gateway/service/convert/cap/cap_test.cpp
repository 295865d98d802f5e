/*
 * Checks the fixed table that maps a device type number to its user capacity and feature bits. The
 * expected rows are held here as bit masks and compared with GetRow, both for types that have a
 * row and for those that do not. Further tests look up the names given to type numbers, and the
 * API messages that GetCapability builds from the same rows. A change to the table therefore has
 * to be made in the expected rows too.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "gateway/service/convert/cap/cap.h"

namespace relvane::gateway::service::convert::cap {
namespace {

// One expected row; features is the OR of the feature bits, compared as a whole, so an extra bit
// fails just as a missing one does.
struct Case {
  std::int32_t type;
  std::uint32_t maxUsers;
  std::uint32_t features;
};

// Every row written out in full, independently of how the builders derive
// one row from another.
constexpr std::uint32_t kArvenA = kCard | kFinger | kTNA | kWiegand | kWiegandMulti | kTriggerAction | kDNS;
// The same set as kArvenA without kFinger.
constexpr std::uint32_t kTolvi = kCard | kTNA | kWiegand | kWiegandMulti | kTriggerAction | kDNS;
constexpr std::uint32_t kQuentaA = kPIN | kCard | kCard1x | kSEOS | kFinger | kUserName | kWLAN | kTNA | kWiegand |
                                   kWiegandMulti | kTriggerAction | kDST | kDNS | kOSDPKey;
constexpr std::uint32_t kArvenC = kCard | kCard1x | kSEOS | kFinger | kTNA | kWiegand | kWiegandMulti |
                                  kTriggerAction | kDST | kDNS | kOSDPKey;
// Differs from kTolviE below in kJobCode alone.
constexpr std::uint32_t kTolviC = kCard | kCard1x | kSEOS | kTNA | kJobCode | kWiegand | kWiegandMulti |
                                  kTriggerAction | kDST | kDNS | kOSDPKey;
constexpr std::uint32_t kTolviE =
    kCard | kCard1x | kSEOS | kTNA | kWiegand | kWiegandMulti | kTriggerAction | kDST | kDNS | kOSDPKey;
// Has no kCard1x, unlike the other masks here that carry kSEOS.
constexpr std::uint32_t kR8FP = kPIN | kCard | kSEOS | kFinger | kFace | kUserName | kUserPhoto | kUserPhrase | kVOIP |
                                kTNA | kJobCode | kWiegand | kWiegandMulti | kTriggerAction | kDST | kDNS | kOSDPKey;
constexpr std::uint32_t kKendaQR = kPIN | kCard | kCard1x | kSEOS | kUserName | kUserPhoto | kUserPhrase | kImageLog |
                                   kVOIP | kTNA | kJobCode | kWiegand | kWiegandMulti | kTriggerAction | kDST | kDNS |
                                   kOSDPKey | kQR;

// Variants are a base mask with bits added or cleared: row 34 takes kKendaQR, clears kQR and
// kVOIP, then adds kFinger. The cast before ~ makes the complement a 32-bit unsigned value, which
// keeps all other bits when ANDed. Rows such as 6 and 7, with zero users and no features, are
// still rows and must be found.
const std::vector<Case> kRows = {
    {1, 5000, kArvenA},
    {2, 5000, kArvenA},
    {3, 5000, kArvenA | kPIN},
    {4, 40000, kTolvi},
    {5, 50000, kTolvi},
    {6, 0, 0},
    {7, 0, 0},
    {8, 500000, kQuentaA},
    {9, 500000, kQuentaA | kUserPhoto | kImageLog | kVOIP | kJobCode},
    {10, 30000, kPIN | kCard | kCard1x | kSEOS | kFace | kUserName | kUserPhoto | kUserPhrase | kWLAN | kImageLog |
                    kVOIP | kTNA | kJobCode | kWiegand | kWiegandMulti | kTriggerAction | kDST | kDNS | kOSDPKey},
    {11, 0, 0},
    {12, 500000, kPIN | kCard | kCard1x | kFinger | kUserName | kTNA | kJobCode | kWiegand | kWiegandMulti |
                     kTriggerAction | kDST | kDNS | kOSDPKey},
    {13, 500000, kArvenC},
    {14, 500000, kWiegand | kWiegandMulti | kTriggerAction | kDST | kDNS | kOSDPKey | kRS485Ext},
    {15, 0, 0},
    {16, 0, 0},
    {17, 500000, kArvenC & ~static_cast<std::uint32_t>(kOSDPKey)},
    {18, 10000, kPIN | kCard | kCard1x | kSEOS | kFinger | kUserName | kTNA | kJobCode | kWiegand | kWiegandMulti |
                    kTriggerAction | kDST | kDNS | kOSDPKey},
    {19, 80000, kTolviC},
    {21, 5000, kCard | kCard1x | kSEOS | kFinger | kTNA | kOSDPKey},
    {22, 50000, kTolviE},
    {24, 50000, kTolviE | kPIN},
    {25, 30000, kPIN | kCard | kCard1x | kSEOS | kFace | kUserName | kUserPhrase | kWLAN | kTNA | kJobCode | kWiegand |
                    kWiegandMulti | kTriggerAction | kDST | kDNS | kOSDPKey},
    {26, 80000, kTolviC | kPIN},
    {29, 100000, kR8FP},
    {30, 100000, kR8FP & ~static_cast<std::uint32_t>(kFinger)},
    {31, 500000, kKendaQR},
    {32, 500000, kKendaQR & ~static_cast<std::uint32_t>(kQR)},
    {34, 500000, (kKendaQR & ~static_cast<std::uint32_t>(kQR | kVOIP)) | kFinger},
    {35, 100000, kKendaQR | kWLAN},
    {38, 500000, kQuentaA},
};

TEST(StaticCapabilityTable, EveryRowHoldsItsCapacityAndFeatures) {
  for (const auto& c : kRows) {
    auto row = GetRow(c.type);
    ASSERT_TRUE(row.has_value()) << "type " << c.type;
    EXPECT_EQ(row->maxNumOfUser, c.maxUsers) << "type " << c.type;
    // The XOR leaves exactly the bits on which the two masks disagree, so the message shows the
    // wrong features directly instead of two long masks.
    EXPECT_EQ(row->features, c.features) << "type " << c.type << " differs by 0x" << std::hex
                                          << (row->features ^ c.features);
  }
}

// Together with kRows, this list accounts for each number from 0 to 39, so giving a row to a type
// listed here means moving it to kRows. Negative and far too large numbers must also give an empty
// result.
TEST(StaticCapabilityTable, TypesWithoutRowGiveNothing) {
  for (std::int32_t t : {0, 20, 23, 27, 28, 33, 36, 37, 39, 128, 255, -1, 1000}) {
    EXPECT_FALSE(GetRow(t).has_value()) << "type " << t;
  }
}

// Runs over all expected rows, so a bit that leaks into a derived row is caught: 32 and 34 build
// on the same mask as 31 but must not keep kQR.
TEST(StaticCapabilityTable, OnlyNerraHasExtendedRs485AndOnlyKendaQrAndQuentaDHaveQr) {
  for (const auto& c : kRows) {
    auto row = GetRow(c.type);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Has(kRS485Ext), c.type == 14) << c.type;
    EXPECT_EQ(row->Has(kQR), c.type == 31 || c.type == 35) << c.type;
  }
  EXPECT_FALSE(GetRow(14)->Has(kTNA));
}

// A name does not depend on having a row: 20 and 128 have no row and are still named. Numbers
// without a name, such as 27 and 36, come back as their decimal text.
TEST(StaticCapabilityTable, ApiTypeNamesForUnsupportedTypes) {
  EXPECT_EQ(ApiTypeName(20), "TOLVI_D");
  EXPECT_EQ(ApiTypeName(36), "36");
  EXPECT_EQ(ApiTypeName(27), "27");
  EXPECT_EQ(ApiTypeName(128), "RS485_SLAVE");
  EXPECT_EQ(ApiTypeName(35), "QUENTA_D");
}

}  // namespace
}  // namespace relvane::gateway::service::convert::cap

namespace relvane::gateway::service::convert::cap {
namespace {

// GetCapability turns the row's bits into the message's boolean fields. The row for type 3 is that
// of type 1 plus kPIN, so the PIN field tells the two apart.
TEST(StaticCapabilityTable, MessagesCarryTheRowAndAreIndependent) {
  auto a = GetCapability(3);
  auto b = GetCapability(3);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->maxnumofuser(), 5000u);
  EXPECT_TRUE(a->pinsupported());
  EXPECT_TRUE(a->cardsupported());
  EXPECT_TRUE(a->fingersupported());
  EXPECT_FALSE(a->card1xsupported());
  EXPECT_FALSE(a->alphanumericidsupported());
  EXPECT_EQ(a->type(), qnex::device::UNDEFINED) << "the caller fills the type";
  a->set_pinsupported(false);
  EXPECT_TRUE(b->pinsupported()) << "every lookup builds a new message";
  // Looked up after one message was changed, to show that the row for type 1 still lacks the PIN
  // feature.
  EXPECT_FALSE(GetCapability(1)->pinsupported());

  auto nerra = GetCapability(14);
  ASSERT_TRUE(nerra);
  EXPECT_TRUE(nerra->rs485extsupported());
  EXPECT_FALSE(nerra->tnasupported());
  auto kfp = GetCapability(34);
  EXPECT_TRUE(kfp->fingersupported());
  EXPECT_FALSE(kfp->voipsupported());
  EXPECT_TRUE(GetCapability(35)->qrsupported());
  EXPECT_TRUE(GetCapability(35)->wlansupported());

  auto pelmar = GetCapability(6);
  ASSERT_TRUE(pelmar) << "a row with every feature off is still a row";
  // Fields at their default value take no bytes, so a size of zero shows in one check that no
  // feature or capacity was set.
  EXPECT_EQ(pelmar->ByteSizeLong(), 0u);
  EXPECT_FALSE(GetCapability(20));
}

}  // namespace
}  // namespace relvane::gateway::service::convert::cap
