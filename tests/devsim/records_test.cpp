#include <gtest/gtest.h>

#include "tests/support/record_golden.h"
#include "tools/devsim/records.h"
#include "tools/devsim/state.h"

namespace relvane::tools::devsim {
namespace {

// The record a simulated device pushes, byte for byte; the entity travels as
// given, cut to its 32 bytes.
TEST(DevsimRecords, EventRecordTakesTheEntityAsGiven) {
  EXPECT_EQ(EventRecord(7, 0x5F000000, 1001, 0x1000, "u1", 3, 1),
            test::Hex("07000000 0000005f e9030000 | 7531 00*30 | 0010 03 01"));
  auto long32 = EventRecord(1, 2, 3, 4, std::string(40, 'x'));
  ASSERT_EQ(long32.size(), kEventRecordSize);
  auto back = util::record::Decode<proto::command::event::data::VL2Event>(long32);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::string(back->EntityID.begin(), back->EntityID.end()), std::string(32, 'x'));
}

// The simulator's default capability record, byte for byte: a card and
// fingerprint terminal with extended authentication masks.
TEST(DevsimRecords, DefaultCapabilities) {
  EXPECT_EQ(test::HexOf(DefaultCapabilities()),
            test::HexOf(test::Hex("10270000 a0860100 00000000 e8030000 0a000000 10270000 00000000 204e0000 10270000"
                                  " 00000000 00000000 00000000 | 08 00 0a 02 02 01 01 | 08 | 05000000 |"
                                  " 01 1b 0000 | 00000000 1d000000 4d000000 26000000 | 02")));
}

}  // namespace
}  // namespace relvane::tools::devsim
