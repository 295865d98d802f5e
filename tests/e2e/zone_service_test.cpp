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

#include "proto/command/zone/data/blob.h"
#include "proto/command/zone/data/zone.h"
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
#include "util/record/record.h"

namespace relvane::test {
namespace {

using namespace std::chrono_literals;
using google::protobuf::util::MessageDifferencer;
using tools::devsim::Device;
namespace cmd = proto::packet::cmd;
namespace zdata = proto::command::zone::data;

// The request and response types of a stub's method.
template <typename M>
struct Sig;
// Matches the blocking stub methods, which take a context, a const request and a response pointer.
// Sig has no primary definition, so naming a method of another shape does not compile instead of
// yielding wrong types.
template <typename S, typename Req, typename Resp>
struct Sig<grpc::Status (S::*)(grpc::ClientContext*, const Req&, Resp*)> {
  using Request = Req;
  using Response = Resp;
};
// Takes the method itself as a template argument, so &Stub::Add alone is enough to name the
// request type of whichever service Stub belongs to.
template <auto M>
using RequestOf = typename Sig<decltype(M)>::Request;
template <auto M>
using ResponseOf = typename Sig<decltype(M)>::Response;

// A request of the method from its text, for device 1001 unless the text
// starts with another.
template <auto M>
RequestOf<M> Req(const std::string& text) {
  // Only a deviceID at the very start counts. "deviceID: 4242 zones {}" stays as it is, while
  // "zones { members { deviceID: 11 } }" has its deviceID inside a zone and still gets "deviceID:
  // 1001 " in front. A leading space before deviceID would defeat the test.
  const bool named = text.rfind("deviceID:", 0) == 0;
  return FromText<RequestOf<M>>(named ? text : "deviceID: 1001 " + text);
}

// The text and the hex below are one action in two forms and must change together. Device 20 is
// 14000000 with the low byte first, the type is the byte 04, and zeros fill the rest: 4 + 1 + 1 +
// 2 + 24 = 32 bytes.
constexpr const char* kAction = "actions { deviceID: 20 type: ACTION_RELEASE_ALARM }";
constexpr const char* kActionHex = "14000000 04 00 0000 00*24";

// Gives card data as a quoted text-format literal. The string is built by length because it holds
// zero bytes, and CEscape turns those into escapes that survive in the text. All 32 bytes are
// given although the card in Kinds says size 4, so the image shows de0000ef followed by 28 zero
// bytes.
std::string CardData() {
  std::string d(32, '\0');
  d[0] = '\xde', d[3] = '\xef';
  return "\"" + google::protobuf::CEscape(d) + "\"";
}

// One kind: its service, zones to add and the bytes the device must receive.
struct KindCase {
  std::string name;
  // The number a status request carries in Param2 to name the kind. It also equals the position of
  // the kind in Kinds().
  std::uint8_t type;
  cmd::Command add, get, del, alarm;
  // The add request's text without a deviceID, so Req puts device 1001 in front. The same text
  // serves as the expected content when the zones are read back.
  std::string zones;
  // Must equal the number of zones in the text above; the add request announces it in Param1.
  int count;
  // The whole expected payload. Spaces and bars only set the parts off, and "00*24" stands for 24
  // zero bytes.
  std::string hex;
};

// The order is a contract: AllCalls() lists the services in the same order, the tests pair the two
// by index, and the Kind enum of the bounds test and bare indexes such as calls[4] rely on it too.
// A new kind belongs at the same position in each of them.
std::vector<KindCase> Kinds() {
  // Five action slots of 32 bytes: the one action that is set, then 4 * 32 = 128 zero bytes for
  // the empty ones.
  const std::string action = std::string(" | ") + kActionHex + " 00*128 | ";
  // Two zones, because intrusion images vary in length. Zone 8 fills every list, so its 168-byte
  // head is followed by 2 members, 1 input, 1 output, 1 card, 1 door and 2 groups. Zone 9 has none
  // and is only a head: 4 + 144 + 20 = 168 bytes. Multi-byte numbers go low byte first: duration
  // 258 is 0x0102 and becomes 0201, event 41216 is 0xA100 and becomes 00a1.
  const std::string intrusion =
      "zones { zoneID: 8 name: \"I\" disabled: true armDelay: 10 alarmDelay: 5 doorIDs: [3] groupIDs: [4, 5] "
      "cards { type: CARD_TYPE_CSN size: 4 data: " +
      CardData() +
      " } members { deviceID: 11 input: 255 operation: 8 } members { deviceID: 12 input: 1 operation: 3 } "
      "inputs { deviceID: 20 port: 3 switchType: NORMALLY_CLOSED duration: 258 operation: 2 } "
      "outputs { event: 41216 action { deviceID: 20 type: ACTION_RELEASE_ALARM } } } zones { zoneID: 9 name: \"E\" }";
  // In the fixed-size kinds unused slots are sent as zeros, so each padding follows from the
  // limit. Anti-passback has 64 readers of 8 bytes; two are set and 62 * 8 = 496 zero bytes
  // follow. The lift zone has 32 lifts of 4 + 2 + 2 + 256 = 264 bytes; one is set and 31 * 264 =
  // 8184 zero bytes follow. Changing a limit or a record size means recomputing these.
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
  // Each takes the request as text and returns only the status of the call. The response is
  // dropped, since what these calls did is checked on the device's side or by reading back.
  std::function<grpc::Status(const std::string&)> add, del, deleteAll, alarm;
  // Replaces the content of the vector, so one vector can be passed again and again.
  std::function<grpc::Status(const std::string&, std::vector<qnex::zone::ZoneStatus>*)> status;
  // Reads the zones back and compares them with those of the add text.
  std::function<void(const std::string&)> expectZones;
};

// Works for each service because the generated stubs share these method names, while the request
// and response types differ and are looked up through Req and ResponseOf. A service that lacks one
// of the methods would not compile here.
template <typename Svc>
Calls CallsOf(const Gateway& gw) {
  using Stub = typename Svc::Stub;
  // Shared, because each closure below keeps its own copy: the stub lives as long as any of them,
  // also after this function has returned. The unique_ptr that NewStub gives could not be
  // captured, as std::function needs a copyable callable.
  std::shared_ptr<Stub> stub = Svc::NewStub(gw.Channel());
  Calls c;
  c.add = [stub](const std::string& t) { return Call(*stub, &Stub::Add, Req<&Stub::Add>(t)); };
  c.del = [stub](const std::string& t) { return Call(*stub, &Stub::Delete, Req<&Stub::Delete>(t)); };
  c.deleteAll = [stub](const std::string& t) { return Call(*stub, &Stub::DeleteAll, Req<&Stub::DeleteAll>(t)); };
  c.alarm = [stub](const std::string& t) { return Call(*stub, &Stub::SetAlarm, Req<&Stub::SetAlarm>(t)); };
  c.status = [stub](const std::string& t, std::vector<qnex::zone::ZoneStatus>* out) {
    ResponseOf<&Stub::GetStatus> resp;
    auto st = Call(*stub, &Stub::GetStatus, Req<&Stub::GetStatus>(t), &resp);
    // Runs whether or not the call succeeded, so entries of an earlier call never remain in the
    // vector after a failure.
    out->assign(resp.status().begin(), resp.status().end());
    return st;
  };
  // Returns void because the ASSERT macros need that. A failed ASSERT leaves only this closure;
  // the calling test goes on with its next line.
  c.expectZones = [stub](const std::string& added) {
    ResponseOf<&Stub::Get> resp;
    ASSERT_TRUE(Call(*stub, &Stub::Get, Req<&Stub::Get>(""), &resp).ok());
    // Parses the text as the Add request it was sent as, then compares only its zones, so the
    // deviceID plays no part. An empty text has no zones and therefore expects a device without
    // zones of this kind.
    const auto want = Req<&Stub::Add>(added);
    // Must hold before the loop, which indexes both lists by the same i. The device has to return
    // the zones in the order they were added.
    ASSERT_EQ(resp.zones_size(), want.zones_size());
    for (int i = 0; i < want.zones_size(); ++i)
      EXPECT_TRUE(MessageDifferencer::Equals(resp.zones(i), want.zones(i))) << resp.zones(i).DebugString();
  };
  return c;
}

// Same order as Kinds(): entry k here talks to the service of kind k there. Swapping two entries
// would send one kind's zones to another kind's service.
std::vector<Calls> AllCalls(const Gateway& gw) {
  return {CallsOf<qnex::apb_zone::APBZone>(gw),          CallsOf<qnex::timed_apb_zone::TimedAPBZone>(gw),
          CallsOf<qnex::fire_zone::FireAlarmZone>(gw),   CallsOf<qnex::lock_zone::LockZone>(gw),
          CallsOf<qnex::intrusion_zone::IntrusionAlarmZone>(gw), CallsOf<qnex::interlock_zone::InterlockZone>(gw),
          CallsOf<qnex::lift_zone::LiftZone>(gw)};
}

// Gives each test a gateway with one simulated device, 1001, already connected, and one Calls per
// kind. The tests act through the calls and then look at what the device logged.
class ZoneServiceTest : public GatewayTest {
 protected:
  // The base comes first because it sets up what gw is used for below. The wait matters: a call
  // for a device that is not yet connected is answered with NOT_FOUND. If the ASSERT fails, gtest
  // does not run the test body, so no test works with a missing connection.
  void SetUp() override {
    GatewayTest::SetUp();
    dev = ConnectDevice(gw, 1001);
    ASSERT_TRUE(WaitConnected(gw, {dev.get()}));
    calls = AllCalls(gw);
  }

  // The one request of the command the device received since the log was
  // cleared.
  tools::devsim::Request Sent(cmd::Command command) {
    // Waits up to a second. Callers clear the log before the call they want to look at, otherwise
    // a request left from an earlier step could be returned.
    auto sent = dev->WaitForCommand(command, 1s);
    EXPECT_TRUE(sent.has_value()) << command;
    // On a timeout the empty request keeps the caller from dereferencing nothing. Its zero header
    // may satisfy some later checks, but the EXPECT above has already failed the test.
    return sent.value_or(tools::devsim::Request{});
  }

  // The device's log is shared by all steps of a test, so the places of the ClearLog calls decide
  // which requests a check can see.
  std::unique_ptr<Device> dev;
  std::vector<Calls> calls;
};

// Each kind goes through the same steps: add and compare the bytes, read back, delete with no ids
// and find the zones still there, delete all and find none.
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
    // An add announces the number of zones in Param1, for instance 2 for the intrusion kind.
    EXPECT_EQ(sent.header.Param1, static_cast<std::uint32_t>(kind.count));
    // The expected text goes through Hex and back, which expands "00*139" and drops the
    // separators, so both sides are in the same form and a mismatch prints as readable hex.
    EXPECT_EQ(HexOf(sent.payload), HexOf(Hex(kind.hex)));
    c.expectZones(kind.zones);
    // This Get was sent by expectZones on the line above, so the check has to stay after it and
    // before the next ClearLog.
    EXPECT_EQ(Sent(kind.get).header.Code, 1);

    // A delete of no zone is not a delete of every zone.
    dev->ClearLog();
    // The two deletes share one command and differ only in the header: Code 0 with TotalNo 1 and
    // Param1 0 for a list that happens to be empty, Code 1 with TotalNo 0 for every zone. Mixing
    // them up would wipe the device, which the read back after this step would show.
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
    // An empty text parses to no zones, so this asks for an empty list from the device.
    c.expectZones("");
  }
}

// The loop leaves zones 1 and 2 of every kind on the device. The arming and clearing steps after
// it depend on them, so a delete must not be added at the end of the loop.
TEST_F(ZoneServiceTest, StatusAlarmsArmingAndAccessRecords) {
  const auto kinds = Kinds();
  std::vector<qnex::zone::ZoneStatus> status;
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    const auto& kind = kinds[k];
    const auto& c = calls[k];
    SCOPED_TRACE(kind.name);
    // Zone 2 is disabled and zone 1 is not, which lets the status checks below tell the disabled
    // flag from the alarm.
    ASSERT_TRUE(c.add("zones { zoneID: 1 } zones { zoneID: 2 disabled: true }").ok());
    dev->ClearLog();
    ASSERT_TRUE(c.alarm("zoneIDs: [2] alarmed: true").ok());
    auto sent = Sent(kind.alarm);
    // Code carries the flag, 1 to raise an alarm and 0 to clear it, and Param1 the number of ids.
    // The payload is the ids alone, four bytes each with the low byte first.
    EXPECT_EQ(sent.header.Code, 1);
    EXPECT_EQ(sent.header.Param1, 1u);
    EXPECT_EQ(HexOf(sent.payload), HexOf(Hex("02000000")));
    dev->ClearLog();
    ASSERT_TRUE(c.status("zoneIDs: [1, 2]", &status).ok());
    // One status command serves all seven kinds, so the kind travels in Param2. Without it the
    // device could not tell zone 1 of one kind from zone 1 of another.
    sent = Sent(cmd::VL2_CMD_GET_ZONE_STATUS);
    EXPECT_EQ(sent.header.Param1, 2u);
    EXPECT_EQ(sent.header.Param2, kind.type);
    EXPECT_EQ(HexOf(sent.payload), HexOf(Hex("01000000 02000000")));
    // ASSERT rather than EXPECT, since the next lines index the vector.
    ASSERT_EQ(status.size(), 2u);
    EXPECT_TRUE(MessageDifferencer::Equals(status[0], FromText<qnex::zone::ZoneStatus>("zoneID: 1 status: NORMAL")));
    EXPECT_TRUE(MessageDifferencer::Equals(
        status[1], FromText<qnex::zone::ZoneStatus>("zoneID: 2 status: ALARMED disabled: true")));
    dev->ClearLog();
    // The ids are given as 2, 1 and must arrive in that order, neither sorted nor regrouped.
    ASSERT_TRUE(c.alarm("zoneIDs: [2, 1] alarmed: false").ok());
    sent = Sent(kind.alarm);
    EXPECT_EQ(sent.header.Code, 0);
    EXPECT_EQ(HexOf(sent.payload), HexOf(Hex("02000000 01000000")));
    // With no ids the answer covers all zones of the kind, here both. Zone 2 is the second and is
    // back to NORMAL after the alarm was cleared.
    ASSERT_TRUE(c.status("", &status).ok());
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status[1].status(), qnex::zone::NORMAL);
    // The device refuses an alarm of a zone it does not hold.
    auto st = c.alarm("zoneIDs: [3] alarmed: true");
    // The refusal comes from the device, hence INTERNAL. Requests the gateway itself turns down
    // give INVALID_ARGUMENT, as the id checks further down show.
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL) << st.error_message();
  }

  // Arming intrusion zones.
  using IStub = qnex::intrusion_zone::IntrusionAlarmZone::Stub;
  // Calls holds only what all kinds have in common, and SetArm exists for intrusion zones alone,
  // so this part needs a stub of its own.
  auto intrusion = qnex::intrusion_zone::IntrusionAlarmZone::NewStub(gw.Channel());
  dev->ClearLog();
  ASSERT_TRUE(Call(*intrusion, &IStub::SetArm, Req<&IStub::SetArm>("zoneIDs: [1, 2] armed: true")).ok());
  auto sent = Sent(cmd::VL2_CMD_SET_INTRUSION_ALARM_ZONE_ARM);
  EXPECT_EQ(sent.header.Code, 1);
  EXPECT_EQ(sent.header.Param1, 2u);
  EXPECT_EQ(HexOf(sent.payload), HexOf(Hex("01000000 02000000")));
  // Index 4 is the intrusion kind in Kinds() and AllCalls().
  ASSERT_TRUE(calls[4].status("zoneIDs: [1]", &status).ok());
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].status(), qnex::zone::ARMED);
  dev->ClearLog();
  // The text leaves armed out, which in proto3 means false, so this call disarms and Code is 0.
  ASSERT_TRUE(Call(*intrusion, &IStub::SetArm, Req<&IStub::SetArm>("zoneIDs: [1]")).ok());
  EXPECT_EQ(Sent(cmd::VL2_CMD_SET_INTRUSION_ALARM_ZONE_ARM).header.Code, 0);
  ASSERT_TRUE(calls[4].status("zoneIDs: [1]", &status).ok());
  EXPECT_EQ(status.at(0).status(), qnex::zone::DISARMED);
  dev->ClearLog();
  // Without ids the command is still sent, with Param1 0 and no payload.
  ASSERT_TRUE(Call(*intrusion, &IStub::SetArm, Req<&IStub::SetArm>("armed: true")).ok());
  sent = Sent(cmd::VL2_CMD_SET_INTRUSION_ALARM_ZONE_ARM);
  EXPECT_EQ(sent.header.Param1, 0u);
  EXPECT_TRUE(sent.payload.empty());

  // Clearing anti-passback records: named users, no user, every user.
  using AStub = qnex::apb_zone::APBZone::Stub;
  using TStub = qnex::timed_apb_zone::TimedAPBZone::Stub;
  // Clear and ClearAll exist only for the two anti-passback kinds and so need stubs of their own.
  // Both kinds still hold zone 2 from the loop above.
  auto apb = qnex::apb_zone::APBZone::NewStub(gw.Channel());
  auto timed = qnex::timed_apb_zone::TimedAPBZone::NewStub(gw.Channel());
  // One clearing call and the request it must cause. As with deleting zones, code 0 with totalNo 1
  // stands for a list of users, even an empty one, and code 1 with totalNo 0 for every user.
  // param1 is the number of ids.
  struct Clear {
    std::string name;
    std::function<grpc::Status()> call;
    cmd::Command command;
    std::uint16_t code, totalNo;
    std::uint32_t param1;
    std::string payload;
  };
  // Each id takes 32 bytes, filled up with zeros: " u1 " is 20753120 and 28 zero bytes, with both
  // blanks kept. The second id has exactly 32 characters and fills its slot with no zero behind
  // it. The closures refer to the stubs above, which outlive the table.
  const std::vector<Clear> clears{
      {"two users", [&] { return Call(*apb, &AStub::Clear, Req<&AStub::Clear>(R"(zoneID: 2 userIDs: [" u1 ", "12345678901234567890123456789012"])")); },
       // Each id as given: " u1 " is not u1.
       cmd::VL2_CMD_CLEAR_APB_ACCESS_RECORD, 0, 1, 2, "20753120 00*28 | 3132333435363738393031323334353637383930313233343536373839303132"},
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
    // The same for all rows, because each clears the records of zone 2.
    EXPECT_EQ(sent.header.Param2, 2u);
    EXPECT_EQ(HexOf(sent.payload), HexOf(Hex(c.payload)));
  }
  // Zone 99 was never added, so the request reaches the device and the device refuses it.
  auto st = Call(*apb, &AStub::ClearAll, Req<&AStub::ClearAll>("zoneID: 99"));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);

  // A user id past its 32 bytes would clear another user's records: refused,
  // nothing sent.
  const std::string longID(40, 'L');
  const std::string ids = R"(zoneID: 2 userIDs: [")" + longID + R"("])";
  // Cleared once for all the refusals that follow, so the two empty-log checks at the end cover
  // the long ids and the blank ones together.
  dev->ClearLog();
  st = Call(*apb, &AStub::Clear, Req<&AStub::Clear>(ids));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  // The message quotes only the first 32 characters of the id and then gives its full length, so a
  // very long id does not flood the error text.
  EXPECT_EQ(st.error_message(), "User ID is too long " + longID.substr(0, 32) + "... (40 bytes): 40 > 32");
  st = Call(*timed, &TStub::Clear, Req<&TStub::Clear>(ids));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  // An empty or blank id names no user: refused too.
  for (const char* id : {"", "  "}) {
    // "u1" is a valid id in front of the bad one. The whole request has to be refused, not sent
    // with the good id only.
    st = Call(*apb, &AStub::Clear, Req<&AStub::Clear>(std::string("zoneID: 2 userIDs: [\"u1\", \"") + id + "\"]"));
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << "'" << id << "'";
  }
  EXPECT_TRUE(dev->Requests(cmd::VL2_CMD_CLEAR_APB_ACCESS_RECORD).empty());
  EXPECT_TRUE(dev->Requests(cmd::VL2_CMD_CLEAR_TIMED_APB_ACCESS_RECORD).empty());
}

// Every bounded field of every zone kind's writes: its largest value reaches
// the device as sent, one more is refused with nothing sent.
TEST_F(ZoneServiceTest, BoundedFieldsWholeOrRefused) {
  // Supplies only the add command of each kind; the zones of this test are built from the fields
  // of each row.
  const auto kinds = Kinds();
  // Indexes into kinds and calls, so the order must stay that of Kinds().
  enum Kind : std::size_t { kAPB, kTimedAPB, kFire, kLock, kIntrusion, kInterlock, kLift };
  auto add = [&](Kind k, const std::string& fields) -> std::function<grpc::Status()> {
    // Nothing is sent yet; the call is made when the row runs. Kind and fields are copied into the
    // closure, since the parameters are gone by then. The fields land inside a single zone 5,
    // which is why the error texts below speak of zones[0].
    return [this, k, fields] { return calls[k].add("zones { zoneID: 5 " + fields + " }"); };
  };
  // The payload of the one write of the kind the device received.
  auto payload = [&](Kind k) {
    // Expects exactly one write in the log. If there is none, the empty bytes returned make the
    // decoding fail instead of reading past an empty list.
    auto reqs = dev->Requests(kinds[k].add);
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? tools::devsim::Bytes{} : reqs.back().payload;
  };
  // Decodes the images that have a fixed size. The type_identity argument is there only so that R
  // can be deduced, as a lambda's template argument is awkward to spell in a call. A failed
  // decoding yields a zeroed record, which keeps the checks after it from touching an empty
  // optional.
  auto record = [&]<typename R>(std::type_identity<R>, Kind k) {
    auto rec = util::record::Decode<R>(payload(k));
    EXPECT_TRUE(rec.has_value());
    return rec ? *rec : R{};
  };
  auto apb = [&] { return record(std::type_identity<zdata::VL2AntiPassbackZone>{}, kAPB); };
  auto timed = [&] { return record(std::type_identity<zdata::VL2TimedAntiPassbackZone>{}, kTimedAPB); };
  auto fire = [&] { return record(std::type_identity<zdata::VL2FireAlarmZone>{}, kFire); };
  auto lock = [&] { return record(std::type_identity<zdata::VL2ScheduledLockUnlockZone>{}, kLock); };
  auto liftZone = [&] { return record(std::type_identity<zdata::VL2LiftLockUnlockZone>{}, kLift); };
  // Intrusion and interlock images vary in length: the counts in the head say how many entries of
  // each list follow. They therefore go through a reader instead of record. The bytes stay in a
  // local while the reader walks over them.
  auto intrusion = [&] {
    const auto bytes = payload(kIntrusion);
    util::conv::ByteReader r(bytes);
    auto blob = zdata::unmarshallIntrusionBlob(r);
    EXPECT_TRUE(blob.has_value());
    return blob ? *blob : zdata::VL2IntrusionAlarmZoneBlob{};
  };
  auto interlock = [&] {
    const auto bytes = payload(kInterlock);
    util::conv::ByteReader r(bytes);
    auto blob = zdata::unmarshallInterlockBlob(r);
    EXPECT_TRUE(blob.has_value());
    return blob ? *blob : zdata::VL2InterlockZoneBlob{};
  };
  // Each item gets a blank behind it, so that repeated items stay separate in the text.
  auto repeat = [](const std::string& item, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += item + " ";
    return out;
  };
  // Builds a list of consecutive numbers: ids("doorIDs", 3) gives "doorIDs: [1, 2, 3]". The
  // closing bracket comes with the last number, so n must be at least 1.
  auto ids = [](const std::string& field, int n, int first = 1) {
    std::string out = field + ": [";
    for (int i = 0; i < n; ++i) out += std::to_string(first + i) + (i + 1 < n ? ", " : "]");
    return out;
  };
  auto bytes = [](std::size_t n) { return "\"" + std::string(n, 'c') + "\""; };
  const std::string action = std::string(kAction);
  const std::string input = "inputs { deviceID: 20 port: 3 } ";
  const std::string output = "outputs { event: 7 } ";
  const std::string card = "cards { type: CARD_TYPE_CSN size: 4 data: \"abcd\" } ";
  // The same counted lists in several kinds: readers, actions and groups.
  auto members = [](const std::string& m, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "members { deviceID: " + std::to_string(100 + i) + m + " } ";
    return out;
  };
  auto apbStub = qnex::apb_zone::APBZone::NewStub(gw.Channel());
  auto timedStub = qnex::timed_apb_zone::TimedAPBZone::NewStub(gw.Channel());
  using AStub = qnex::apb_zone::APBZone::Stub;
  using TStub = qnex::timed_apb_zone::TimedAPBZone::Stub;
  // A Clear of the records of one user whose id has `n` bytes.
  auto clearAPB = [&](std::size_t n) -> std::function<grpc::Status()> {
    return [&, n] {
      auto req = Req<&AStub::Clear>("zoneID: 2");
      req.add_userids(std::string(n, 'L'));
      return Call(*apbStub, &AStub::Clear, req);
    };
  };
  auto clearTimed = [&](std::size_t n) -> std::function<grpc::Status()> {
    return [&, n] {
      auto req = Req<&TStub::Clear>("zoneID: 2");
      req.add_userids(std::string(n, 'L'));
      return Call(*timedStub, &TStub::Clear, req);
    };
  };
  // An id of the full 32 bytes must arrive complete, with its last byte neither cut off nor turned
  // into a terminating zero.
  auto cleared = [&](cmd::Command command) {
    auto reqs = dev->Requests(command);
    EXPECT_EQ(reqs.size(), 1u);
    if (reqs.empty()) return;
    EXPECT_EQ(HexOf(reqs.back().payload), HexOf(tools::devsim::Bytes(32, 'L')));
  };
  // Used only to build the expected messages, which quote the first 32 characters of the refused
  // id.
  const std::string longID(33, 'L');
  // The zone whose records the Clear rows clear.
  for (Kind k : {kAPB, kTimedAPB}) ASSERT_TRUE(calls[k].add("zones { zoneID: 2 }").ok());
  // Each row has a name, a call at the limit, a check of what the device received, a call one past
  // the limit and the error expected for it. An empty second call with an empty message means the
  // row has no refusal of its own.
  CheckBounds({dev.get()}, {
      // Anti-passback.
      {"APB type", add(kAPB, "type: 255"), [&] { EXPECT_EQ(apb().Type, 255); }, add(kAPB, "type: 256"),
       "Too large zones[0].type: 256 > 255"},
      {"APB readers", add(kAPB, members("", 64)),
       [&] {
         // Each apb() decodes the payload anew, so a check that looks at several fields keeps one
         // copy. The last reader is 100 + 63 = 163.
         const auto z = apb();
         EXPECT_EQ(z.NumReaders, 64);
         EXPECT_EQ(z.Readers[63].DeviceID, 163u);
       },
       add(kAPB, members("", 65)), "Too many readers: 65 > 64"},
      // 256 is refused in the refusal table below.
      {"APB readerType", add(kAPB, "members { deviceID: 11 readerType: 255 }"),
       [&] { EXPECT_EQ(apb().Readers[0].Type, 255); }, {}, ""},
      {"APB actions", add(kAPB, repeat(action, 5)), [&] { EXPECT_EQ(apb().Alarm[4].DeviceID, 20u); },
       add(kAPB, repeat(action, 6)), "Too many actions: 6 > 5"},
      {"APB action delay", add(kAPB, "actions { deviceID: 20 type: ACTION_RELEASE_ALARM delay: 65535 }"),
       [&] { EXPECT_EQ(apb().Alarm[0].Delay, 65535); },
       add(kAPB, "actions { deviceID: 20 type: ACTION_RELEASE_ALARM delay: 65536 }"),
       "Too large zones[0].actions[0].delay: 65536 > 65535"},
      {"APB bypass groups", add(kAPB, ids("bypassGroupIDs", 16)),
       [&] {
         // ids starts at 1, so the entry at index 15 holds 16.
         const auto z = apb();
         EXPECT_EQ(z.NumBypassGroups, 16);
         EXPECT_EQ(z.BypassGroupIDs[15], 16u);
       },
       add(kAPB, ids("bypassGroupIDs", 17)), "Too many bypass groups: 17 > 16"},
      {"APB clear user ID", clearAPB(32),
       [&] { cleared(cmd::VL2_CMD_CLEAR_APB_ACCESS_RECORD); },
       clearAPB(33), "User ID is too long " + longID.substr(0, 32) + "... (33 bytes): 33 > 32"},
      // Timed anti-passback.
      {"timed APB type", add(kTimedAPB, "type: 255"), [&] { EXPECT_EQ(timed().Type, 255); },
       add(kTimedAPB, "type: 256"), "Too large zones[0].type: 256 > 255"},
      {"timed APB readers", add(kTimedAPB, members("", 64)),
       [&] {
         const auto z = timed();
         EXPECT_EQ(z.NumReaders, 64);
         EXPECT_EQ(z.Readers[63].DeviceID, 163u);
       },
       add(kTimedAPB, members("", 65)), "Too many readers: 65 > 64"},
      {"timed APB actions", add(kTimedAPB, repeat(action, 5)), [&] { EXPECT_EQ(timed().Alarm[4].DeviceID, 20u); },
       add(kTimedAPB, repeat(action, 6)), "Too many actions: 6 > 5"},
      {"timed APB bypass groups", add(kTimedAPB, ids("bypassGroupIDs", 16)),
       [&] { EXPECT_EQ(timed().BypassGroupIDs[15], 16u); }, add(kTimedAPB, ids("bypassGroupIDs", 17)),
       "Too many bypass groups: 17 > 16"},
      {"timed APB clear user ID", clearTimed(32),
       [&] { cleared(cmd::VL2_CMD_CLEAR_TIMED_APB_ACCESS_RECORD); },
       clearTimed(33),
       "User ID is too long " + longID.substr(0, 32) + "... (33 bytes): 33 > 32"},
      // Fire alarm.
      {"fire doors", add(kFire, ids("doorIDs", 32)),
       [&] {
         // The count and the last entry are checked together: a right count alone would not show
         // that door 32 reached its slot.
         const auto z = fire();
         EXPECT_EQ(z.NumDoors, 32);
         EXPECT_EQ(z.DoorIDs[31], 32u);
       },
       add(kFire, ids("doorIDs", 33)), "Too many doors: 33 > 32"},
      {"fire sensors", add(kFire, repeat("sensors { deviceID: 20 port: 9 }", 8)),
       [&] {
         const auto z = fire();
         EXPECT_EQ(z.NumSensors, 8);
         EXPECT_EQ(z.Sensors[7].Port, 9);
       },
       add(kFire, repeat("sensors { deviceID: 20 }", 9)), "Too many sensors: 9 > 8"},
      {"fire sensor port", add(kFire, "sensors { deviceID: 20 port: 255 }"),
       [&] { EXPECT_EQ(fire().Sensors[0].Port, 255); }, add(kFire, "sensors { deviceID: 20 port: 256 }"),
       "Too large zones[0].sensors[0].port: 256 > 255"},
      {"fire sensor type", add(kFire, "sensors { deviceID: 20 type: 255 }"),
       [&] { EXPECT_EQ(fire().Sensors[0].SwitchType, 255); }, add(kFire, "sensors { deviceID: 20 type: 256 }"),
       "Too large zones[0].sensors[0].type: 256 > 255"},
      {"fire sensor duration", add(kFire, "sensors {} sensors { deviceID: 20 duration: 65535 }"),
       [&] { EXPECT_EQ(fire().Sensors[1].Duration, 65535); },
       add(kFire, "sensors {} sensors { deviceID: 20 duration: 65536 }"),
       "Too large zones[0].sensors[1].duration: 65536 > 65535"},
      {"fire actions", add(kFire, repeat(action, 5)), [&] { EXPECT_EQ(fire().Alarm[4].DeviceID, 20u); },
       add(kFire, repeat(action, 6)), "Too many actions: 6 > 5"},
      {"fire action stopFlag", add(kFire, "actions { deviceID: 20 stopFlag: 255 }"),
       [&] { EXPECT_EQ(fire().Alarm[0].StopFlag, 255); }, add(kFire, "actions { deviceID: 20 stopFlag: 256 }"),
       "Too large zones[0].actions[0].stopFlag: 256 > 255"},
      // Scheduled lock.
      {"lock doors", add(kLock, ids("doorIDs", 32)),
       [&] {
         const auto z = lock();
         EXPECT_EQ(z.NumDoors, 32);
         EXPECT_EQ(z.DoorIDs[31], 32u);
       },
       add(kLock, ids("doorIDs", 33)), "Too many doors: 33 > 32"},
      {"lock actions", add(kLock, repeat(action, 5)), [&] { EXPECT_EQ(lock().Alarm[4].DeviceID, 20u); },
       add(kLock, repeat(action, 6)), "Too many actions: 6 > 5"},
      {"lock action type", add(kLock, "actions { deviceID: 20 type: 255 }"),
       [&] { EXPECT_EQ(lock().Alarm[0].Type, 255); }, add(kLock, "actions { deviceID: 20 type: 256 }"),
       "Too large zones[0].actions[0].type: 256 > 255"},
      {"lock bypass groups", add(kLock, ids("bypassGroupIDs", 16)),
       [&] { EXPECT_EQ(lock().BypassGroupIDs[15], 16u); }, add(kLock, ids("bypassGroupIDs", 17)),
       "Too many bypass groups: 17 > 16"},
      {"lock unlock groups", add(kLock, ids("unlockGroupIDs", 16)),
       [&] {
         // Unlock groups have a list of their own next to the bypass groups, with their own count
         // and the same limit of 16.
         const auto z = lock();
         EXPECT_EQ(z.NumUnlockGroups, 16);
         EXPECT_EQ(z.UnlockGroupIDs[15], 16u);
       },
       add(kLock, ids("unlockGroupIDs", 17)), "Too many unlock groups: 17 > 16"},
      // Intrusion alarm.
      {"armDelay", add(kIntrusion, "armDelay: 255"), [&] { EXPECT_EQ(intrusion().IntrusionAlarmZone.ArmDelay, 255); },
       add(kIntrusion, "armDelay: 256"), "Too large zones[0].armDelay: 256 > 255"},
      {"alarmDelay", add(kIntrusion, "alarmDelay: 255"),
       [&] { EXPECT_EQ(intrusion().IntrusionAlarmZone.AlarmDelay, 255); }, add(kIntrusion, "alarmDelay: 256"),
       "Too large zones[0].alarmDelay: 256 > 255"},
      {"intrusion members", add(kIntrusion, members(" input: 1", 128)),
       [&] {
         // The count takes one byte in the head, and 128 no longer fits a signed one, so this also
         // shows that it is read as unsigned.
         const auto z = intrusion();
         EXPECT_EQ(z.IntrusionAlarmZone.NumReaders, 128);
         // The lists of a variable-length image are as long as what was decoded, so the size must
         // hold before the last entry is indexed. The same goes for the other lists below.
         ASSERT_EQ(z.Members.size(), 128u);
         EXPECT_EQ(z.Members[127].DeviceID, 227u);
       },
       add(kIntrusion, members("", 129)), "Too many members: 129 > 128"},
      {"member input", add(kIntrusion, "members { deviceID: 11 input: 255 }"),
       [&] { EXPECT_EQ(intrusion().Members.at(0).InputType, 255); },
       add(kIntrusion, "members { deviceID: 11 input: 256 }"), "Too large zones[0].members[0].input: 256 > 255"},
      {"member operation", add(kIntrusion, "members { deviceID: 11 operation: 255 }"),
       [&] { EXPECT_EQ(intrusion().Members.at(0).OperationType, 255); },
       add(kIntrusion, "members { deviceID: 11 operation: 256 }"),
       "Too large zones[0].members[0].operation: 256 > 255"},
      {"intrusion inputs", add(kIntrusion, repeat(input, 128)),
       [&] {
         const auto z = intrusion();
         EXPECT_EQ(z.IntrusionAlarmZone.NumInputs, 128);
         ASSERT_EQ(z.Inputs.size(), 128u);
         EXPECT_EQ(z.Inputs[127].Port, 3);
       },
       add(kIntrusion, repeat(input, 129)), "Too many inputs: 129 > 128"},
      {"intrusion input port", add(kIntrusion, "inputs { deviceID: 20 port: 255 }"),
       [&] { EXPECT_EQ(intrusion().Inputs.at(0).Port, 255); }, add(kIntrusion, "inputs { deviceID: 20 port: 256 }"),
       "Too large zones[0].inputs[0].port: 256 > 255"},
      {"intrusion input switchType", add(kIntrusion, "inputs { switchType: 255 }"),
       [&] { EXPECT_EQ(intrusion().Inputs.at(0).SwitchType, 255); }, add(kIntrusion, "inputs { switchType: 256 }"),
       "Too large zones[0].inputs[0].switchType: 256 > 255"},
      {"intrusion input duration", add(kIntrusion, "inputs {} inputs { duration: 65535 }"),
       [&] { EXPECT_EQ(intrusion().Inputs.at(1).Duration, 65535); },
       add(kIntrusion, "inputs {} inputs { duration: 65536 }"), "Too large zones[0].inputs[1].duration: 65536 > 65535"},
      {"intrusion input operation", add(kIntrusion, "inputs { operation: 255 }"),
       [&] { EXPECT_EQ(intrusion().Inputs.at(0).OperationType, 255); }, add(kIntrusion, "inputs { operation: 256 }"),
       "Too large zones[0].inputs[0].operation: 256 > 255"},
      {"intrusion outputs", add(kIntrusion, repeat(output, 128)),
       [&] {
         const auto z = intrusion();
         EXPECT_EQ(z.IntrusionAlarmZone.NumOuts, 128);
         ASSERT_EQ(z.Outputs.size(), 128u);
         EXPECT_EQ(z.Outputs[127].Event, 7);
       },
       add(kIntrusion, repeat(output, 129)), "Too many outputs: 129 > 128"},
      {"intrusion output event", add(kIntrusion, "outputs { event: 65535 }"),
       [&] { EXPECT_EQ(intrusion().Outputs.at(0).Event, 65535); }, add(kIntrusion, "outputs { event: 65536 }"),
       "Too large zones[0].outputs[0].event: 65536 > 65535"},
      {"intrusion output action", add(kIntrusion, "outputs { action { deviceID: 20 delay: 65535 } }"),
       [&] { EXPECT_EQ(intrusion().Outputs.at(0).Action.Delay, 65535); },
       add(kIntrusion, "outputs { action { deviceID: 20 delay: 65536 } }"),
       "Too large zones[0].outputs[0].action.delay: 65536 > 65535"},
      {"intrusion cards", add(kIntrusion, repeat(card, 128)),
       [&] {
         // The last byte of "abcd" in the last card shows that the cards before it were all read
         // at the right length.
         const auto z = intrusion();
         EXPECT_EQ(z.IntrusionAlarmZone.NumCards, 128);
         ASSERT_EQ(z.Cards.size(), 128u);
         EXPECT_EQ(z.Cards[127].Data[3], 'd');
       },
       add(kIntrusion, repeat(card, 129)), "Too many cards: 129 > 128"},
      {"card type", add(kIntrusion, "cards { type: 255 size: 4 data: \"abcd\" }"),
       [&] { EXPECT_EQ(intrusion().Cards.at(0).Type, 255); }, add(kIntrusion, "cards { type: 256 size: 4 data: \"abcd\" }"),
       "Too large zones[0].cards[0].type: 256 > 255"},
      {"card size", add(kIntrusion, "cards { type: CARD_TYPE_CSN size: 255 data: \"abcd\" }"),
       [&] { EXPECT_EQ(intrusion().Cards.at(0).Size, 255); },
       add(kIntrusion, "cards { type: CARD_TYPE_CSN size: 256 data: \"abcd\" }"),
       "Too large zones[0].cards[0].size: 256 > 255"},
      {"card data", add(kIntrusion, "cards { type: CARD_TYPE_CSN size: 32 data: " + bytes(32) + " }"),
       [&] { EXPECT_EQ(intrusion().Cards.at(0).Data[31], 'c'); },
       add(kIntrusion, "cards { type: CARD_TYPE_CSN size: 32 data: " + bytes(33) + " }"),
       "Too large zones[0].cards[0].data: 33 > 32"},
      {"intrusion doors", add(kIntrusion, ids("doorIDs", 64)),
       [&] {
         // Doors stop at 64 here, while the fire and lock kinds stop at 32 and interlock at 4. The
         // limits belong to the kind and not to the field name.
         const auto z = intrusion();
         EXPECT_EQ(z.IntrusionAlarmZone.NumDoors, 64);
         ASSERT_EQ(z.DoorIDs.size(), 64u);
         EXPECT_EQ(z.DoorIDs[63], 64u);
       },
       add(kIntrusion, ids("doorIDs", 65)), "Too many doors: 65 > 64"},
      {"intrusion groups", add(kIntrusion, ids("groupIDs", 128)),
       [&] {
         const auto z = intrusion();
         EXPECT_EQ(z.IntrusionAlarmZone.NumGroups, 128);
         ASSERT_EQ(z.GroupIDs.size(), 128u);
         EXPECT_EQ(z.GroupIDs[127], 128u);
       },
       add(kIntrusion, ids("groupIDs", 129)), "Too many groups: 129 > 128"},
      // Interlock. Five inputs are refused in the refusal table below.
      {"interlock inputs", add(kInterlock, repeat(input, 4)),
       [&] {
         // The interlock limits are much smaller than those of intrusion zones, though both use
         // the same input and output texts: 4 inputs against 128, 8 outputs against 128.
         const auto z = interlock();
         EXPECT_EQ(z.InterlockZone.NumInputs, 4);
         ASSERT_EQ(z.Inputs.size(), 4u);
         EXPECT_EQ(z.Inputs[3].Port, 3);
       },
       {}, ""},
      {"interlock input port", add(kInterlock, "inputs { port: 255 }"),
       [&] { EXPECT_EQ(interlock().Inputs.at(0).Port, 255); }, add(kInterlock, "inputs { port: 256 }"),
       "Too large zones[0].inputs[0].port: 256 > 255"},
      {"interlock input switchType", add(kInterlock, "inputs { switchType: 255 }"),
       [&] { EXPECT_EQ(interlock().Inputs.at(0).SwitchType, 255); }, add(kInterlock, "inputs { switchType: 256 }"),
       "Too large zones[0].inputs[0].switchType: 256 > 255"},
      {"interlock input duration", add(kInterlock, "inputs { duration: 65535 }"),
       [&] { EXPECT_EQ(interlock().Inputs.at(0).Duration, 65535); }, add(kInterlock, "inputs { duration: 65536 }"),
       "Too large zones[0].inputs[0].duration: 65536 > 65535"},
      {"interlock input operation", add(kInterlock, "inputs {} inputs { operation: 255 }"),
       [&] { EXPECT_EQ(interlock().Inputs.at(1).OperationType, 255); },
       add(kInterlock, "inputs {} inputs { operation: 256 }"), "Too large zones[0].inputs[1].operation: 256 > 255"},
      {"interlock outputs", add(kInterlock, repeat(output, 8)),
       [&] {
         const auto z = interlock();
         EXPECT_EQ(z.InterlockZone.NumOutputs, 8);
         ASSERT_EQ(z.Outputs.size(), 8u);
         EXPECT_EQ(z.Outputs[7].Event, 7);
       },
       add(kInterlock, repeat(output, 9)), "Too many outputs: 9 > 8"},
      {"interlock output event", add(kInterlock, "outputs { event: 65535 }"),
       [&] { EXPECT_EQ(interlock().Outputs.at(0).Event, 65535); }, add(kInterlock, "outputs { event: 65536 }"),
       "Too large zones[0].outputs[0].event: 65536 > 65535"},
      {"interlock output action", add(kInterlock, "outputs { action { deviceID: 20 type: 255 } }"),
       [&] { EXPECT_EQ(interlock().Outputs.at(0).Action.Type, 255); },
       add(kInterlock, "outputs { action { deviceID: 20 type: 256 } }"),
       "Too large zones[0].outputs[0].action.type: 256 > 255"},
      {"interlock doors", add(kInterlock, ids("doorIDs", 4)),
       [&] {
         const auto z = interlock();
         EXPECT_EQ(z.InterlockZone.NumDoors, 4);
         ASSERT_EQ(z.DoorIDs.size(), 4u);
         EXPECT_EQ(z.DoorIDs[3], 4u);
       },
       add(kInterlock, ids("doorIDs", 5)), "Too many doors: 5 > 4"},
      // Lift lock.
      {"lifts", add(kLift, repeat("lifts { liftID: 2 }", 32)),
       [&] {
         // All 32 lifts share the same liftID, so this looks at the number of slots and not at
         // distinct lifts.
         const auto z = liftZone();
         EXPECT_EQ(z.NumLifts, 32);
         EXPECT_EQ(z.LiftFloors[31].LiftID, 2u);
       },
       add(kLift, repeat("lifts { liftID: 2 }", 33)), "Too many lifts: 33 > 32"},
      {"floors of a lift", add(kLift, "lifts { liftID: 2 " + ids("floorIndexes", 256, 0) + " }"),
       [&] {
         // The indexes run from 0 to 255, because counting from 1 would end at 256 and be refused
         // as a floor index. The count of 256 does not fit one byte and takes two in the image. At
         // 257 floors the last index is 256 and too large as well, yet the expected error names
         // the count, so the count is checked before the values.
         const auto f = liftZone().LiftFloors[0];
         EXPECT_EQ(f.NumFloors, 256);
         EXPECT_EQ(f.FloorIndex[255], 255);
       },
       add(kLift, "lifts { liftID: 2 " + ids("floorIndexes", 257, 0) + " }"), "Too many floors: 257 > 256"},
      {"floor index", add(kLift, "lifts { liftID: 2 floorIndexes: [7, 255] }"),
       [&] { EXPECT_EQ(liftZone().LiftFloors[0].FloorIndex[1], 255); },
       add(kLift, "lifts { liftID: 2 floorIndexes: [7, 256] }"), "Too large zones[0].lifts[0].floorIndexes[1]: 256 > 255"},
      {"lift lock actions", add(kLift, repeat(action, 5)), [&] { EXPECT_EQ(liftZone().Alarm[4].DeviceID, 20u); },
       add(kLift, repeat(action, 6)), "Too many actions: 6 > 5"},
      {"lift lock bypass groups", add(kLift, ids("bypassGroupIDs", 16)),
       [&] { EXPECT_EQ(liftZone().BypassGroupIDs[15], 16u); }, add(kLift, ids("bypassGroupIDs", 17)),
       "Too many bypass groups: 17 > 16"},
      {"lift lock unlock groups", add(kLift, ids("unlockGroupIDs", 16)),
       [&] {
         const auto z = liftZone();
         EXPECT_EQ(z.NumUnlockGroups, 16);
         EXPECT_EQ(z.UnlockGroupIDs[15], 16u);
       },
       add(kLift, ids("unlockGroupIDs", 17)), "Too many unlock groups: 17 > 16"},
  });
}

TEST_F(ZoneServiceTest, RefusedUnknownDevicesAndMisbehavingDevices) {
  // Refused before the device is looked up, also for an unknown device.
  struct Refused {
    // Position in calls, in the order of Kinds().
    std::size_t kind;
    std::string zones;
    std::string error;
  };
  // An add without zones is refused outright. The other rows each go past a limit of one kind and
  // must name the exact field with its indexes.
  const std::vector<Refused> refused{
      {0, "", "Zones should not be nil"},
      {0, "zones { members { readerType: 256 } }", "Too large zones[0].members[0].readerType: 256 > 255"},
      {2, "zones { sensors { port: 300 } }", "Too large zones[0].sensors[0].port: 300 > 255"},
      {4, "zones { armDelay: 300 }", "Too large zones[0].armDelay: 300 > 255"},
      {5, "zones { inputs {} inputs {} inputs {} inputs {} inputs {} }", "Too many inputs: 5 > 4"},
      {6, "zones { lifts { floorIndexes: [300] } }", "Too large zones[0].lifts[0].floorIndexes[0]: 300 > 255"},
  };
  for (const auto& r : refused) {
    // Device 1001 is connected and 4242 is not. Both must get the same INVALID_ARGUMENT; a
    // NOT_FOUND for 4242 would mean that the device was looked up before the request was checked.
    for (std::uint32_t id : {1001u, 4242u}) {
      SCOPED_TRACE(r.error + " " + std::to_string(id));
      // The text starts with deviceID, so Req leaves it alone and does not add 1001.
      auto st = calls[r.kind].add(fmt::format("deviceID: {} {}", id, r.zones));
      EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
      EXPECT_EQ(st.error_message(), r.error);
    }
  }
  // No add has succeeded in this test so far, so the log needs no clearing and any write found in
  // it comes from a refused request.
  for (const auto& kind : Kinds()) EXPECT_TRUE(dev->Requests(kind.add).empty()) << kind.name;

  // Every call for a device without connection.
  std::vector<qnex::zone::ZoneStatus> status;
  for (std::size_t k = 0; k < calls.size(); ++k) {
    const auto& c = calls[k];
    SCOPED_TRACE(k);
    // The add carries an empty zone, because without any zone it would be refused as
    // INVALID_ARGUMENT and never get as far as the missing connection. All five calls are made
    // while the list is built, before the first status is checked.
    for (auto st : {c.add("deviceID: 4242 zones {}"), c.del("deviceID: 4242"), c.deleteAll("deviceID: 4242"),
                    c.alarm("deviceID: 4242"), c.status("deviceID: 4242", &status)}) {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
      EXPECT_EQ(st.error_message(), "Cannot get connection");
    }
  }

  // Replies that break off inside a zone fail whole; so does a status reply
  // of a partial record and a device that never answers.
  struct Broken {
    // Chooses the service whose Get is called in the switch below; it must belong to the same kind
    // as the command.
    std::size_t kind;
    cmd::Command command;
    std::string payload;
    std::string error;
  };
  // The lengths follow from the images in Kinds(). An anti-passback zone is 1408 bytes, so 1500 is
  // one whole zone and 92 bytes of a second. A lift zone is 8936, so 17873 is two zones and one
  // byte. "EOF" is expected where the data ends exactly before an entry, as in the last row with
  // one of two inputs present, and "unexpected EOF" where it ends partway.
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
    // The handler stays on the device after this round of the loop, so it holds its own copy of
    // the bytes. Two commands occur in two rows each, and the later row has to take the place of
    // the earlier handler.
    dev->On(b.command, [bytes](const tools::devsim::Request&, tools::devsim::DeviceState&) {
      auto r = tools::devsim::Reply::WithPayload(bytes);
      // Keeps the packets small, so that a long reply such as the 17873 bytes of the lift row
      // comes in several packets and has to be put together before it is decoded.
      r.maxPacketSize = 1024;
      return r;
    });
    std::string error;
    // Calls offers Get only through expectZones, which demands success, so the failing status has
    // to be fetched from the stubs directly. They are of different types, hence a switch inside a
    // lambda that is called at once.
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
        // Stands for kind 6, the only other one in the table. A row of a new kind needs its own
        // case, or it would ask the lift service.
        default: {
          using S = qnex::lift_zone::LiftZone::Stub;
          auto s = qnex::lift_zone::LiftZone::NewStub(gw.Channel());
          return Call(*s, &S::Get, Req<&S::Get>(""));
        }
      }
    }();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
    // The full message is compared: a broken tail must fail the call even though whole zones came
    // before it.
    EXPECT_EQ(st.error_message(), b.error);
  }
  dev->On(cmd::VL2_CMD_GET_ZONE_STATUS, [](const tools::devsim::Request&, tools::devsim::DeviceState&) {
    // Thirty bytes do not make a whole number of status records, so the reply breaks off inside
    // one.
    return tools::devsim::Reply::WithPayload(tools::devsim::Bytes(30, 1));
  });
  // Any kind would do, as they all read the status with the same command.
  auto st = calls[3].status("zoneIDs: [1]", &status);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "Invalid zone status data: unexpected EOF");

  // Has to come last, since from here on the device answers nothing and every later call that
  // needs a reply would fail.
  dev->SetFault(tools::devsim::Fault{.noReply = true});
  using S = qnex::interlock_zone::InterlockZone::Stub;
  auto interlock = qnex::interlock_zone::InterlockZone::NewStub(gw.Channel());
  st = Call(*interlock, &S::Get, Req<&S::Get>(""));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  // Only the beginning is compared: it says which call failed, and what follows is the cause as
  // reported from below.
  EXPECT_EQ(st.error_message().rfind("Cannot get interlock alarm zone: ", 0), 0u) << st.error_message();
  // The status handler set above is still in place, but its reply no longer goes out. The error is
  // therefore the failed request and not the invalid data seen before.
  st = calls[1].status("", &status);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message().rfind("Cannot get zone status: ", 0), 0u) << st.error_message();
}

}  // namespace
}  // namespace relvane::test
