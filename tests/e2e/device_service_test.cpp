// The device service end to end: simulated devices on the gateway's device
// server, calls through a TLS client, what the devices received and what the
// client got.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "gateway/service/convert/cap/cap.h"
#include "gateway/service/device/impl/convert.h"
#include "gateway/service/multi.h"
#include "proto/command/config/data/records.h"
#include "proto/command/maintenance/data/capability.h"
#include "tests/support/conformance.h"
#include "tests/support/devices.h"
#include "tests/support/service_test.h"
#include "util/crypto/crypto.h"

namespace relvane::test {
namespace {

using namespace std::chrono_literals;
using tools::devsim::ConfigSpace;
using tools::devsim::Device;
using tools::devsim::Fault;

namespace cmd = tools::devsim::cmd;
using tools::devsim::kCodeInvalidParam;

// Connects two simulated devices, 1001 of type 2 and 1002 of type 9, and calls the device service
// through the stub of the base fixture. The tests compare the answer to the client with the
// device's side: its request log, its stored state and its counters. A log keeps earlier requests,
// so tests clear it before looking for a command that may already be there. Faults set on a device
// make one command fail, and tests that need another type, TLS or small packets connect further
// devices of their own.
class DeviceServiceTest : public ServiceTest<qnex::device::Device> {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    dev1 = ConnectDevice(gw, 1001, 2);
    dev2 = ConnectDevice(gw, 1002, 9);
    // Both devices must be known to the gateway before a test calls it, or the call could find no
    // connection.
    ASSERT_TRUE(WaitConnected(gw, {dev1.get(), dev2.get()}));
  }

  std::unique_ptr<Device> dev1;
  std::unique_ptr<Device> dev2;
};

TEST_F(DeviceServiceTest, GetInfoConvertsTheFactoryRecord) {
  // The kernel version and revision are left at their defaults, to show how unset fields are
  // written out.
  proto::command::config::data::VL2FactoryConfig rec;
  rec.MACAddr = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  rec.ModelName.SetText("ABC");
  rec.BoardVer = {1, 2, 3, 0};
  // Four numbers are stored but three are shown: 1, 10, 255, 0 with revision abc becomes "1.10.255
  // abc".
  rec.FirmwareVer = {1, 10, 255, 0};
  rec.FirmwareRev.SetText("abc");
  // The record has to be in place before the call, which reads it from the device.
  dev1->State().SetConfig(ConfigSpace::kNormal, 0x1, util::record::Encode(rec));

  qnex::device::GetInfoRequest req;
  req.set_deviceid(1001);
  qnex::device::GetInfoResponse resp;
  auto ctx = Ctx();
  auto st = stub->GetInfo(ctx.get(), req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(resp.info().macaddr(), "00:1A:2B:3C:4D:5E");
  EXPECT_EQ(resp.info().modelname(), "ABC");
  EXPECT_EQ(resp.info().firmwareversion(), "1.10.255 abc");
  // With nothing set the version is 0.0.0, and the space before the empty revision stays. The
  // board version below has no revision and so no space.
  EXPECT_EQ(resp.info().kernelversion(), "0.0.0 ");
  EXPECT_EQ(resp.info().boardversion(), "1.2.3");
}

TEST_F(DeviceServiceTest, GetCapabilityAsksTheDeviceEveryTime) {
  auto record = util::record::Decode<proto::command::maintenance::data::VL2DeviceCapabilities>(dev1->State().Capabilities());
  ASSERT_TRUE(record.has_value());
  // The expected message comes from the gateway's own conversion of the same record. The test
  // therefore shows that the device's record reaches the client, not that each field is mapped
  // correctly.
  auto want = gateway::service::device::impl::convertToCapability(*record);
  for (int i = 0; i < 2; ++i) {
    qnex::device::GetCapabilityRequest req;
    req.set_deviceid(1001);
    qnex::device::GetCapabilityResponse resp;
    auto ctx = Ctx();
    auto st = stub->GetCapability(ctx.get(), req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(resp.devicecapability(), want))
        << resp.DebugString();
  }
  // One request for each call. An answer kept from the first call would leave only one in the log.
  EXPECT_EQ(dev1->Requests(cmd::kGetCapability).size(), 2u);
}

TEST_F(DeviceServiceTest, GetCapabilityInfoFromRecordOrStaticTable) {
  // Copies the message out whatever the status, so after a failed call the caller's info no longer
  // holds the previous answer.
  auto info = [&](std::uint32_t id, qnex::device::CapabilityInfo* out) {
    qnex::device::GetCapabilityInfoRequest req;
    req.set_deviceid(id);
    qnex::device::GetCapabilityInfoResponse resp;
    auto ctx = Ctx();
    auto st = stub->GetCapabilityInfo(ctx.get(), req, &resp);
    *out = resp.capinfo();
    return st;
  };
  // From the record: type 9 reports VoIP.
  qnex::device::CapabilityInfo c;
  ASSERT_TRUE(info(1002, &c).ok());
  EXPECT_EQ(c.type(), qnex::device::QUENTA_B);
  EXPECT_TRUE(c.voipsupported());
  EXPECT_TRUE(c.card1xsupported());
  EXPECT_FALSE(c.qrsupported());

  // The capability command fails: the static row of the type answers.
  dev1->SetFault(cmd::kGetCapability, Fault{.code = kCodeInvalidParam});
  // The call succeeds although the device refuses the command, because type 2 has a static row to
  // fall back on.
  ASSERT_TRUE(info(1001, &c).ok());
  EXPECT_EQ(c.type(), qnex::device::ARVEN_B);
  // Comparing with the row itself keeps the test right when the numbers in the table change.
  EXPECT_EQ(c.maxnumofuser(), gateway::service::convert::cap::GetCapability(2)->maxnumofuser());

  // Type 34 always takes its static row, even when the device answers.
  auto dev3 = ConnectDevice(gw, 1003, 34);
  // The device connects in the middle of the test, so its status has to be awaited before the
  // call.
  ASSERT_TRUE(WaitStatus(gw, 1003, qnex::connect::TCP_CONNECTED));
  ASSERT_TRUE(info(1003, &c).ok());
  auto row = gateway::service::convert::cap::GetCapability(34);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(c.type(), qnex::device::KENDA_A_FP);
  // No fault is set on this device, so the match with the row does not come from a failed command.
  EXPECT_EQ(c.maxnumofuser(), row->maxnumofuser());

  // A type without a row whose capability command fails.
  auto dev4 = ConnectDevice(gw, 1004, 20);
  ASSERT_TRUE(WaitStatus(gw, 1004, qnex::connect::TCP_CONNECTED));
  dev4->SetFault(cmd::kGetCapability, Fault{.code = kCodeInvalidParam});
  // With neither a record nor a row there is nothing to answer from, and the error names the type.
  auto st = info(1004, &c);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "Device Type TOLVI_D is not supported");

  // Neither connected nor a registered slave.
  st = info(4242, &c);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
}

TEST_F(DeviceServiceTest, HashKeyChecksumAndDefault) {
  auto get = [&](qnex::device::GetHashKeyResponse* resp) {
    qnex::device::GetHashKeyRequest req;
    req.set_deviceid(1001);
    auto ctx = Ctx();
    return stub->GetHashKey(ctx.get(), req, resp);
  };
  auto set = [&](bool setDefault, const std::string& key) {
    qnex::device::SetHashKeyRequest req;
    req.set_deviceid(1001);
    req.set_setdefault(setDefault);
    req.set_hashkey(key);
    qnex::device::SetHashKeyResponse resp;
    auto ctx = Ctx();
    return stub->SetHashKey(ctx.get(), req, &resp);
  };
  const auto builtIn = util::crypto::GetPINHashKey();
  // The checksum is the plain sum of the key's bytes. The start value 0u makes the addition
  // unsigned 32 bit.
  const std::uint32_t builtInSum = std::accumulate(builtIn.begin(), builtIn.end(), 0u);

  qnex::device::GetHashKeyResponse resp;
  ASSERT_TRUE(get(&resp).ok());
  EXPECT_TRUE(resp.isdefault());
  EXPECT_EQ(resp.checksum(), builtInSum);

  // A key shorter than 64 bytes is accepted. The sum is 32 * 255 = 8160, so whatever fills the
  // rest of the key adds nothing.
  ASSERT_TRUE(set(false, std::string(32, '\xFF')).ok());
  ASSERT_TRUE(get(&resp).ok());
  EXPECT_FALSE(resp.isdefault());
  EXPECT_EQ(resp.checksum(), 8160u);

  // setDefault wins over the key given.
  ASSERT_TRUE(set(true, "ignored").ok());
  ASSERT_TRUE(get(&resp).ok());
  EXPECT_TRUE(resp.isdefault());
  EXPECT_EQ(dev1->State().HashKey(), builtIn);

  // An empty key reaches the device as 64 zero bytes.
  dev1->ClearLog();
  ASSERT_TRUE(set(false, "").ok());
  auto sent = dev1->WaitForCommand(cmd::kSetHashKey);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->payload, tools::devsim::Bytes(64, 0));
  ASSERT_TRUE(get(&resp).ok());
  // The empty key replaces the built-in one: 64 zero bytes add up to 0.
  EXPECT_EQ(resp.checksum(), 0u);
}

// The maintenance calls, single and multi.
std::vector<DevicePair> maintenancePairs(qnex::device::Device::Stub& s) {
  using Stub = qnex::device::Device::Stub;
  // Each row ties a single call and its Multi form to the command the device should see.
  // ResetConfig stands with kResetConfigEx because a request that leaves withNetwork false uses
  // that command. Unlock must follow Lock, since the single-call test expects the device to end up
  // unlocked.
  return {
      Pair("Lock", cmd::kLockDevice, s, &Stub::Lock, &Stub::LockMulti),
      Pair("Unlock", cmd::kUnlockDevice, s, &Stub::Unlock, &Stub::UnlockMulti),
      Pair("Reboot", cmd::kReboot, s, &Stub::Reboot, &Stub::RebootMulti),
      Pair("FactoryReset", cmd::kFactoryReset, s, &Stub::FactoryReset, &Stub::FactoryResetMulti),
      Pair("ClearDB", cmd::kResetDatabase, s, &Stub::ClearDB, &Stub::ClearDBMulti),
      Pair("ResetConfig", cmd::kResetConfigEx, s, &Stub::ResetConfig, &Stub::ResetConfigMulti),
      Pair("UpgradeFirmware", cmd::kUpdateFirmware, s, &Stub::UpgradeFirmware, &Stub::UpgradeFirmwareMulti),
  };
}

TEST_F(DeviceServiceTest, MaintenanceSingleReachesTheDevice) {
  for (const auto& m : maintenancePairs(*stub)) {
    // Cleared for each pair, so that the command found below was sent by this call.
    dev1->ClearLog();
    auto st = m.single(1001);
    EXPECT_TRUE(st.ok()) << m.name << ": " << st.error_message();
    auto req = dev1->WaitForCommand(m.command, 1s);
    ASSERT_TRUE(req.has_value()) << m.name;
    EXPECT_EQ(req->header.DeviceID, 1001u) << m.name;
  }
  // The log shows that a command arrived, the counters that the device carried it out, and did so
  // once.
  auto c = dev1->State().GetCounters();
  EXPECT_EQ(c.reboots, 1u);
  EXPECT_EQ(c.factoryResets, 1u);
  EXPECT_EQ(c.configResetsEx, 1u);
  EXPECT_FALSE(dev1->State().Locked());
}

// A device without connection, failing devices and the multi-device
// convention, pair by pair.
TEST_F(DeviceServiceTest, MaintenancePairsFollowTheConventions) {
  // dev2 plays the failing device and dev1 the one that succeeds, so faults set for the check stay
  // off dev1.
  CheckPairs(maintenancePairs(*stub), {.ok = *dev1, .failing = *dev2});
}

TEST_F(DeviceServiceTest, ResetConfigChoosesCommandAndDatabaseFlag) {
  struct Case {
    bool withNetwork, withDB;
    std::uint16_t command;
    std::uint16_t code;
  };
  // withNetwork picks the command and withDB goes into the header's code as 1 or 0. The two cases
  // set the flags to opposite values, so mixing them up would fail both.
  for (auto c : {Case{false, true, cmd::kResetConfigEx, 1}, Case{true, false, cmd::kResetConfig, 0}}) {
    dev1->ClearLog();
    qnex::device::ResetConfigRequest req;
    req.set_deviceid(1001);
    req.set_withnetwork(c.withNetwork);
    req.set_withdb(c.withDB);
    qnex::device::ResetConfigResponse resp;
    auto ctx = Ctx();
    ASSERT_TRUE(stub->ResetConfig(ctx.get(), req, &resp).ok());
    auto sent = dev1->WaitForCommand(c.command, 1s);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->header.Code, c.code);
  }
  // Both logs are cleared, because dev1 has just received kResetConfig from the loop.
  dev1->ClearLog(), dev2->ClearLog();
  qnex::device::ResetConfigMultiRequest req;
  req.add_deviceids(1001), req.add_deviceids(1002);
  req.set_withnetwork(true);
  req.set_withdb(true);
  qnex::device::ResetConfigMultiResponse resp;
  auto ctx = Ctx();
  ASSERT_TRUE(stub->ResetConfigMulti(ctx.get(), req, &resp).ok());
  // Both flags are true here, a combination the loop leaves out: the command is kResetConfig and
  // the code is 1.
  for (auto* d : {dev1.get(), dev2.get()}) {
    auto sent = d->WaitForCommand(cmd::kResetConfig, 1s);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->header.Code, 1);
  }
}

TEST_F(DeviceServiceTest, FirmwareTravelsInFragmentsAndArrivesWhole) {
  // Devices that take packets of at most 4 KiB.
  std::vector<std::unique_ptr<Device>> small;
  for (std::uint32_t id : {1011u, 1012u}) {
    auto opts = DeviceOptions(gw, id);
    // The limit is part of the handshake, so it must be set before the device connects. An image
    // of 100 KiB then needs at least 102400 / 4096 = 25 packets.
    opts.handshake.MaxPacketSize = 4096;
    small.push_back(std::make_unique<Device>(opts));
    ASSERT_TRUE(small.back()->Connect("127.0.0.1", gw.DevicePort()).has_value());
    ASSERT_TRUE(WaitStatus(gw, id, qnex::connect::TCP_CONNECTED));
  }
  tools::devsim::Bytes image(100 * 1024);
  // Byte i holds i * 7 modulo 256, for example 7 at index 1 and 259 - 256 = 3 at index 37.
  // Neighbouring bytes differ, so a lost or shifted byte breaks the comparison.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7);
  qnex::device::UpgradeFirmwareMultiRequest req;
  req.add_deviceids(1011), req.add_deviceids(1012);
  req.set_firmwaredata(std::string(image.begin(), image.end()));
  qnex::device::UpgradeFirmwareMultiResponse resp;
  // A longer limit than the other calls ask for, as the image goes to two devices in many pieces.
  auto ctx = Ctx(60s);
  auto st = stub->UpgradeFirmwareMulti(ctx.get(), req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  for (auto& d : small) {
    auto fw = d->State().Firmware();
    // One entry for the whole upload: the fragments were joined and not counted as separate
    // upgrades.
    ASSERT_EQ(fw.size(), 1u);
    EXPECT_EQ(fw[0].code, 0xFF);
    EXPECT_EQ(fw[0].param1, image.size());
    // Without this the test would also pass if the image had gone out in one piece.
    EXPECT_GT(fw[0].fragments, 1u);
    EXPECT_TRUE(fw[0].data == image);
  }

  // An empty image: size 0, empty payload.
  dev1->ClearLog();
  qnex::device::UpgradeFirmwareRequest one;
  // The firmware data is left unset, which is how an empty image arrives.
  one.set_deviceid(1001);
  qnex::device::UpgradeFirmwareResponse oneResp;
  auto ctx2 = Ctx();
  ASSERT_TRUE(stub->UpgradeFirmware(ctx2.get(), one, &oneResp).ok());
  auto fw = dev1->State().Firmware();
  // An empty image still reaches the device as an upgrade and is not dropped on the way.
  ASSERT_EQ(fw.size(), 1u);
  EXPECT_EQ(fw[0].param1, 0u);
  EXPECT_TRUE(fw[0].data.empty());
}

TEST_F(DeviceServiceTest, DeleteRootCA) {
  // Plain TCP: succeeds and sends nothing.
  qnex::device::DeleteRootCARequest req;
  req.set_deviceid(1001);
  qnex::device::DeleteRootCAResponse resp;
  auto ctx = Ctx();
  ASSERT_TRUE(stub->DeleteRootCA(ctx.get(), req, &resp).ok());
  // That nothing was sent can be shown only by waiting, so a passing run spends the full 300 ms
  // here.
  EXPECT_FALSE(dev1->WaitForCommand(cmd::kDelRootCA, 300ms).has_value());

  // TLS: the device is told.
  auto tls = ConnectDevice(gw, 1005, 2, true);
  ASSERT_TRUE(WaitStatus(gw, 1005, qnex::connect::TLS_CONNECTED));
  // Give the device a root CA first, so that its absence at the end is the result of the call.
  tls->State().SetRootCA({1, 2, 3});
  req.set_deviceid(1005);
  auto ctx2 = Ctx();
  ASSERT_TRUE(stub->DeleteRootCA(ctx2.get(), req, &resp).ok());
  EXPECT_TRUE(tls->WaitForCommand(cmd::kDelRootCA).has_value());
  EXPECT_FALSE(tls->State().RootCA().has_value());
}

// The PIN hash key is 64 bytes on the device: a longer key would be cut into
// another key, so it is refused, without its bytes in the text.
TEST_F(DeviceServiceTest, HashKeyWholeOrRefused) {
  using S = qnex::device::Device::Stub;
  // Every byte is 0x5A and not zero, so a byte lost or padded with zero would show in the payload.
  auto set = [&](std::size_t size) {
    return OnDevice(*stub, &S::SetHashKey, 1001,
                    [=](qnex::device::SetHashKeyRequest& r) { r.set_hashkey(std::string(size, '\x5A')); });
  };
  CheckBounds({dev1.get()}, {{"hashKey", set(64),
                              [&] {
                                // The comparison covers length and content, so a key of 64 bytes
                                // must arrive neither cut nor extended.
                                auto sent = dev1->WaitForCommand(cmd::kSetHashKey);
                                ASSERT_TRUE(sent.has_value());
                                EXPECT_EQ(sent->payload, tools::devsim::Bytes(64, 0x5A));
                              },
                              set(65), "hashKey is too long: 65 > 64"}});
}

// A device named twice in a Multi call is one device: it is sent the command
// once, and its failure is counted once, not answered as a success of its
// second mention.
TEST_F(DeviceServiceTest, MultiCallNamesADeviceOnce) {
  dev2->SetFault(cmd::kReboot, Fault{.code = kCodeInvalidParam});
  qnex::device::RebootMultiRequest req;
  // Six mentions of three devices: 1001 succeeds, 1002 refuses and 4242 is not connected, which
  // gives 1 success and 2 failures.
  for (std::uint32_t id : {1002u, 1002u, 1001u, 4242u, 1001u, 4242u}) req.add_deviceids(id);
  qnex::device::RebootMultiResponse resp;
  auto ctx = Ctx();
  auto st = stub->RebootMulti(ctx.get(), req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "1 successes, 2 failures");
  auto detail = gateway::service::GetMultiError(st);
  ASSERT_TRUE(detail.has_value());
  ASSERT_EQ(detail->deviceerrors_size(), 2);
  // The device without a connection comes first, although 1002 is named before it in the request.
  // Code 5 is NOT_FOUND, and 13 below is INTERNAL.
  EXPECT_EQ(detail->deviceerrors(0).deviceid(), 4242u);
  EXPECT_EQ(detail->deviceerrors(0).code(), 5);
  EXPECT_EQ(detail->deviceerrors(1).deviceid(), 1002u);
  EXPECT_EQ(detail->deviceerrors(1).code(), 13);
  ASSERT_TRUE(dev1->WaitForCommand(cmd::kReboot, 1s).has_value());
  ASSERT_TRUE(dev2->WaitForCommand(cmd::kReboot, 1s).has_value());
  // Leaves time for a second command to arrive. Counting at once could find one request and miss a
  // late repeat.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(dev1->Requests(cmd::kReboot).size(), 1u);
  // The log also holds requests the device refused, so the failed reboot counts as one.
  EXPECT_EQ(dev2->Requests(cmd::kReboot).size(), 1u);

  // Named twice and refusing: nothing succeeded.
  req.clear_deviceids();
  req.add_deviceids(1002), req.add_deviceids(1002);
  // A gRPC client context serves one call only, so the second call needs a new one.
  ctx = Ctx();
  // The fault on dev2 is still set, so the one device named refuses again and must be counted as
  // one failure.
  st = stub->RebootMulti(ctx.get(), req, &resp);
  EXPECT_EQ(st.error_message(), "0 successes, 1 failures");
  ASSERT_EQ(gateway::service::GetMultiError(st)->deviceerrors_size(), 1);
}

}  // namespace
}  // namespace relvane::test
