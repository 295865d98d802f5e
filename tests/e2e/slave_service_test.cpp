// The Wiegand and RS-485 services end to end: settings records, slave
// devices registered with their parents, and slave ids reached over their
// parent's connection.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/service/multi.h"
#include "proto/command/config/data/records.h"
#include "service/connect/connect.grpc.pb.h"
#include "service/display/display.grpc.pb.h"
#include "service/rs485/rs485.grpc.pb.h"
#include "service/rtsp/rtsp.grpc.pb.h"
#include "service/wiegand/wiegand.grpc.pb.h"
#include "tests/support/conformance.h"
#include "tests/support/devices.h"
#include "tests/support/record_golden.h"
#include "tests/support/service_test.h"
#include "tools/devsim/slave.h"
#include "util/record/record.h"

namespace relvane::test {
namespace {

using namespace std::chrono_literals;
using tools::devsim::ConfigSpace;
using tools::devsim::Device;
using tools::devsim::Fault;
namespace cmd = tools::devsim::cmd;
namespace data = proto::command::config::data;
namespace devsim = tools::devsim;

// Record masks as they appear in a settings request's Param2 and as the keys of the simulated
// device's stored records. A request that carries both Wiegand records has the two masks joined,
// 0x2000 | 0x2000000 = 0x2002000.
constexpr std::uint32_t kWiegandMask = 0x2000, kWiegandMultiMask = 0x2000000, kWiegandDeviceMask = 0x100000;
// The legacy and the extended RS-485 record. Tests remove one of the two from a device to settle
// which form the gateway finds there.
constexpr std::uint32_t kRS485Mask = 0x8, kRS485ExMask = 0x10000000;
constexpr std::uint32_t kNerraA = 14;  // the one type with the extended RS-485 commands

// Reads the payload as 4-byte little-endian ids until the reader has no whole id left, so 07000000
// 08000000 gives {7, 8} and an empty payload gives an empty list.
std::vector<std::uint32_t> IDs(const devsim::Request& req) {
  std::vector<std::uint32_t> ids;
  util::conv::ByteReader r(req.payload);
  while (auto id = r.U32()) ids.push_back(*id);
  return ids;
}

// The parent's slave entry as the connection service reports it.
std::optional<qnex::connect::SlaveDeviceInfo> Registered(const Gateway& gw, std::uint32_t parent) {
  // An empty result means the parent has no entry at all, which is not the same as an entry whose
  // lists are empty; callers check the two cases apart. The entry is returned as a copy, so it
  // outlives the response.
  qnex::connect::GetSlaveDeviceResponse resp;
  auto ctx = Ctx();
  // EXPECT and not ASSERT: a fatal assertion returns void and cannot be used in a function with a
  // result. A failed call is recorded and the empty response then yields no entry.
  EXPECT_TRUE(gw.Connect()->GetSlaveDevice(ctx.get(), {}, &resp).ok());
  for (const auto& s : resp.slavedeviceinfos())
    if (s.deviceid() == parent) return s;
  return std::nullopt;
}

// Copies the repeated field into a vector so that it can be compared with a literal list, order
// included.
std::vector<std::uint32_t> List(const google::protobuf::RepeatedField<std::uint32_t>& f) {
  return {f.begin(), f.end()};
}

// First slave id of each parent's own range, so that the two parents never claim the same RS-485
// slave. Every parent other than 1001 gets the second range.
std::uint32_t FirstRS485Slave(std::uint32_t parent) { return parent == 1001 ? 5001 : 5101; }

// Two simulated devices on one gateway: 1001, of type 2, takes the legacy RS-485 commands, and
// 1002, of type kNerraA, the extended ones. The helpers build the requests that replace a parent's
// list of slaves; each test starts with devices that are connected and have nothing registered
// through these helpers.
class SlaveServiceTest : public GatewayTest {
 protected:
  void SetUp() override {
    // The base set-up comes before anything that uses gw, since the devices connect to it and the
    // stubs are made on its channel.
    GatewayTest::SetUp();
    dev1 = ConnectDevice(gw, 1001, 2);
    dev2 = ConnectDevice(gw, 1002, kNerraA);
    // A fatal failure here keeps the test body from running, so the tests may take both
    // connections for granted.
    ASSERT_TRUE(WaitConnected(gw, {dev1.get(), dev2.get()}));
    wiegand = qnex::wiegand::Wiegand::NewStub(gw.Channel());
    rs485 = qnex::rs485::RS485::NewStub(gw.Channel());
  }

  // Replaces the parent's whole Wiegand list. Each child gets a green LED output on port 2 under
  // its own id, which gives the gateway settings to send per child and the tests a value to read
  // back. No children gives a request without entries, which clears the list. A short deadline
  // lets a test end the call midway.
  grpc::Status SetWiegandDevices(std::uint32_t parent, const std::vector<std::uint32_t>& children,
                                 std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    qnex::wiegand::SetDeviceRequest req;
    req.set_parentdeviceid(parent);
    for (auto id : children) {
      auto* info = req.add_deviceinfos();
      info->set_deviceid(id);
      info->mutable_greenledoutput()->set_deviceid(id);
      info->mutable_greenledoutput()->set_port(2);
    }
    qnex::wiegand::SetDeviceResponse resp;
    auto ctx = Ctx(deadline);
    return wiegand->SetDevice(ctx.get(), req, &resp);
  }

  // A slave has one parent: 1001's slaves are 5001 on, 1002's 5101 on.
  grpc::Status SetRS485Devices(std::uint32_t parent, int n) {
    // Entry i has the id first + i and channel i. For parent 1002 and n = 3 that is 5101, 5102 and
    // 5103 on channels 0, 1 and 2; n = 0 sends an empty list, which takes the parent's RS-485
    // slaves away.
    qnex::rs485::SetDeviceRequest req;
    req.set_deviceid(parent);
    for (int i = 0; i < n; ++i) {
      auto* s = req.add_slaveinfos();
      s->set_deviceid(FirstRS485Slave(parent) + static_cast<std::uint32_t>(i));
      s->set_type(qnex::device::TOLVI);
      // Just the second entry is disabled, so a listing shows whether the flag stays with its own
      // slave.
      s->set_enabled(i != 1);
      s->set_channelid(static_cast<std::uint32_t>(i));
    }
    qnex::rs485::SetDeviceResponse resp;
    auto ctx = Ctx();
    return rs485->SetDevice(ctx.get(), req, &resp);
  }

  // Members of this class are destroyed before those of its base, so the devices and stubs go
  // before whatever GatewayTest holds.
  std::unique_ptr<Device> dev1, dev2;
  std::unique_ptr<qnex::wiegand::Wiegand::Stub> wiegand;
  std::unique_ptr<qnex::rs485::RS485::Stub> rs485;
};

// A 26-bit card format with one ID field, given as one byte per bit. The first and the last bit
// are set, so that a shift or a reversed alignment in the stored record shows up at either end.
qnex::wiegand::WiegandFormat Format(std::uint32_t id) {
  qnex::wiegand::WiegandFormat f;
  f.set_formatid(id);
  f.set_length(26);
  // The length is given explicitly because the string is made of zero bytes, which would end a C
  // string at once.
  std::string bits(26, '\0');
  bits[0] = bits[25] = 1;
  f.add_idfields(bits);
  return f;
}

// The same request object grows through the test: first one format, then two with a slave and a
// CSN format beside them. The later parts put records into the devices by hand to see how a read
// reports them, and the last part checks the limit on slots.
TEST_F(SlaveServiceTest, WiegandSettingsInBothForms) {
  // One card format: the 312-byte record alone.
  qnex::wiegand::SetConfigRequest req;
  req.set_deviceid(1001);
  *req.mutable_config()->add_formats() = Format(42);
  qnex::wiegand::SetConfigResponse resp;
  auto ctx = Ctx();
  ASSERT_TRUE(wiegand->SetConfig(ctx.get(), req, &resp).ok());
  auto sent = dev1->WaitForCommand(cmd::kSetConfig);
  ASSERT_TRUE(sent.has_value());
  // The multi-format bit must be absent here: with one format the single record is enough.
  EXPECT_EQ(sent->header.Param2, kWiegandMask);
  auto single = util::record::Decode<data::VL2WiegandConfig>(*dev1->State().Config(ConfigSpace::kNormal, kWiegandMask));
  ASSERT_TRUE(single);
  EXPECT_EQ(single->FormatID, 42u);
  // The 26 bits are packed against the right end of a 32-byte field, so they fill bytes 28 to 31.
  // Bit 0 has the weight 2^25, which is 0x02 in byte 28, and bit 25 has the weight 1, which is
  // 0x01 in byte 31.
  EXPECT_EQ(single->Format.IDFields[0][28], 0x02);
  EXPECT_EQ(single->Format.IDFields[0][31], 0x01);

  // Two card formats, a slave format sharing a slot and a CSN format.
  *req.mutable_config()->add_formats() = Format(43);
  *req.mutable_config()->add_slaveformats() = Format(43);
  *req.mutable_config()->mutable_csnformat() = Format(44);
  // The log still holds the first SetConfig; without the clearing, the wait below could be met by
  // that older request.
  dev1->ClearLog();
  ctx = Ctx();
  ASSERT_TRUE(wiegand->SetConfig(ctx.get(), req, &resp).ok());
  sent = dev1->WaitForCommand(cmd::kSetConfig);
  ASSERT_TRUE(sent.has_value());
  // The multi-format record goes along with the single one and does not replace it: both masks are
  // set in one request.
  EXPECT_EQ(sent->header.Param2, kWiegandMask | kWiegandMultiMask);
  // The sum is 4928 bytes and includes the 312 bytes of the single record, so the size confirms
  // that both records were sent whole.
  EXPECT_EQ(sent->header.PayloadSize, 8u + 8 + 312 + 8 + 4592);

  qnex::wiegand::GetConfigRequest get;
  get.set_deviceid(1001);
  qnex::wiegand::GetConfigResponse got;
  ctx = Ctx();
  auto st = wiegand->GetConfig(ctx.get(), get, &got);
  ASSERT_TRUE(st.ok()) << st.error_message();
  // Format 43 was given both as a card and as a slave format. It must come back once in each list,
  // not as a third card format.
  ASSERT_EQ(got.config().formats_size(), 2);
  EXPECT_EQ(got.config().formats(1).formatid(), 43u);
  ASSERT_EQ(got.config().slaveformats_size(), 1);
  EXPECT_EQ(got.config().slaveformats(0).formatid(), 43u);
  EXPECT_EQ(got.config().csnformat().formatid(), 44u);
  // The packed bits are expanded again to one byte per bit, so the field returns exactly as Format
  // made it.
  EXPECT_EQ(got.config().formats(0).idfields(0), Format(42).idfields(0));

  // A device record the API cannot show.
  data::VL2WiegandConfig odd;
  // Written straight into the simulated device, since the point is a value that the gateway finds
  // on a device and not one a client sends. The read fails as a whole and names the index.
  odd.WiegandCSNIndex = 16;
  dev1->State().SetConfig(ConfigSpace::kNormal, kWiegandMask, util::record::Encode(odd));
  ctx = Ctx();
  st = wiegand->GetConfig(ctx.get(), get, &got);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "Invalid wiegand CSN index: 16");

  // A device that answers without the multi-format record.
  dev2->State().RemoveConfig(ConfigSpace::kNormal, kWiegandMultiMask);
  // The same request is turned to 1002, whose multi-format record was just removed.
  get.set_deviceid(1002);
  ctx = Ctx();
  st = wiegand->GetConfig(ctx.get(), get, &got);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  // The two words tell which record arrived: the single one did, the multi-format one did not.
  // Half a configuration is an error and is not returned as if it were complete.
  EXPECT_EQ(st.error_message(), "Incomplete wiegand config: true false");

  // Sixteen slots for fifteen ids: refused before anything is sent.
  qnex::wiegand::SetConfigRequest full;
  full.set_deviceid(1001);
  // The loop takes the ids 1 to 15, and the format after it repeats id 1. Repeated card formats
  // count again, so the slots come to 16 although there are 15 different ids.
  for (std::uint32_t id = 1; id <= 15; ++id) *full.mutable_config()->add_formats() = Format(id);
  *full.mutable_config()->add_formats() = Format(1);
  dev1->ClearLog();
  ctx = Ctx();
  st = wiegand->SetConfig(ctx.get(), full, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "Too many wiegand format slots: 16 > 15");
  // The device stays untouched by a refused request, so its previous settings remain in force.
  EXPECT_TRUE(dev1->Requests(cmd::kSetConfig).empty());
}

// Follows Wiegand children through their whole life on one parent: found, registered, listed,
// addressed by their own ids, and removed. Each stage builds on the registration left by the one
// before it, so their order matters.
TEST_F(SlaveServiceTest, WiegandDevicesAreReachedThroughTheirParent) {
  // This handle gives the test the simulated parent's own view of its children, to compare with
  // what the gateway's registry says.
  auto bus = devsim::Slaves(dev1->State());
  bus->SetWiegandFound({7, 8, 9});

  qnex::wiegand::SearchDeviceRequest search;
  search.set_parentdeviceid(1001);
  qnex::wiegand::SearchDeviceResponse found;
  auto ctx = Ctx();
  ASSERT_TRUE(wiegand->SearchDevice(ctx.get(), search, &found).ok());
  EXPECT_EQ(List(found.wieganddeviceids()), (std::vector<std::uint32_t>{7, 8, 9}));
  EXPECT_FALSE(Registered(gw, 1001).has_value()) << "a search registers nothing";

  // A parent without children: list, then add, then each child's settings
  // under the child's own id over the parent's link.
  dev1->ClearLog();
  ASSERT_TRUE(SetWiegandDevices(1001, {7, 8}).ok());
  // The log is read without waiting: the call returned only after its exchanges with the device,
  // so their requests are already recorded. The exact order is compared, since settings can be
  // sent to a child only once the parent has it.
  auto reqs = dev1->Requests();
  std::vector<std::uint16_t> commands;
  for (const auto& r : reqs) commands.push_back(r.Command());
  EXPECT_EQ(commands, (std::vector<std::uint16_t>{cmd::kGetWiegandDevice, cmd::kAddWiegandDevice, cmd::kSetConfig,
                                                  cmd::kSetConfig}));
  // Param1 holds the number of ids and the payload the ids themselves, 4 bytes each: two children
  // make 8 bytes.
  EXPECT_EQ(reqs[1].header.Param1, 2u);
  EXPECT_EQ(HexOf(reqs[1].payload), HexOf(Hex("07000000 08000000")));
  // The header names the child, not the parent, although the request was received on 1001's
  // connection. One settings request per child, in the order of the list.
  EXPECT_EQ(reqs[2].header.DeviceID, 7u);
  EXPECT_EQ(reqs[2].header.Param2, kWiegandDeviceMask);
  EXPECT_EQ(reqs[3].header.DeviceID, 8u);
  auto entry = Registered(gw, 1001);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(List(entry->wiegandslavedeviceids()), (std::vector<std::uint32_t>{7, 8}));

  qnex::wiegand::GetDeviceRequest get;
  get.set_parentdeviceid(1001);
  qnex::wiegand::GetDeviceResponse listed;
  ctx = Ctx();
  ASSERT_TRUE(wiegand->GetDevice(ctx.get(), get, &listed).ok());
  ASSERT_EQ(listed.deviceinfos_size(), 2);
  EXPECT_EQ(listed.deviceinfos(1).deviceid(), 8u);
  EXPECT_EQ(listed.deviceinfos(1).greenledoutput().port(), 2u);
  // The request set a green LED output and no tamper input. An input that was not given must read
  // back as absent, not as one filled with zeros.
  EXPECT_FALSE(listed.deviceinfos(1).has_tamperinput());

  // A registered child's id now travels over its parent's link.
  dev1->ClearLog();
  auto rtsp = qnex::rtsp::RTSP::NewStub(gw.Channel());
  qnex::rtsp::GetConfigRequest viaParent;
  // No device with the id 8 is connected to the gateway; the id can be reached only because the
  // registry lists it under 1001.
  viaParent.set_deviceid(8);
  qnex::rtsp::GetConfigResponse rtspResp;
  ctx = Ctx();
  ASSERT_TRUE(rtsp->GetConfig(ctx.get(), viaParent, &rtspResp).ok());
  auto relayed = dev1->WaitForCommand(cmd::kGetConfigEx);
  ASSERT_TRUE(relayed.has_value());
  // The relayed request keeps the child's id, which is how the parent can tell it from a request
  // for itself.
  EXPECT_EQ(relayed->header.DeviceID, 8u);

  // No entries: the parent's children are deleted, none added; the entry
  // stays with no Wiegand children.
  dev1->ClearLog();
  ASSERT_TRUE(SetWiegandDevices(1001, {}).ok());
  auto del = dev1->WaitForCommand(cmd::kDelWiegandDevice);
  ASSERT_TRUE(del.has_value());
  // A delete has the same shape as an add: the count in Param1 and the ids in the payload. Here it
  // names both children that the parent held.
  EXPECT_EQ(del->header.Param1, 2u);
  EXPECT_EQ(IDs(*del), (std::vector<std::uint32_t>{7, 8}));
  EXPECT_TRUE(dev1->Requests(cmd::kAddWiegandDevice).empty());
  entry = Registered(gw, 1001);
  ASSERT_TRUE(entry.has_value());
  EXPECT_TRUE(entry->wiegandslavedeviceids().empty());
  // The simulated parent agrees with the registry: neither side keeps a child.
  EXPECT_TRUE(bus->WiegandRegistered().empty());
  ctx = Ctx();
  // The route ends together with the registration. The same request for id 8 that worked above now
  // finds no device.
  EXPECT_EQ(rtsp->GetConfig(ctx.get(), viaParent, &rtspResp).error_code(), grpc::StatusCode::NOT_FOUND);

  // A child id of 0 is refused before anything is sent.
  dev1->ClearLog();
  // One bad id refuses the whole list, the good id 7 included. The log stays empty, so not even
  // the read of the present list has gone out.
  auto st = SetWiegandDevices(1001, {7, 0});
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "Invalid device ID");
  EXPECT_TRUE(dev1->Requests().empty());
}

// A replace whose call ends between its delete and its add leaves the parent
// as it was: the previous devices are sent back although nobody waits for
// the answer any more, and the new list is never sent.
TEST_F(SlaveServiceTest, AWiegandReplaceCutShortByItsCallPutsThePreviousDevicesBack) {
  // The starting point is a finished registration of 7 and 8, confirmed on the simulated parent,
  // so that there is something to put back.
  auto bus = devsim::Slaves(dev1->State());
  ASSERT_TRUE(SetWiegandDevices(1001, {7, 8}).ok());
  ASSERT_EQ(bus->WiegandRegistered(), (std::vector<std::uint32_t>{7, 8}));

  dev1->ClearLog();
  // The times are chosen to end the call inside the replace: the delete is answered after 1500 ms,
  // the call's deadline is 700 ms. The fault applies once, so later commands are answered without
  // delay.
  dev1->SetFault(cmd::kDelWiegandDevice, {.delay = 1500ms, .times = 1});
  const auto began = std::chrono::steady_clock::now();
  auto st = SetWiegandDevices(1001, {9}, 700ms);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  // The limit of 1400 ms lies below the delay of 1500 ms, so a call that stayed until the delete's
  // answer cannot pass.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1400ms) << "the call waited for the delayed delete";

  // The device answers the delete late, then takes the previous devices back.
  const auto until = std::chrono::steady_clock::now() + 10s;
  // The client's call is over, so there is nothing left to wait on but the device's log. The loop
  // polls it and gives up after 10 seconds.
  while (dev1->Requests(cmd::kAddWiegandDevice).empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  const auto adds = dev1->Requests(cmd::kAddWiegandDevice);
  ASSERT_EQ(adds.size(), 1u);
  // The one add carries the old ids 7 and 8, not the 9 of the abandoned request.
  EXPECT_EQ(IDs(adds[0]), (std::vector<std::uint32_t>{7, 8}));
  // Leaves time for a further add to arrive before the state is checked; a check made at once
  // would miss a new list sent late.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(bus->WiegandRegistered(), (std::vector<std::uint32_t>{7, 8}));
  EXPECT_EQ(dev1->Requests(cmd::kAddWiegandDevice).size(), 1u) << "the new list went out after the call's end";
  auto entry = Registered(gw, 1001);
  ASSERT_TRUE(entry.has_value());
  // The registry never took over the abandoned list, so 7 and 8 stay reachable through 1001.
  EXPECT_EQ(List(entry->wiegandslavedeviceids()), (std::vector<std::uint32_t>{7, 8}));
}

// The devices of the test that received a request under the id, other than
// keep-alives: the link the id's writes travel on.
std::vector<std::uint32_t> LinksOf(std::uint32_t id, std::initializer_list<Device*> devices) {
  // The result follows the order of the devices passed in and is empty if none saw the id. It
  // looks at the whole log, so callers clear the logs first to see the effect of a single write.
  std::vector<std::uint32_t> out;
  for (auto* dev : devices) {
    const auto reqs = dev->Requests();
    // The header's id is compared and not the connection: a parent's log holds requests for itself
    // and for its slaves alike.
    if (std::any_of(reqs.begin(), reqs.end(), [&](const devsim::Request& r) { return r.header.DeviceID == id; }))
      out.push_back(dev->ID());
  }
  return out;
}

// The parents the registry lists the slave under.
std::vector<std::uint32_t> ParentsOf(const Gateway& gw, std::uint32_t slave) {
  // Reads the whole registry and searches the lists of every entry, so a slave held twice shows as
  // two parents instead of the first match.
  qnex::connect::GetSlaveDeviceResponse resp;
  auto ctx = Ctx();
  EXPECT_TRUE(gw.Connect()->GetSlaveDevice(ctx.get(), {}, &resp).ok());
  std::vector<std::uint32_t> out;
  for (const auto& s : resp.slavedeviceinfos()) {
    // Both kinds of lists count, since a slave may be held as an RS-485 or as a Wiegand one. A
    // parent that named it in both would still appear once.
    if (std::ranges::count(s.rs485slavedeviceids(), slave) + std::ranges::count(s.wiegandslavedeviceids(), slave) > 0)
      out.push_back(s.deviceid());
  }
  return out;
}

// A slave belongs to one parent: a second parent is refused with nothing
// sent, within one request or beside what the registry holds, and a slave's
// writes travel on its one parent's link. It moves once its parent lets go.
TEST_F(SlaveServiceTest, ASlaveHasOneParentAndTravelsOnItsLink) {
  // The display settings serve as an ordinary write that has nothing to do with slaves, to show
  // which link the gateway picks for an id.
  auto display = qnex::display::Display::NewStub(gw.Channel());
  // A write for the slave, and the parents whose links carried it.
  auto writeTo = [&](std::uint32_t slave) {
    // Both logs are emptied first, so that a link found afterwards can only come from this write.
    dev1->ClearLog();
    dev2->ClearLog();
    qnex::display::SetConfigRequest req;
    req.set_deviceid(slave);
    *req.mutable_config() = FromText<qnex::display::DisplayConfig>(
        "volume: 50 menuTimeout: 20 msgTimeout: 2000 backlightTimeout: 20");
    auto st = Call(*display, &qnex::display::Display::Stub::SetConfig, req);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return LinksOf(slave, {dev1.get(), dev2.get()});
  };
  // Takes the status of a call that has already ended, as the argument is evaluated before the
  // body runs. Both logs must be empty before that call, or older requests would count as sent by
  // the refused one.
  auto refused = [&](grpc::Status st, grpc::StatusCode code, const std::string& text) {
    EXPECT_EQ(st.error_code(), code) << st.error_message();
    EXPECT_EQ(st.error_message(), text);
    EXPECT_TRUE(dev1->Requests().empty() && dev2->Requests().empty()) << "a refused change sent something";
  };
  using V = std::vector<std::uint32_t>;

  ASSERT_TRUE(SetWiegandDevices(1002, {6000}).ok());
  ASSERT_TRUE(SetWiegandDevices(1001, {5000}).ok());
  // The two registrations above filled the logs. One clearing is enough for the three refusals
  // below, since none of them may add to the logs.
  dev1->ClearLog();
  dev2->ClearLog();
  // Two requests: the second parent's list may not take the slave.
  refused(SetWiegandDevices(1002, {6000, 5000}), grpc::StatusCode::FAILED_PRECONDITION,
          "Slave device 5000 is held by device 1001");
  // Slave 5000 is a Wiegand child of 1001 and is offered here to 1002 as an RS-485 slave. The
  // refusal shows that ownership is checked across both kinds.
  qnex::rs485::SetDeviceRequest rs;
  rs.set_deviceid(1002);
  auto* slave = rs.add_slaveinfos();
  slave->set_deviceid(5000);
  slave->set_type(qnex::device::TOLVI);
  refused(Call(*rs485, &qnex::rs485::RS485::Stub::SetDevice, rs), grpc::StatusCode::FAILED_PRECONDITION,
          "Slave device 5000 is held by device 1001");
  // One request naming the slave under two parents.
  qnex::connect::SetSlaveDeviceRequest both;
  // The request contradicts itself, so the code is INVALID_ARGUMENT and the message names both
  // parents. In the two cases above the request was sound and clashed with the registry, hence
  // FAILED_PRECONDITION.
  for (std::uint32_t parent : {1001u, 1002u}) {
    auto* info = both.add_slavedeviceinfos();
    info->set_deviceid(parent);
    info->add_wiegandslavedeviceids(5000);
  }
  refused(Call(*gw.Connect(), &qnex::connect::Connect::Stub::SetSlaveDevice, both), grpc::StatusCode::INVALID_ARGUMENT,
          "Slave device 5000 is given under device 1001 and device 1002");
  EXPECT_EQ(ParentsOf(gw, 5000), V{1001});
  EXPECT_EQ(List(Registered(gw, 1002)->wiegandslavedeviceids()), V{6000}) << "the refused list changed the registry";
  // The simulated parent's own list is unchanged too, so the refusal came before the delete that
  // begins a replace.
  EXPECT_EQ(devsim::Slaves(dev2->State())->WiegandRegistered(), V{6000});
  EXPECT_EQ(writeTo(5000), V{1001});
  EXPECT_EQ(writeTo(6000), V{1002});

  // The move: the first parent lets go, then the second takes the slave.
  ASSERT_TRUE(SetWiegandDevices(1001, {}).ok());
  // The very list that was refused above is accepted now, because no other parent holds 5000 any
  // more.
  auto st = SetWiegandDevices(1002, {6000, 5000});
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(ParentsOf(gw, 5000), V{1002});
  EXPECT_EQ(writeTo(5000), V{1002});

  // A list the first parent reports after a failed change: the slave that
  // the second parent holds stays there.
  devsim::Slaves(dev1->State())->SetWiegandRegistered({5000});
  // The parent again reports 5000 as its own, while the registry has it under 1002. Replacing that
  // list with {7} needs a delete first, and this handler refuses it, so the change fails and the
  // parent's reported list comes into play.
  dev1->On(cmd::kDelWiegandDevice, [](const devsim::Request&, devsim::DeviceState&) {
    return devsim::Reply::Error(devsim::kCodeInvalidParam);
  });
  st = SetWiegandDevices(1001, {7});
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL) << st.error_message();
  // The log line names the slave and its holder. Taking over the reported list without this check
  // would give 5000 two parents.
  EXPECT_TRUE(gw.WaitForLog("Slave devices that another parent holds stay with it: 5000 (device 1002)"));
  EXPECT_EQ(ParentsOf(gw, 5000), V{1002});
  EXPECT_EQ(writeTo(5000), V{1002});

  // The registry replaced whole moves slaves as it says.
  qnex::connect::SetSlaveDeviceRequest moved;
  // The request names 1001 alone. As it replaces the registry whole, 1002's hold on 5000 ends with
  // it, and the slave changes parents without a separate release.
  auto* info = moved.add_slavedeviceinfos();
  info->set_deviceid(1001);
  info->add_wiegandslavedeviceids(5000);
  ASSERT_TRUE(Call(*gw.Connect(), &qnex::connect::Connect::Stub::SetSlaveDevice, moved).ok());
  EXPECT_EQ(ParentsOf(gw, 5000), V{1001});
  EXPECT_EQ(writeTo(5000), V{1001});
}

// Parents that misbehave: a list with a piece of an id, no answer, an error.
TEST_F(SlaveServiceTest, MisbehavingParents) {
  dev1->On(cmd::kWiegandDiscover, [](const devsim::Request&, devsim::DeviceState&) {
    // Ten bytes are two whole 4-byte ids and 2 bytes of a third. The reply is refused as a whole.
    return devsim::Reply::WithPayload(util::conv::Bytes(10, 1));
  });
  qnex::wiegand::SearchDeviceRequest search;
  search.set_parentdeviceid(1001);
  qnex::wiegand::SearchDeviceResponse found;
  auto ctx = Ctx();
  auto st = wiegand->SearchDevice(ctx.get(), search, &found);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "Invalid Wiegand device: unexpected EOF");
  // The two ids that could be read are not handed out beside the error.
  EXPECT_EQ(found.wieganddeviceids_size(), 0);

  // An RS-485 search reply of 20 bytes: no partial list.
  dev1->On(cmd::kRS485Discover, [](const devsim::Request&, devsim::DeviceState&) {
    // Legacy entries take 8 bytes, so 20 bytes are two entries and half of a third.
    return devsim::Reply::WithPayload(util::conv::Bytes(20, 1));
  });
  qnex::rs485::SearchDeviceRequest rsSearch;
  rsSearch.set_deviceid(1001);
  qnex::rs485::SearchDeviceResponse rsFound;
  ctx = Ctx();
  st = rs485->SearchDevice(ctx.get(), rsSearch, &rsFound);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "Invalid RS485 device: unexpected EOF");
  EXPECT_EQ(rsFound.slaveinfos_size(), 0);

  // A parent that never answers the list: the set fails and registers nothing.
  dev2->SetFault(cmd::kGetWiegandDevice, Fault{.noReply = true});
  // The helper's deadline is 20 seconds, and the status is INTERNAL and not DEADLINE_EXCEEDED: the
  // gateway itself gives up on the silent parent before the client's call runs out.
  st = SetWiegandDevices(1002, {7});
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  // A result of 0 from rfind with start position 0 means that the message begins with this text;
  // what follows is left open.
  EXPECT_EQ(st.error_message().rfind("Cannot get wiegand devices: Cannot receive multiple async packets", 0), 0u)
      << st.error_message();
  // The present list is read before anything is changed, so a failure at that step leaves the
  // parent as it was.
  EXPECT_TRUE(dev2->Requests(cmd::kAddWiegandDevice).empty());
  EXPECT_FALSE(Registered(gw, 1002).has_value());
  // The next part needs 1002 to answer normally again.
  dev2->ClearFaults();

  // A parent that refuses the RS-485 list keeps its previous registration.
  ASSERT_TRUE(SetRS485Devices(1002, 1).ok());
  // The fault is put on the extended command because 1002 is the parent with the extended RS-485
  // commands.
  dev2->SetFault(cmd::kRS485SetSlaveEx, Fault{.code = devsim::kCodeInvalidParam});
  st = SetRS485Devices(1002, 3);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message().rfind("Cannot set RS485 Ex devices: ", 0), 0u) << st.error_message();
  auto entry = Registered(gw, 1002);
  ASSERT_TRUE(entry.has_value());
  // The refused request named 5101 to 5103. The entry still holds the single slave of the first
  // one, so the registry changes only after the parent has accepted.
  EXPECT_EQ(List(entry->rs485slavedeviceids()), (std::vector<std::uint32_t>{5101}));
}

// Runs the same search, registration and listing against both types of parent. The client's
// requests look alike; the command, the size of an entry and the place of the count differ with
// the parent's type.
TEST_F(SlaveServiceTest, RS485SlavesByTheParentsType) {
  // The extended parent holds only the extended record.
  dev2->State().RemoveConfig(ConfigSpace::kNormal, kRS485Mask);
  // The third value of the first entry is 2 and the fourth is 1. Below, the first reads as not
  // enabled and the second as connected, since a flag counts as true for 1 alone.
  devsim::Slaves(dev1->State())->SetRS485Found({{0x10, 4, 2, 1}, {0x11, 5, 1, 0}});
  // The fifth value, 6, is the channel of the extended entry and must arrive as channelid in the
  // search result.
  devsim::Slaves(dev2->State())->SetRS485FoundEx({{0x20, 4, 1, 1, 6, {}}});
  // Legacy parent: 8-byte entries, every channel 0; only the flag 1 is true.
  qnex::rs485::SearchDeviceRequest search;
  search.set_deviceid(1001);
  qnex::rs485::SearchDeviceResponse found;
  auto ctx = Ctx();
  ASSERT_TRUE(rs485->SearchDevice(ctx.get(), search, &found).ok());
  EXPECT_TRUE(dev1->WaitForCommand(cmd::kRS485Discover).has_value());
  ASSERT_EQ(found.slaveinfos_size(), 2);
  EXPECT_FALSE(found.slaveinfos(0).enabled());
  EXPECT_TRUE(found.slaveinfos(0).connected());
  EXPECT_EQ(found.slaveinfos(1).channelid(), 0u);
  // Extended parent: 12-byte entries with their own channel.
  search.set_deviceid(1002);
  found.Clear();
  ctx = Ctx();
  ASSERT_TRUE(rs485->SearchDevice(ctx.get(), search, &found).ok());
  auto ex = dev2->WaitForCommand(cmd::kRS485DiscoverEx);
  ASSERT_TRUE(ex.has_value());
  EXPECT_EQ(ex->header.Param1, 0xFFu);
  ASSERT_EQ(found.slaveinfos_size(), 1);
  EXPECT_EQ(found.slaveinfos(0).channelid(), 6u);

  // Registration: the count in Param1 (legacy) or Param2 (extended).
  ASSERT_TRUE(SetWiegandDevices(1001, {7}).ok());
  ASSERT_TRUE(SetRS485Devices(1001, 3).ok());
  auto set = dev1->WaitForCommand(cmd::kRS485SetSlave);
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->header.Param1, 3u);
  EXPECT_EQ(set->header.Param2, 0u);
  // Three entries of 8 bytes each.
  EXPECT_EQ(set->payload.size(), 24u);
  ASSERT_TRUE(SetRS485Devices(1002, 3).ok());
  set = dev2->WaitForCommand(cmd::kRS485SetSlaveEx);
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->header.Param1, 0xFFu);
  EXPECT_EQ(set->header.Param2, 3u);
  // Three entries of 12 bytes each.
  EXPECT_EQ(set->payload.size(), 36u);

  // The registry keeps the parent's Wiegand children beside its RS-485 ones.
  auto entry = Registered(gw, 1001);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(List(entry->rs485slavedeviceids()), (std::vector<std::uint32_t>{5001, 5002, 5003}));
  EXPECT_EQ(List(entry->wiegandslavedeviceids()), (std::vector<std::uint32_t>{7}));

  // The parents list the registered slaves in their records.
  for (std::uint32_t parent : {1001u, 1002u}) {
    qnex::rs485::GetDeviceRequest get;
    get.set_deviceid(parent);
    qnex::rs485::GetDeviceResponse listed;
    ctx = Ctx();
    ASSERT_TRUE(rs485->GetDevice(ctx.get(), get, &listed).ok()) << parent;
    ASSERT_EQ(listed.slaveinfos_size(), 3) << parent;
    EXPECT_EQ(listed.slaveinfos(2).deviceid(), FirstRS485Slave(parent) + 2);
    EXPECT_FALSE(listed.slaveinfos(1).enabled());
    // Both parents were asked to put the third slave on channel 2. The legacy entry has no place
    // for a channel, so 1001 lists it on channel 0, while 1002 returns the 2.
    EXPECT_EQ(listed.slaveinfos(2).channelid(), parent == 1002 ? 2u : 0u) << parent;
  }

  // A slave id names no identity of its own.
  search.set_deviceid(5001);
  ctx = Ctx();
  auto st = rs485->SearchDevice(ctx.get(), search, &found);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "Cannot find info");

  // An empty list on a parent with an entry: no RS-485 slaves, Wiegand kept.
  ASSERT_TRUE(SetRS485Devices(1001, 0).ok());
  entry = Registered(gw, 1001);
  ASSERT_TRUE(entry.has_value());
  EXPECT_TRUE(entry->rs485slavedeviceids().empty());
  EXPECT_EQ(List(entry->wiegandslavedeviceids()), (std::vector<std::uint32_t>{7}));
}

// Builds n channels numbered from 0, all MASTER at 115200 baud. It sets neither an intelligent-PD
// block nor slaves, so the tests can see what a write does with the parts of the record that the
// request leaves out.
qnex::rs485::RS485Config Channels(int n) {
  qnex::rs485::RS485Config c;
  for (int i = 0; i < n; ++i) {
    auto* ch = c.add_channels();
    ch->set_channelid(static_cast<std::uint32_t>(i));
    ch->set_mode(qnex::rs485::MASTER);
    ch->set_baudrate(115200);
  }
  return c;
}

// A settings write has to read the device's record first, because that record also holds values
// the request does not carry. The test fills such values in and looks for them after the write; it
// then covers the channel limit, a request to several devices and a device without a record.
TEST_F(SlaveServiceTest, RS485ChannelsByReadModifyWrite) {
  // 1001 holds only the legacy record, 1002 only the extended one.
  dev1->State().RemoveConfig(ConfigSpace::kNormal, kRS485ExMask);
  dev2->State().RemoveConfig(ConfigSpace::kNormal, kRS485Mask);
  // Holds three things that Channels does not send: the resistance flag and slave 0x77, which must
  // survive the write, and the intelligent-PD flag, which must not.
  data::VL2RS485Config legacy;
  legacy.IntelligentInfo.SupportConfig = 1;
  legacy.Channels[0].UseResistance = 1;
  legacy.Channels[0].NumOfDevice = 1;
  legacy.Channels[0].SlaveDevices[0] = {0x77, 4, 1, 1};
  dev1->State().SetConfig(ConfigSpace::kNormal, kRS485Mask, util::record::Encode(legacy));

  // Two channels are too many for a legacy device: one read, no write.
  qnex::rs485::SetConfigRequest req;
  req.set_deviceid(1001);
  *req.mutable_config() = Channels(2);
  qnex::rs485::SetConfigResponse resp;
  auto ctx = Ctx();
  auto st = rs485->SetConfig(ctx.get(), req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "Too many channels: 2 > 1");
  // The request is refused between the read and the write, so exactly one read and no write are
  // logged.
  EXPECT_EQ(dev1->Requests(cmd::kGetConfig).size(), 1u);
  EXPECT_TRUE(dev1->Requests(cmd::kSetConfig).empty());

  // One channel: written over the device's record; its slaves and own
  // settings stay, the intelligent-PD block is cleared.
  *req.mutable_config() = Channels(1);
  ctx = Ctx();
  ASSERT_TRUE(rs485->SetConfig(ctx.get(), req, &resp).ok());
  auto sent = dev1->WaitForCommand(cmd::kSetConfig);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->header.Param2, kRS485Mask);
  // Decoded from the simulated device's own state, so the check does not depend on the gateway's
  // read path.
  auto rec = util::record::Decode<data::VL2RS485Config>(*dev1->State().Config(ConfigSpace::kNormal, kRS485Mask));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Mode, 1);
  // The values sent by the client: mode MASTER, stored as 1, and the baud rate.
  EXPECT_EQ(rec->Channels[0].BaudRate, 115200u);
  // The values kept from the record the device had before: the resistance flag and the slave in
  // place 0.
  EXPECT_EQ(rec->Channels[0].UseResistance, 1);
  EXPECT_EQ(rec->Channels[0].SlaveDevices[0].DeviceID, 0x77u);
  EXPECT_EQ(rec->IntelligentInfo.SupportConfig, 0);

  qnex::rs485::GetConfigRequest get;
  get.set_deviceid(1002);
  qnex::rs485::GetConfigResponse got;
  ctx = Ctx();
  ASSERT_TRUE(rs485->GetConfig(ctx.get(), get, &got).ok());
  // The extended record of 1002 has no channels yet. That is an empty answer and not an error.
  EXPECT_TRUE(got.config().channels().empty());

  // Three channels: written to the extended device, refused by the legacy one.
  qnex::rs485::SetConfigMultiRequest multi;
  // One device of each form, so that the same three channels succeed on one and fail on the other.
  multi.add_deviceids(1001);
  multi.add_deviceids(1002);
  *multi.mutable_config() = Channels(3);
  qnex::rs485::SetConfigMultiResponse multiResp;
  ctx = Ctx();
  st = rs485->SetConfigMulti(ctx.get(), multi, &multiResp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "1 successes, 1 failures");
  // The status text gives just the counts. Which device failed and why is carried in the status
  // details, which this call unpacks.
  auto detail = gateway::service::GetMultiError(st);
  ASSERT_TRUE(detail.has_value());
  ASSERT_EQ(detail->deviceerrors_size(), 1);
  EXPECT_EQ(detail->deviceerrors(0).deviceid(), 1001u);
  // 13 is the number of gRPC's INTERNAL, the same code that a request to the single device
  // returns.
  EXPECT_EQ(detail->deviceerrors(0).code(), 13);
  EXPECT_EQ(detail->deviceerrors(0).msg(), "Too many channels: 3 > 1");
  ctx = Ctx();
  // The read goes to 1002: its write took effect although the call as a whole reported an error.
  ASSERT_TRUE(rs485->GetConfig(ctx.get(), get, &got).ok());
  ASSERT_EQ(got.config().channels_size(), 3);
  EXPECT_EQ(got.config().channels(2).mode(), qnex::rs485::MASTER);
  EXPECT_FALSE(got.config().has_intelligentinfo());

  // A device with neither record answers with no record at all.
  dev2->State().RemoveConfig(ConfigSpace::kNormal, kRS485ExMask);
  ctx = Ctx();
  st = rs485->GetConfig(ctx.get(), get, &got);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "Cannot get RS485 config: No data for config");
}

TEST_F(SlaveServiceTest, PairsFollowTheMultiDeviceConvention) {
  using WS = qnex::wiegand::Wiegand::Stub;
  using RS = qnex::rs485::RS485::Stub;
  // Each pair runs a single-device method and its Multi twin under shared expectations, with 1001
  // as the device that succeeds and 1002 as the one that fails. The command named is the one at
  // which the failure shows. The fillers take auto& because the two methods have different request
  // types with the same config field.
  CheckPairs({Pair("Wiegand SetConfig", cmd::kSetConfig, *wiegand, &WS::SetConfig, &WS::SetConfigMulti,
                   [](auto& req) { *req.mutable_config()->add_formats() = Format(1); }),
              // The read comes first: a device that fails it fails the set.
              Pair("RS485 SetConfig", cmd::kGetConfig, *rs485, &RS::SetConfig, &RS::SetConfigMulti,
                   [](auto& req) { *req.mutable_config() = Channels(1); })},
             {.ok = *dev1, .failing = *dev2});
}

// Every bounded field of the RS-485 and Wiegand writes: the largest value that
// fits reaches the device exactly, the smallest that does not is refused
// before any device is asked or written (a cut channel is another channel).
TEST_F(SlaveServiceTest, BoundedFieldsWholeOrRefused) {
  // 1001 holds only the legacy RS-485 record, 1002 only the extended one.
  dev1->State().RemoveConfig(ConfigSpace::kNormal, kRS485ExMask);
  // With one record left on each device, a row that names 1001 or 1002 also settles which RS-485
  // form is being checked.
  dev2->State().RemoveConfig(ConfigSpace::kNormal, kRS485Mask);
  // A parent that takes a slave on any channel its entry can name: what it
  // is sent is checked, not what it makes of it.
  dev2->On(cmd::kRS485SetSlaveEx, [](const devsim::Request&, devsim::DeviceState&) {
    // Accepts the list without storing it. The evidence for these rows is therefore the payload in
    // the log and not the device's state.
    return devsim::Reply::WithPayload({});
  });
  using RS = qnex::rs485::RS485::Stub;
  using C = qnex::rs485::RS485Config;
  // Builds a call that CheckBounds runs later. The setter is captured by copy because this
  // function has returned by then. The config starts with one valid channel, so a setter can
  // change channel 0 and every other field stays within its range.
  auto config = [&](std::uint32_t id, auto set) {
    return OnDevice(*rs485, &RS::SetConfig, id, [=](qnex::rs485::SetConfigRequest& r) {
      *r.mutable_config() = Channels(1);
      set(*r.mutable_config());
    });
  };
  // Reads the stored record back directly, which shows the field as the device has it. If decoding
  // fails, the failure is recorded and a default record is returned, so the caller has something
  // to compare.
  auto legacy = [&] {
    auto rec = util::record::Decode<data::VL2RS485Config>(*dev1->State().Config(ConfigSpace::kNormal, kRS485Mask));
    EXPECT_TRUE(rec);
    return rec ? *rec : data::VL2RS485Config{};
  };
  auto extended = [&] {
    auto rec =
        util::record::Decode<data::VL2RS485ConfigEx>(*dev2->State().Config(ConfigSpace::kNormal, kRS485ExMask));
    EXPECT_TRUE(rec);
    return rec ? *rec : data::VL2RS485ConfigEx{};
  };
  using Slave = qnex::rs485::SlaveDeviceInfo;
  // The setter runs last and can thus replace the type given here. Everything else in the entry is
  // valid, so a refusal can only come from the field under test.
  auto slaves = [&](std::uint32_t parent, auto set) {
    return OnDevice(*rs485, &RS::SetDevice, parent, [=](qnex::rs485::SetDeviceRequest& r) {
      auto* s = r.add_slaveinfos();
      s->set_deviceid(FirstRS485Slave(parent));
      s->set_type(qnex::device::TOLVI);
      set(*s);
    });
  };
  // Returns the raw entry as sent. In the legacy row, slave 5001 is 0x1389 and begins the entry as
  // 89130000, followed by the type ffff and two flag bytes. The extended entry has its channel at
  // byte 8, right after those eight.
  auto slaveEntry = [&](Device& dev, std::uint16_t command) {
    auto sent = dev.WaitForCommand(command);
    EXPECT_TRUE(sent);
    return sent ? sent->payload : devsim::Bytes{};
  };

  using W = qnex::wiegand::WiegandConfig;
  // Format 42 is always added before the setter runs, so a setter may rely on formats(0), as the
  // parity one does.
  auto wiegandSet = [&](auto set) {
    return OnDevice(*wiegand, &qnex::wiegand::Wiegand::Stub::SetConfig, 1001,
                    [=](qnex::wiegand::SetConfigRequest& r) {
                      *r.mutable_config()->add_formats() = Format(42);
                      set(*r.mutable_config());
                    });
  };
  auto single = [&] {
    auto rec = util::record::Decode<data::VL2WiegandConfig>(*dev1->State().Config(ConfigSpace::kNormal, kWiegandMask));
    EXPECT_TRUE(rec);
    return rec ? *rec : data::VL2WiegandConfig{};
  };
  // The type comes in as a plain number and is cast, so that a row can pass 256, which no longer
  // fits the one byte it is stored in. The data has 26 entries to match the format's length.
  auto parity = [](int type) {
    return [type](W& c) {
      auto* p = c.mutable_formats(0)->add_parityfields();
      p->set_paritypos(3);
      p->set_paritytype(static_cast<qnex::wiegand::WiegandParity>(type));
      p->set_data(std::string(26, '\1'));
    };
  };
  using Info = qnex::wiegand::WiegandDeviceInfo;
  // Captures by copy as well as this, because the returned call runs later and uses the fixture's
  // stub. It registers one child, 7, with just the output or input that the setter fills in.
  auto wiegandDevice = [&](auto set) {
    return [=, this] {
      qnex::wiegand::SetDeviceRequest req;
      req.set_parentdeviceid(1001);
      auto* info = req.add_deviceinfos();
      info->set_deviceid(7);
      set(*info);
      return Call(*wiegand, &qnex::wiegand::Wiegand::Stub::SetDevice, req);
    };
  };
  // Reads the child's settings back through the gateway. If the answer does not hold exactly one
  // device, an empty entry is returned, and the caller's comparison with the upper limit fails.
  auto listed = [&] {
    qnex::wiegand::GetDeviceRequest get;
    get.set_parentdeviceid(1001);
    qnex::wiegand::GetDeviceResponse resp;
    EXPECT_TRUE(Call(*wiegand, &qnex::wiegand::Wiegand::Stub::GetDevice, get, &resp).ok());
    return resp.deviceinfos_size() == 1 ? resp.deviceinfos(0) : Info{};
  };

  // Each row gives a field's name, a call with a value that fits, a check that this value arrived,
  // a call with a value that does not fit, and the expected refusal. The limits follow the width
  // of the stored field: 255 for one byte, 65535 for two. Both devices are passed in because a
  // refusal must reach neither of them.
  CheckBounds({dev1.get(), dev2.get()}, {
      {"channelID", config(1002, [](C& c) { c.mutable_channels(0)->set_channelid(255); }),
       [&] { EXPECT_EQ(extended().Channels[0].ChannelIndex, 255); },
       config(1002, [](C& c) { c.mutable_channels(0)->set_channelid(300); }), "Too large channelID: 300 > 255"},
      {"mode", config(1002, [](C& c) { c.mutable_channels(0)->set_mode(static_cast<qnex::rs485::Mode>(255)); }),
       [&] { EXPECT_EQ(extended().Mode[0], 255); },
       config(1002, [](C& c) { c.mutable_channels(0)->set_mode(static_cast<qnex::rs485::Mode>(256)); }),
       "Too large mode: 256 > 255"},
      {"OSDPID", config(1001, [](C& c) { c.mutable_intelligentinfo()->set_osdpid(255); }),
       [&] { EXPECT_EQ(legacy().IntelligentInfo.OSDPID, 255); },
       config(1001, [](C& c) { c.mutable_intelligentinfo()->set_osdpid(256); }), "Too large OSDPID: 256 > 255"},
      {"outputFormat",
       config(1001,
              [](C& c) { c.mutable_intelligentinfo()->set_outputformat(static_cast<qnex::rs485::IPDOutputFormat>(255)); }),
       [&] { EXPECT_EQ(legacy().IntelligentInfo.OutputFormat, 255); },
       config(1001,
              [](C& c) { c.mutable_intelligentinfo()->set_outputformat(static_cast<qnex::rs485::IPDOutputFormat>(256)); }),
       "Too large outputFormat: 256 > 255"},
      {"exceptionCode", config(1001, [](C& c) { c.mutable_intelligentinfo()->set_exceptioncode("12345678"); }),
       [&] { EXPECT_EQ(legacy().IntelligentInfo.ExceptionCode[7], '8'); },
       config(1001, [](C& c) { c.mutable_intelligentinfo()->set_exceptioncode("123456789"); }),
       "exceptionCode is too long: 9 > 8"},
      {"channels Multi", OnDevices(*rs485, &RS::SetConfigMulti, {1002},
                                   [](qnex::rs485::SetConfigMultiRequest& r) {
                                     *r.mutable_config() = Channels(1);
                                     // 254 and not 255: the channelID row above left 255 in the
                                     // same record, and that older value must not pass for this
                                     // write.
                                     r.mutable_config()->mutable_channels(0)->set_channelid(254);
                                   }),
       [&] { EXPECT_EQ(extended().Channels[0].ChannelIndex, 254); },
       OnDevices(*rs485, &RS::SetConfigMulti, {1002},
                 [](qnex::rs485::SetConfigMultiRequest& r) {
                   *r.mutable_config() = Channels(1);
                   // 300 cut to one byte would be 44, a channel number that looks perfectly valid,
                   // which is why it has to be refused and not shortened.
                   r.mutable_config()->mutable_channels(0)->set_channelid(256 + 44);
                 }),
       "Too large channelID: 300 > 255"},
      {"slave channelID", slaves(1002, [](Slave& s) { s.set_channelid(255); }),
       [&] { EXPECT_EQ(slaveEntry(*dev2, cmd::kRS485SetSlaveEx).at(8), 0xFF); },
       slaves(1002, [](Slave& s) { s.set_channelid(256); }), "Too large channelID: 256 > 255"},
      {"slave type", slaves(1001, [](Slave& s) { s.set_type(static_cast<qnex::device::Type>(0xFFFF)); }),
       [&] { EXPECT_EQ(HexOf(slaveEntry(*dev1, cmd::kRS485SetSlave)), HexOf(Hex("89130000 ffff 00 00"))); },
       slaves(1001, [](Slave& s) { s.set_type(static_cast<qnex::device::Type>(0x10000)); }),
       "Too large type: 65536 > 65535"},
      {"failCode", wiegandSet([](W& c) { c.set_failcode(255); }), [&] { EXPECT_EQ(single().FailCode, 255); },
       wiegandSet([](W& c) { c.set_failcode(256); }), "Too large failCode: 256 > 255"},
      {"outPulseWidth", wiegandSet([](W& c) { c.set_outpulsewidth(65535); }),
       [&] { EXPECT_EQ(single().OutPulseWidth, 65535); }, wiegandSet([](W& c) { c.set_outpulsewidth(65536); }),
       "Too large outPulseWidth: 65536 > 65535"},
      {"outPulseInterval", wiegandSet([](W& c) { c.set_outpulseinterval(65535); }),
       [&] { EXPECT_EQ(single().OutPulseInterval, 65535); }, wiegandSet([](W& c) { c.set_outpulseinterval(70000); }),
       "Too large outPulseInterval: 70000 > 65535"},
      {"Wiegand mode", wiegandSet([](W& c) { c.set_mode(static_cast<qnex::wiegand::WiegandMode>(255)); }),
       [&] { EXPECT_EQ(single().Mode, 255); },
       wiegandSet([](W& c) { c.set_mode(static_cast<qnex::wiegand::WiegandMode>(256)); }),
       "Too large mode: 256 > 255"},
      {"useWiegandUserID",
       wiegandSet([](W& c) { c.set_usewieganduserid(static_cast<qnex::wiegand::WiegandOutType>(255)); }),
       [&] { EXPECT_EQ(single().UseWiegandUserID, 255); },
       wiegandSet([](W& c) { c.set_usewieganduserid(static_cast<qnex::wiegand::WiegandOutType>(-1)); }),
       "Too small useWiegandUserID: -1 < 0"},
      {"parityType", wiegandSet(parity(255)), [&] { EXPECT_EQ(single().Format.ParityType[0], 255); },
       wiegandSet(parity(256)), "Too large parityType: 256 > 255"},
      {"Wiegand Multi", OnDevices(*wiegand, &qnex::wiegand::Wiegand::Stub::SetConfigMulti, {1001},
                                  [](qnex::wiegand::SetConfigMultiRequest& r) {
                                    *r.mutable_config()->add_formats() = Format(42);
                                    // Again 254, so that the 255 written by the failCode row
                                    // cannot satisfy the check.
                                    r.mutable_config()->set_failcode(254);
                                  }),
       [&] { EXPECT_EQ(single().FailCode, 254); },
       OnDevices(*wiegand, &qnex::wiegand::Wiegand::Stub::SetConfigMulti, {1001},
                 [](qnex::wiegand::SetConfigMultiRequest& r) {
                   *r.mutable_config()->add_formats() = Format(42);
                   // Cut to one byte, 300 would be stored as 44, a different fail code.
                   r.mutable_config()->set_failcode(300);
                 }),
       "Too large failCode: 300 > 255"},
      {"greenLEDOutput.port", wiegandDevice([](Info& i) { i.mutable_greenledoutput()->set_deviceid(7), i.mutable_greenledoutput()->set_port(65535); }),
       [&] { EXPECT_EQ(listed().greenledoutput().port(), 65535u); },
       wiegandDevice([](Info& i) { i.mutable_greenledoutput()->set_deviceid(7), i.mutable_greenledoutput()->set_port(65536); }),
       "Too large greenLEDOutput.port: 65536 > 65535"},
      {"redLEDOutput.port", wiegandDevice([](Info& i) { i.mutable_redledoutput()->set_deviceid(7), i.mutable_redledoutput()->set_port(65535); }),
       [&] { EXPECT_EQ(listed().redledoutput().port(), 65535u); },
       wiegandDevice([](Info& i) { i.mutable_redledoutput()->set_deviceid(7), i.mutable_redledoutput()->set_port(70000); }),
       "Too large redLEDOutput.port: 70000 > 65535"},
      {"buzzerOutput.port", wiegandDevice([](Info& i) { i.mutable_buzzeroutput()->set_deviceid(7), i.mutable_buzzeroutput()->set_port(65535); }),
       [&] { EXPECT_EQ(listed().buzzeroutput().port(), 65535u); },
       wiegandDevice([](Info& i) { i.mutable_buzzeroutput()->set_deviceid(7), i.mutable_buzzeroutput()->set_port(65536); }),
       "Too large buzzerOutput.port: 65536 > 65535"},
      {"tamperInput.port", wiegandDevice([](Info& i) { i.mutable_tamperinput()->set_deviceid(7), i.mutable_tamperinput()->set_port(65535); }),
       [&] { EXPECT_EQ(listed().tamperinput().port(), 65535u); },
       wiegandDevice([](Info& i) { i.mutable_tamperinput()->set_deviceid(7), i.mutable_tamperinput()->set_port(65536); }),
       "Too large tamperInput.port: 65536 > 65535"},
      {"tamperInput.switchType",
       wiegandDevice([](Info& i) {
         // The input names child 7 itself, and the port is left unset, so the switch type is the
         // one value at its limit.
         i.mutable_tamperinput()->set_deviceid(7);
         i.mutable_tamperinput()->set_switchtype(static_cast<qnex::device::SwitchType>(255));
       }),
       [&] { EXPECT_EQ(listed().tamperinput().switchtype(), 255); },
       wiegandDevice([](Info& i) {
         i.mutable_tamperinput()->set_deviceid(7);
         // Cut to one byte, 256 would become 0, another switch type altogether.
         i.mutable_tamperinput()->set_switchtype(static_cast<qnex::device::SwitchType>(256));
       }),
       "Too large tamperInput.switchType: 256 > 255"},
  });
}

// A parent that refuses the first `refusals` Wiegand adds (changing nothing)
// and takes the ones after.
void RefuseWiegandAdds(Device& dev, int refusals) {
  // The count is shared because the handler outlives this function, and atomic because the handler
  // may run on a thread other than the test's.
  auto left = std::make_shared<std::atomic<int>>(refusals);
  dev.On(cmd::kAddWiegandDevice, [left](const devsim::Request& req, devsim::DeviceState& st) {
    // fetch_sub returns the value before the subtraction. With refusals = 1 the first add sees 1
    // and is refused, the second sees 0 and is taken. With 0 every add is taken, and a count that
    // falls below zero changes nothing.
    if (left->fetch_sub(1) > 0) return devsim::Reply::Error(devsim::kCodeInvalidParam);
    // An accepted add has to register the ids here, as this handler answers for the device.
    devsim::Slaves(st)->AddWiegand(IDs(req));
    return devsim::Reply{};
  });
}

// A replace deletes the old children before it adds the new ones, so a refused add would leave the
// parent with none. The three parts cover a restore that works, a restore that fails and a failure
// after the new list was taken. Each part starts from the children the previous one left behind.
TEST_F(SlaveServiceTest, AFailedWiegandReplacePutsTheOldChildrenBack) {
  auto bus = devsim::Slaves(dev1->State());
  ASSERT_TRUE(SetWiegandDevices(1001, {5, 6}).ok());

  // The add of the new list is refused: the old children are added again,
  // the client gets the add's error and the registry still says [5, 6].
  RefuseWiegandAdds(*dev1, 1);
  // Clears the log of the first registration, so that the two adds counted below belong to the
  // failed replace.
  dev1->ClearLog();
  auto st = SetWiegandDevices(1001, {7});
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_NE(st.error_message().find("Packet error"), std::string::npos) << st.error_message();
  // The restore worked, so the message speaks of the add alone; the client is told of a restore
  // only if that fails too.
  EXPECT_EQ(st.error_message().find("restore"), std::string::npos) << st.error_message();
  EXPECT_EQ(bus->WiegandRegistered(), (std::vector<std::uint32_t>{5, 6}));
  auto adds = dev1->Requests(cmd::kAddWiegandDevice);
  // The first add is the refused {7}, the second puts 5 and 6 back.
  ASSERT_EQ(adds.size(), 2u);
  EXPECT_EQ(IDs(adds[1]), (std::vector<std::uint32_t>{5, 6}));
  // The children's settings follow a successful add, so none were sent for 7.
  EXPECT_TRUE(dev1->Requests(cmd::kSetConfig).empty());
  auto entry = Registered(gw, 1001);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(List(entry->wiegandslavedeviceids()), (std::vector<std::uint32_t>{5, 6}));

  // The restore is refused too: the error says so, and the registry follows
  // the parent, which now has no children.
  RefuseWiegandAdds(*dev1, 2);
  st = SetWiegandDevices(1001, {7});
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_NE(st.error_message().find("; cannot restore the previous wiegand devices: "), std::string::npos)
      << st.error_message();
  // The delete had already taken effect when both adds were refused, so the parent really holds
  // nothing and the registry must not go on naming 5 and 6.
  EXPECT_TRUE(bus->WiegandRegistered().empty());
  entry = Registered(gw, 1001);
  ASSERT_TRUE(entry.has_value());
  EXPECT_TRUE(entry->wiegandslavedeviceids().empty());

  // A child's settings refused after the list was taken: the registry says
  // what the parent holds, and the client gets the error.
  RefuseWiegandAdds(*dev1, 0);
  // One refusal, which hits the first settings request after the add. The list itself is not
  // rolled back: 8 and 9 stay with the parent and in the registry.
  dev1->SetFault(cmd::kSetConfig, Fault{.code = devsim::kCodeInvalidParam, .times = 1});
  st = SetWiegandDevices(1001, {8, 9});
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(bus->WiegandRegistered(), (std::vector<std::uint32_t>{8, 9}));
  entry = Registered(gw, 1001);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(List(entry->wiegandslavedeviceids()), (std::vector<std::uint32_t>{8, 9}));
}

// Both operations change the same stored record: the settings write sends back the slaves it read,
// and the slave list changes them. If they overlapped, the later write could undo the other one.
TEST_F(SlaveServiceTest, RS485SettingsAndSlaveListTakeTurns) {
  dev1->State().RemoveConfig(ConfigSpace::kNormal, kRS485ExMask);
  data::VL2RS485Config legacy;
  // The record begins with slave 5001 alone, so a write based on this old state can be told from
  // the new list of two.
  legacy.Channels[0].NumOfDevice = 1;
  legacy.Channels[0].SlaveDevices[0] = {5001, 4, 1, 1};
  dev1->State().SetConfig(ConfigSpace::kNormal, kRS485Mask, util::record::Encode(legacy));

  // SetConfig's read is slow; the slave list changes meanwhile. The list
  // waits for the settings' write, so the parent ends with the new list and
  // the registry with the same.
  dev1->SetFault(cmd::kGetConfig, Fault{.delay = 800ms, .times = 1});
  qnex::rs485::SetConfigRequest req;
  req.set_deviceid(1001);
  *req.mutable_config() = Channels(1);
  grpc::Status configSt;
  // The thread uses req and configSt by reference, so the test leaves both alone until the join.
  std::thread config([&] {
    qnex::rs485::SetConfigResponse resp;
    auto ctx = Ctx();
    configSt = rs485->SetConfig(ctx.get(), req, &resp);
  });
  // The list change may start only once the read has reached the device; otherwise it could run
  // first, and the order under test would not occur.
  ASSERT_TRUE(dev1->WaitForCommand(cmd::kGetConfig).has_value());
  auto listSt = SetRS485Devices(1001, 2);
  // After the join the status can be read and both changes are complete.
  config.join();
  EXPECT_TRUE(configSt.ok()) << configSt.error_message();
  EXPECT_TRUE(listSt.ok()) << listSt.error_message();

  auto rec = util::record::Decode<data::VL2RS485Config>(*dev1->State().Config(ConfigSpace::kNormal, kRS485Mask));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Channels[0].BaudRate, 115200u) << "the settings' write is kept";
  qnex::rs485::GetDeviceRequest get;
  get.set_deviceid(1001);
  qnex::rs485::GetDeviceResponse listed;
  auto ctx = Ctx();
  ASSERT_TRUE(rs485->GetDevice(ctx.get(), get, &listed).ok());
  std::vector<std::uint32_t> held;
  for (const auto& s : listed.slaveinfos()) held.push_back(s.deviceid());
  // Had the list not waited, the settings write would have put back the slaves read earlier, and
  // 5002 would be gone.
  EXPECT_EQ(held, (std::vector<std::uint32_t>{5001, 5002})) << "the slave change was undone";
  auto entry = Registered(gw, 1001);
  ASSERT_TRUE(entry.has_value());
  // The registry is compared with what the parent lists, not with a literal, since the agreement
  // of the two is the point.
  EXPECT_EQ(List(entry->rs485slavedeviceids()), held);
}

}  // namespace
}  // namespace relvane::test
