// The lift service end to end: lift records written to a simulated device
// (the bytes it receives), read back, their status, the floor and alarm
// commands, refused requests, and devices that misbehave.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "proto/packet/cmd/cmd.h"
#include "service/lift/lift.grpc.pb.h"
#include "tests/support/call.h"
#include "tests/support/devices.h"
#include "tests/support/record_golden.h"
#include "tests/support/service_test.h"

namespace relvane::test {
namespace {

using namespace std::chrono_literals;
using tools::devsim::Device;
using tools::devsim::Fault;
namespace cmd = proto::packet::cmd;
using google::protobuf::util::MessageDifferencer;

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

class LiftServiceTest : public ServiceTest<qnex::lift::Lift> {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    dev = ConnectDevice(gw, 1001);
    ASSERT_TRUE(WaitConnected(gw, {dev.get()}));
  }

  qnex::lift::Status Status() {
    qnex::lift::GetStatusResponse resp;
    EXPECT_TRUE(Call(*stub, &Stub::GetStatus, FromText<qnex::lift::GetStatusRequest>("deviceID: 1001"), &resp).ok());
    EXPECT_EQ(resp.status_size(), 1);
    return resp.status_size() ? resp.status(0) : qnex::lift::Status{};
  }

  std::unique_ptr<Device> dev;
};

TEST_F(LiftServiceTest, LiftsFloorsAndAlarms) {
  auto add = FromText<qnex::lift::AddRequest>("deviceID: 1001");
  *add.add_lifts() = FromText<qnex::lift::LiftInfo>(kLift);
  ASSERT_TRUE(Call(*stub, &Stub::Add, add).ok());
  ExpectSent(*dev, {.command = cmd::VL2_CMD_SET_LIFT, .param1 = 1, .payload = kLiftHex});
  qnex::lift::GetListResponse list;
  ASSERT_TRUE(Call(*stub, &Stub::GetList, FromText<qnex::lift::GetListRequest>("deviceID: 1001"), &list).ok());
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
  EXPECT_TRUE(MessageDifferencer::Equals(Status(), FromText<qnex::lift::Status>(R"(liftID: 6 alarmFlags: 2
      floors { activated: true activateFlags: 4 } floors {} floors { activateFlags: 4 deactivateFlags: 8 })")));
  ASSERT_TRUE(Call(*stub, &Stub::Release, FromText<qnex::lift::ReleaseRequest>("deviceID: 1001 liftID: 6 floorIndexes: [0]")).ok());
  EXPECT_FALSE(Status().floors(0).activated());

  // A delete of no lift is not a delete of every lift.
  CheckCommands(*dev, {{"delete", OnDevice(*stub, &Stub::Delete, 1001, ""),
                        {.command = cmd::VL2_CMD_DEL_LIFT, .code = 0, .totalNo = 1, .param1 = 0}},
                       {"delete all", OnDevice(*stub, &Stub::DeleteAll, 1001, ""),
                        {.command = cmd::VL2_CMD_DEL_LIFT, .code = 1, .totalNo = 0}}});
  ASSERT_TRUE(Call(*stub, &Stub::GetList, FromText<qnex::lift::GetListRequest>("deviceID: 1001"), &list).ok());
  EXPECT_EQ(list.lifts_size(), 0);
}

TEST_F(LiftServiceTest, RefusedOrNotFoundBeforeTheDeviceIsContacted) {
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
  for (auto command : {cmd::VL2_CMD_SET_LIFT, cmd::VL2_CMD_ACTIVATE_FLOOR, cmd::VL2_CMD_RELEASE_FLOOR,
                       cmd::VL2_CMD_SET_LIFT_ALARM})
    EXPECT_TRUE(dev->Requests(command).empty()) << command;

  CheckNotConnected({OnDevice(*stub, &Stub::GetList), OnDevice(*stub, &Stub::GetStatus),
                     OnDevice(*stub, &Stub::Add, "lifts {}"), OnDevice(*stub, &Stub::Delete),
                     OnDevice(*stub, &Stub::DeleteAll), OnDevice(*stub, &Stub::Activate),
                     OnDevice(*stub, &Stub::Deactivate), OnDevice(*stub, &Stub::Release),
                     OnDevice(*stub, &Stub::SetAlarm)},
                    4242);
}

TEST_F(LiftServiceTest, MisbehavingDevices) {
  for (auto [command, size] :
       {std::pair{cmd::VL2_CMD_GET_LIFT, 2424u * 2 + 7}, std::pair{cmd::VL2_CMD_GET_LIFT_STATUS, 775u}}) {
    AnswerWithBytes(*dev, command, size, 1024);
  }
  auto st = Call(*stub, &Stub::GetList, FromText<qnex::lift::GetListRequest>("deviceID: 1001"));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "Invalid lift data: unexpected EOF");
  st = Call(*stub, &Stub::GetStatus, FromText<qnex::lift::GetStatusRequest>("deviceID: 1001"));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "Invalid lift status data: unexpected EOF");

  // A status whose floor count is beyond the floors: the 255 floors there are.
  dev->On(cmd::VL2_CMD_GET_LIFT_STATUS, [](const tools::devsim::Request&, tools::devsim::DeviceState&) {
    tools::devsim::Bytes rec(776, 0);
    rec[0] = 6, rec[4] = 0x2C, rec[5] = 0x01;  // lift 6, NumFloors 300
    return tools::devsim::Reply::WithPayload(rec);
  });
  EXPECT_EQ(Status().floors_size(), 255);

  dev->SetFault(Fault{.noReply = true});
  st = Call(*stub, &Stub::GetStatus, FromText<qnex::lift::GetStatusRequest>("deviceID: 1001"));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message().rfind("Cannot get lift status: ", 0), 0u) << st.error_message();
}

}  // namespace
}  // namespace relvane::test
