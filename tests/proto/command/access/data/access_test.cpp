/*
 * Compares the access records with their exact bytes on the wire. The builders fill a few slots of
 * each record, and the golden table pairs the results with hex in which integers are little-endian
 * and unused slots are zeros.
 */
#include <gtest/gtest.h>

#include <vector>

#include "proto/command/access/data/access.h"
#include "tests/support/record_golden.h"

namespace relvane::proto::command::access::data {
namespace {

using util::record::FixedText;

VL2AccessGroup Group() {
  VL2AccessGroup g;
  g.ID = 7;
  g.Name = FixedText<144>::Of("Lobby");
  g.NumAccessLevels = 2;
  g.AccessLevels[0] = 1;
  g.AccessLevels[1] = 0x01020304;
  return g;
}

VL2AccessLevel Level() {
  VL2AccessLevel l;
  l.ID = 0x0A0B0C0D;
  l.Name = FixedText<144>::Of("Day");
  l.NumDoorSchedules = 1;
  l.DoorSchedules[0] = {.DoorID = 3, .ScheduleID = 0x11};
  return l;
}

VL2FloorLevel FloorLevel() {
  VL2FloorLevel l;
  l.ID = 9;
  l.Name = FixedText<144>::Of(std::string(144, 'x'));
  l.NumFloorSchedules = 128;
  // Using the last of 128 slots shows that the array is written in full: at 12 bytes a slot, 127 *
  // 12 = 1524 zero bytes come before it. The floor index is followed by two padding bytes.
  l.FloorSchedules[127] = {.LiftID = 2, .FloorIndex = 0x0102, .ScheduleID = 5};
  return l;
}

const std::vector<test::Golden<AccessRecords>> kGolden{
    {"group 7, two levels", Group(), "07000000 | 4c6f626279 00*139 | 02 | 000000 | 01000000 04030201 00*504"},
    {"door schedule", VL2DoorSchedule{.DoorID = 0x100, .ScheduleID = 2}, "00010000 02000000"},
    {"level with one door", Level(), "0d0c0b0a | 446179 00*141 | 01 | 000000 | 03000000 11000000 00*1016"},
    {"floor schedule", VL2FloorSchedule{.LiftID = 4, .FloorIndex = 0xFFFE, .ScheduleID = 6},
     "04000000 feff 0000 06000000"},
    {"floor level, name fills the field, last slot used", FloorLevel(),
     "09000000 | 78*144 | 80 | 000000 | 00*1524 02000000 0201 0000 05000000"},
};

TEST(AccessRecords, Golden) { test::CheckGolden(kGolden); }

}  // namespace
}  // namespace relvane::proto::command::access::data
