/*
 * Checks the byte layout of the thermal records against written-out hex. Two-byte numbers are
 * stored low byte first, so 3200 (0x0C80) becomes 800c, and the signed compensation -50 becomes
 * ce.
 */
#include "proto/command/event/data/thermal.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/record_golden.h"

namespace relvane::proto::command::event::data {
namespace {

const std::vector<test::Golden<ThermalRecords>> kGolden{
    {"face extension", VL2FaceConfigExt{1, 2, {}, 1, 0, 3200, 3800, 2, 1, 0, 1, 1, 1},
     "01 02 0000 01 00 800c d80e 02 01 00 01 01 01"},
    {"region", VL2ThermalCameraROI{30, 25, 50, 55}, "1e00 1900 3200 3700"},
    {"camera, negative compensation", VL2ThermalCameraConfig{100, 98, {30, 25, 50, 55}, 1, -50},
     "64 62 | 1e00 1900 3200 3700 | 01 | ce"},
};

TEST(ThermalRecords, Golden) { test::CheckGolden(kGolden); }

}  // namespace
}  // namespace relvane::proto::command::event::data
