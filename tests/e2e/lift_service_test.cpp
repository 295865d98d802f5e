// The lift service end to end: lift records written to a simulated device
// (the bytes it receives), read back, their status, the floor and alarm
// commands, refused requests, and devices that misbehave.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "proto/command/lift/data/lift.h"
#include "proto/packet/cmd/cmd.h"
#include "service/lift/lift.grpc.pb.h"
#include "tests/support/call.h"
#include "tests/support/devices.h"
#include "tests/support/record_golden.h"
#include "tests/support/service_test.h"
#include "util/record/record.h"

namespace relvane::test {
namespace {

using namespace std::chrono_literals;
using tools::devsim::Device;
using tools::devsim::Fault;
namespace cmd = proto::packet::cmd;
namespace data = proto::command::lift::data;
using google::protobuf::util::MessageDifferencer;

// Sent and read back by LiftsFloorsAndAlarms, so it has to match what the gateway returns, down to
// each status {}: MessageDifferencer::Equals tells an empty message that is set from one that is
// absent. Some values change form on the device. Duration 258 is 0x0102 and is stored low byte
// first as 0201. Device 12 is second in deviceIDs, so requiring it gives the flag bytes 00 01 00
// 00 rather than its ID. Three floors of 8 bytes leave 2016 zero bytes of the 255 * 8 = 2040
// reserved for floors.
constexpr const char* kLift = R"(liftID: 6 name: "A" deviceIDs: [11, 12] activateTimeout: 10 dualAuthTimeout: 15
    dualAuthApproval: LAST_ON_LIFT dualAuthRequiredDeviceIDs: [12] dualAuthScheduleID: 2
    floors { deviceID: 11 port: 3 status {} } floors { deviceID: 11 port: 4 status {} } floors { deviceID: 12 port: 1 status {} }
    dualAuthApprovalGroupIDs: [5]
    alarms { sensor { deviceID: 20 port: 1 type: NORMALLY_CLOSED duration: 258 scheduleID: 3 }
             action { deviceID: 20 type: ACTION_RELEASE_ALARM } }
    alarmFlags: 0)";

// kLift as the device stores it.
constexpr const char* kLiftHex =
    "06000000 | 41 00*143 | 0b000000 0c000000 00000000 00000000 | 0a000000 | 0f000000 | 03 01 01 00 | 00010000"
    "| 02000000 | 0b000000 03 000000 0b000000 04 000000 0c000000 01 000000 00*2016"
    "| 05000000 00*60 | 14000000 01 01 0201 03000000 14000000 04 00 0000 00*24 | 00*44 | 00*44 | 00 | 000000";

// One simulated device, 1001, is connected to the gateway before each test. The ID 4242 in the
// tests below belongs to no device connected here, which makes it the one for "not connected"
// answers.
class LiftServiceTest : public ServiceTest<qnex::lift::Lift> {
 protected:
  // The base set-up has to come first, because connecting the device already uses the gateway it
  // provides.
  void SetUp() override {
    ServiceTest::SetUp();
    dev = ConnectDevice(gw, 1001);
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to blame the
    // lift service for a device that failed to connect.
    ASSERT_TRUE(WaitConnected(gw, {dev.get()}));
  }

  // Reads the status of the single lift the device is expected to hold. The checks are EXPECT
  // because ASSERT cannot be used in a function that returns a value; after a failure the caller
  // gets an empty Status instead of an out-of-range access to status(0).
  qnex::lift::Status Status() {
    qnex::lift::GetStatusResponse resp;
    EXPECT_TRUE(Call(*stub, &Stub::GetStatus, FromText<qnex::lift::GetStatusRequest>("deviceID: 1001"), &resp).ok());
    EXPECT_EQ(resp.status_size(), 1);
    return resp.status_size() ? resp.status(0) : qnex::lift::Status{};
  }

  // Handlers and faults set on it stay for the rest of the test, so the order of steps within a
  // test matters. As a member of the derived class it is destroyed before the base class's
  // members, the gateway among them.
  std::unique_ptr<Device> dev;
};

// The steps build on each other: the lift written first is the one the floor commands change, the
// status reports and the final delete removes. Moving a step changes what the later ones must
// expect.
TEST_F(LiftServiceTest, LiftsFloorsAndAlarms) {
  auto add = FromText<qnex::lift::AddRequest>("deviceID: 1001");
  *add.add_lifts() = FromText<qnex::lift::LiftInfo>(kLift);
  ASSERT_TRUE(Call(*stub, &Stub::Add, add).ok());
  // Pins the encoding byte for byte, which the read-back below cannot do: an encoder and a decoder
  // with the same mistake would still agree with each other.
  ExpectSent(*dev, {.command = cmd::VL2_CMD_SET_LIFT, .param1 = 1, .payload = kLiftHex});
  qnex::lift::GetListResponse list;
  ASSERT_TRUE(Call(*stub, &Stub::GetList, FromText<qnex::lift::GetListRequest>("deviceID: 1001"), &list).ok());
  // Fatal, because the next line reads entry 0.
  ASSERT_EQ(list.lifts_size(), 1);
  EXPECT_TRUE(MessageDifferencer::Equals(list.lifts(0), add.lifts(0))) << list.lifts(0).DebugString();

  // Floors of one lift: the lift in Param1, the indexes as 16-bit values.
  CheckCommands(*dev, {
                          {"activate", OnDevice(*stub, &Stub::Activate, 1001, "liftID: 6 floorIndexes: [0, 2] activateFlag: 4"),
                           {.command = cmd::VL2_CMD_ACTIVATE_FLOOR, .code = 4, .param1 = 6, .payload = "0000 0200"}},
                          {"deactivate", OnDevice(*stub, &Stub::Deactivate, 1001, "liftID: 6 floorIndexes: [2] deactivateFlag: 8"),
                           {.command = cmd::VL2_CMD_DEACTIVATE_FLOOR, .code = 8, .param1 = 6, .payload = "0200"}},
                          {"alarm", OnDevice(*stub, &Stub::SetAlarm, 1001, "liftIDs: [6] alarmFlag: 2"),
                           {.command = cmd::VL2_CMD_SET_LIFT_ALARM, .code = 2, .param1 = 1, .payload = "06000000"}},
                      });
  // Floors 0 and 2 were activated with flag 4, then floor 2 was deactivated with flag 8. So floor
  // 0 is still activated, floor 1 was never touched, and floor 2 keeps its activate flag 4 beside
  // the new deactivate flag 8 while no longer being activated.
  EXPECT_TRUE(MessageDifferencer::Equals(Status(), FromText<qnex::lift::Status>(R"(liftID: 6 alarmFlags: 2
      floors { activated: true activateFlags: 4 } floors {} floors { activateFlags: 4 deactivateFlags: 8 })")));
  ASSERT_TRUE(Call(*stub, &Stub::Release, FromText<qnex::lift::ReleaseRequest>("deviceID: 1001 liftID: 6 floorIndexes: [0]")).ok());
  EXPECT_FALSE(Status().floors(0).activated());

  // A delete of no lift is not a delete of every lift.
  CheckCommands(*dev, {{"delete", OnDevice(*stub, &Stub::Delete, 1001, ""),
                        {.command = cmd::VL2_CMD_DEL_LIFT, .code = 0, .totalNo = 1, .param1 = 0}},
                       {"delete all", OnDevice(*stub, &Stub::DeleteAll, 1001, ""),
                        {.command = cmd::VL2_CMD_DEL_LIFT, .code = 1, .totalNo = 0}}});
  // The response object still holds the lift read earlier; parsing the new reply replaces its
  // contents, so a size of 0 comes from the device.
  ASSERT_TRUE(Call(*stub, &Stub::GetList, FromText<qnex::lift::GetListRequest>("deviceID: 1001"), &list).ok());
  EXPECT_EQ(list.lifts_size(), 0);
}

// Every bounded field of the lift writes: its largest value reaches the
// device as sent, one more is refused with nothing sent.
TEST_F(LiftServiceTest, BoundedFieldsWholeOrRefused) {
  // Takes protobuf text for the fields of one lift. The ID 7 keeps these writes apart from lift 6,
  // which the floor and alarm commands below rely on.
  auto add = [&](const std::string& fields) {
    return OnDevice(*stub, &Stub::Add, 1001, "lifts { liftID: 7 " + fields + " }");
  };
  // Decodes the lift write the device received. It insists on exactly one, so the device's request
  // log must be empty before each row, also of the write of lift 6 below. On failure it returns a
  // zeroed record, and the row's own check then fails with a readable value instead of reading
  // past an empty vector.
  auto sent = [&] {
    auto reqs = dev->Requests(cmd::VL2_CMD_SET_LIFT);
    EXPECT_EQ(reqs.size(), 1u);
    if (reqs.empty()) return data::VL2Lift{};
    auto lift = util::record::Decode<data::VL2Lift>(reqs.back().payload);
    EXPECT_TRUE(lift.has_value());
    return lift ? *lift : data::VL2Lift{};
  };
  // The flag and the payload of the one command the device received.
  auto command = [&](cmd::Command c) {
    auto reqs = dev->Requests(c);
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? tools::devsim::Request{} : reqs.back();
  };
  // The braces turn the header's code into an int, which gtest prints as a number, and would not
  // compile if that lost bits.
  auto flag = [&](cmd::Command c) { return int{command(c).header.Code}; };
  // Builds a text-format list counting from 1, so list("deviceIDs", 4) is "deviceIDs: [1, 2, 3,
  // 4]". The last element equals the count, which lets a row prove that the last slot arrived. n
  // must be at least 1, as the closing bracket is written with the last element.
  auto list = [](const std::string& field, int n) {
    std::string out = field + ": [";
    for (int i = 1; i <= n; ++i) out += std::to_string(i) + (i < n ? ", " : "]");
    return out;
  };
  // Text format adds one entry to a repeated field each time the field is named, so n copies of an
  // item make n entries.
  auto repeat = [](const std::string& item, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += item + " ";
    return out;
  };
  // Any method name other than "activate" and "deactivate" is sent as a release.
  auto floors = [&](const std::string& method, const std::string& fields) {
    const auto text = "liftID: 6 " + fields;
    if (method == "activate") return OnDevice(*stub, &Stub::Activate, 1001, text);
    if (method == "deactivate") return OnDevice(*stub, &Stub::Deactivate, 1001, text);
    return OnDevice(*stub, &Stub::Release, 1001, text);
  };
  // Lift 6 with one floor for the floor and alarm commands. The simulated
  // device refuses a floor it does not have; for activation it takes every
  // index, so that the largest one is seen arriving.
  ASSERT_TRUE(Call(*stub, &Stub::Add, FromText<qnex::lift::AddRequest>(
                                          "deviceID: 1001 lifts { liftID: 6 floors { deviceID: 11 port: 1 } }"))
                  .ok());
  // Deactivate and release keep the simulated device's own handlers, which is why their rows use
  // index 0, the one floor lift 6 has.
  dev->On(cmd::VL2_CMD_ACTIVATE_FLOOR,
          [](const tools::devsim::Request&, tools::devsim::DeviceState&) { return tools::devsim::Reply{}; });
  // A row holds a name, the call with the largest value, a check of what arrived, the call with
  // one more and the error it must give; {} and "" leave out the refused half. Rows that start
  // with an empty floor or alarm put the value at index 1, so the path in the error text must name
  // the right element.
  CheckBounds({dev.get()}, {
      {"devices", add(list("deviceIDs", 4)), [&] { EXPECT_EQ(sent().DeviceID[3], 4u); },
       add(list("deviceIDs", 5)), "Too many devices: 5 > 4"},
      {"devices required for dual auth", add(list("deviceIDs", 4) + " " + list("dualAuthRequiredDeviceIDs", 4)),
       [&] { EXPECT_EQ(sent().DualAuthRequired, (std::array<std::uint8_t, 4>{1, 1, 1, 1})); },
       add(list("deviceIDs", 4) + " " + list("dualAuthRequiredDeviceIDs", 5)),
       "Too many devices required for dual auth: 5 > 4"},
      {"floors", add(repeat("floors { deviceID: 11 port: 2 }", 255)),
       [&] {
         // Kept in a local because each call of sent() decodes the payload and runs its checks
         // again.
         const auto l = sent();
         // The floor count is one byte in the record, so 255 is the most it can tell; 256 would
         // read as 0.
         EXPECT_EQ(l.NumFloors, 255);
         EXPECT_EQ(l.Floor[254].Port, 2);
       },
       add(repeat("floors { deviceID: 11 port: 2 }", 256)), "Too many floors: 256 > 255"},
      {"dual auth groups", add(list("dualAuthApprovalGroupIDs", 16)),
       [&] {
         const auto l = sent();
         // The last of the 16 group slots, filled with its own position by list().
         EXPECT_EQ(l.NumDualAuthApprovalGroups, 16);
         EXPECT_EQ(l.DualAuthApprovalGroupID[15], 16u);
       },
       add(list("dualAuthApprovalGroupIDs", 17)), "Too many dual auth groups: 17 > 16"},
      // Three alarms are refused in the refusal table below.
      {"alarms", add(repeat("alarms { sensor { deviceID: 20 port: 7 } }", 2)),
       [&] { EXPECT_EQ(sent().Alarm[1].Sensor.Port, 7); }, {}, ""},
      {"floor port", add("floors { deviceID: 11 port: 255 }"), [&] { EXPECT_EQ(sent().Floor[0].Port, 255); },
       add("floors { deviceID: 11 port: 256 }"), "Too large lifts[0].floors[0].port: 256 > 255"},
      {"activateFlags", add("floors { deviceID: 11 status { activateFlags: 255 } }"),
       [&] { EXPECT_EQ(sent().Floor[0].Status.ActivateFlags, 255); },
       add("floors { deviceID: 11 status { activateFlags: 256 } }"),
       "Too large lifts[0].floors[0].status.activateFlags: 256 > 255"},
      {"deactivateFlags", add("floors {} floors { deviceID: 11 status { deactivateFlags: 255 } }"),
       [&] { EXPECT_EQ(sent().Floor[1].Status.DeactivateFlags, 255); },
       add("floors {} floors { deviceID: 11 status { deactivateFlags: 256 } }"),
       "Too large lifts[0].floors[1].status.deactivateFlags: 256 > 255"},
      {"alarm sensor port", add("alarms { sensor { deviceID: 20 port: 255 } }"),
       [&] { EXPECT_EQ(sent().Alarm[0].Sensor.Port, 255); }, add("alarms { sensor { deviceID: 20 port: 256 } }"),
       "Too large lifts[0].alarms[0].sensor.port: 256 > 255"},
      {"alarm sensor type", add("alarms { sensor { deviceID: 20 type: 255 } }"),
       [&] { EXPECT_EQ(sent().Alarm[0].Sensor.SwitchType, 255); }, add("alarms { sensor { deviceID: 20 type: 256 } }"),
       "Too large lifts[0].alarms[0].sensor.type: 256 > 255"},
      {"alarm sensor duration", add("alarms {} alarms { sensor { deviceID: 20 duration: 65535 } }"),
       [&] { EXPECT_EQ(sent().Alarm[1].Sensor.Duration, 65535); },
       add("alarms {} alarms { sensor { deviceID: 20 duration: 65536 } }"),
       "Too large lifts[0].alarms[1].sensor.duration: 65536 > 65535"},
      {"alarm action delay", add("alarms { action { type: ACTION_RELEASE_ALARM delay: 65535 } }"),
       [&] { EXPECT_EQ(sent().Alarm[0].Action.Delay, 65535); },
       add("alarms { action { type: ACTION_RELEASE_ALARM delay: 65536 } }"),
       "Too large lifts[0].alarms[0].action.delay: 65536 > 65535"},
      {"tamper sensor duration", add("tamper { sensor { deviceID: 21 duration: 65535 } }"),
       [&] { EXPECT_EQ(sent().Tamper.Sensor.Duration, 65535); },
       add("tamper { sensor { deviceID: 21 duration: 65536 } }"),
       "Too large lifts[0].tamper.sensor.duration: 65536 > 65535"},
      {"tamper action type", add("tamper { sensor { deviceID: 21 } action { type: 255 } }"),
       [&] { EXPECT_EQ(sent().Tamper.Action.Type, 255); }, add("tamper { sensor { deviceID: 21 } action { type: 256 } }"),
       "Too large lifts[0].tamper.action.type: 256 > 255"},
      {"dualAuthApproval", add("dualAuthApproval: 255"), [&] { EXPECT_EQ(sent().DualAuthApprovalType, 255); },
       add("dualAuthApproval: 256"), "Too large lifts[0].dualAuthApproval: 256 > 255"},
      {"alarmFlags", add("alarmFlags: 255"), [&] { EXPECT_EQ(sent().AlarmFlags, 255); }, add("alarmFlags: 256"),
       "Too large lifts[0].alarmFlags: 256 > 255"},
      {"floor index", floors("activate", "floorIndexes: [1, 65535]"),
       [&] { EXPECT_EQ(HexOf(command(cmd::VL2_CMD_ACTIVATE_FLOOR).payload), HexOf(Hex("0100 ffff"))); },
       floors("activate", "floorIndexes: [1, 65536]"), "Too large floorIndexes[1]: 65536 > 65535"},
      {"activateFlag", floors("activate", "floorIndexes: 0 activateFlag: 255"),
       [&] { EXPECT_EQ(flag(cmd::VL2_CMD_ACTIVATE_FLOOR), 255); }, floors("activate", "activateFlag: 256"),
       "Too large activateFlag: 256 > 255"},
      {"deactivateFlag", floors("deactivate", "floorIndexes: 0 deactivateFlag: 255"),
       [&] { EXPECT_EQ(flag(cmd::VL2_CMD_DEACTIVATE_FLOOR), 255); }, floors("deactivate", "deactivateFlag: 256"),
       "Too large deactivateFlag: 256 > 255"},
      // 256 is refused in the refusal table below.
      {"floorFlag", floors("release", "floorIndexes: 0 floorFlag: 255"),
       [&] { EXPECT_EQ(flag(cmd::VL2_CMD_RELEASE_FLOOR), 255); }, {}, ""},
      {"alarmFlag", OnDevice(*stub, &Stub::SetAlarm, 1001, "liftIDs: 6 alarmFlag: 255"),
       [&] { EXPECT_EQ(flag(cmd::VL2_CMD_SET_LIFT_ALARM), 255); },
       OnDevice(*stub, &Stub::SetAlarm, 1001, "liftIDs: 6 alarmFlag: 256"), "Too large alarmFlag: 256 > 255"},
  });
}

TEST_F(LiftServiceTest, RefusedOrNotFoundBeforeTheDeviceIsContacted) {
  // Each request is refused alike for the connected 1001 and the unconnected 4242, which shows
  // that the values are checked before the device is looked up. Cut to the width of their fields,
  // several would pass for ordinary values: port 300 as 44, floor index 65539 as 3, activate flag
  // 260 as 4.
  CheckRefused(
      {
          {"no lifts", OnDevice(*stub, &Stub::Add), "Lifts should not be nil"},
          {"too many alarms in the second lift",
           OnDevice(*stub, &Stub::Add, "lifts {} lifts { alarms {} alarms {} alarms {} }"), "Too many alarms: 3 > 2"},
          {"floor port", OnDevice(*stub, &Stub::Add, "lifts { floors { port: 300 } }"),
           "Too large lifts[0].floors[0].port: 300 > 255"},
          {"floor index", OnDevice(*stub, &Stub::Activate, "floorIndexes: [1, 65539] activateFlag: 4"),
           "Too large floorIndexes[1]: 65539 > 65535"},
          {"activate flag", OnDevice(*stub, &Stub::Activate, "activateFlag: 260"), "Too large activateFlag: 260 > 255"},
          {"release flag", OnDevice(*stub, &Stub::Release, "floorFlag: 256"), "Too large floorFlag: 256 > 255"},
          {"alarm flag", OnDevice(*stub, &Stub::SetAlarm, "alarmFlag: 1000"), "Too large alarmFlag: 1000 > 255"},
      },
      {1001, 4242});
  // Nothing earlier in this test sends these commands, so the log needs no clearing and a single
  // entry means that a refused request got through.
  for (auto command : {cmd::VL2_CMD_SET_LIFT, cmd::VL2_CMD_ACTIVATE_FLOOR, cmd::VL2_CMD_RELEASE_FLOOR,
                       cmd::VL2_CMD_SET_LIFT_ALARM})
    EXPECT_TRUE(dev->Requests(command).empty()) << command;

  // These requests must pass the value checks to reach the lookup. That is why Add carries an
  // empty lift: with none it would be refused with "Lifts should not be nil" instead.
  CheckNotConnected({OnDevice(*stub, &Stub::GetList), OnDevice(*stub, &Stub::GetStatus),
                     OnDevice(*stub, &Stub::Add, "lifts {}"), OnDevice(*stub, &Stub::Delete),
                     OnDevice(*stub, &Stub::DeleteAll), OnDevice(*stub, &Stub::Activate),
                     OnDevice(*stub, &Stub::Deactivate), OnDevice(*stub, &Stub::Release),
                     OnDevice(*stub, &Stub::SetAlarm)},
                    4242);
}

TEST_F(LiftServiceTest, MisbehavingDevices) {
  // Both sizes end inside a record: two whole lifts of 2424 bytes and 7 bytes of a third, and a
  // status one byte short of its 776.
  for (auto [command, size] :
       {std::pair{cmd::VL2_CMD_GET_LIFT, 2424u * 2 + 7}, std::pair{cmd::VL2_CMD_GET_LIFT_STATUS, 775u}}) {
    AnswerWithBytes(*dev, command, size, 1024);
  }
  // The two whole lifts in front of the torn one do not make a partial answer; the call fails as a
  // whole.
  auto st = Call(*stub, &Stub::GetList, FromText<qnex::lift::GetListRequest>("deviceID: 1001"));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "Invalid lift data: unexpected EOF");
  st = Call(*stub, &Stub::GetStatus, FromText<qnex::lift::GetStatusRequest>("deviceID: 1001"));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "Invalid lift status data: unexpected EOF");

  // A status whose floor count is beyond the floors: the 255 floors there are.
  dev->On(cmd::VL2_CMD_GET_LIFT_STATUS, [](const tools::devsim::Request&, tools::devsim::DeviceState&) {
    tools::devsim::Bytes rec(776, 0);
    // The count is stored low byte first: 0x2C, 0x01 is 0x012C, or 300, while the 776 bytes have
    // room for 255 floors.
    rec[0] = 6, rec[4] = 0x2C, rec[5] = 0x01;  // lift 6, NumFloors 300
    return tools::devsim::Reply::WithPayload(rec);
  });
  EXPECT_EQ(Status().floors_size(), 255);

  // The fault names no command. The status handler installed above is still there, so the failure
  // expected next also depends on the fault taking precedence over it.
  dev->SetFault(Fault{.noReply = true});
  st = Call(*stub, &Stub::GetStatus, FromText<qnex::lift::GetStatusRequest>("deviceID: 1001"));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  // rfind with position 0 tests for a prefix, leaving the wording of the cause after it open.
  EXPECT_EQ(st.error_message().rfind("Cannot get lift status: ", 0), 0u) << st.error_message();
}

}  // namespace
}  // namespace relvane::test
