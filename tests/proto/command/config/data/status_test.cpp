/*
 * Pins the byte layout of the LED and buzzer status records and of the configuration that holds
 * them, by checking a small golden table. The same LED entry is tested alone and inside the full
 * record, so its bytes appear in two expected strings.
 */
#include "proto/command/config/data/status.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/record_golden.h"

namespace relvane::proto::command::config::data {
namespace {

// Count 70000 arrives cut to 16 bits, as the service writes it.
const VL2LEDStatus kFailLED{1, 0, 4464, {VL2LEDSignal{1, 0, 500, 0}}};

VL2StatusConfig FailOnly() {
  VL2StatusConfig c;
  // Entries take 22 bytes, so index 8 starts at offset 176, and the six empty LED entries after it
  // give the run of 132 zeros.
  c.LEDState[8] = kFailLED;
  return c;
}

const std::vector<test::Golden<StatusRecords>> kGolden{
    {"led entry", kFailLED, "01 | 00 | 7011 | 01 00 f401 0000 | 00*12"},
    {"buzzer entry", VL2BuzzerStatus{1, 0, 2, {VL2BuzzerSignal{3, 1, 100, 50}}},
     "01 | 00 | 0200 | 03 01 6400 3200 | 00*12"},
    {"config: the fail state's LED only", FailOnly(),
     "00*176 | 01 00 7011 01 00 f401 0000 00*12 | 00*132 | 00*32 | 00*330 | 00 | 00*31"},
};

TEST(StatusRecords, Golden) { test::CheckGolden(kGolden); }

}  // namespace
}  // namespace relvane::proto::command::config::data
