/*
 * Checks the requests that manage zones: a table holds one call of a builder per row, with the
 * command, the header fields and the payload expected of it, and one loop compares them all. The
 * zone kind passed to a builder selects the command. The rows also keep apart requests that look
 * alike, above all an empty list and a request for everything.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/command/zone/zone.h"
#include "proto/packet/cmd/cmd.h"
#include "tests/support/record_golden.h"

namespace relvane::proto::command::zone {
namespace {

using util::conv::Bytes;

// Every request of every kind, as the device receives it.
TEST(ZoneRequests, HeadersAndPayloads) {
  const std::vector<std::uint32_t> two{5, 9};
  const std::vector<std::uint32_t> none;
  struct Want {
    const char* name;
    proto::packet::SimplePacket got;
    cmd::Command command;
    std::uint16_t code;
    std::uint16_t totalNo;
    std::uint32_t param1;
    std::uint32_t param2;
    std::string payload;
  };
  // A request naming no zone or user keeps Code 0 and TotalNo 1, with Param1 0; the delete-all and
  // clear-all forms have Code 1 and TotalNo 0. Mixing them up would turn a request for nothing
  // into one for everything. For alarm and arm requests Code is the switch itself, 1 for on. In a
  // clear request Param1 counts the users and Param2 is the zone id, which the row without users
  // shows: 0 and 3. In a status request Param2 is the zone type, 6 for lift zones.
  const std::vector<Want> cases = {
      {"add two fire zones", request::Add(7, kFireAlarm, 2, Bytes(1088, 0)), cmd::VL2_CMD_SET_FIRE_ALARM_ZONE, 0, 1, 2,
       0, "00*1088"},
      {"get every lift zone", request::Get(7, kLiftLock), cmd::VL2_CMD_GET_LIFT_LOCK_UNLOCK_ZONE, 1, 1, 0, 0, ""},
      {"delete two", request::Delete(7, kScheduledLock, two), cmd::VL2_CMD_DEL_SCHEDULED_LOCK_ZONE, 0, 1, 2, 0,
       "05000000 09000000"},
      {"delete none is no delete-all", request::Delete(7, kAPB, none), cmd::VL2_CMD_DEL_APB_ZONE, 0, 1, 0, 0, ""},
      {"delete all", request::DeleteAll(7, kInterlock), cmd::VL2_CMD_DEL_INTERLOCK_ZONE, 1, 0, 0, 0, ""},
      {"clear users: their ids as given (white space kept, the whole field, empty)",
       request::Clear(7, kAPB, 3, {"  ab ", std::string(32, 'x'), ""}), cmd::VL2_CMD_CLEAR_APB_ACCESS_RECORD, 0, 1, 3,
       3, "2020616220 00*27 | 78*32 | 00*32"},
      {"clear no user is no clear-all", request::Clear(7, kTimedAPB, 3, {}),
       cmd::VL2_CMD_CLEAR_TIMED_APB_ACCESS_RECORD, 0, 1, 0, 3, ""},
      {"clear all", request::ClearAll(7, kTimedAPB, 3), cmd::VL2_CMD_CLEAR_TIMED_APB_ACCESS_RECORD, 1, 0, 0, 3, ""},
      {"alarm on", request::SetAlarm(7, kIntrusionAlarm, two, true), cmd::VL2_CMD_SET_INTRUSION_ALARM_ZONE_ALARM, 1,
       1, 2, 0, "05000000 09000000"},
      {"alarm off", request::SetAlarm(7, kFireAlarm, two, false), cmd::VL2_CMD_SET_FIRE_ALARM_ZONE_ALARM, 0, 1, 2, 0,
       "05000000 09000000"},
      {"arm", request::SetArm(7, two, true), cmd::VL2_CMD_SET_INTRUSION_ALARM_ZONE_ARM, 1, 1, 2, 0,
       "05000000 09000000"},
      {"disarm", request::SetArm(7, two, false), cmd::VL2_CMD_SET_INTRUSION_ALARM_ZONE_ARM, 0, 1, 2, 0,
       "05000000 09000000"},
      {"arm none", request::SetArm(7, none, true), cmd::VL2_CMD_SET_INTRUSION_ALARM_ZONE_ARM, 1, 1, 0, 0, ""},
      {"status of lift zones", request::GetStatus(7, data::ZoneType::LIFT_LOCK_UNLOCK, two),
       cmd::VL2_CMD_GET_ZONE_STATUS, 0, 1, 2, 6, "05000000 09000000"},
      {"status of anti-passback zones", request::GetStatus(7, data::ZoneType::APB, none), cmd::VL2_CMD_GET_ZONE_STATUS,
       0, 1, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& h = c.got.Header;
    EXPECT_EQ(h.DeviceID, 7u);
    EXPECT_EQ(h.Command, c.command);
    EXPECT_EQ(h.Code, c.code);
    EXPECT_EQ(h.TotalNo, c.totalNo);
    EXPECT_EQ(h.Param1, c.param1);
    EXPECT_EQ(h.Param2, c.param2);
    // The expected size comes from the parsed image, so PayloadSize and the bytes sent are each
    // held against the same source and not against each other.
    const auto want = test::Hex(c.payload);
    EXPECT_EQ(h.PayloadSize, want.size());
    EXPECT_EQ(test::HexOf(c.got.DummyPayload.ToBytes()), test::HexOf(want));
  }
}

}  // namespace
}  // namespace relvane::proto::command::zone
