// The connection service end to end: admission, pending and device lists,
// outgoing and automatic connections, the status stream, slave devices,
// connection mode and TLS switching, with simulated devices over real sockets.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "proto/command/config/data/records.h"
#include "tests/support/conformance.h"
#include "tests/support/devices.h"
#include "tests/support/service_test.h"
#include "util/conv/bytes.h"
#include "gateway/service/multi.h"

namespace relvane::test {
namespace {

using namespace std::chrono_literals;
using tools::devsim::ConfigSpace;
using tools::devsim::Device;

namespace cmd = tools::devsim::cmd;

// Drives a gateway over gRPC on one side and simulated devices on the other, then compares what
// the stub returns, what the status stream reports and what a device holds or was sent. The test
// framework builds a new fixture for every test, so each one starts with its own gateway and may
// reuse ids such as 2701. Links opened by a device, or by the gateway on its own, come up in the
// background, so tests wait with helpers such as WaitStatus before they read a list or send a
// command. The address test uses its own gateway, because it needs a changed configuration before
// the start.
class ConnectServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gw.Start();
    stub = gw.Connect();
  }

  qnex::connect::AcceptFilter getFilter() {
    qnex::connect::GetAcceptFilterResponse resp;
    auto ctx = Ctx();
    EXPECT_TRUE(stub->GetAcceptFilter(ctx.get(), {}, &resp).ok());
    return resp.filter();
  }
  // A null filter leaves the request field unset, which differs on the wire from sending an empty
  // filter message. The status is returned unchecked, so the caller has to assert on it.
  grpc::Status setFilter(const qnex::connect::AcceptFilter* filter) {
    qnex::connect::SetAcceptFilterRequest req;
    if (filter) *req.mutable_filter() = *filter;
    qnex::connect::SetAcceptFilterResponse resp;
    auto ctx = Ctx();
    return stub->SetAcceptFilter(ctx.get(), req, &resp);
  }
  // A failed call marks the test as failed but does not stop it, and an empty list comes back, so
  // check the size before indexing.
  std::vector<qnex::connect::PendingDeviceInfo> pending() {
    qnex::connect::GetPendingListResponse resp;
    auto ctx = Ctx();
    EXPECT_TRUE(stub->GetPendingList(ctx.get(), {}, &resp).ok());
    return {resp.deviceinfos().begin(), resp.deviceinfos().end()};
  }
  grpc::Status disconnect(std::vector<std::uint32_t> ids) {
    qnex::connect::DisconnectRequest req;
    for (auto id : ids) req.add_deviceids(id);
    qnex::connect::DisconnectResponse resp;
    auto ctx = Ctx();
    return stub->Disconnect(ctx.get(), req, &resp);
  }
  // Takes a 16-bit port, so it cannot send one out of range; BoundedFieldsWholeOrRefused builds
  // its own request for that. *id is assigned whatever the status is, so a failed call overwrites
  // the caller's earlier value: look at the status first.
  grpc::Status connect(const std::string& ip, std::uint16_t port, bool ssl, std::uint32_t* id) {
    qnex::connect::ConnectRequest req;
    req.mutable_connectinfo()->set_ipaddr(ip);
    req.mutable_connectinfo()->set_port(port);
    req.mutable_connectinfo()->set_usessl(ssl);
    qnex::connect::ConnectResponse resp;
    auto ctx = Ctx();
    auto st = stub->Connect(ctx.get(), req, &resp);
    *id = resp.deviceid();
    return st;
  }
  // Sends a list of one entry, on the loopback address. An OK status means that the entry was
  // accepted, not that the device was reached: the call for 2402 below succeeds although nothing
  // listens on its port.
  grpc::Status addAsync(std::uint32_t id, std::uint16_t port, bool ssl = false) {
    qnex::connect::AddAsyncConnectionRequest req;
    auto* c = req.add_connectinfos();
    c->set_deviceid(id);
    c->set_ipaddr("127.0.0.1");
    c->set_port(port);
    c->set_usessl(ssl);
    qnex::connect::AddAsyncConnectionResponse resp;
    auto ctx = Ctx();
    return stub->AddAsyncConnection(ctx.get(), req, &resp);
  }

  // Declared before the stub, so that the stub is destroyed first and the gateway outlives it.
  Gateway gw;
  std::unique_ptr<qnex::connect::Connect::Stub> stub;
};

TEST_F(ConnectServiceTest, RefusedAndPendingUntilTheFilterAdmits) {
  // Opened before the first device dials, so that the refusals are published while someone is
  // listening.
  StatusWatcher watch(gw);
  auto filter = getFilter();
  EXPECT_FALSE(filter.allowall());
  // The sizes cannot be negative, so a sum of 0 proves that all three lists are empty.
  EXPECT_EQ(filter.deviceids_size() + filter.ipaddrs_size() + filter.subnetmasks_size(), 0);
  EXPECT_TRUE(pending().empty());

  // Refused by default, closed and listed as pending.
  auto plain = ConnectDevice(gw, 2001, 2);
  EXPECT_TRUE(plain->WaitDisconnected(10s));
  EXPECT_TRUE(watch.WaitFor(2001, qnex::connect::TCP_NOT_ALLOWED));
  auto p = pending();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].deviceid(), 2001u);
  EXPECT_EQ(p[0].type(), qnex::device::ARVEN_B);
  EXPECT_EQ(p[0].ipaddr(), "127.0.0.1");
  // The last try is compared in whole Unix seconds and may be up to 120 seconds old: with now at
  // 1000, values from 880 to 1000 pass. Adding 120 on the left avoids an unsigned subtraction, and
  // a field left at 0 still fails.
  const auto now = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                  std::chrono::system_clock::now().time_since_epoch())
                                                  .count());
  EXPECT_LE(p[0].lasttry(), now);
  EXPECT_GE(p[0].lasttry() + 120, now);
  EXPECT_FALSE(FindDevice(gw, 2001).has_value());

  auto tls = ConnectDevice(gw, 2002, 4, true);
  EXPECT_TRUE(tls->WaitDisconnected(10s));
  EXPECT_TRUE(watch.WaitFor(2002, qnex::connect::TLS_NOT_ALLOWED));
  // The refused devices add up: 2001 is still listed beside 2002.
  EXPECT_EQ(pending().size(), 2u);

  // Admitted by id: the next attempt enters the device table.
  qnex::connect::AcceptFilter byID;
  byID.add_deviceids(2001);
  ASSERT_TRUE(setFilter(&byID).ok());
  EXPECT_EQ(getFilter().deviceids_size(), 1);
  // Setting the filter does not bring the refused device in by itself. The same simulated device
  // has to dial again.
  ASSERT_TRUE(plain->Connect("127.0.0.1", gw.DevicePort()).has_value());
  ASSERT_TRUE(WaitStatus(gw, 2001, qnex::connect::TCP_CONNECTED));
  auto d = FindDevice(gw, 2001);
  EXPECT_EQ(d->connectionmode(), qnex::connect::DEVICE_TO_SERVER);
  EXPECT_EQ(d->type(), qnex::device::ARVEN_B);
  EXPECT_EQ(d->ipaddr(), "127.0.0.1");
  EXPECT_FALSE(d->autoreconnect());
  EXPECT_FALSE(d->usessl());
  EXPECT_TRUE(watch.WaitFor(2001, qnex::connect::TCP_CONNECTED));
  // The entry may leave the pending list slightly after the connected status is published, hence
  // the polling. The one that remains is 2002.
  EXPECT_TRUE(Eventually([&] { return pending().size() == 1; }));

  // Admitted by address over TLS; subnet masks are kept and returned.
  qnex::connect::AcceptFilter byIP;
  // This filter holds no device id, so 2002 cannot owe its admission to one.
  byIP.add_ipaddrs("127.0.0.1");
  byIP.add_subnetmasks("255.0.0.0");
  ASSERT_TRUE(setFilter(&byIP).ok());
  auto f = getFilter();
  ASSERT_EQ(f.subnetmasks_size(), 1);
  EXPECT_EQ(f.subnetmasks(0), "255.0.0.0");
  ASSERT_TRUE(tls->Connect("127.0.0.1", gw.DeviceSSLPort()).has_value());
  ASSERT_TRUE(WaitStatus(gw, 2002, qnex::connect::TLS_CONNECTED));
  auto tlsDev = FindDevice(gw, 2002);
  ASSERT_TRUE(tlsDev.has_value());
  EXPECT_TRUE(tlsDev->usessl());
  EXPECT_TRUE(Eventually([&] { return pending().empty(); }));

  // A filter change leaves connected devices alone; no filter at all
  // restores the initial state and the next device is refused again.
  ASSERT_TRUE(setFilter(nullptr).ok());
  f = getFilter();
  EXPECT_FALSE(f.allowall());
  EXPECT_EQ(f.deviceids_size() + f.ipaddrs_size() + f.subnetmasks_size(), 0);
  // 2001 was admitted by the first filter, is not named by the second and is still listed after
  // the reset, so filters act on new connections only.
  EXPECT_TRUE(FindDevice(gw, 2001).has_value());
  auto late = ConnectDevice(gw, 2003, 2);
  EXPECT_TRUE(late->WaitDisconnected(10s));
  // The list was empty before this attempt, so the single entry can only come from 2003.
  EXPECT_TRUE(Eventually([&] { return pending().size() == 1; }));
}

TEST_F(ConnectServiceTest, StatusStreamCarriesChangesInOrder) {
  AllowAll(gw);
  StatusWatcher watch(gw);
  auto dev = ConnectDevice(gw, 2101, 2);
  // The connection has to be up before the disconnect is sent: Disconnect skips ids it does not
  // know and still answers OK, so an early call would change nothing and the next wait would fail.
  ASSERT_TRUE(watch.WaitFor(2101, qnex::connect::TCP_CONNECTED));
  ASSERT_TRUE(disconnect({2101}).ok());
  ASSERT_TRUE(watch.WaitFor(2101, qnex::connect::DISCONNECTED));
  // Keeps the statuses of this device only and compares the whole sequence, so a repeated,
  // additional or swapped status fails as well as a missing one.
  std::vector<qnex::connect::Status> seen;
  for (const auto& c : watch.Changes())
    if (c.deviceid() == 2101) seen.push_back(c.status());
  EXPECT_EQ(seen, (std::vector<qnex::connect::Status>{qnex::connect::TCP_CONNECTED, qnex::connect::DISCONNECTED}));
  EXPECT_GT(watch.Changes().front().timestamp(), 0u);

  // A client that goes away ends its stream; the others keep theirs.
  StatusWatcher other(gw);
  // Cancelled before 2102 connects, so that the next status is published after one subscriber has
  // gone.
  other.Cancel();
  auto again = ConnectDevice(gw, 2102, 2);
  EXPECT_TRUE(watch.WaitFor(2102, qnex::connect::TCP_CONNECTED));
}

TEST_F(ConnectServiceTest, StatusStreamRefusesANegativeQueue) {
  StatusWatcher watch(gw, -1);
  // The refusal arrives as the final status of the stream, so the test waits for the end and not
  // for a status change.
  auto st = watch.WaitEnded();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->error_code(), grpc::StatusCode::INVALID_ARGUMENT);
}

TEST_F(ConnectServiceTest, OutgoingConnectionIsOneShot) {
  Device dev(DeviceOptions(gw, 2201, 2));
  // The device only listens and never dials, so the gateway has to open the link. Listen returns
  // the port to dial.
  auto port = dev.Listen();
  ASSERT_TRUE(port.has_value());
  std::uint32_t id = 0;
  auto st = connect("127.0.0.1", *port, false, &id);
  ASSERT_TRUE(st.ok()) << st.error_message();
  // The request carries an address and a port but no id, so 2201 can only have been learned from
  // the device during the connection.
  EXPECT_EQ(id, 2201u);
  // Read without waiting: a successful Connect returns once the device is in the table, unlike
  // incoming and automatic connections, which are polled for.
  auto d = FindDevice(gw, 2201);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->connectionmode(), qnex::connect::SERVER_TO_DEVICE);
  EXPECT_EQ(d->status(), qnex::connect::TCP_CONNECTED);
  EXPECT_FALSE(d->autoreconnect());
  EXPECT_EQ(d->port(), *port);

  // Unknown ids are skipped.
  ASSERT_TRUE(disconnect({2201, 424242}).ok());
  EXPECT_TRUE(dev.WaitDisconnected());
  // A one-off connection leaves the device list when it is closed, whereas an automatic one is
  // dialled again after the same call.
  EXPECT_TRUE(WaitGone(gw, 2201));

  // Nothing listens there.
  st = connect("127.0.0.1", FreePort(), false, &id);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);

  // Over TLS.
  Device tls(DeviceOptions(gw, 2202, 2, true));
  auto tlsPort = tls.Listen();
  ASSERT_TRUE(tlsPort.has_value());
  st = connect("127.0.0.1", *tlsPort, true, &id);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_TRUE(WaitStatus(gw, 2202, qnex::connect::TLS_CONNECTED));
}

// Uses one plain and one TLS link, so both transports are covered. Each closing is checked twice,
// at the device's end of the link and in the gateway's list.
TEST_F(ConnectServiceTest, DisconnectAllClosesEveryDevice) {
  AllowAll(gw);
  auto a = ConnectDevice(gw, 2301, 2);
  auto b = ConnectDevice(gw, 2302, 2, true);
  ASSERT_TRUE(WaitStatus(gw, 2301, qnex::connect::TCP_CONNECTED));
  ASSERT_TRUE(WaitStatus(gw, 2302, qnex::connect::TLS_CONNECTED));
  qnex::connect::DisconnectAllResponse resp;
  auto ctx = Ctx();
  ASSERT_TRUE(stub->DisconnectAll(ctx.get(), {}, &resp).ok());
  EXPECT_TRUE(a->WaitDisconnected());
  EXPECT_TRUE(b->WaitDisconnected());
  EXPECT_TRUE(WaitGone(gw, 2301));
  EXPECT_TRUE(WaitGone(gw, 2302));
}

TEST_F(ConnectServiceTest, AsyncConnectionsAreKeptUp) {
  StatusWatcher watch(gw);
  // Listens for the whole test, so that each new attempt by the gateway can succeed. The id given
  // to addAsync matches the one this device reports.
  Device dev(DeviceOptions(gw, 2401, 2));
  auto port = dev.Listen();
  ASSERT_TRUE(port.has_value());
  ASSERT_TRUE(addAsync(2401, *port).ok());
  ASSERT_TRUE(WaitStatus(gw, 2401, qnex::connect::TCP_CONNECTED));
  auto d = FindDevice(gw, 2401);
  EXPECT_TRUE(d->autoreconnect());
  EXPECT_EQ(d->connectionmode(), qnex::connect::SERVER_TO_DEVICE);

  // The device drops the link: the gateway connects again.
  dev.Close();
  // Sessions are counted from the start: the first link is 1, the one after the drop 2, the one
  // after the client's disconnect 3. The count is awaited before the status, because TCP_CONNECTED
  // alone could still be the old link that the gateway has not yet seen closing.
  EXPECT_TRUE(dev.WaitSessions(2, 15s));
  EXPECT_TRUE(WaitStatus(gw, 2401, qnex::connect::TCP_CONNECTED));

  // A client disconnects it: it stays listed and comes back.
  ASSERT_TRUE(disconnect({2401}).ok());
  EXPECT_TRUE(dev.WaitSessions(3, 15s));
  EXPECT_TRUE(WaitStatus(gw, 2401, qnex::connect::TCP_CONNECTED));

  // Deleted: closed and forgotten for good.
  qnex::connect::DeleteAsyncConnectionRequest del;
  del.add_deviceids(2401);
  del.add_deviceids(99);  // not an automatic connection: ignored
  qnex::connect::DeleteAsyncConnectionResponse delResp;
  auto ctx = Ctx();
  ASSERT_TRUE(stub->DeleteAsyncConnection(ctx.get(), del, &delResp).ok());
  EXPECT_TRUE(dev.WaitDisconnected());
  // This is where deleting differs from disconnecting: the entry goes from the list and no new
  // session follows it there.
  EXPECT_TRUE(WaitGone(gw, 2401));

  // A target where nothing listens: the failure is published and listed.
  ASSERT_TRUE(addAsync(2402, FreePort()).ok());
  EXPECT_TRUE(watch.WaitFor(2402, qnex::connect::TCP_CANNOT_CONNECT, 15s));
  EXPECT_TRUE(WaitStatus(gw, 2402, qnex::connect::TCP_CANNOT_CONNECT));
}

TEST_F(ConnectServiceTest, SlaveDevicesAreReachedThroughTheirParent) {
  AllowAll(gw);
  auto opts = DeviceOptions(gw, 2501, 14);
  // Has to be set before the Device is built from these options. The value returns at the end of
  // the capability check, where alphanumericidsupported shows that the slave's answer uses the
  // parent's handshake.
  opts.handshake.DualIDSupported = 1;
  Device parent(opts);
  ASSERT_TRUE(parent.Connect("127.0.0.1", gw.DevicePort()).has_value());
  ASSERT_TRUE(WaitStatus(gw, 2501, qnex::connect::TCP_CONNECTED));

  qnex::connect::SetSlaveDeviceRequest set;
  auto* s = set.add_slavedeviceinfos();
  s->set_deviceid(2501);
  // No simulated device exists for 3001, 3002 or 3003. They are known to the gateway only through
  // this table, so whatever reaches them has to go through 2501.
  s->add_rs485slavedeviceids(3001);
  s->add_rs485slavedeviceids(3002);
  s->add_wiegandslavedeviceids(3003);
  qnex::connect::SetSlaveDeviceResponse setResp;
  auto ctx = Ctx();
  ASSERT_TRUE(stub->SetSlaveDevice(ctx.get(), set, &setResp).ok());
  qnex::connect::GetSlaveDeviceResponse got;
  // A grpc::ClientContext serves a single call, hence a new one for each request here and in the
  // other tests.
  auto ctx2 = Ctx();
  ASSERT_TRUE(stub->GetSlaveDevice(ctx2.get(), {}, &got).ok());
  ASSERT_EQ(got.slavedeviceinfos_size(), 1);
  EXPECT_EQ(got.slavedeviceinfos(0).deviceid(), 2501u);
  EXPECT_EQ(got.slavedeviceinfos(0).rs485slavedeviceids_size(), 2);
  EXPECT_EQ(got.slavedeviceinfos(0).wiegandslavedeviceids(0), 3003u);

  // A command for the slave travels over the parent's link with its id.
  auto dev = gw.Device();
  qnex::device::LockRequest lock;
  lock.set_deviceid(3001);
  qnex::device::LockResponse lockResp;
  auto ctx3 = Ctx();
  ASSERT_TRUE(dev->Lock(ctx3.get(), lock, &lockResp).ok());
  auto sent = parent.WaitForCommand(cmd::kLockDevice);
  ASSERT_TRUE(sent.has_value());
  // The parent receives the packet, but the header keeps the slave's id, which is how the parent
  // can tell whom the command is for.
  EXPECT_EQ(sent->header.DeviceID, 3001u);

  // The slave's type comes from the parent's RS-485 records: channel 2,
  // entry 5, type 4; the handshake is the parent's.
  proto::command::config::data::VL2RS485Config rs485;
  // The counts are the smallest that include the entry: 3 channels reach index 2 and 6 devices
  // reach index 5. A lookup that stopped one short, or read only the first channel, would miss
  // 3001.
  rs485.NumOfChannels = 3;
  rs485.Channels[2].NumOfDevice = 6;
  rs485.Channels[2].SlaveDevices[5] = {3001, 4};
  // Stored in the parent's state, since the slave has no link of its own to be asked over.
  parent.State().SetConfig(ConfigSpace::kNormal, 0x8, util::record::Encode(rs485));
  qnex::device::GetCapabilityInfoRequest capReq;
  capReq.set_deviceid(3001);
  qnex::device::GetCapabilityInfoResponse capResp;
  auto ctx4 = Ctx();
  auto st = dev->GetCapabilityInfo(ctx4.get(), capReq, &capResp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(capResp.capinfo().type(), qnex::device::TOLVI);
  EXPECT_TRUE(capResp.capinfo().alphanumericidsupported());

  // A Wiegand child is not in the RS-485 records.
  capReq.set_deviceid(3003);
  auto ctx5 = Ctx();
  st = dev->GetCapabilityInfo(ctx5.get(), capReq, &capResp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "Cannot find info");

  // An empty list empties the table.
  qnex::connect::SetSlaveDeviceRequest none;
  auto ctx6 = Ctx();
  ASSERT_TRUE(stub->SetSlaveDevice(ctx6.get(), none, &setResp).ok());
  auto ctx7 = Ctx();
  ASSERT_TRUE(stub->GetSlaveDevice(ctx7.get(), {}, &got).ok());
  EXPECT_EQ(got.slavedeviceinfos_size(), 0);
  auto ctx8 = Ctx();
  // The same Lock request succeeded earlier. With the table empty, the gateway no longer knows a
  // way to 3001.
  EXPECT_EQ(dev->Lock(ctx8.get(), lock, &lockResp).error_code(), grpc::StatusCode::NOT_FOUND);
}

// Reads the record from the simulated device and not through the gateway, so assertions see what
// was really written. A device without the record gives a default-constructed one, and the
// decoder's result is dropped, so callers judge by the field values alone.
proto::command::config::data::VL2IPConfig ipRecord(Device& d) {
  proto::command::config::data::VL2IPConfig rec;
  auto bytes = d.State().Config(ConfigSpace::kNormal, 0x4);
  if (!bytes) return rec;
  util::conv::ByteReader r(*bytes);
  (void)util::record::DecodeFrom(r, rec);
  return rec;
}

TEST_F(ConnectServiceTest, ConnectionModeIsWrittenIntoTheDevice) {
  AllowAll(gw);
  auto a = ConnectDevice(gw, 2601, 2);
  auto b = ConnectDevice(gw, 2602, 2);
  ASSERT_TRUE(WaitStatus(gw, 2601, qnex::connect::TCP_CONNECTED));
  ASSERT_TRUE(WaitStatus(gw, 2602, qnex::connect::TCP_CONNECTED));

  qnex::connect::SetConnectionModeRequest req;
  req.set_deviceid(2601);
  req.set_connectionmode(qnex::connect::DEVICE_TO_SERVER);
  qnex::connect::SetConnectionModeResponse resp;
  auto ctx = Ctx();
  auto st = stub->SetConnectionMode(ctx.get(), req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  auto rec = ipRecord(*a);
  // DEVICE_TO_SERVER is stored as 1 and SERVER_TO_DEVICE as 0. The gateway's plain and TLS ports
  // are written along with the mode, so that the device knows where to connect.
  EXPECT_EQ(rec.ConnectionMode, 1);
  EXPECT_EQ(rec.ServerPort, gw.DevicePort());
  EXPECT_EQ(rec.SSLServerPort, gw.DeviceSSLPort());

  // The same mode again writes nothing.
  a->ClearLog();
  auto ctx2 = Ctx();
  ASSERT_TRUE(stub->SetConnectionMode(ctx2.get(), req, &resp).ok());
  EXPECT_TRUE(a->Requests(cmd::kSetConfig).empty());
  EXPECT_TRUE(gw.WaitForLog("Same connection mode: 1"));

  req.set_deviceid(4242);
  auto ctx3 = Ctx();
  st = stub->SetConnectionMode(ctx3.get(), req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "No device found");

  // Multi: both devices end in mode 0, the unknown id is an entry.
  qnex::connect::SetConnectionModeMultiRequest multi;
  // 2601 is in mode 1 by now, so its 0 further down has to come from a real write.
  multi.add_deviceids(2601), multi.add_deviceids(2602), multi.add_deviceids(4242);
  multi.set_connectionmode(qnex::connect::SERVER_TO_DEVICE);
  qnex::connect::SetConnectionModeMultiResponse multiResp;
  auto ctx4 = Ctx();
  st = stub->SetConnectionModeMulti(ctx4.get(), multi, &multiResp);
  // One failed device is enough to make the whole call INTERNAL, although the other two were
  // written. Callers have to read the status details to learn which ones failed.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "2 successes, 1 failures");
  auto detail = gateway::service::GetMultiError(st);
  ASSERT_TRUE(detail.has_value());
  // Only failures are listed. Three ids with two successes leave one entry, with code 5, the
  // number of gRPC's NOT_FOUND, and the text "Not found" where the single call says "No device
  // found".
  ASSERT_EQ(detail->deviceerrors_size(), 1);
  EXPECT_EQ(detail->deviceerrors(0).deviceid(), 4242u);
  EXPECT_EQ(detail->deviceerrors(0).code(), 5);
  EXPECT_EQ(detail->deviceerrors(0).msg(), "Not found");
  EXPECT_EQ(ipRecord(*a).ConnectionMode, 0);
  EXPECT_EQ(ipRecord(*b).ConnectionMode, 0);

  // Only the ids are cleared and the mode stays set, so the refusal is due to the empty list.
  multi.clear_deviceids();
  auto ctx5 = Ctx();
  st = stub->SetConnectionModeMulti(ctx5.get(), multi, &multiResp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "No device found");
}

// The gateway's address that a device connecting in is given: one the
// device's 16-byte field cannot hold is never cut into another address. The
// start-up warns of it and the switch to DEVICE_TO_SERVER is refused, nothing
// sent; the other direction still works. (An IPv6 literal: resolving it
// needs no name service.)
TEST(ConnectionModeAddress, OneThatDoesNotFitTheDeviceIsRefusedNotCut) {
  const std::string ip = "0:0:0:0:0:ffff:7f00:1";
  // One text is expected in three places: the start-up warning, the single call and the Multi
  // call.
  const std::string error = "device_server.ip is too long " + ip + ": 21 > 16";
  GatewayOptions options;
  // The patch has to be in the options when the gateway is constructed, which is why this test
  // does not use the fixture.
  options.config_patch = {{"device_server", {{"ip", ip}}}};
  Gateway gw(options);
  gw.Start();
  EXPECT_TRUE(gw.WaitForLog(error + ": devices cannot be told to connect to the gateway")) << gw.Log();
  AllowAll(gw);
  auto a = ConnectDevice(gw, 2801, 2);
  ASSERT_TRUE(WaitConnected(gw, {a.get()}));
  auto stub = gw.Connect();
  a->ClearLog();
  qnex::connect::SetConnectionModeRequest req;
  req.set_deviceid(2801);
  req.set_connectionmode(qnex::connect::DEVICE_TO_SERVER);
  qnex::connect::SetConnectionModeResponse resp;
  auto ctx = Ctx();
  auto st = stub->SetConnectionMode(ctx.get(), req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), error);
  qnex::connect::SetConnectionModeMultiRequest multi;
  multi.add_deviceids(2801);
  multi.set_connectionmode(qnex::connect::DEVICE_TO_SERVER);
  qnex::connect::SetConnectionModeMultiResponse multiResp;
  auto ctx2 = Ctx();
  st = stub->SetConnectionModeMulti(ctx2.get(), multi, &multiResp);
  // The address belongs to the gateway and not to one device, so the Multi call is refused as a
  // whole instead of returning INTERNAL with an entry for 2801.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), error);
  // A switch normally begins by reading the device's IP record. No kGetConfig either shows that
  // the refusal comes before the first exchange with the device.
  EXPECT_TRUE(a->Requests(cmd::kGetConfig).empty() && a->Requests(cmd::kSetConfig).empty())
      << "the device was asked or written";

  req.set_connectionmode(qnex::connect::SERVER_TO_DEVICE);
  // Puts the device in mode 1 first. Otherwise the switch to 0 could be skipped as the same mode,
  // and the final check would pass without a write.
  a->State().SetConfig(ConfigSpace::kNormal, 0x4, util::record::Encode([] {
                         proto::command::config::data::VL2IPConfig rec;
                         rec.ConnectionMode = 1;
                         return rec;
                       }()));
  auto ctx3 = Ctx();
  st = stub->SetConnectionMode(ctx3.get(), req, &resp);
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(ipRecord(*a).ConnectionMode, 0);
}

// A call on a thousand devices of which all but one are unknown: the client,
// on gRPC's default metadata limits, gets the counts and the entries that fit
// in the status details instead of losing the whole status to
// RESOURCE_EXHAUSTED; the device that is there is still written.
TEST_F(ConnectServiceTest, ManyDeviceErrorsFitADefaultClient) {
  AllowAll(gw);
  auto a = ConnectDevice(gw, 2701, 2);
  ASSERT_TRUE(WaitStatus(gw, 2701, qnex::connect::TCP_CONNECTED));
  qnex::connect::SetConnectionModeMultiRequest multi;
  multi.add_deviceids(2701);
  constexpr std::uint32_t kUnknown = 999;
  // The ids run from 4000000000 to 4000000998, which still fits in 32 unsigned bits. With 2701 in
  // front, the request names 1000 devices.
  for (std::uint32_t i = 0; i < kUnknown; ++i) multi.add_deviceids(4000000000u + i);
  multi.set_connectionmode(qnex::connect::DEVICE_TO_SERVER);
  qnex::connect::SetConnectionModeMultiResponse resp;
  auto ctx = Ctx();
  auto st = stub->SetConnectionModeMulti(ctx.get(), multi, &resp);
  ASSERT_EQ(st.error_code(), grpc::StatusCode::INTERNAL) << st.error_message();
  auto detail = gateway::service::GetMultiError(st);
  ASSERT_TRUE(detail.has_value());
  const auto listed = static_cast<std::uint32_t>(detail->deviceerrors_size());
  // The lower bound rules out a list cut to a handful, the upper one proves that it was cut at
  // all. Without a cut, the message would have no "not listed" part to check.
  ASSERT_GT(listed, 100u);
  ASSERT_LT(listed, kUnknown);
  // The counts cover all devices and not just the listed ones: with 300 entries listed, the text
  // still says 999 failures and adds that 699 are not listed.
  EXPECT_EQ(st.error_message(), fmt::format("1 successes, 999 failures; {} of them are not listed", kUnknown - listed));
  // The entries that fit are the first ones in request order, so entry i belongs to id 4000000000
  // + i, without gaps.
  for (std::uint32_t i = 0; i < listed; ++i) {
    EXPECT_EQ(detail->deviceerrors(static_cast<int>(i)).deviceid(), 4000000000u + i);
    EXPECT_EQ(detail->deviceerrors(static_cast<int>(i)).msg(), "Not found");
  }
  EXPECT_EQ(ipRecord(*a).ConnectionMode, 1);
}

// A port beyond 16 bits would be dialled modulo 65536, at another port; a
// connection mode beyond a byte would be written as another mode. Both are
// refused before any device is dialled or written, one-off and automatic
// entries alike; the ports that fit are dialled exactly.
TEST_F(ConnectServiceTest, BoundedFieldsWholeOrRefused) {
  Device dev(DeviceOptions(gw, 2701, 2));
  auto port = dev.Listen();
  ASSERT_TRUE(port.has_value());
  // For a device on port 50000 this is 115536, whose low 16 bits are 50000 again. A gateway that
  // cut the value would reach this very device, and the session check below would notice.
  const std::int32_t wrapped = *port + 65536;  // taken modulo 65536: the device's own port
  // Takes a signed 32-bit port, unlike the fixture's connect, so that -1 and values above 65535
  // reach the gateway unchanged.
  auto connectTo = [&](std::int32_t p) {
    qnex::connect::ConnectRequest req;
    req.mutable_connectinfo()->set_ipaddr("127.0.0.1");
    req.mutable_connectinfo()->set_port(p);
    return Call(*stub, &qnex::connect::Connect::Stub::Connect, req);
  };
  auto addAsyncAt = [&](std::vector<std::pair<std::uint32_t, std::int32_t>> entries) {
    qnex::connect::AddAsyncConnectionRequest req;
    for (auto [id, p] : entries) {
      auto* c = req.add_connectinfos();
      c->set_deviceid(id);
      c->set_ipaddr("127.0.0.1");
      c->set_port(p);
    }
    return Call(*stub, &qnex::connect::Connect::Stub::AddAsyncConnection, req);
  };
  struct Refused {
    std::function<grpc::Status()> call;
    std::string error;
  };
  // In the last row the valid entry comes first, on the port where the device really listens. If
  // entries were stored one by one before the bad one was found, the gateway would dial it.
  for (const auto& r : std::vector<Refused>{
           {[&] { return connectTo(wrapped); }, fmt::format("Too large port: {} > 65535", wrapped)},
           {[&] { return connectTo(-1); }, "Too small port: -1 < 0"},
           {[&] { return addAsyncAt({{2701, wrapped}}); }, fmt::format("Too large port: {} > 65535", wrapped)},
           // One entry that does not fit refuses the whole list: none is kept.
           {[&] { return addAsyncAt({{2702, *port}, {2701, 70000}}); }, "Too large port: 70000 > 65535"},
       }) {
    auto st = r.call();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << r.error;
    EXPECT_EQ(st.error_message(), r.error);
  }
  // This wait is meant to run out: it gives an automatic connection kept by mistake one second to
  // dial.
  EXPECT_FALSE(dev.WaitSessions(1, 1s)) << "the device was dialled";
  // The list is checked as well, because an automatic entry shows up there even when its device
  // cannot be reached, as 2402 does in AsyncConnectionsAreKeptUp.
  EXPECT_FALSE(FindDevice(gw, 2701).has_value());
  EXPECT_FALSE(FindDevice(gw, 2702).has_value());

  // The port that fits is the one dialled.
  auto st = connectTo(*port);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(FindDevice(gw, 2701)->port(), *port);

  // The connection mode: the largest byte is written, the next refused.
  auto mode = [&](int m) {
    // The cast lets numbers without a named mode go out in the request, so the gateway's own range
    // check is what gets tested.
    qnex::connect::SetConnectionModeRequest req;
    req.set_deviceid(2701);
    req.set_connectionmode(static_cast<qnex::connect::ConnectionMode>(m));
    return Call(*stub, &qnex::connect::Connect::Stub::SetConnectionMode, req);
  };
  // 255 is accepted and then found in the record. 256 cut to a byte would be 0, which is
  // SERVER_TO_DEVICE, so it has to be refused with this text.
  CheckBounds({&dev}, {{"connectionMode", [&] { return mode(255); }, [&] { EXPECT_EQ(ipRecord(dev).ConnectionMode, 255); },
                        [&] { return mode(256); }, "Too large connectionMode: 256 > 255"}});
}

TEST_F(ConnectServiceTest, SSLOnAndOff) {
  AllowAll(gw);
  auto plain = ConnectDevice(gw, 2701, 2);
  auto plain2 = ConnectDevice(gw, 2702, 2);
  auto tls = ConnectDevice(gw, 2703, 2, true);
  ASSERT_TRUE(WaitStatus(gw, 2701, qnex::connect::TCP_CONNECTED));
  ASSERT_TRUE(WaitStatus(gw, 2702, qnex::connect::TCP_CONNECTED));
  ASSERT_TRUE(WaitStatus(gw, 2703, qnex::connect::TLS_CONNECTED));
  const auto ca = ReadFile(gw.CertDir() + "/ca.crt");
  // Needed for the comparison below: with an empty file, an empty certificate on the device would
  // count as a match.
  ASSERT_FALSE(ca.empty());

  auto enable = [&](std::uint32_t id) {
    qnex::connect::EnableSSLRequest req;
    req.set_deviceid(id);
    qnex::connect::EnableSSLResponse resp;
    auto ctx = Ctx();
    return stub->EnableSSL(ctx.get(), req, &resp);
  };
  auto disable = [&](std::uint32_t id) {
    qnex::connect::DisableSSLRequest req;
    req.set_deviceid(id);
    qnex::connect::DisableSSLResponse resp;
    auto ctx = Ctx();
    return stub->DisableSSL(ctx.get(), req, &resp);
  };

  // Plain TCP: the CA goes to the device; deleting sends nothing.
  ASSERT_TRUE(enable(2701).ok());
  auto root = plain->State().RootCA();
  ASSERT_TRUE(root.has_value());
  // Compares the start of what the device holds with the file and ignores bytes after it. The
  // minimum keeps the range inside a shorter value: 1000 bytes against a file of 1200 gives a
  // string of 1000, which is unequal and fails.
  EXPECT_EQ(std::string(root->begin(), root->begin() + static_cast<long>(std::min(root->size(), ca.size()))), ca);
  ASSERT_TRUE(disable(2701).ok());
  // Proving that nothing was sent takes the full wait, so it is kept to 300 ms.
  EXPECT_FALSE(plain->WaitForCommand(cmd::kDelRootCA, 300ms).has_value());

  // TLS: setting sends nothing; deleting reaches the device.
  ASSERT_TRUE(enable(2703).ok());
  EXPECT_FALSE(tls->WaitForCommand(cmd::kSetRootCA, 300ms).has_value());
  // Enabling sent nothing over TLS, so the device is given a one-byte content directly. Without
  // it, the check that the CA is gone would pass even if the deletion had no effect.
  tls->State().SetRootCA({1});
  ASSERT_TRUE(disable(2703).ok());
  EXPECT_TRUE(tls->WaitForCommand(cmd::kDelRootCA).has_value());
  EXPECT_FALSE(tls->State().RootCA().has_value());

  auto st = enable(4242);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "No device found");
  EXPECT_EQ(disable(4242).error_message(), "No device found");

  // Multi.
  qnex::connect::EnableSSLMultiRequest en;
  // The unknown id stands in the middle, so finding a CA on 2702 afterwards shows that a failure
  // does not stop the devices behind it.
  en.add_deviceids(2701), en.add_deviceids(4242), en.add_deviceids(2702);
  qnex::connect::EnableSSLMultiResponse enResp;
  auto ctx = Ctx();
  st = stub->EnableSSLMulti(ctx.get(), en, &enResp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "2 successes, 1 failures");
  EXPECT_TRUE(plain2->State().RootCA().has_value());

  qnex::connect::DisableSSLMultiRequest dis;
  dis.add_deviceids(2703);
  qnex::connect::DisableSSLMultiResponse disResp;
  // The single DisableSSL above has already removed the CA, so there must be one again for the
  // Multi call to delete.
  tls->State().SetRootCA({1});
  auto ctx2 = Ctx();
  ASSERT_TRUE(stub->DisableSSLMulti(ctx2.get(), dis, &disResp).ok());
  EXPECT_FALSE(tls->State().RootCA().has_value());
  dis.clear_deviceids();
  auto ctx3 = Ctx();
  st = stub->DisableSSLMulti(ctx3.get(), dis, &disResp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
}

// The single/Multi pairs: a single call for a device without connection
// answers "No device found"; the Multi forms follow the convention.
TEST_F(ConnectServiceTest, PairsFollowTheConventions) {
  using Stub = qnex::connect::Connect::Stub;
  AllowAll(gw);
  // Two devices per transport, because CheckPairs takes one that succeeds and one that fails. Both
  // have to be connected, or the failing one would be answered as not found.
  auto a = ConnectDevice(gw, 2801, 2);
  auto b = ConnectDevice(gw, 2802, 2);
  auto tlsA = ConnectDevice(gw, 2803, 2, true);
  auto tlsB = ConnectDevice(gw, 2804, 2, true);
  ASSERT_TRUE(WaitStatus(gw, 2801, qnex::connect::TCP_CONNECTED));
  ASSERT_TRUE(WaitStatus(gw, 2802, qnex::connect::TCP_CONNECTED));
  ASSERT_TRUE(WaitStatus(gw, 2803, qnex::connect::TLS_CONNECTED));
  ASSERT_TRUE(WaitStatus(gw, 2804, qnex::connect::TLS_CONNECTED));

  // Every switch of the connection mode first reads the IP records; the CA
  // is installed over plain links and deleted over TLS ones.
  CheckPairs({Pair("SetConnectionMode", cmd::kGetConfig, *stub, &Stub::SetConnectionMode,
                   &Stub::SetConnectionModeMulti,
                   [](auto& req) { req.set_connectionmode(qnex::connect::SERVER_TO_DEVICE); }),
              Pair("EnableSSL", cmd::kSetRootCA, *stub, &Stub::EnableSSL, &Stub::EnableSSLMulti)},
             {.ok = *a, .failing = *b, .notFound = "No device found"});
  // Only tlsA gets a CA to delete, since tlsB plays the failing device.
  tlsA->State().SetRootCA({1});
  CheckPairs({Pair("DisableSSL", cmd::kDelRootCA, *stub, &Stub::DisableSSL, &Stub::DisableSSLMulti)},
             {.ok = *tlsA, .failing = *tlsB, .notFound = "No device found"});
}

// Queries on a gateway without devices answer OK with no entries. This is the opposite of the
// Multi calls, where an empty list of ids is NOT_FOUND.
TEST_F(ConnectServiceTest, EmptyListsAreSuccesses) {
  qnex::connect::GetDeviceListResponse devices;
  auto ctx = Ctx();
  ASSERT_TRUE(stub->GetDeviceList(ctx.get(), {}, &devices).ok());
  EXPECT_EQ(devices.deviceinfos_size(), 0);
  qnex::connect::GetSlaveDeviceResponse slaves;
  auto ctx2 = Ctx();
  ASSERT_TRUE(stub->GetSlaveDevice(ctx2.get(), {}, &slaves).ok());
  EXPECT_EQ(slaves.slavedeviceinfos_size(), 0);
  EXPECT_TRUE(pending().empty());
}

}  // namespace
}  // namespace relvane::test
