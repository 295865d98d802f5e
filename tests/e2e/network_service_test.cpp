// The network, RTSP and VoIP services end to end: simulated devices on the
// gateway's device server, calls through a TLS client, the records the
// devices received and what the client got.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/service/multi.h"
#include "proto/command/config/data/records.h"
#include "service/network/network.grpc.pb.h"
#include "service/rtsp/rtsp.grpc.pb.h"
#include "service/voip/voip.grpc.pb.h"
#include "tests/support/conformance.h"
#include "tests/support/devices.h"
#include "tests/support/record_golden.h"
#include "tests/support/service_test.h"
#include "util/record/record.h"

namespace relvane::test {
namespace {

using namespace std::chrono_literals;
using tools::devsim::ConfigSpace;
using tools::devsim::Device;
using tools::devsim::Fault;
namespace cmd = tools::devsim::cmd;
namespace data = proto::command::config::data;

// Each mask is a single bit that names one configuration record, so several can be OR-ed into one
// request: 0x4 | 0x400000 = 0x400004. A mask has meaning only together with its space. The tests
// read these four from the normal space, except the RTSP one, which belongs to the extended space.
constexpr std::uint32_t kIPMask = 0x4, kIPExtMask = 0x400000, kWLANMask = 0x10, kRtspMask = 0x80;
// The two VoIP records live in different spaces: kVoipMask is read from the normal one,
// kVoipExMask from the extended one.
constexpr std::uint32_t kVoipMask = 0x40000, kVoipExMask = 0x100;

// Reads a record straight from the simulated device, past the gateway, so a test sees what was
// really written. Failures are reported with EXPECT because GoogleTest's ASSERT macros need a void
// function. A missing or undecodable record therefore yields a default Rec, and the caller's field
// checks go on without touching an empty optional.
template <typename Rec>
Rec Stored(Device& dev, ConfigSpace space, std::uint32_t mask) {
  auto bytes = dev.State().Config(space, mask);
  EXPECT_TRUE(bytes.has_value());
  auto rec = util::record::Decode<Rec>(bytes ? *bytes : util::conv::Bytes{});
  EXPECT_TRUE(rec.has_value());
  return rec ? *rec : Rec{};
}

// Masks of the blocks a set request carried, in order.
std::vector<std::uint32_t> SetMasks(const tools::devsim::Request& req) {
  // The payload is walked as 8 leading bytes, then blocks of a 4-byte mask, a 4-byte size and that
  // many bytes of data.
  std::vector<std::uint32_t> masks;
  util::conv::ByteReader r(req.payload);
  (void)r.Skip(8);
  // Each full pass consumes at least the 8 bytes of mask and size, so the loop ends even when a
  // block has size 0.
  while (!r.Empty()) {
    auto mask = r.U32();
    auto size = r.U32();
    // The order of the tests matters: size is dereferenced only once it is known to hold a value.
    // A block cut short ends the walk before its mask is added, so a truncated request shows up as
    // a shorter list.
    if (!mask || !size || !r.Skip(*size)) break;
    masks.push_back(*mask);
  }
  return masks;
}

// Fixture with two connected devices, 1001 as dev1 and 1002 as dev2, and one stub per service, all
// on the gateway's client channel. Tests mostly write through 1001 and keep 1002 for the deviating
// case, such as a missing record or a failing device.
class NetworkServiceTest : public GatewayTest {
 protected:
  // The base runs first because everything below needs its gateway. A fatal failure in here makes
  // GoogleTest skip the test body, so the tests can use the devices and stubs without checking
  // them.
  void SetUp() override {
    GatewayTest::SetUp();
    dev1 = ConnectDevice(gw, 1001, 2);
    dev2 = ConnectDevice(gw, 1002, 9);
    // Without this wait a call could arrive before the gateway knows the device, and a test would
    // fail on timing alone.
    ASSERT_TRUE(WaitConnected(gw, {dev1.get(), dev2.get()}));
    network = qnex::network::Network::NewStub(gw.Channel());
    rtsp = qnex::rtsp::RTSP::NewStub(gw.Channel());
    voip = qnex::voip::VOIP::NewStub(gw.Channel());
  }

  // Copies the config into a fresh request, so the caller can alter its own copy and call again.
  // The status is returned unchecked, which lets the same helper serve accepted and refused
  // writes.
  grpc::Status SetIP(std::uint32_t id, const qnex::network::IPConfig& config) {
    qnex::network::SetIPConfigRequest req;
    req.set_deviceid(id);
    *req.mutable_config() = config;
    qnex::network::SetIPConfigResponse resp;
    // A gRPC client context serves a single call, so each call here takes a new one.
    auto ctx = Ctx();
    return network->SetIPConfig(ctx.get(), req, &resp);
  }
  // The output is overwritten whatever the status is, so after a failed call the caller no longer
  // holds the config of an earlier successful one.
  grpc::Status GetIP(std::uint32_t id, qnex::network::IPConfig* out) {
    qnex::network::GetIPConfigRequest req;
    req.set_deviceid(id);
    qnex::network::GetIPConfigResponse resp;
    auto ctx = Ctx();
    auto st = network->GetIPConfig(ctx.get(), req, &resp);
    *out = resp.config();
    return st;
  }

  // Members are destroyed in reverse order of declaration and before those of the base class, so
  // the stubs go first and the devices after them.
  std::unique_ptr<Device> dev1, dev2;
  std::unique_ptr<qnex::network::Network::Stub> network;
  std::unique_ptr<qnex::rtsp::RTSP::Stub> rtsp;
  std::unique_ptr<qnex::voip::VOIP::Stub> voip;
};

// Goes through one write in both directions, first as bytes on the device and then as the client
// reads it back, followed by writes that must be refused and a read that cannot be completed.
TEST_F(NetworkServiceTest, IPSettingsReachTheDeviceAndComeBack) {
  qnex::network::IPConfig c;
  c.set_ipaddr("192.168.0.10");
  c.set_gateway(" 192.168.0.1 ");
  c.set_subnetmask("255.255.255.0");
  c.set_port(51211);
  // This enum value is stored as the number 1, which the record check below relies on.
  c.set_connectionmode(qnex::connect::DEVICE_TO_SERVER);
  c.set_serveraddr("192.168.0.2");
  c.set_serverport(51212);
  c.set_sslserverport(51213);
  c.set_dnsserver("8.8.8.8");
  c.set_serverurl("gw.local");
  c.set_mtusize(1500);
  c.set_baseband(qnex::network::BASEBAND_100BASE_T);
  auto st = SetIP(1001, c);
  ASSERT_TRUE(st.ok()) << st.error_message();

  // One set request with both records, the IP record first.
  auto sent = dev1->WaitForCommand(cmd::kSetConfig);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->header.Param2, kIPMask | kIPExtMask);
  // With 8 leading bytes and 8 bytes of mask and size for each of the two blocks, 436 - 8 - 16
  // leaves 412 bytes for the two records together. A change in either record's size shows up here.
  EXPECT_EQ(sent->header.PayloadSize, 436u);
  EXPECT_EQ(SetMasks(*sent), (std::vector<std::uint32_t>{kIPMask, kIPExtMask}));
  auto ip = Stored<data::VL2IPConfig>(*dev1, ConfigSpace::kNormal, kIPMask);
  EXPECT_EQ(ip.ConnectionMode, 1);
  EXPECT_EQ(ip.Gateway.Text(), "192.168.0.1");
  EXPECT_EQ(ip.SSLServerPort, 51213);
  EXPECT_EQ(ip.MTUSize, 1500);
  // The server URL is kept in the extension record, so this check proves that the second block was
  // stored as well as sent.
  EXPECT_EQ(Stored<data::VL2IPConfigExt>(*dev1, ConfigSpace::kNormal, kIPExtMask).ServerURL.Text(), "gw.local");

  qnex::network::IPConfig got;
  ASSERT_TRUE(GetIP(1001, &got).ok());
  EXPECT_EQ(got.ipaddr(), "192.168.0.10");
  EXPECT_EQ(got.gateway(), "192.168.0.1");
  EXPECT_EQ(got.connectionmode(), qnex::connect::DEVICE_TO_SERVER);
  EXPECT_EQ(got.dnsserver(), "8.8.8.8");
  EXPECT_EQ(got.baseband(), qnex::network::BASEBAND_100BASE_T);

  // Refused requests send nothing.
  dev1->ClearLog();
  // Each case breaks one thing in a config that was accepted above, so the expected text can only
  // come from that change.
  struct Refused {
    std::function<void(qnex::network::IPConfig&)> change;
    const char* text;
  };
  // The values are picked to get past weaker checks. 257 cut to one byte would be 1, the number
  // stored for DEVICE_TO_SERVER. The IPv6 address is well formed, but its text has 28 characters
  // and the field holds 16.
  for (const auto& r : std::vector<Refused>{
           {[](auto& x) { x.set_ipaddr("abc"); }, "Invalid IP address: abc"},
           {[](auto& x) { x.set_usedns(true), x.set_serverurl(""); }, "Empty server URL"},
           {[](auto& x) { x.set_connectionmode(static_cast<qnex::connect::ConnectionMode>(257)); },
            "Invalid connection mode: 257"},
           {[](auto& x) { x.set_serveraddr("2001:db8:85a3::8a2e:370:7334"); },
            "Server address is too long 2001:db8:85a3::8a2e:370:7334: 28 > 16"},
       }) {
    // A fresh copy per case keeps one case's error from leaking into the next.
    auto bad = c;
    r.change(bad);
    st = SetIP(1001, bad);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(st.error_message(), r.text);
  }
  qnex::network::SetIPConfigRequest empty;
  // The config is left unset on purpose. An unknown id together with INVALID_ARGUMENT shows that
  // the config is checked before the device.
  empty.set_deviceid(4242);  // not even looked up
  qnex::network::SetIPConfigResponse none;
  auto ctx = Ctx();
  st = network->SetIPConfig(ctx.get(), empty, &none);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "IP config should not be null");
  // This covers the four refused cases and the call without a config. It depends on the log having
  // been cleared after the accepted write, which would otherwise still be listed.
  EXPECT_TRUE(dev1->Requests(cmd::kSetConfig).empty());

  // A device that answers without the extension record.
  dev2->State().RemoveConfig(ConfigSpace::kNormal, kIPExtMask);
  // The device still answers, but with the IP record alone. The two flags in the message tell
  // which record arrived, here the first and not the second, and the call fails instead of
  // returning half a config.
  st = GetIP(1002, &got);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "Incomplete IP config: true false");
}

// The key has to survive the round trip to the client while staying out of the gateway's log, both
// when the write is accepted and when it is refused.
TEST_F(NetworkServiceTest, WLANKeyIsReturnedButNeverLogged) {
  // The log search at the end looks for the start of this text, so the two must be changed
  // together.
  const std::string key = "Wlan-Secret-Key-0123";
  qnex::network::SetWLANConfigRequest req;
  req.set_deviceid(1001);
  auto* c = req.mutable_config();
  c->set_enabled(true);
  c->set_authtype(qnex::network::WLAN_AUTH_WPA2_PSK);
  c->set_enctype(qnex::network::VL2_WLAN_ENC_AES);
  // 32 characters fill the field completely, so the name has to be stored and read back with no
  // room for a closing zero.
  c->set_essid(std::string(32, 'n'));
  c->set_authkey(key);
  qnex::network::SetWLANConfigResponse resp;
  auto ctx = Ctx();
  auto st = network->SetWLANConfig(ctx.get(), req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  auto rec = Stored<data::VL2WLANConfig>(*dev1, ConfigSpace::kNormal, kWLANMask);
  EXPECT_EQ(rec.AuthKey.Text(), key);
  EXPECT_EQ(rec.ESSID.Text(), std::string(32, 'n'));

  qnex::network::GetWLANConfigRequest get;
  get.set_deviceid(1001);
  qnex::network::GetWLANConfigResponse got;
  // The context of the previous call is spent, so it is replaced before the next one.
  ctx = Ctx();
  ASSERT_TRUE(network->GetWLANConfig(ctx.get(), get, &got).ok());
  EXPECT_EQ(got.config().authkey(), key);
  EXPECT_EQ(got.config().essid(), std::string(32, 'n'));

  // A key that is too long is refused without showing it.
  c->set_authkey(key + std::string(60, 'x'));
  ctx = Ctx();
  st = network->SetWLANConfig(ctx.get(), req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  // 20 characters of key plus 60 make 80. The message gives lengths alone, whereas an SSID that is
  // too long has its beginning quoted.
  EXPECT_EQ(st.error_message(), "Auth key is too long: 80 > 64");

  // Waiting for both log lines first gives the searches below something to find. Without it they
  // could pass merely because nothing had been written yet.
  ASSERT_TRUE(gw.WaitForLog("Get WLAN config:"));
  ASSERT_TRUE(gw.WaitForLog("Set WLAN config:"));
  EXPECT_EQ(gw.Log().find("Wlan-Secret"), std::string::npos) << "the key reached the log";
  // Not even the field's name may appear, so printing the whole record with its value masked would
  // fail here too.
  EXPECT_EQ(gw.Log().find("AuthKey"), std::string::npos);
}

// The single/Multi pairs answer missing, failing and mixed devices alike.
TEST_F(NetworkServiceTest, PairsFollowTheMultiDeviceConvention) {
  using NS = qnex::network::Network::Stub;
  using RS = qnex::rtsp::RTSP::Stub;
  // Each entry joins a single call and its Multi form with the command that reaches the device.
  // The filling lambda is generic because it must accept both request types, and it sets one field
  // because a request without a config is refused before any device is looked up. RTSP is listed
  // with kSetConfigEx since its record is in the extended space.
  CheckPairs({Pair("SetIPConfig", cmd::kSetConfig, *network, &NS::SetIPConfig, &NS::SetIPConfigMulti,
                   [](auto& req) { req.mutable_config()->set_usedhcp(true); }),
              Pair("SetWLANConfig", cmd::kSetConfig, *network, &NS::SetWLANConfig, &NS::SetWLANConfigMulti,
                   [](auto& req) { req.mutable_config()->set_essid("net"); }),
              Pair("SetRTSPConfig", cmd::kSetConfigEx, *rtsp, &RS::SetConfig, &RS::SetConfigMulti,
                   [](auto& req) { req.mutable_config()->set_serverurl("rtsp.local"); })},
             {.ok = *dev1, .failing = *dev2});
}

// Checks the RTSP record byte for byte, to show that a write replaces the old record instead of
// merging into it.
TEST_F(NetworkServiceTest, RtspSettingsWholeRecord) {
  // A record the device had with a reserved byte set: the write is whole.
  data::VL2RtspConfig before;
  // A marker byte that no request can set. The expected bytes after the write contain no EE, so a
  // gateway that read the record and patched it would be caught.
  before.Reserved2[0] = 0xEE;
  // Neither 0 nor 1, to pin down how other values are read: as disabled.
  before.Enabled = 2;
  dev1->State().SetConfig(ConfigSpace::kExtended, kRtspMask, util::record::Encode(before));
  qnex::rtsp::GetConfigRequest get;
  get.set_deviceid(1001);
  qnex::rtsp::GetConfigResponse got;
  auto ctx = Ctx();
  ASSERT_TRUE(rtsp->GetConfig(ctx.get(), get, &got).ok());
  EXPECT_FALSE(got.config().enabled()) << "only 1 reads as enabled";

  qnex::rtsp::SetConfigRequest req;
  req.set_deviceid(1001);
  req.mutable_config()->set_serverurl("10.1.2.3");
  req.mutable_config()->set_serverport(554);
  // The blanks must be gone in the stored record, whose ID field begins directly with the bytes of
  // "admin".
  req.mutable_config()->set_userid("  admin ");
  // This fills the password field to its last byte and also serves as the text searched for in the
  // log at the end.
  req.mutable_config()->set_userpw(std::string(32, 'p'));
  req.mutable_config()->set_enabled(true);
  qnex::rtsp::SetConfigResponse resp;
  ctx = Ctx();
  ASSERT_TRUE(rtsp->SetConfig(ctx.get(), req, &resp).ok());
  auto sent = dev1->WaitForCommand(cmd::kSetConfigEx);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->header.Param2, kRtspMask);
  // Both sides are turned into hex so that a mismatch can be read. The groups add up to 32 + 32 +
  // 256 + 2 + 1 + 1 + 32 = 356 bytes. Text is padded with zeros to its field's full width, and
  // port 554 is 0x022A, stored low byte first as 2a 02.
  EXPECT_EQ(HexOf(dev1->State().Config(ConfigSpace::kExtended, kRtspMask).value()),
            HexOf(Hex("61646d696e 00*27 | 70*32 | 31302e312e322e33 00*248 | 2a02 | 01 | 00 | 00*32")));
  ctx = Ctx();
  ASSERT_TRUE(rtsp->GetConfig(ctx.get(), get, &got).ok());
  EXPECT_EQ(got.config().userpw(), std::string(32, 'p'));
  EXPECT_EQ(got.config().serverport(), 554u);

  // No config: refused before any look-up; an empty list: no device found.
  qnex::rtsp::SetConfigMultiRequest multi;
  // The id belongs to a connected device, so the refusal can only come from the missing config.
  multi.add_deviceids(1001);
  qnex::rtsp::SetConfigMultiResponse multiResp;
  ctx = Ctx();
  auto st = rtsp->SetConfigMulti(ctx.get(), multi, &multiResp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "Config should not be null");
  EXPECT_EQ(gw.Log().find(std::string(32, 'p')), std::string::npos) << "the password reached the log";
}

// Every bounded field of the IP and WLAN writes: the largest value that fits
// is stored exactly, the smallest that does not is refused and nothing is
// sent.
TEST_F(NetworkServiceTest, BoundedFieldsWholeOrRefused) {
  using NS = qnex::network::Network::Stub;
  // The least an IP config needs here to be accepted, so that a row's own field decides the
  // outcome.
  const auto base = [](qnex::network::IPConfig& c) {
    c.set_ipaddr("10.0.0.5");
    c.set_connectionmode(qnex::connect::SERVER_TO_DEVICE);
  };
  // Wraps one field change as a call on device 1001. The inner lambda captures by value because it
  // outlives the parameter set, which is gone once this builder returns. The base values go in
  // first, so a row can still replace them, as the IP address row does.
  auto ip = [&](auto set) {
    return OnDevice(*network, &NS::SetIPConfig, 1001, [=](qnex::network::SetIPConfigRequest& r) {
      base(*r.mutable_config());
      set(*r.mutable_config());
    });
  };
  // Needs no base values: a WLAN config with a single field set is accepted.
  auto wlan = [&](auto set) {
    return OnDevice(*network, &NS::SetWLANConfig, 1001,
                    [=](qnex::network::SetWLANConfigRequest& r) { set(*r.mutable_config()); });
  };
  // These read the device anew each time they are called, so a row's check sees the write just
  // made and not a record kept from an earlier row.
  auto storedIP = [&] { return Stored<data::VL2IPConfig>(*dev1, ConfigSpace::kNormal, kIPMask); };
  auto storedExt = [&] { return Stored<data::VL2IPConfigExt>(*dev1, ConfigSpace::kNormal, kIPExtMask); };
  auto storedWLAN = [&] { return Stored<data::VL2WLANConfig>(*dev1, ConfigSpace::kNormal, kWLANMask); };
  using IP = qnex::network::IPConfig;
  using WLAN = qnex::network::WLANConfig;
  // One more character makes 16 bytes, which fits, and two more make 17, which does not. Both
  // results are well-formed addresses, so length is the sole reason for the refusal.
  const std::string v6 = "2001:db8::1:2:3";  // 15 bytes
  // A row holds a name, an accepted call, the check of what it stored, a refused call and its
  // message. Several refused numbers would look plausible if cut to the field's width: 116748 -
  // 65536 = 51212, -1 becomes 255 in one byte, and 260 becomes 4. In messages a text of 17 bytes
  // is quoted whole, one of 33 or more as its first 32 bytes with its length, and the auth key not
  // at all.
  CheckBounds({dev1.get()}, {
      {"port", ip([](IP& c) { c.set_port(65535); }), [&] { EXPECT_EQ(storedIP().Port, 65535); },
       ip([](IP& c) { c.set_port(65536); }), "Too large port: 65536 > 65535"},
      {"negative port", ip([](IP& c) { c.set_port(0); }), [&] { EXPECT_EQ(storedIP().Port, 0); },
       ip([](IP& c) { c.set_port(-1); }), "Too small port: -1 < 0"},
      {"serverPort", ip([](IP& c) { c.set_serverport(65535); }), [&] { EXPECT_EQ(storedIP().ServerPort, 65535); },
       ip([](IP& c) { c.set_serverport(116748); }), "Too large serverPort: 116748 > 65535"},
      {"SSLServerPort", ip([](IP& c) { c.set_sslserverport(65535); }),
       [&] { EXPECT_EQ(storedIP().SSLServerPort, 65535); }, ip([](IP& c) { c.set_sslserverport(65536); }),
       "Too large SSLServerPort: 65536 > 65535"},
      {"MTUSize", ip([](IP& c) { c.set_mtusize(65535); }), [&] { EXPECT_EQ(storedIP().MTUSize, 65535); },
       ip([](IP& c) { c.set_mtusize(65536); }), "Too large MTUSize: 65536 > 65535"},
      {"baseband", ip([](IP& c) { c.set_baseband(static_cast<qnex::network::EthernetBaseband>(255)); }),
       [&] { EXPECT_EQ(storedIP().Baseband, 255); },
       ip([](IP& c) { c.set_baseband(static_cast<qnex::network::EthernetBaseband>(256)); }),
       "Too large baseband: 256 > 255"},
      {"IP address", ip([&](IP& c) { c.set_ipaddr(v6 + "4"); }), [&] { EXPECT_EQ(storedIP().IPAddr.Text(), v6 + "4"); },
       ip([&](IP& c) { c.set_ipaddr(v6 + ":4"); }), "IP address is too long " + v6 + ":4: 17 > 16"},
      {"DNS server", ip([](IP& c) { c.set_dnsserver(std::string(16, 'd')); }),
       [&] { EXPECT_EQ(storedExt().DNSAddr.Text(), std::string(16, 'd')); },
       ip([](IP& c) { c.set_dnsserver(std::string(17, 'd')); }),
       "DNS server address is too long " + std::string(17, 'd') + ": 17 > 16"},
      {"server URL", ip([](IP& c) { c.set_serverurl(std::string(256, 'u')); }),
       [&] { EXPECT_EQ(storedExt().ServerURL.Text(), std::string(256, 'u')); },
       ip([](IP& c) { c.set_serverurl(std::string(257, 'u')); }),
       "Server URL is too long " + std::string(32, 'u') + "... (257 bytes): 257 > 256"},
      {"IP Multi", OnDevices(*network, &NS::SetIPConfigMulti, {1001},
                             [&](qnex::network::SetIPConfigMultiRequest& r) {
                               // The Multi request is a type of its own, so the builder above
                               // cannot be used and the base values are filled in again.
                               base(*r.mutable_config());
                               r.mutable_config()->set_serverport(65535);
                             }),
       [&] { EXPECT_EQ(storedIP().ServerPort, 65535); },
       OnDevices(*network, &NS::SetIPConfigMulti, {1001},
                 [&](qnex::network::SetIPConfigMultiRequest& r) {
                   base(*r.mutable_config());
                   // Cut to 16 bits this would be 70000 - 65536 = 4464, a valid port, so a silent
                   // cut would go unnoticed without the refusal.
                   r.mutable_config()->set_serverport(70000);
                 }),
       "Too large serverPort: 70000 > 65535"},
      {"opMode", wlan([](WLAN& c) { c.set_opmode(static_cast<qnex::network::WLANOperationMode>(255)); }),
       [&] { EXPECT_EQ(storedWLAN().OperationMode, 255); },
       wlan([](WLAN& c) { c.set_opmode(static_cast<qnex::network::WLANOperationMode>(256)); }),
       "Too large opMode: 256 > 255"},
      {"authType", wlan([](WLAN& c) { c.set_authtype(static_cast<qnex::network::WLANAuthType>(255)); }),
       [&] { EXPECT_EQ(storedWLAN().AuthType, 255); },
       wlan([](WLAN& c) { c.set_authtype(static_cast<qnex::network::WLANAuthType>(-1)); }),
       "Too small authType: -1 < 0"},
      {"encType", wlan([](WLAN& c) { c.set_enctype(static_cast<qnex::network::WLANEncryptionType>(255)); }),
       [&] { EXPECT_EQ(storedWLAN().EncryptionType, 255); },
       wlan([](WLAN& c) { c.set_enctype(static_cast<qnex::network::WLANEncryptionType>(260)); }),
       "Too large encType: 260 > 255"},
      {"SSID", wlan([](WLAN& c) { c.set_essid(std::string(32, 's')); }),
       [&] { EXPECT_EQ(storedWLAN().ESSID.Text(), std::string(32, 's')); },
       wlan([](WLAN& c) { c.set_essid(std::string(33, 's')); }),
       "SSID is too long " + std::string(32, 's') + "... (33 bytes): 33 > 32"},
      {"auth key", wlan([](WLAN& c) { c.set_authkey(std::string(64, 'k')); }),
       [&] { EXPECT_EQ(storedWLAN().AuthKey.Text(), std::string(64, 'k')); },
       wlan([](WLAN& c) { c.set_authkey(std::string(65, 'k')); }), "Auth key is too long: 65 > 64"},
  });
}

// Splits the two devices by the VoIP record they use: dev1 keeps its capabilities and gets the
// legacy record, dev2 is switched to the extended one.
class VoipServiceTest : public NetworkServiceTest {
 protected:
  // The base must run first, since it creates dev2. The capabilities change after both devices are
  // connected, so the tests count on the gateway reading them later than that.
  void SetUp() override {
    NetworkServiceTest::SetUp();
    // 1002 announces the extended record (bit 7 of FeatureFlag).
    auto caps = tools::devsim::DefaultCapabilities();
    // OR-ing leaves the other bits of the byte as the defaults set them.
    caps[55] |= 0x80;
    dev2->State().SetCapabilities(caps);
  }

  // The response is handed out next to the status because per-device errors are reported in it
  // when the call succeeds. An empty list of ids is passed on as it is.
  grpc::Status SetMulti(const std::vector<std::uint32_t>& ids, const qnex::voip::VOIPConfig& config,
                        qnex::voip::SetConfigMultiResponse* resp) {
    qnex::voip::SetConfigMultiRequest req;
    for (auto id : ids) req.add_deviceids(id);
    *req.mutable_config() = config;
    auto ctx = Ctx();
    return voip->SetConfigMulti(ctx.get(), req, resp);
  }
};

// A config that both kinds of device accept. The authorization code, the outbound proxy and the
// speaker volume have a place only in the extended record, so they are what tells the two apart.
qnex::voip::VOIPConfig Voip() {
  qnex::voip::VOIPConfig c;
  c.set_serverurl("sip.example");
  c.set_serverport(5060);
  c.set_userid("1001");
  // Both secrets share the beginning "Voip-Secret", so a single log search covers them.
  c.set_userpw("Voip-Secret-Pw");
  c.set_enabled(true);
  c.set_authorizationcode("Voip-Secret-Ac");
  c.set_useoutboundproxy(true);
  c.set_proxyurl("px");
  c.set_speakervolume(7);
  // Three phones, "100" to "102". Other tests build on this count and on the entry at index 1
  // being there.
  for (int i = 0; i < 3; ++i) c.add_phones()->set_phonenumber("10" + std::to_string(i));
  return c;
}

// The same request goes to both devices, and the gateway alone decides which record to write. The
// client never names the kind.
TEST_F(VoipServiceTest, EachDeviceGetsTheRecordItUses) {
  for (std::uint32_t id : {1001u, 1002u}) {
    qnex::voip::SetConfigRequest req;
    req.set_deviceid(id);
    *req.mutable_config() = Voip();
    qnex::voip::SetConfigResponse resp;
    auto ctx = Ctx();
    auto st = voip->SetConfig(ctx.get(), req, &resp);
    ASSERT_TRUE(st.ok()) << id << ": " << st.error_message();
  }
  // Legacy: the normal space, no field of the extended record.
  auto legacy = Stored<data::VL2VoipConfig>(*dev1, ConfigSpace::kNormal, kVoipMask);
  EXPECT_EQ(legacy.UserPW.Text(), "Voip-Secret-Pw");
  EXPECT_EQ(legacy.NumPhoneBook, 3u);
  // Together with the matching check on dev2 this shows that a device gets one kind of record, not
  // both with the other ignored.
  EXPECT_TRUE(dev1->Requests(cmd::kSetConfigEx).empty());
  // Extended: the extended space.
  auto ex = Stored<data::VL2VoipConfigExt>(*dev2, ConfigSpace::kExtended, kVoipExMask);
  EXPECT_EQ(ex.AuthorizationCode.Text(), "Voip-Secret-Ac");
  EXPECT_EQ(ex.SpeakerVolume, 7);
  EXPECT_TRUE(dev2->Requests(cmd::kSetConfig).empty());

  for (std::uint32_t id : {1001u, 1002u}) {
    qnex::voip::GetConfigRequest req;
    req.set_deviceid(id);
    qnex::voip::GetConfigResponse resp;
    auto ctx = Ctx();
    ASSERT_TRUE(voip->GetConfig(ctx.get(), req, &resp).ok());
    EXPECT_EQ(resp.config().userpw(), "Voip-Secret-Pw") << id;
    EXPECT_EQ(resp.config().phones_size(), 3) << id;
    // The legacy record cannot hold these two fields, so 1001 reads back false and an empty string
    // although the client did set them, and no error tells it so.
    EXPECT_EQ(resp.config().useoutboundproxy(), id == 1002) << id;
    EXPECT_EQ(resp.config().authorizationcode(), id == 1002 ? "Voip-Secret-Ac" : "") << id;
  }

  // 33 phones are refused before any look-up.
  qnex::voip::SetConfigRequest many;
  many.set_deviceid(4242);
  *many.mutable_config() = Voip();
  // Added to the three phones from Voip() this gives 33. Empty entries count too.
  for (int i = 0; i < 30; ++i) many.mutable_config()->add_phones();
  qnex::voip::SetConfigResponse resp;
  auto ctx = Ctx();
  auto st = voip->SetConfig(ctx.get(), many, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "Too many phones: 33 > 32");
  // Placed last, so the search covers the writes, the reads that returned the password and the
  // refused request.
  EXPECT_EQ(gw.Log().find("Voip-Secret"), std::string::npos) << "a secret reached the log";
}

// Follows one Multi call through its two groups, with success, an empty list, mixed failures and
// no reachable device.
TEST_F(VoipServiceTest, MultiWritesTheExtendedGroupFirst) {
  qnex::voip::SetConfigMultiResponse resp;
  // Both groups written.
  auto st = SetMulti({1001, 1002}, Voip(), &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  // The list was mixed, and each device received the command of its own group.
  EXPECT_TRUE(dev1->WaitForCommand(cmd::kSetConfig).has_value());
  EXPECT_TRUE(dev2->WaitForCommand(cmd::kSetConfigEx).has_value());

  // An empty list: an empty response, no error.
  resp.Clear();
  EXPECT_TRUE(SetMulti({}, Voip(), &resp).ok());
  EXPECT_EQ(resp.deviceerrors_size(), 0);

  // A failing legacy device, a failing extended one and an id without a
  // capability record: the extended group's entries come first, and the id
  // nobody could classify is not counted a success.
  dev1->SetFault(cmd::kSetConfig, Fault{.code = tools::devsim::kCodeInvalidParam});
  // Each fault is set on the command that this device receives, legacy on one and extended on the
  // other, so both groups fail within the same call.
  dev2->SetFault(cmd::kSetConfigEx, Fault{.code = tools::devsim::kCodeInvalidParam});
  resp.Clear();
  // The ids are listed in an order that differs from the expected one: 1001, 4242, 1002 goes in,
  // and the errors come out as 1002, 1001, 4242.
  st = SetMulti({1001, 4242, 1002}, Voip(), &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "0 successes, 3 failures");
  // With an error status the entries reach the client as the status detail.
  auto detail = gateway::service::GetMultiError(st);
  ASSERT_TRUE(detail.has_value());
  // Fatal, because the entries below are accessed by index.
  ASSERT_EQ(detail->deviceerrors_size(), 3);
  EXPECT_EQ(detail->deviceerrors(0).deviceid(), 1002u);
  // 13 is the gRPC code INTERNAL, for a device that answered with an error. The 5 further down is
  // NOT_FOUND, for an id with no device behind it.
  EXPECT_EQ(detail->deviceerrors(0).code(), 13);
  EXPECT_EQ(detail->deviceerrors(1).deviceid(), 1001u);
  EXPECT_EQ(detail->deviceerrors(2).deviceid(), 4242u);
  EXPECT_EQ(detail->deviceerrors(2).code(), 5);
  EXPECT_EQ(detail->deviceerrors(2).msg(), "Not found");
  dev1->ClearFaults();
  dev2->ClearFaults();

  // No device connected at all: the multi-device status, not "No device found".
  resp.Clear();
  st = SetMulti({4242, 4243}, Voip(), &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "0 successes, 2 failures");
  detail = gateway::service::GetMultiError(st);
  ASSERT_TRUE(detail.has_value());
  // Both ids get an entry of their own even though no device could be asked.
  EXPECT_EQ(detail->deviceerrors_size(), 2);
}

// Every bounded field of the RTSP and VoIP writes, VoIP on both record kinds:
// the largest value that fits is stored exactly, the smallest that does not
// is refused (identifiers and credentials are not cut) and nothing is sent.
TEST_F(VoipServiceTest, BoundedFieldsWholeOrRefused) {
  using RS = qnex::rtsp::RTSP::Stub;
  using VS = qnex::voip::VOIP::Stub;
  using Rtsp = qnex::rtsp::RTSPConfig;
  using V = qnex::voip::VOIPConfig;
  // Sets nothing but the field under test, as an RTSP config has no other required field.
  auto rtspSet = [&](auto set) {
    return OnDevice(*rtsp, &RS::SetConfig, 1001, [=](qnex::rtsp::SetConfigRequest& r) { set(*r.mutable_config()); });
  };
  auto storedRtsp = [&] { return Stored<data::VL2RtspConfig>(*dev1, ConfigSpace::kExtended, kRtspMask); };
  // One call writes both kinds: 1001 the legacy record, 1002 the extended one.
  auto voipSet = [&](auto set) {
    // Starting from Voip() gives the request three phones, which the phone number row needs
    // because it changes the entry at index 1. The change is applied last, so it wins over the
    // defaults.
    return OnDevices(*voip, &VS::SetConfigMulti, {1001, 1002}, [=](qnex::voip::SetConfigMultiRequest& r) {
      *r.mutable_config() = Voip();
      set(*r.mutable_config());
    });
  };
  auto legacy = [&] { return Stored<data::VL2VoipConfig>(*dev1, ConfigSpace::kNormal, kVoipMask); };
  auto ext = [&] { return Stored<data::VL2VoipConfigExt>(*dev2, ConfigSpace::kExtended, kVoipExMask); };
  // One length at the limit of the 32-byte fields and one just above it.
  const std::string s32(32, 's'), s33(33, 's');
  // Returns a change that leaves exactly n phones. The three from Voip() are cleared first, or 33
  // would become 36 and the message would not match.
  auto phones = [](int n) {
    return [n](V& c) {
      c.clear_phones();
      for (int i = 0; i < n; ++i) c.add_phones()->set_phonenumber(std::to_string(i));
    };
  };
  // Both devices are passed because a refused VoIP call must reach neither of them. Fields found
  // in both records are mostly checked on both, those of the extended record on dev2 alone.
  // Passwords and the authorization code are reported by length, while user IDs, phone numbers and
  // URLs are quoted up to 32 bytes.
  CheckBounds({dev1.get(), dev2.get()}, {
      {"RTSP serverPort", rtspSet([](Rtsp& c) { c.set_serverport(65535); }),
       [&] { EXPECT_EQ(storedRtsp().Port, 65535); }, rtspSet([](Rtsp& c) { c.set_serverport(66090); }),
       "Too large serverPort: 66090 > 65535"},
      {"RTSP userID", rtspSet([=](Rtsp& c) { c.set_userid(s32); }), [&] { EXPECT_EQ(storedRtsp().ID.Text(), s32); },
       rtspSet([=](Rtsp& c) { c.set_userid(s33); }),
       "userID is too long " + s33.substr(0, 32) + "... (33 bytes): 33 > 32"},
      {"RTSP userPW", rtspSet([=](Rtsp& c) { c.set_userpw(s32); }),
       [&] { EXPECT_EQ(storedRtsp().Password.Text(), s32); },
       rtspSet([](Rtsp& c) { c.set_userpw(std::string(40, 'p')); }), "userPW is too long: 40 > 32"},
      {"RTSP serverURL", rtspSet([](Rtsp& c) { c.set_serverurl(std::string(256, 'u')); }),
       [&] { EXPECT_EQ(storedRtsp().Address.Text(), std::string(256, 'u')); },
       rtspSet([](Rtsp& c) { c.set_serverurl(std::string(257, 'u')); }),
       "Server URL is too long " + std::string(32, 'u') + "... (257 bytes): 257 > 256"},
      {"RTSP Multi", OnDevices(*rtsp, &RS::SetConfigMulti, {1001},
                               [](qnex::rtsp::SetConfigMultiRequest& r) { r.mutable_config()->set_serverport(65535); }),
       [&] { EXPECT_EQ(storedRtsp().Port, 65535); },
       OnDevices(*rtsp, &RS::SetConfigMulti, {1001},
                 [](qnex::rtsp::SetConfigMultiRequest& r) { r.mutable_config()->set_serverport(65536); }),
       "Too large serverPort: 65536 > 65535"},
      {"VoIP serverPort", voipSet([](V& c) { c.set_serverport(65535); }),
       [&] {
         // A single call has written both records, so one row covers the port limit of the two
         // layouts.
         EXPECT_EQ(legacy().ServerPort, 65535);
         EXPECT_EQ(ext().ServerPort, 65535);
       },
       voipSet([](V& c) { c.set_serverport(70000); }), "Too large serverPort: 70000 > 65535"},
      {"VoIP userID", voipSet([=](V& c) { c.set_userid(s32); }),
       [&] {
         EXPECT_EQ(legacy().UserID.Text(), s32);
         EXPECT_EQ(ext().UserID.Text(), s32);
       },
       voipSet([](V& c) { c.set_userid(std::string(40, 'i')); }),
       "userID is too long " + std::string(32, 'i') + "... (40 bytes): 40 > 32"},
      {"VoIP userPW", voipSet([=](V& c) { c.set_userpw(s32); }),
       [&] {
         EXPECT_EQ(legacy().UserPW.Text(), s32);
         EXPECT_EQ(ext().UserPW.Text(), s32);
       },
       voipSet([](V& c) { c.set_userpw(std::string(40, 'p')); }), "userPW is too long: 40 > 32"},
      {"VoIP exitButton", voipSet([](V& c) { c.set_exitbutton(255); }),
       [&] {
         EXPECT_EQ(legacy().ExitButton, 255);
         EXPECT_EQ(ext().ExitButton, 255);
       },
       voipSet([](V& c) { c.set_exitbutton(256); }), "Too large exitButton: 256 > 255"},
      {"VoIP DTMFMode", voipSet([](V& c) { c.set_dtmfmode(255); }),
       [&] {
         EXPECT_EQ(legacy().DTMFMode, 255);
         EXPECT_EQ(ext().DTMFMode, 255);
       },
       voipSet([](V& c) { c.set_dtmfmode(256); }), "Too large DTMFMode: 256 > 255"},
      {"VoIP phones", voipSet(phones(32)),
       [&] {
         // The count is stored next to the entries, and 32 is the most that either record takes.
         EXPECT_EQ(legacy().NumPhoneBook, 32u);
         EXPECT_EQ(ext().NumPhoneBook, 32);
       },
       voipSet(phones(33)), "Too many phones: 33 > 32"},
      {"VoIP phoneNumber", voipSet([=](V& c) { c.mutable_phones(1)->set_phonenumber(s32); }),
       [&] { EXPECT_EQ(legacy().Phonebook[1].PhoneNumber.Text(), s32); },
       voipSet([=](V& c) { c.mutable_phones(1)->set_phonenumber(s33); }),
       "phoneNumber is too long " + s33.substr(0, 32) + "... (33 bytes): 33 > 32"},
      {"VoIP serverURL", voipSet([](V& c) { c.set_serverurl(std::string(256, 'u')); }),
       [&] { EXPECT_EQ(ext().ServerURL.Text(), std::string(256, 'u')); },
       voipSet([](V& c) { c.set_serverurl(std::string(257, 'u')); }),
       "Server URL is too long " + std::string(32, 'u') + "... (257 bytes): 257 > 256"},
      {"VoIP registrationDuration", voipSet([](V& c) { c.set_registrationduration(65535); }),
       [&] { EXPECT_EQ(ext().RegistrationDuration, 65535); },
       voipSet([](V& c) { c.set_registrationduration(65536); }), "Too large registrationDuration: 65536 > 65535"},
      {"VoIP speakerVolume", voipSet([](V& c) { c.set_speakervolume(255); }),
       [&] { EXPECT_EQ(ext().SpeakerVolume, 255); }, voipSet([](V& c) { c.set_speakervolume(256); }),
       "Too large speakerVolume: 256 > 255"},
      {"VoIP micVolume", voipSet([](V& c) { c.set_micvolume(255); }), [&] { EXPECT_EQ(ext().MicVolume, 255); },
       voipSet([](V& c) { c.set_micvolume(256); }), "Too large micVolume: 256 > 255"},
      {"VoIP authorizationCode", voipSet([=](V& c) { c.set_authorizationcode(s32); }),
       [&] { EXPECT_EQ(ext().AuthorizationCode.Text(), s32); }, voipSet([=](V& c) { c.set_authorizationcode(s33); }),
       "authorizationCode is too long: 33 > 32"},
      {"VoIP proxyURL", voipSet([](V& c) { c.set_proxyurl(std::string(256, 'x')); }),
       [&] { EXPECT_EQ(ext().OutboundProxy.URL.Text(), std::string(256, 'x')); },
       voipSet([](V& c) { c.set_proxyurl(std::string(257, 'x')); }),
       "Proxy URL is too long " + std::string(32, 'x') + "... (257 bytes): 257 > 256"},
      {"VoIP proxyPort", voipSet([](V& c) { c.set_proxyport(65535); }),
       [&] { EXPECT_EQ(ext().OutboundProxy.Port, 65535); }, voipSet([](V& c) { c.set_proxyport(65536); }),
       "Too large proxyPort: 65536 > 65535"},
      {"VoIP single", OnDevice(*voip, &VS::SetConfig, 1002,
                               [](qnex::voip::SetConfigRequest& r) {
                                 *r.mutable_config() = Voip();
                                 // The row goes to 1002 because the microphone volume is checked
                                 // in the extended record.
                                 r.mutable_config()->set_micvolume(255);
                               }),
       [&] { EXPECT_EQ(ext().MicVolume, 255); },
       OnDevice(*voip, &VS::SetConfig, 1002,
                [](qnex::voip::SetConfigRequest& r) {
                  *r.mutable_config() = Voip();
                  // Cut to one byte this would be 0 and mute the microphone without an error.
                  r.mutable_config()->set_micvolume(256);
                }),
       "Too large micVolume: 256 > 255"},
  });
  // A description only labels its number: cut, not refused.
  qnex::voip::SetConfigRequest req;
  // Sent to the legacy device, whose phone book entries are read back below.
  req.set_deviceid(1001);
  *req.mutable_config() = Voip();
  req.mutable_config()->mutable_phones(0)->set_description(std::string(150, 'd'));
  qnex::voip::SetConfigResponse resp;
  auto ctx = Ctx();
  ASSERT_TRUE(voip->SetConfig(ctx.get(), req, &resp).ok());
  // Of the 150 characters the first 144 are stored and the last 6 dropped, and the call still
  // succeeds. A phone number one byte too long is refused instead, since a shortened number would
  // be a different one.
  EXPECT_EQ(legacy().Phonebook[0].Description.Text(), std::string(144, 'd'));
}

}  // namespace
}  // namespace relvane::test
