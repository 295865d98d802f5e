// The seven zone services end to end: every kind's zones written to a
// simulated device (the bytes it receives, the variable-length images
// included), read back and deleted; status, alarms, arming and clearing
// access records; refused requests, unknown devices, and devices that
// misbehave.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "proto/packet/cmd/cmd.h"
#include "service/apbZone/apb_zone.grpc.pb.h"
#include "service/fireZone/fire_zone.grpc.pb.h"
#include "service/interlockZone/interlock_zone.grpc.pb.h"
#include "service/intrusionZone/intrusion_zone.grpc.pb.h"
#include "service/liftZone/lift_zone.grpc.pb.h"
#include "service/lockZone/lock_zone.grpc.pb.h"
#include "service/timedApbZone/timed_apb_zone.grpc.pb.h"
#include "tests/support/call.h"
#include "tests/support/devices.h"
#include "tests/support/record_golden.h"
#include "tests/support/service_test.h"

namespace relvane::test {
namespace {

using namespace std::chrono_literals;
using google::protobuf::util::MessageDifferencer;
using tools::devsim::Device;
namespace cmd = proto::packet::cmd;

// The request and response types of a stub's method.
template <typename M>
struct Sig;
template <typename S, typename Req, typename Resp>
struct Sig<grpc::Status (S::*)(grpc::ClientContext*, const Req&, Resp*)> {
  using Request = Req;
  using Response = Resp;
};
template <auto M>
using RequestOf = typename Sig<decltype(M)>::Request;
template <auto M>
using ResponseOf = typename Sig<decltype(M)>::Response;

// A request of the method from its text, for device 1001 unless the text
// starts with another.
template <auto M>
RequestOf<M> Req(const std::string& text) {
  const bool named = text.rfind("deviceID:", 0) == 0;
  return FromText<RequestOf<M>>(named ? text : "deviceID: 1001 " + text);
}

constexpr const char* kAction = "actions { deviceID: 20 type: ACTION_RELEASE_ALARM }";
constexpr const char* kActionHex = "14000000 04 00 0000 00*24";

std::string CardData() {
  std::string d(32, '\0');
  d[0] = '\xde', d[3] = '\xef';
  return "\"" + google::protobuf::CEscape(d) + "\"";
}

// One kind: its service, zones to add and the bytes the device must receive.
struct KindCase {
  std::string name;
  std::uint8_t type;
  cmd::Command add, get, del, alarm;
  std::string zones;
  int count;
  std::string hex;
};

std::vector<KindCase> Kinds() {
  const std::string action = std::string(" | ") + kActionHex + " 00*128 | ";
  const std::string intrusion =
      "zones { zoneID: 8 name: \"I\" disabled: true armDelay: 10 alarmDelay: 5 doorIDs: [3] groupIDs: [4, 5] "
      "cards { type: CARD_TYPE_CSN size: 4 data: " +
      CardData() +
      " } members { deviceID: 11 input: 255 operation: 8 } members { deviceID: 12 input: 1 operation: 3 } "
      "inputs { deviceID: 20 port: 3 switchType: NORMALLY_CLOSED duration: 258 operation: 2 } "
      "outputs { event: 41216 action { deviceID: 20 type: ACTION_RELEASE_ALARM } } } zones { zoneID: 9 name: \"E\" }";
  return {
      {"anti-passback", 0, cmd::VL2_CMD_SET_APB_ZONE, cmd::VL2_CMD_GET_APB_ZONE, cmd::VL2_CMD_DEL_APB_ZONE,
       cmd::VL2_CMD_SET_APB_ZONE_ALARM,
       std::string(R"(zones { zoneID: 7 name: "Lobby" type: SOFT alarmed: true resetDuration: 86400 members { deviceID: 11 }
           members { deviceID: 12 readerType: EXIT } bypassGroupIDs: [5] )") + kAction + " }",
       1,
       "07000000 | 4c6f626279 00*139 | 01 02 01 00 01 | 000000 | 80510100" + action +
           "0b000000 00 000000 0c000000 01 000000 00*496 | 00*512 | 05000000 00*60"},
      {"timed anti-passback", 1, cmd::VL2_CMD_SET_TIMED_APB_ZONE, cmd::VL2_CMD_GET_TIMED_APB_ZONE,
       cmd::VL2_CMD_DEL_TIMED_APB_ZONE, cmd::VL2_CMD_SET_TIMED_APB_ZONE_ALARM,
       std::string(R"(zones { zoneID: 7 name: "Lobby" type: SOFT alarmed: true resetDuration: 86400
           members { deviceID: 11 } members { deviceID: 12 } bypassGroupIDs: [5] )") + kAction + " }",
       1,
       "07000000 | 4c6f626279 00*139 | 01 02 01 00 01 | 000000 | 80510100" + action +
           "0b000000 00000000 0c000000 00000000 00*496 | 00*320 | 05000000 00*60"},
      {"fire alarm", 2, cmd::VL2_CMD_SET_FIRE_ALARM_ZONE, cmd::VL2_CMD_GET_FIRE_ALARM_ZONE,
       cmd::VL2_CMD_DEL_FIRE_ALARM_ZONE, cmd::VL2_CMD_SET_FIRE_ALARM_ZONE_ALARM,
       std::string(R"(zones { zoneID: 3 name: "F" alarmed: true doorIDs: [1, 2]
           sensors { deviceID: 20 port: 44 type: NORMALLY_CLOSED duration: 4464 } )") + kAction + " }",
       1,
       "03000000 | 46 00*143 | 01 02 01 00 | 00*8 | 14000000 2c 01 7011 00*56" + action +
           "00*32 | 01000000 02000000 00*120"},
      {"scheduled lock", 3, cmd::VL2_CMD_SET_SCHEDULED_LOCK_ZONE, cmd::VL2_CMD_GET_SCHEDULED_LOCK_ZONE,
       cmd::VL2_CMD_DEL_SCHEDULED_LOCK_ZONE, cmd::VL2_CMD_SET_SCHEDULED_LOCK_ZONE_ALARM,
       std::string(R"(zones { zoneID: 4 name: "L" lockScheduleID: 7 unlockScheduleID: 9 bidirectionalLock: true
           disabled: true doorIDs: [3] bypassGroupIDs: [5] unlockGroupIDs: [6] )") + kAction + " }",
       1,
       "04000000 | 4c 00*143 | 07000000 09000000 | 01 01 01 01 01 00 | 00*6" + action +
           "00*32 | 03000000 00*124 | 05000000 00*60 | 06000000 00*60"},
      {"intrusion alarm", 4, cmd::VL2_CMD_SET_INTRUSION_ALARM_ZONE, cmd::VL2_CMD_GET_INTRUSION_ALARM_ZONE,
       cmd::VL2_CMD_DEL_INTRUSION_ALARM_ZONE, cmd::VL2_CMD_SET_INTRUSION_ALARM_ZONE_ALARM, intrusion, 2,
       std::string("08000000 | 49 00*143 | 0a 05 01 00 | 02 01 01 01 01 02 | 00*10 | 0b000000 ff 08 0000 "
                   "0c000000 01 03 0000 | 14000000 03 01 0201 02 000000 | 00a1 0000 ") +
           kActionHex + " | 01 04 de0000ef 00*28 | 03000000 | 04000000 05000000 | 09000000 45 00*143 00*20"},
      {"interlock", 5, cmd::VL2_CMD_SET_INTERLOCK_ZONE, cmd::VL2_CMD_GET_INTERLOCK_ZONE, cmd::VL2_CMD_DEL_INTERLOCK_ZONE,
       cmd::VL2_CMD_SET_INTERLOCK_ZONE_ALARM,
       R"(zones { zoneID: 6 name: "X" inputs { deviceID: 20 port: 3 switchType: NORMALLY_CLOSED duration: 258 operation: 2 }
           outputs { event: 41216 action { deviceID: 20 type: ACTION_RELEASE_ALARM } } doorIDs: [1, 2] })",
       1,
       std::string("06000000 | 58 00*143 | 00 01 01 02 | 00*8 | 14000000 03 01 0201 02 000000 | 00a1 0000 ") +
           kActionHex + " | 01000000 02000000"},
      {"lift lock", 6, cmd::VL2_CMD_SET_LIFT_LOCK_UNLOCK_ZONE, cmd::VL2_CMD_GET_LIFT_LOCK_UNLOCK_ZONE,
       cmd::VL2_CMD_DEL_LIFT_LOCK_UNLOCK_ZONE, cmd::VL2_CMD_SET_LIFT_LOCK_UNLOCK_ZONE_ALARM,
       std::string(R"(zones { zoneID: 5 name: "LZ" activateScheduleID: 7 deactivateScheduleID: 9 alarmed: true
           lifts { liftID: 2 floorIndexes: [1, 44] } )") + kAction + " }",
       1,
       "05000000 | 4c5a 00*142 | 07000000 09000000 | 01 00 00 00 00 01 | 00*6" + action +
           "00*32 | 02000000 0200 0000 01 2c 00*254 00*8184 | 00*64 | 00*64"},
  };
}

// The calls every zone service has, on one kind's stub.
struct Calls {
  std::function<grpc::Status(const std::string&)> add, del, deleteAll, alarm;
  std::function<grpc::Status(const std::string&, std::vector<qnex::zone::ZoneStatus>*)> status;
  // Reads the zones back and compares them with those of the add text.
  std::function<void(const std::string&)> expectZones;
};

template <typename Svc>
Calls CallsOf(const Gateway& gw) {
  using Stub = typename Svc::Stub;
  std::shared_ptr<Stub> stub = Svc::NewStub(gw.Channel());
  Calls c;
  c.add = [stub](const std::string& t) { return Call(*stub, &Stub::Add, Req<&Stub::Add>(t)); };
  c.del = [stub](const std::string& t) { return Call(*stub, &Stub::Delete, Req<&Stub::Delete>(t)); };
  c.deleteAll = [stub](const std::string& t) { return Call(*stub, &Stub::DeleteAll, Req<&Stub::DeleteAll>(t)); };
  c.alarm = [stub](const std::string& t) { return Call(*stub, &Stub::SetAlarm, Req<&Stub::SetAlarm>(t)); };
  c.status = [stub](const std::string& t, std::vector<qnex::zone::ZoneStatus>* out) {
    ResponseOf<&Stub::GetStatus> resp;
    auto st = Call(*stub, &Stub::GetStatus, Req<&Stub::GetStatus>(t), &resp);
    out->assign(resp.status().begin(), resp.status().end());
    return st;
  };
  c.expectZones = [stub](const std::string& added) {
    ResponseOf<&Stub::Get> resp;
    ASSERT_TRUE(Call(*stub, &Stub::Get, Req<&Stub::Get>(""), &resp).ok());
    const auto want = Req<&Stub::Add>(added);
    ASSERT_EQ(resp.zones_size(), want.zones_size());
    for (int i = 0; i < want.zones_size(); ++i)
      EXPECT_TRUE(MessageDifferencer::Equals(resp.zones(i), want.zones(i))) << resp.zones(i).DebugString();
  };
  return c;
}

std::vector<Calls> AllCalls(const Gateway& gw) {
  return {CallsOf<qnex::apb_zone::APBZone>(gw),          CallsOf<qnex::timed_apb_zone::TimedAPBZone>(gw),
          CallsOf<qnex::fire_zone::FireAlarmZone>(gw),   CallsOf<qnex::lock_zone::LockZone>(gw),
          CallsOf<qnex::intrusion_zone::IntrusionAlarmZone>(gw), CallsOf<qnex::interlock_zone::InterlockZone>(gw),
          CallsOf<qnex::lift_zone::LiftZone>(gw)};
}

class ZoneServiceTest : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    dev = ConnectDevice(gw, 1001);
    ASSERT_TRUE(WaitConnected(gw, {dev.get()}));
    calls = AllCalls(gw);
  }

  // The one request of the command the device received since the log was
  // cleared.
  tools::devsim::Request Sent(cmd::Command command) {
    auto sent = dev->WaitForCommand(command, 1s);
    EXPECT_TRUE(sent.has_value()) << command;
    return sent.value_or(tools::devsim::Request{});
  }

  std::unique_ptr<Device> dev;
  std::vector<Calls> calls;
};

TEST_F(ZoneServiceTest, EveryKindAddGetAndDelete) {
  const auto kinds = Kinds();
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    const auto& kind = kinds[k];
    const auto& c = calls[k];
    SCOPED_TRACE(kind.name);
    dev->ClearLog();
    ASSERT_TRUE(c.add(kind.zones).ok());
    auto sent = Sent(kind.add);
    EXPECT_EQ(sent.header.Code, 0);
    EXPECT_EQ(sent.header.Param1, static_cast<std::uint32_t>(kind.count));
    EXPECT_EQ(HexOf(sent.payload), HexOf(Hex(kind.hex)));
    c.expectZones(kind.zones);
    EXPECT_EQ(Sent(kind.get).header.Code, 1);

    // A delete of no zone is not a delete of every zone.
    dev->ClearLog();
    ASSERT_TRUE(c.del("").ok());
    sent = Sent(kind.del);
    EXPECT_EQ(sent.header.Code, 0);
    EXPECT_EQ(sent.header.TotalNo, 1);
    EXPECT_EQ(sent.header.Param1, 0u);
    c.expectZones(kind.zones);
    dev->ClearLog();
    ASSERT_TRUE(c.deleteAll("").ok());
    sent = Sent(kind.del);
    EXPECT_EQ(sent.header.Code, 1);
    EXPECT_EQ(sent.header.TotalNo, 0);
    c.expectZones("");
  }
}

TEST_F(ZoneServiceTest, StatusAlarmsArmingAndAccessRecords) {
  const auto kinds = Kinds();
  std::vector<qnex::zone::ZoneStatus> status;
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    const auto& kind = kinds[k];
    const auto& c = calls[k];
    SCOPED_TRACE(kind.name);
    ASSERT_TRUE(c.add("zones { zoneID: 1 } zones { zoneID: 2 disabled: true }").ok());
    dev->ClearLog();
    ASSERT_TRUE(c.alarm("zoneIDs: [2] alarmed: true").ok());
    auto sent = Sent(kind.alarm);
    EXPECT_EQ(sent.header.Code, 1);
    EXPECT_EQ(sent.header.Param1, 1u);
    EXPECT_EQ(HexOf(sent.payload), HexOf(Hex("02000000")));
    dev->ClearLog();
    ASSERT_TRUE(c.status("zoneIDs: [1, 2]", &status).ok());
    sent = Sent(cmd::VL2_CMD_GET_ZONE_STATUS);
    EXPECT_EQ(sent.header.Param1, 2u);
    EXPECT_EQ(sent.header.Param2, kind.type);
    EXPECT_EQ(HexOf(sent.payload), HexOf(Hex("01000000 02000000")));
    ASSERT_EQ(status.size(), 2u);
    EXPECT_TRUE(MessageDifferencer::Equals(status[0], FromText<qnex::zone::ZoneStatus>("zoneID: 1 status: NORMAL")));
    EXPECT_TRUE(MessageDifferencer::Equals(
        status[1], FromText<qnex::zone::ZoneStatus>("zoneID: 2 status: ALARMED disabled: true")));
    dev->ClearLog();
    ASSERT_TRUE(c.alarm("zoneIDs: [2, 1] alarmed: false").ok());
    sent = Sent(kind.alarm);
    EXPECT_EQ(sent.header.Code, 0);
    EXPECT_EQ(HexOf(sent.payload), HexOf(Hex("02000000 01000000")));
    ASSERT_TRUE(c.status("", &status).ok());
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status[1].status(), qnex::zone::NORMAL);
    // The device refuses an alarm of a zone it does not hold.
    auto st = c.alarm("zoneIDs: [3] alarmed: true");
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL) << st.error_message();
  }

  // Arming intrusion zones.
  using IStub = qnex::intrusion_zone::IntrusionAlarmZone::Stub;
  auto intrusion = qnex::intrusion_zone::IntrusionAlarmZone::NewStub(gw.Channel());
  dev->ClearLog();
  ASSERT_TRUE(Call(*intrusion, &IStub::SetArm, Req<&IStub::SetArm>("zoneIDs: [1, 2] armed: true")).ok());
  auto sent = Sent(cmd::VL2_CMD_SET_INTRUSION_ALARM_ZONE_ARM);
  EXPECT_EQ(sent.header.Code, 1);
  EXPECT_EQ(sent.header.Param1, 2u);
  EXPECT_EQ(HexOf(sent.payload), HexOf(Hex("01000000 02000000")));
  ASSERT_TRUE(calls[4].status("zoneIDs: [1]", &status).ok());
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].status(), qnex::zone::ARMED);
  dev->ClearLog();
  ASSERT_TRUE(Call(*intrusion, &IStub::SetArm, Req<&IStub::SetArm>("zoneIDs: [1]")).ok());
  EXPECT_EQ(Sent(cmd::VL2_CMD_SET_INTRUSION_ALARM_ZONE_ARM).header.Code, 0);
  ASSERT_TRUE(calls[4].status("zoneIDs: [1]", &status).ok());
  EXPECT_EQ(status.at(0).status(), qnex::zone::DISARMED);
  dev->ClearLog();
  ASSERT_TRUE(Call(*intrusion, &IStub::SetArm, Req<&IStub::SetArm>("armed: true")).ok());
  sent = Sent(cmd::VL2_CMD_SET_INTRUSION_ALARM_ZONE_ARM);
  EXPECT_EQ(sent.header.Param1, 0u);
  EXPECT_TRUE(sent.payload.empty());

  // Clearing anti-passback records: named users, no user, every user.
  using AStub = qnex::apb_zone::APBZone::Stub;
  using TStub = qnex::timed_apb_zone::TimedAPBZone::Stub;
  auto apb = qnex::apb_zone::APBZone::NewStub(gw.Channel());
  auto timed = qnex::timed_apb_zone::TimedAPBZone::NewStub(gw.Channel());
  struct Clear {
    std::string name;
    std::function<grpc::Status()> call;
    cmd::Command command;
    std::uint16_t code, totalNo;
    std::uint32_t param1;
    std::string payload;
  };
  const std::vector<Clear> clears{
      {"two users", [&] { return Call(*apb, &AStub::Clear, Req<&AStub::Clear>(R"(zoneID: 2 userIDs: [" u1 ", "12345678901234567890123456789012"])")); },
       cmd::VL2_CMD_CLEAR_APB_ACCESS_RECORD, 0, 1, 2, "7531 00*30 | 3132333435363738393031323334353637383930313233343536373839303132"},
      {"no user", [&] { return Call(*apb, &AStub::Clear, Req<&AStub::Clear>("zoneID: 2")); },
       cmd::VL2_CMD_CLEAR_APB_ACCESS_RECORD, 0, 1, 0, ""},
      {"every user", [&] { return Call(*apb, &AStub::ClearAll, Req<&AStub::ClearAll>("zoneID: 2")); },
       cmd::VL2_CMD_CLEAR_APB_ACCESS_RECORD, 1, 0, 0, ""},
      {"timed, one user", [&] { return Call(*timed, &TStub::Clear, Req<&TStub::Clear>(R"(zoneID: 2 userIDs: ["7"])")); },
       cmd::VL2_CMD_CLEAR_TIMED_APB_ACCESS_RECORD, 0, 1, 1, "37 00*31"},
      {"timed, every user", [&] { return Call(*timed, &TStub::ClearAll, Req<&TStub::ClearAll>("zoneID: 2")); },
       cmd::VL2_CMD_CLEAR_TIMED_APB_ACCESS_RECORD, 1, 0, 0, ""},
  };
  for (const auto& c : clears) {
    SCOPED_TRACE(c.name);
    dev->ClearLog();
    ASSERT_TRUE(c.call().ok());
    sent = Sent(c.command);
    EXPECT_EQ(sent.header.Code, c.code);
    EXPECT_EQ(sent.header.TotalNo, c.totalNo);
    EXPECT_EQ(sent.header.Param1, c.param1);
    EXPECT_EQ(sent.header.Param2, 2u);
    EXPECT_EQ(HexOf(sent.payload), HexOf(Hex(c.payload)));
  }
  auto st = Call(*apb, &AStub::ClearAll, Req<&AStub::ClearAll>("zoneID: 99"));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);

  // A user id past its 32 bytes would clear another user's records: refused,
  // nothing sent.
  const std::string longID(40, 'L');
  const std::string ids = R"(zoneID: 2 userIDs: [")" + longID + R"("])";
  dev->ClearLog();
  st = Call(*apb, &AStub::Clear, Req<&AStub::Clear>(ids));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "User ID is too long " + longID + ": 40 > 32");
  st = Call(*timed, &TStub::Clear, Req<&TStub::Clear>(ids));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_TRUE(dev->Requests(cmd::VL2_CMD_CLEAR_APB_ACCESS_RECORD).empty());
  EXPECT_TRUE(dev->Requests(cmd::VL2_CMD_CLEAR_TIMED_APB_ACCESS_RECORD).empty());
}

TEST_F(ZoneServiceTest, RefusedUnknownDevicesAndMisbehavingDevices) {
  // Refused before the device is looked up, also for an unknown device.
  struct Refused {
    std::size_t kind;
    std::string zones;
    std::string error;
  };
  const std::vector<Refused> refused{
      {0, "", "Zones should not be nil"},
      {0, "zones { members { readerType: 256 } }", "Too large zones[0].members[0].readerType: 256 > 255"},
      {2, "zones { sensors { port: 300 } }", "Too large zones[0].sensors[0].port: 300 > 255"},
      {4, "zones { armDelay: 300 }", "Too large zones[0].armDelay: 300 > 255"},
      {5, "zones { inputs {} inputs {} inputs {} inputs {} inputs {} }", "Too many inputs: 5 > 4"},
      {6, "zones { lifts { floorIndexes: [300] } }", "Too large zones[0].lifts[0].floorIndexes[0]: 300 > 255"},
  };
  for (const auto& r : refused) {
    for (std::uint32_t id : {1001u, 4242u}) {
      SCOPED_TRACE(r.error + " " + std::to_string(id));
      auto st = calls[r.kind].add(fmt::format("deviceID: {} {}", id, r.zones));
      EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
      EXPECT_EQ(st.error_message(), r.error);
    }
  }
  for (const auto& kind : Kinds()) EXPECT_TRUE(dev->Requests(kind.add).empty()) << kind.name;

  // Every call for a device without connection.
  std::vector<qnex::zone::ZoneStatus> status;
  for (std::size_t k = 0; k < calls.size(); ++k) {
    const auto& c = calls[k];
    SCOPED_TRACE(k);
    for (auto st : {c.add("deviceID: 4242 zones {}"), c.del("deviceID: 4242"), c.deleteAll("deviceID: 4242"),
                    c.alarm("deviceID: 4242"), c.status("deviceID: 4242", &status)}) {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
      EXPECT_EQ(st.error_message(), "Cannot get connection");
    }
  }

  // Replies that break off inside a zone fail whole; so does a status reply
  // of a partial record and a device that never answers.
  struct Broken {
    std::size_t kind;
    cmd::Command command;
    std::string payload;
    std::string error;
  };
  const std::vector<Broken> broken{
      {0, cmd::VL2_CMD_GET_APB_ZONE, "00*1500", "Invalid APB zone data: unexpected EOF"},
      {6, cmd::VL2_CMD_GET_LIFT_LOCK_UNLOCK_ZONE, "00*17873", "Invalid lift lock zone data: unexpected EOF"},
      // A head announcing a member and nothing after it.
      {4, cmd::VL2_CMD_GET_INTRUSION_ALARM_ZONE, "08000000 00*148 | 01 00 00 00 00 00 | 00*10",
       "Invalid member data: EOF"},
      // A head announcing 200 doors that are not there.
      {4, cmd::VL2_CMD_GET_INTRUSION_ALARM_ZONE, "08000000 00*148 | 00 00 00 00 c8 00 | 00*10 01000000",
       "Invalid door ID data: unexpected EOF"},
      // A whole interlock zone, then ten bytes.
      {5, cmd::VL2_CMD_GET_INTERLOCK_ZONE, "06000000 00*156 00*10", "Invalid interlock zone data: unexpected EOF"},
      {5, cmd::VL2_CMD_GET_INTERLOCK_ZONE, "06000000 00*144 00 02 00 00 | 00*8 | 14000000 03 01 0201 02 000000",
       "Invalid input data: EOF"},
  };
  for (const auto& b : broken) {
    SCOPED_TRACE(b.error);
    const auto bytes = Hex(b.payload);
    dev->On(b.command, [bytes](const tools::devsim::Request&, tools::devsim::DeviceState&) {
      auto r = tools::devsim::Reply::WithPayload(bytes);
      r.maxPacketSize = 1024;
      return r;
    });
    std::string error;
    auto st = [&] {
      switch (b.kind) {
        case 0: {
          using S = qnex::apb_zone::APBZone::Stub;
          auto s = qnex::apb_zone::APBZone::NewStub(gw.Channel());
          return Call(*s, &S::Get, Req<&S::Get>(""));
        }
        case 4: {
          using S = qnex::intrusion_zone::IntrusionAlarmZone::Stub;
          auto s = qnex::intrusion_zone::IntrusionAlarmZone::NewStub(gw.Channel());
          return Call(*s, &S::Get, Req<&S::Get>(""));
        }
        case 5: {
          using S = qnex::interlock_zone::InterlockZone::Stub;
          auto s = qnex::interlock_zone::InterlockZone::NewStub(gw.Channel());
          return Call(*s, &S::Get, Req<&S::Get>(""));
        }
        default: {
          using S = qnex::lift_zone::LiftZone::Stub;
          auto s = qnex::lift_zone::LiftZone::NewStub(gw.Channel());
          return Call(*s, &S::Get, Req<&S::Get>(""));
        }
      }
    }();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(st.error_message(), b.error);
  }
  dev->On(cmd::VL2_CMD_GET_ZONE_STATUS, [](const tools::devsim::Request&, tools::devsim::DeviceState&) {
    return tools::devsim::Reply::WithPayload(tools::devsim::Bytes(30, 1));
  });
  auto st = calls[3].status("zoneIDs: [1]", &status);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "Invalid zone status data: unexpected EOF");

  dev->SetFault(tools::devsim::Fault{.noReply = true});
  using S = qnex::interlock_zone::InterlockZone::Stub;
  auto interlock = qnex::interlock_zone::InterlockZone::NewStub(gw.Channel());
  st = Call(*interlock, &S::Get, Req<&S::Get>(""));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message().rfind("Cannot get interlock alarm zone: ", 0), 0u) << st.error_message();
  st = calls[1].status("", &status);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message().rfind("Cannot get zone status: ", 0), 0u) << st.error_message();
}

}  // namespace
}  // namespace relvane::test
