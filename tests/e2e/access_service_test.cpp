// The access service end to end: access groups, access levels and floor
// levels written to simulated devices (the bytes they receive), read back,
// deleted; the multi-device conventions; devices that misbehave.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "proto/command/access/data/access.h"
#include "proto/packet/cmd/cmd.h"
#include "service/access/access.grpc.pb.h"
#include "tests/support/call.h"
#include "tests/support/conformance.h"
#include "tests/support/devices.h"
#include "tests/support/record_golden.h"
#include "tests/support/service_test.h"
#include "tools/devsim/table.h"
#include "util/record/record.h"

namespace relvane::test {
namespace {

using namespace std::chrono_literals;
using tools::devsim::Device;
using tools::devsim::Fault;
using Stub = qnex::access::Access::Stub;
namespace cmd = proto::packet::cmd;
namespace data = proto::command::access::data;
using google::protobuf::util::MessageDifferencer;


// Gives each test two connected devices, 1001 and 1002. Id 4242 is never connected here, and the
// tests use it to see what is answered when a device is missing.
class AccessServiceTest : public ServiceTest<qnex::access::Access> {
 protected:
  // The base SetUp runs first because ConnectDevice needs the gateway. The wait matters as well: a
  // call made before a device is admitted could fail for lack of a connection. If the ASSERT
  // fails, GoogleTest skips the test body.
  void SetUp() override {
    ServiceTest::SetUp();
    dev1 = ConnectDevice(gw, 1001);
    dev2 = ConnectDevice(gw, 1002);
    ASSERT_TRUE(WaitConnected(gw, {dev1.get(), dev2.get()}));
  }

  std::unique_ptr<Device> dev1;
  std::unique_ptr<Device> dev2;
};

// One long sequence on device 1001 in which later steps lean on earlier ones: the list read back
// holds the groups just added, and the table sizes after the deletes count from those two groups.
TEST_F(AccessServiceTest, GroupsLevelsAndFloorLevelsRoundTrip) {
  // Access groups: two in one command, the name trimmed, the list as given.
  auto add = FromText<qnex::access::AddRequest>(R"(deviceID: 1001
      groups { ID: 7 name: "  Lobby  " levelIDs: [1, 0x01020304] }
      groups { ID: 8 })");
  ASSERT_TRUE(Call(*stub, &Stub::Add, add).ok());
  auto sent = dev1->WaitForCommand(cmd::VL2_CMD_SET_ACCESS_GROUP, 1s);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->header.Param1, 2u);
  EXPECT_EQ(sent->header.Code, 0);
  // Each group record is 664 bytes whatever it holds: a 4-byte id, a 144-byte name area, the count
  // padded to 4 bytes, and 128 level ids of 4 bytes. Here two ids use 8 of those 512 bytes, which
  // leaves 504 zeros; group 8 is its id and 660 zeros. Numbers are little-endian, so 0x01020304
  // travels as 04030201.
  EXPECT_EQ(HexOf(sent->payload), HexOf(Hex("07000000 4c6f626279 00*139 02 000000 01000000 04030201 00*504 "
                                            "08000000 00*660")));
  qnex::access::GetListRequest get;
  get.set_deviceid(1001);
  qnex::access::GetListResponse groups;
  ASSERT_TRUE(Call(*stub, &Stub::GetList, get, &groups).ok());
  // The expected name is the trimmed one, since the device stored what the gateway sent and not
  // what the client typed.
  auto want = FromText<qnex::access::GetListResponse>(R"(groups { ID: 7 name: "Lobby" levelIDs: [1, 0x01020304] }
      groups { ID: 8 })");
  EXPECT_TRUE(MessageDifferencer::Equals(groups, want)) << groups.DebugString();

  // Access levels: one door schedule.
  auto addLevel =
      FromText<qnex::access::AddLevelRequest>(R"(deviceID: 1001 levels { ID: 3 name: "Day" doorSchedules { doorID: 4 scheduleID: 5 } })");
  ASSERT_TRUE(Call(*stub, &Stub::AddLevel, addLevel).ok());
  sent = dev1->WaitForCommand(cmd::VL2_CMD_SET_ACCESS_LEVEL, 1s);
  ASSERT_TRUE(sent.has_value());
  // A level record is 1176 bytes: 152 bytes up to the list, then 128 schedules of 8 bytes. One
  // schedule is used, so 1024 - 8 = 1016 zeros follow.
  EXPECT_EQ(HexOf(sent->payload), HexOf(Hex("03000000 446179 00*141 01 000000 04000000 05000000 00*1016")));
  qnex::access::GetLevelListRequest getLevels;
  getLevels.set_deviceid(1001);
  qnex::access::GetLevelListResponse levels;
  ASSERT_TRUE(Call(*stub, &Stub::GetLevelList, getLevels, &levels).ok());
  ASSERT_EQ(levels.levels_size(), 1);
  EXPECT_TRUE(MessageDifferencer::Equals(levels.levels(0), addLevel.levels(0)));

  // Floor levels: the 16-bit floor index.
  auto addFloor = FromText<qnex::access::AddFloorLevelRequest>(
      R"(deviceID: 1001 levels { ID: 9 floorSchedules { liftID: 2 floorIndex: 0xFFFE scheduleID: 6 } })");
  ASSERT_TRUE(Call(*stub, &Stub::AddFloorLevel, addFloor).ok());
  sent = dev1->WaitForCommand(cmd::VL2_CMD_SET_FLOOR_LEVEL, 1s);
  ASSERT_TRUE(sent.has_value());
  // A floor schedule takes 12 bytes: lift id, 16-bit floor index, two bytes of padding, schedule
  // id. The record is 152 + 128 * 12 = 1688 bytes, and 1536 - 12 = 1524 zeros follow the one
  // entry. The index 0xFFFE shows that the upper half of the 16-bit range survives.
  EXPECT_EQ(HexOf(sent->payload), HexOf(Hex("09000000 00*144 01 000000 02000000 feff 0000 06000000 00*1524")));
  qnex::access::GetFloorLevelListRequest getFloors;
  getFloors.set_deviceid(1001);
  qnex::access::GetFloorLevelListResponse floors;
  ASSERT_TRUE(Call(*stub, &Stub::GetFloorLevelList, getFloors, &floors).ok());
  ASSERT_EQ(floors.levels_size(), 1);
  EXPECT_TRUE(MessageDifferencer::Equals(floors.levels(0), addFloor.levels(0)));

  // Delete with ids, then with none (nothing is sent), then every group.
  auto del = FromText<qnex::access::DeleteRequest>("deviceID: 1001 groupIDs: [8, 9]");
  ASSERT_TRUE(Call(*stub, &Stub::Delete, del).ok());
  sent = dev1->WaitForCommand(cmd::VL2_CMD_DEL_ACCESS_GROUP, 1s);
  ASSERT_TRUE(sent.has_value());
  // Param1 counts the ids sent, not the groups found: 9 was never added, yet the call succeeds and
  // only group 8 goes, leaving one in the table.
  EXPECT_EQ(sent->header.Param1, 2u);
  EXPECT_EQ(HexOf(sent->payload), HexOf(Hex("08000000 09000000")));
  EXPECT_EQ(dev1->State().Slot<tools::devsim::Table<data::VL2AccessGroup>>()->Size(), 1u);

  // The log is emptied so that the wait below can be met only by a delete sent from here on, not
  // by the one for groups 8 and 9.
  dev1->ClearLog();
  ASSERT_TRUE(Call(*stub, &Stub::Delete, FromText<qnex::access::DeleteRequest>("deviceID: 1001")).ok());
  auto multiNone = FromText<qnex::access::DeleteMultiRequest>("deviceIDs: [1001, 1002]");
  ASSERT_TRUE(Call(*stub, &Stub::DeleteMulti, multiNone).ok());
  // An empty id list must not turn into the delete-all command, which uses the same command
  // number. Proving that nothing arrives costs the full 300 ms.
  EXPECT_FALSE(dev1->WaitForCommand(cmd::VL2_CMD_DEL_ACCESS_GROUP, 300ms).has_value());
  EXPECT_EQ(dev1->State().Slot<tools::devsim::Table<data::VL2AccessGroup>>()->Size(), 1u);
  // Having no ids does not skip the connection check: a device that is not connected still gives
  // NOT_FOUND.
  auto st = Call(*stub, &Stub::Delete, FromText<qnex::access::DeleteRequest>("deviceID: 4242"));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);

  auto all = FromText<qnex::access::DeleteAllRequest>("deviceID: 1001");
  ASSERT_TRUE(Call(*stub, &Stub::DeleteAll, all).ok());
  sent = dev1->WaitForCommand(cmd::VL2_CMD_DEL_ACCESS_GROUP, 1s);
  ASSERT_TRUE(sent.has_value());
  // Code 1 with no payload is what tells a delete of every group from a delete by ids, as both use
  // VL2_CMD_DEL_ACCESS_GROUP.
  EXPECT_EQ(sent->header.Code, 1);
  EXPECT_EQ(sent->header.TotalNo, 0);
  EXPECT_TRUE(sent->payload.empty());
  groups.Clear();
  ASSERT_TRUE(Call(*stub, &Stub::GetList, get, &groups).ok());
  EXPECT_EQ(groups.groups_size(), 0);
}

// The range check comes before the connection lookup: 4242 is not connected, yet it gets
// INVALID_ARGUMENT and not NOT_FOUND. Cut to 16 bits, 65537 would become floor 1, so the value has
// to be refused rather than narrowed.
TEST_F(AccessServiceTest, FloorIndexBeyondSixteenBitsIsRefused) {
  for (std::uint32_t id : {1001u, 4242u}) {
    auto req = FromText<qnex::access::AddFloorLevelRequest>("levels { ID: 9 floorSchedules { floorIndex: 65537 } }");
    req.set_deviceid(id);
    auto st = Call(*stub, &Stub::AddFloorLevel, req);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(st.error_message(), "Too large levels[0].floorSchedules[0].floorIndex: 65537 > 65535");
  }
  auto multi = FromText<qnex::access::AddFloorLevelMultiRequest>(
      "deviceIDs: [1001, 1002] levels { floorSchedules { floorIndex: 70000 } }");
  auto st = Call(*stub, &Stub::AddFloorLevelMulti, multi);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  // One bad entry stops the multi call for every device it names, so neither device has seen a
  // write.
  EXPECT_TRUE(dev1->Requests(cmd::VL2_CMD_SET_FLOOR_LEVEL).empty());
  EXPECT_TRUE(dev2->Requests(cmd::VL2_CMD_SET_FLOOR_LEVEL).empty());
}

// Lists are refused past the record's 128 entries, not cut: the entries
// past it would be lost while the call answered OK.
TEST_F(AccessServiceTest, ListsWholeOrRefused) {
  // Builds a call that adds group 5 with n level ids. The ids run from 1, so the last of 128
  // entries holds 128 and a lost or zeroed tail would show. The two helpers below do the same for
  // level 6 and floor level 7, and these ids reappear in the expected error texts.
  auto group = [&](int n) {
    return OnDevice(*stub, &Stub::Add, 1001, [n](qnex::access::AddRequest& r) {
      auto* g = r.add_groups();
      g->set_id(5);
      for (int i = 0; i < n; ++i) g->add_levelids(static_cast<std::uint32_t>(i + 1));
    });
  };
  auto level = [&](int n) {
    return OnDevice(*stub, &Stub::AddLevel, 1001, [n](qnex::access::AddLevelRequest& r) {
      auto* l = r.add_levels();
      l->set_id(6);
      for (int i = 0; i < n; ++i) l->add_doorschedules()->set_doorid(static_cast<std::uint32_t>(i + 1));
    });
  };
  auto floor = [&](int n) {
    return OnDevice(*stub, &Stub::AddFloorLevel, 1001, [n](qnex::access::AddFloorLevelRequest& r) {
      auto* l = r.add_levels();
      l->set_id(7);
      for (int i = 0; i < n; ++i) l->add_floorschedules()->set_liftid(static_cast<std::uint32_t>(i + 1));
    });
  };
  // Decodes the record dev1 received for a command. The record type cannot be deduced from the
  // argument, hence the sent.operator()<Rec>(...) calls. If no command came, the empty bytes fail
  // to decode and a default record is returned, so the checks report failures instead of reading
  // an empty optional. ASSERT cannot be used here, as it needs a function returning void.
  auto sent = [&]<typename Rec>(std::uint16_t command) {
    auto req = dev1->WaitForCommand(command, 1s);
    EXPECT_TRUE(req.has_value());
    auto rec = util::record::Decode<Rec>(req ? req->payload : util::conv::Bytes{});
    EXPECT_TRUE(rec.has_value());
    return rec ? *rec : Rec{};
  };
  // Each row gives a call with exactly 128 entries, a check of the record it produced, then a call
  // over the limit with its exact error. The checks look at both the count and the last slot,
  // index 127.
  CheckBounds({dev1.get(), dev2.get()}, {
      {"access levels", group(128),
       [&] {
         auto g = sent.operator()<data::VL2AccessGroup>(cmd::VL2_CMD_SET_ACCESS_GROUP);
         EXPECT_EQ(g.NumAccessLevels, 128);
         EXPECT_EQ(g.AccessLevels[127], 128u);
       },
       group(130), "Too many access levels for the access group 5: 130 > 128"},
      {"door schedules", level(128),
       [&] {
         auto l = sent.operator()<data::VL2AccessLevel>(cmd::VL2_CMD_SET_ACCESS_LEVEL);
         EXPECT_EQ(l.NumDoorSchedules, 128);
         EXPECT_EQ(l.DoorSchedules[127].DoorID, 128u);
       },
       level(200), "Too many schedules for the access level 6: 200 > 128"},
      {"floor schedules", floor(128),
       [&] {
         auto l = sent.operator()<data::VL2FloorLevel>(cmd::VL2_CMD_SET_FLOOR_LEVEL);
         EXPECT_EQ(l.NumFloorSchedules, 128);
         EXPECT_EQ(l.FloorSchedules[127].LiftID, 128u);
       },
       floor(129), "Too many schedules for the floor level 7: 129 > 128"},
  });
}

TEST_F(AccessServiceTest, SingleAndMultiFollowTheConventions) {
  // The fillers take auto& so that one lambda serves both the single and the multi request type.
  // Access levels and floor levels name their fields alike, so they share levels and levelIDs.
  auto groups = [](auto& req) { req.add_groups()->set_id(1); };
  auto levels = [](auto& req) { req.add_levels()->set_id(1); };
  auto groupIDs = [](auto& req) { req.add_groupids(1); };
  auto levelIDs = [](auto& req) { req.add_levelids(1); };
  // Each pair ties a single call to its multi form and to the device command both must cause. The
  // delete-all pairs pass no filler, because those requests need nothing but the device ids.
  CheckPairs(
      {
          Pair("Add", cmd::VL2_CMD_SET_ACCESS_GROUP, *stub, &Stub::Add, &Stub::AddMulti, groups),
          Pair("Delete", cmd::VL2_CMD_DEL_ACCESS_GROUP, *stub, &Stub::Delete, &Stub::DeleteMulti, groupIDs),
          Pair("DeleteAll", cmd::VL2_CMD_DEL_ACCESS_GROUP, *stub, &Stub::DeleteAll, &Stub::DeleteAllMulti),
          Pair("AddLevel", cmd::VL2_CMD_SET_ACCESS_LEVEL, *stub, &Stub::AddLevel, &Stub::AddLevelMulti, levels),
          Pair("DeleteLevel", cmd::VL2_CMD_DEL_ACCESS_LEVEL, *stub, &Stub::DeleteLevel, &Stub::DeleteLevelMulti,
               levelIDs),
          Pair("DeleteAllLevel", cmd::VL2_CMD_DEL_ACCESS_LEVEL, *stub, &Stub::DeleteAllLevel,
               &Stub::DeleteAllLevelMulti),
          Pair("AddFloorLevel", cmd::VL2_CMD_SET_FLOOR_LEVEL, *stub, &Stub::AddFloorLevel, &Stub::AddFloorLevelMulti,
               levels),
          Pair("DeleteFloorLevel", cmd::VL2_CMD_DEL_FLOOR_LEVEL, *stub, &Stub::DeleteFloorLevel,
               &Stub::DeleteFloorLevelMulti, levelIDs),
          Pair("DeleteAllFloorLevel", cmd::VL2_CMD_DEL_FLOOR_LEVEL, *stub, &Stub::DeleteAllFloorLevel,
               &Stub::DeleteAllFloorLevelMulti),
      },
      {.ok = *dev1, .failing = *dev2});

  // The same records reach every device of a multi call.
  dev1->ClearLog(), dev2->ClearLog();
  auto multi = FromText<qnex::access::AddLevelMultiRequest>(
      R"(deviceIDs: [1001, 1002] levels { ID: 5 doorSchedules { doorID: 1 scheduleID: 2 } })");
  ASSERT_TRUE(Call(*stub, &Stub::AddLevelMulti, multi).ok());
  for (auto* d : {dev1.get(), dev2.get()}) {
    auto sent = d->WaitForCommand(cmd::VL2_CMD_SET_ACCESS_LEVEL, 1s);
    ASSERT_TRUE(sent.has_value());
    // The header names the receiving device, while the payload is the same for both.
    EXPECT_EQ(sent->header.DeviceID, d->ID());
    EXPECT_EQ(HexOf(sent->payload), HexOf(Hex("05000000 00*144 01 000000 01000000 02000000 00*1016")));
  }
}

TEST_F(AccessServiceTest, MisbehavingDevices) {
  struct Case {
    std::string name;
    std::uint16_t command;
    std::function<grpc::Status()> get;
    std::string error;
  };
  auto getGroups = [&] { return Call(*stub, &Stub::GetList, FromText<qnex::access::GetListRequest>("deviceID: 1001")); };
  auto getLevels = [&] {
    return Call(*stub, &Stub::GetLevelList, FromText<qnex::access::GetLevelListRequest>("deviceID: 1001"));
  };
  auto getFloors = [&] {
    return Call(*stub, &Stub::GetFloorLevelList, FromText<qnex::access::GetFloorLevelListRequest>("deviceID: 1001"));
  };
  // Replies that are not a whole number of records, split over fragments.
  const std::vector<Case> cases{
      {"1000 bytes of groups", cmd::VL2_CMD_GET_ACCESS_GROUP, getGroups,
       "Invalid access group list data: unexpected EOF"},
      {"one level and a bit", cmd::VL2_CMD_GET_ACCESS_LEVEL, getLevels,
       "Invalid access level list data: unexpected EOF"},
      {"a floor level short by one byte", cmd::VL2_CMD_GET_FLOOR_LEVEL, getFloors,
       "Invalid floor level list data: unexpected EOF"},
  };
  // Matched to cases by index. 1000 bytes are one 664-byte group and 336 bytes over, 1186 are one
  // level and 10 bytes, and 1687 is a floor level of 1688 bytes less one.
  const std::vector<std::size_t> sizes{1000, 1176 + 10, 1687};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::size_t size = sizes[i];
    // With 512 bytes to a fragment each reply takes several, for example 1000 = 512 + 488, so the
    // length can be judged only after joining.
    AnswerWithBytes(*dev1, cases[i].command, size, 512);
    auto st = cases[i].get();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(st.error_message(), cases[i].error);
  }

  // A device that never answers; a device that answers with an error code.
  dev1->SetFault(Fault{.noReply = true});
  auto st = getGroups();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  // rfind with position 0 tests for a prefix. The rest of the message is checked only for the word
  // Timeout.
  EXPECT_EQ(st.error_message().rfind("Cannot get access group: ", 0), 0u) << st.error_message();
  EXPECT_NE(st.error_message().find("Timeout"), std::string::npos) << st.error_message();
  // The fault without a command silences the whole device. It has to go before the next one is
  // set, or the Add below might time out instead of getting its error code.
  dev1->ClearFaults();
  dev1->SetFault(cmd::VL2_CMD_SET_ACCESS_GROUP, Fault{.code = tools::devsim::kCodeInvalidParam});
  st = Call(*stub, &Stub::Add, FromText<qnex::access::AddRequest>("deviceID: 1001 groups { ID: 1 }"));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_NE(st.error_message().find("Packet error"), std::string::npos) << st.error_message();
}

}  // namespace
}  // namespace relvane::test
