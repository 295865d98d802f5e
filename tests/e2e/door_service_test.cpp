// The door service end to end: door records written to a simulated device
// (the bytes it receives), read back, their status, the lock, unlock, release
// and alarm commands, refused values, and devices that misbehave.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "proto/command/door/data/door.h"
#include "proto/packet/cmd/cmd.h"
#include "service/door/door.grpc.pb.h"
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
namespace data = proto::command::door::data;
using google::protobuf::util::MessageDifferencer;

// Door 1 with a value in most fields, while button and heldOpenActions stay unset so that their
// bytes must come out zero. DoorsAndTheirCommands sends it, compares the request with kDoorHex and
// then compares the door read back with this text, so a change here needs the same change in the
// hex below.
constexpr const char* kDoor = R"(doorID: 1 name: "Front" entryDeviceID: 2 exitDeviceID: 3
    relay { deviceID: 10 port: 4 } sensor { deviceID: 11 port: 5 type: NORMALLY_CLOSED }
    autoLockTimeout: 3 heldOpenTimeout: 10 instantLock: true unlockFlags: 4 lockFlags: 2
    forcedOpenActions { deviceID: 10 type: ACTION_LOCK_DEVICE }
    dualAuthScheduleID: 7 dualAuthDevice: DUAL_AUTH_BOTH_DEVICE dualAuthType: DUAL_AUTH_LAST dualAuthTimeout: 15
    dualAuthGroupIDs: [8, 9])";

// kDoor as the device stores it.
constexpr const char* kDoorHex =
    "01000000 | 46726f6e74 00*139 | 02000000 | 03000000 | 0a000000 04 000000 | 0b000000 05 01 0000 | 00*8"
    "| 03000000 | 0a000000 | 01 04 02 00"
    "| 0a000000 01 00 0000 00*24 | 00*128 | 00*160"
    "| 07000000 | 03 01 0000 | 0f000000 | 02 000000 | 08000000 09000000 00*56 | 00*1408";

// The base fixture brings gw, stub and the Stub type. This one adds a simulated device that is
// already connected when a test body starts.
class DoorServiceTest : public ServiceTest<qnex::door::Door> {
 protected:
  // The base SetUp comes first because the device connects to the gateway it prepares. If the
  // device does not connect, the fatal assertion ends SetUp and the test body is not run.
  void SetUp() override {
    ServiceTest::SetUp();
    dev = ConnectDevice(gw, 1001);
    ASSERT_TRUE(WaitConnected(gw, {dev.get()}));
  }

  // Asks device 1001 for the state of its doors and copies the records out of the response. A
  // failed call is recorded as a test failure but does not stop the test, so callers that index
  // the result check its size first.
  std::vector<qnex::door::Status> Status() {
    qnex::door::GetStatusResponse resp;
    EXPECT_TRUE(Call(*stub, &Stub::GetStatus, FromText<qnex::door::GetStatusRequest>("deviceID: 1001"), &resp).ok());
    return {resp.status().begin(), resp.status().end()};
  }

  // Device 1001. As a member of the derived fixture it is destroyed before the members of the base
  // fixture.
  std::unique_ptr<Device> dev;
};

// The steps build on each other: the doors added first are the ones locked, unlocked and released,
// and their number shows afterwards what each delete did. Moving a step changes the state that the
// later expectations describe.
TEST_F(DoorServiceTest, DoorsAndTheirCommands) {
  // A device without doors.
  qnex::door::GetListResponse list;
  auto getList = FromText<qnex::door::GetListRequest>("deviceID: 1001");
  ASSERT_TRUE(Call(*stub, &Stub::GetList, getList, &list).ok());
  EXPECT_EQ(list.doors_size(), 0);
  EXPECT_TRUE(Status().empty());

  // Two doors in one command.
  auto add = FromText<qnex::door::AddRequest>("deviceID: 1001");
  *add.add_doors() = FromText<qnex::door::DoorInfo>(kDoor);
  // A door with nothing but an id. In the expected payload it is the four id bytes followed by
  // 1996 zero bytes, the same 2000 bytes that the fields of kDoorHex add up to.
  add.add_doors()->set_doorid(2);
  ASSERT_TRUE(Call(*stub, &Stub::Add, add).ok());
  // Both doors travel in one request: param1 is the number of records and the payload is the two
  // records back to back, 4000 bytes in all.
  ExpectSent(*dev, {.command = cmd::VL2_CMD_SET_DOOR,
                    .code = 0,
                    .param1 = 2,
                    .payload = std::string(kDoorHex) + " 02000000 00*1996"});
  ASSERT_TRUE(Call(*stub, &Stub::GetList, getList, &list).ok());
  ASSERT_EQ(list.doors_size(), 2);
  // Equals also compares whether a nested message is present. Door 1 must come back without a
  // button, and door 2 without relay, sensor and button; a present but empty message would count
  // as a difference.
  EXPECT_TRUE(MessageDifferencer::Equals(list.doors(0), add.doors(0))) << list.doors(0).DebugString();
  EXPECT_TRUE(MessageDifferencer::Equals(list.doors(1), add.doors(1))) << list.doors(1).DebugString();

  // Commands on a list of doors carry the flag in the header's code.
  CheckCommands(*dev, {
                          {"lock", OnDevice(*stub, &Stub::Lock, 1001, "doorIDs: [1, 2] doorFlag: 4"),
                           {.command = cmd::VL2_CMD_LOCK_DOOR, .code = 4, .totalNo = 1, .payload = "01000000 02000000"}},
                          {"unlock", OnDevice(*stub, &Stub::Unlock, 1001, "doorIDs: [2] doorFlag: 1"),
                           {.command = cmd::VL2_CMD_UNLOCK_DOOR, .code = 1, .totalNo = 1, .payload = "02000000"}},
                          {"alarm", OnDevice(*stub, &Stub::SetAlarm, 1001, "doorIDs: [1] alarmFlag: 2"),
                           {.command = cmd::VL2_CMD_SET_DOOR_ALARM, .code = 2, .totalNo = 1, .payload = "01000000"}},
                      });
  // The three commands leave a combined state. Lock with flag 4 went to both doors, so both have
  // lockFlags 4; unlock with flag 1 went to door 2, which is now unlocked and keeps its lock flag;
  // alarm flag 2 went to door 1 alone.
  auto status = Status();
  ASSERT_EQ(status.size(), 2u);
  EXPECT_TRUE(MessageDifferencer::Equals(
      status[0], FromText<qnex::door::Status>("doorID: 1 lockFlags: 4 alarmFlags: 2")));
  EXPECT_TRUE(MessageDifferencer::Equals(
      status[1], FromText<qnex::door::Status>("doorID: 2 isUnlocked: true lockFlags: 4 unlockFlags: 1")));
  // The request has no doorFlag, so the flag is 0. Door 2 is the one the unlock above opened, and
  // the release must end that.
  ASSERT_TRUE(Call(*stub, &Stub::Release, FromText<qnex::door::ReleaseRequest>("deviceID: 1001 doorIDs: [2]")).ok());
  EXPECT_FALSE(Status()[1].isunlocked());

  // A delete of no door is not a delete of every door.
  CheckCommands(*dev, {{"delete", OnDevice(*stub, &Stub::Delete, 1001, ""),
                        {.command = cmd::VL2_CMD_DEL_DOOR, .code = 0, .totalNo = 1, .param1 = 0, .payload = ""}}});
  // The request above had code 0 and an empty list, and both doors are still there.
  ASSERT_TRUE(Call(*stub, &Stub::GetList, getList, &list).ok());
  EXPECT_EQ(list.doors_size(), 2);
  // Deleting everything is told apart by the header: code 1 and totalNo 0, where the delete with a
  // list has code 0 and totalNo 1.
  CheckCommands(*dev, {{"delete all", OnDevice(*stub, &Stub::DeleteAll, 1001, ""),
                        {.command = cmd::VL2_CMD_DEL_DOOR, .code = 1, .totalNo = 0}}});
  ASSERT_TRUE(Call(*stub, &Stub::GetList, getList, &list).ok());
  EXPECT_EQ(list.doors_size(), 0);
}

// Every bounded field of the door writes: its largest value reaches the
// device as sent, one more is refused with nothing sent.
TEST_F(DoorServiceTest, BoundedFieldsWholeOrRefused) {
  // Builds an Add call for door 1 from a piece of text format. The door is the first in the list,
  // which is why the expected messages speak of doors[0].
  auto add = [&](const std::string& fields) {
    return OnDevice(*stub, &Stub::Add, 1001, "doors { doorID: 1 " + fields + " }");
  };
  // Decodes the door the device received. It expects exactly one SET_DOOR request, so a request
  // left from an earlier row, or a second one in this row, fails the check. Without a usable
  // request it returns an empty record, which lets the caller's comparison fail normally instead
  // of reading a missing value.
  auto sent = [&] {
    auto reqs = dev->Requests(cmd::VL2_CMD_SET_DOOR);
    EXPECT_EQ(reqs.size(), 1u);
    if (reqs.empty()) return data::VL2Door{};
    auto door = util::record::Decode<data::VL2Door>(reqs.back().payload);
    EXPECT_TRUE(door.has_value());
    return door ? *door : data::VL2Door{};
  };
  // The flag of a door command as it arrived, taken from the header's code. With no request it
  // gives -1, which cannot equal the expected 255. The braces make the compiler reject a Code type
  // that int could not hold in full.
  auto flag = [&](cmd::Command command) {
    auto reqs = dev->Requests(command);
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? -1 : int{reqs.back().header.Code};
  };
  // Repeats a field n times, which is how text format writes a list of messages.
  auto repeat = [](const std::string& item, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += item + " ";
    return out;
  };
  // The device id matters to the checks: finding 10 in the fifth slot proves that the fifth action
  // arrived, since an unused slot holds 0.
  const std::string action = "{ deviceID: 10 type: ACTION_LOCK_DEVICE }";
  // Numbers the groups from 1, so ids(3) gives "dualAuthGroupIDs: [1, 2, 3]" and the last id
  // equals the count. The closing bracket is written with the last id, so n must be at least 1.
  auto ids = [](int n) {
    std::string out = "dualAuthGroupIDs: [";
    for (int i = 1; i <= n; ++i) out += std::to_string(i) + (i < n ? ", " : "]");
    return out;
  };
  // A row holds a name, the call that fits, the check of what arrived, the call that is one too
  // large and its message. Single fields are limited by their width in the record, 255 for one
  // byte and 65535 for the delay; lists are limited by their slots, 5 actions and 16 groups.
  // Messages about fields give the door's index, 0, while those about lists show 1, the doorID
  // used here.
  CheckBounds({dev.get()}, {
      {"relay.port", add("relay { deviceID: 10 port: 255 }"), [&] { EXPECT_EQ(sent().Relay.Port, 255); },
       add("relay { deviceID: 10 port: 256 }"), "Too large doors[0].relay.port: 256 > 255"},
      {"sensor.port", add("sensor { deviceID: 11 port: 255 }"), [&] { EXPECT_EQ(sent().Sensor.Port, 255); },
       add("sensor { deviceID: 11 port: 256 }"), "Too large doors[0].sensor.port: 256 > 255"},
      {"sensor.type", add("sensor { deviceID: 11 type: 255 }"), [&] { EXPECT_EQ(sent().Sensor.SwitchType, 255); },
       add("sensor { deviceID: 11 type: 256 }"), "Too large doors[0].sensor.type: 256 > 255"},
      {"button.port", add("button { deviceID: 12 port: 255 }"), [&] { EXPECT_EQ(sent().Button.Port, 255); },
       add("button { deviceID: 12 port: 256 }"), "Too large doors[0].button.port: 256 > 255"},
      {"button.type", add("button { deviceID: 12 type: 255 }"), [&] { EXPECT_EQ(sent().Button.SwitchType, 255); },
       add("button { deviceID: 12 type: 256 }"), "Too large doors[0].button.type: 256 > 255"},
      {"unlockFlags", add("unlockFlags: 255"), [&] { EXPECT_EQ(sent().UnlockFlags, 255); }, add("unlockFlags: 256"),
       "Too large doors[0].unlockFlags: 256 > 255"},
      {"lockFlags", add("lockFlags: 255"), [&] { EXPECT_EQ(sent().LockFlags, 255); }, add("lockFlags: 256"),
       "Too large doors[0].lockFlags: 256 > 255"},
      {"dualAuthDevice", add("dualAuthDevice: 255"), [&] { EXPECT_EQ(sent().DualAuthDevice, 255); },
       add("dualAuthDevice: 256"), "Too large doors[0].dualAuthDevice: 256 > 255"},
      {"dualAuthType", add("dualAuthType: 255"), [&] { EXPECT_EQ(sent().DualAuthApprovalType, 255); },
       add("dualAuthType: 256"), "Too large doors[0].dualAuthType: 256 > 255"},
      {"forced open action delay", add("forcedOpenActions { type: ACTION_LOCK_DEVICE delay: 65535 }"),
       [&] { EXPECT_EQ(sent().ForcedOpenAlarm[0].Delay, 65535); },
       add("forcedOpenActions { type: ACTION_LOCK_DEVICE delay: 65536 }"),
       "Too large doors[0].forcedOpenActions[0].delay: 65536 > 65535"},
      {"held open action relay index",
       add("heldOpenActions { type: ACTION_RELAY relay { relayIndex: 255 } }"),
       [&] {
         // The action is copied once, so both expectations look at the same decoded record.
         // ACTION_RELAY is stored as type 6 and the relay index as the first byte of the action's
         // data.
         const auto a = sent().HeldOpenAlarm[0];
         EXPECT_EQ(a.Type, 6);
         EXPECT_EQ(a.ActionData[0], 255);
       },
       add("heldOpenActions { type: ACTION_RELAY relay { relayIndex: 256 } }"),
       "Too large doors[0].heldOpenActions[0].relay.relayIndex: 256 > 255"},
      {"forced open actions", add(repeat("forcedOpenActions " + action, 5)),
       [&] { EXPECT_EQ(sent().ForcedOpenAlarm[4].DeviceID, 10u); }, add(repeat("forcedOpenActions " + action, 6)),
       "Too many forced open actions 1: 6 > 5"},
      {"held open actions", add(repeat("heldOpenActions " + action, 5)),
       [&] { EXPECT_EQ(sent().HeldOpenAlarm[4].DeviceID, 10u); }, add(repeat("heldOpenActions " + action, 6)),
       "Too many held open actions 1: 6 > 5"},
      {"dual auth groups", add(ids(16)),
       [&] {
         // Both the count and the last slot are checked: with ids 1 to 16, slot 15 must hold 16.
         const auto d = sent();
         EXPECT_EQ(d.NumDualAuthApprovalGroups, 16);
         EXPECT_EQ(d.DualAuthApprovalGroupID[15], 16u);
       },
       add(ids(17)), "Too many dual auth groups 1: 17 > 16"},
      {"lock doorFlag", OnDevice(*stub, &Stub::Lock, 1001, "doorIDs: 1 doorFlag: 255"),
       [&] { EXPECT_EQ(flag(cmd::VL2_CMD_LOCK_DOOR), 255); },
       OnDevice(*stub, &Stub::Lock, 1001, "doorIDs: 1 doorFlag: 256"), "Too large doorFlag: 256 > 255"},
      {"unlock doorFlag", OnDevice(*stub, &Stub::Unlock, 1001, "doorIDs: 1 doorFlag: 255"),
       [&] { EXPECT_EQ(flag(cmd::VL2_CMD_UNLOCK_DOOR), 255); },
       OnDevice(*stub, &Stub::Unlock, 1001, "doorIDs: 1 doorFlag: 256"), "Too large doorFlag: 256 > 255"},
      {"release doorFlag", OnDevice(*stub, &Stub::Release, 1001, "doorIDs: 1 doorFlag: 255"),
       [&] { EXPECT_EQ(flag(cmd::VL2_CMD_RELEASE_DOOR), 255); },
       OnDevice(*stub, &Stub::Release, 1001, "doorIDs: 1 doorFlag: 256"), "Too large doorFlag: 256 > 255"},
      // One more is refused in the refusal table below.
      {"alarmFlag", OnDevice(*stub, &Stub::SetAlarm, 1001, "doorIDs: 1 alarmFlag: 255"),
       [&] { EXPECT_EQ(flag(cmd::VL2_CMD_SET_DOOR_ALARM), 255); }, {}, ""},
  });
}

// The same message is expected for 1001, which is connected, and 4242, which is not, so values
// must be checked before the connection is looked up. Cutting them to a byte would be silent:
// 0x102 would become 2, and 300 would become 44.
TEST_F(DoorServiceTest, RefusedOrNotFoundBeforeTheDeviceIsContacted) {
  // Values the device's byte cannot hold, for a connected device or not.
  CheckRefused(
      {
          {"lock flag", OnDevice(*stub, &Stub::Lock, "doorIDs: 1 doorFlag: 0x102"), "Too large doorFlag: 258 > 255"},
          {"alarm flag", OnDevice(*stub, &Stub::SetAlarm, "alarmFlag: 256"), "Too large alarmFlag: 256 > 255"},
          {"relay port", OnDevice(*stub, &Stub::Add, "doors { relay { port: 300 } }"),
           "Too large doors[0].relay.port: 300 > 255"},
          {"unlock flags", OnDevice(*stub, &Stub::Add, "doors {} doors { unlockFlags: 0x1FF }"),
           "Too large doors[1].unlockFlags: 511 > 255"},
      },
      {1001, 4242});
  // This also covers the list whose first door was valid and whose second was refused: no part of
  // it may be sent.
  for (auto command : {cmd::VL2_CMD_LOCK_DOOR, cmd::VL2_CMD_SET_DOOR_ALARM, cmd::VL2_CMD_SET_DOOR})
    EXPECT_TRUE(dev->Requests(command).empty()) << command;

  // Every call on a device that is not connected.
  CheckNotConnected({OnDevice(*stub, &Stub::GetList), OnDevice(*stub, &Stub::GetStatus),
                     OnDevice(*stub, &Stub::Add, "doors {}"), OnDevice(*stub, &Stub::Delete),
                     OnDevice(*stub, &Stub::DeleteAll), OnDevice(*stub, &Stub::Lock), OnDevice(*stub, &Stub::Unlock),
                     OnDevice(*stub, &Stub::Release), OnDevice(*stub, &Stub::SetAlarm)},
                    4242);
}

// The faults stay on the device, so their order matters. The one that silences the device comes
// last, because no later call could get an answer.
TEST_F(DoorServiceTest, MisbehavingDevices) {
  auto getList = [&] { return Call(*stub, &Stub::GetList, FromText<qnex::door::GetListRequest>("deviceID: 1001")); };
  auto getStatus = [&] {
    return Call(*stub, &Stub::GetStatus, FromText<qnex::door::GetStatusRequest>("deviceID: 1001"));
  };
  // Replies that are not a whole number of records, in small fragments.
  for (auto [command, size] : {std::pair{cmd::VL2_CMD_GET_DOOR, 2001u}, std::pair{cmd::VL2_CMD_GET_DOOR_STATUS, 17u}}) {
    // 2001 bytes are one door record of 2000 and one byte over. In fragments of 512 that is three
    // full ones and a rest of 465, so the reply must be put together before its length can be
    // judged.
    AnswerWithBytes(*dev, command, size, 512);
  }
  // The leftover byte fails the whole call; the complete record before it is not returned as a
  // partial list.
  auto st = getList();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "Invalid door list data: unexpected EOF");
  st = getStatus();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "Invalid door status data: unexpected EOF");

  // An error code, then no answer at all.
  dev->SetFault(cmd::VL2_CMD_UNLOCK_DOOR, Fault{.code = tools::devsim::kCodeInvalidParam});
  // The device does answer here, but with an error code. The call reports it as a packet error,
  // and the test looks for that part of the text alone.
  st = Call(*stub, &Stub::Unlock, FromText<qnex::door::UnlockRequest>("deviceID: 1001 doorIDs: 1"));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_NE(st.error_message().find("Packet error"), std::string::npos) << st.error_message();
  // This fault names no command, so it also covers GET_DOOR, which was answered with raw bytes
  // until now.
  dev->SetFault(Fault{.noReply = true});
  st = getList();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  // rfind with position 0 matches only at the start, so this is a prefix check. The reason that
  // follows is searched for separately.
  EXPECT_EQ(st.error_message().rfind("Cannot get door: ", 0), 0u) << st.error_message();
  EXPECT_NE(st.error_message().find("Timeout"), std::string::npos) << st.error_message();
}

}  // namespace
}  // namespace relvane::test
