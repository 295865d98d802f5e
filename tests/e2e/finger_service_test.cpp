// The fingerprint service end to end: simulated sensors on the gateway's
// device server, calls through a TLS client, what the devices received and
// what the client got.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "proto/packet/cmd/cmd.h"
#include "service/finger/finger.grpc.pb.h"
#include "tests/support/conformance.h"
#include "tests/support/devices.h"
#include "tests/support/record_golden.h"
#include "tests/support/service_test.h"
#include "tools/devsim/finger.h"

namespace relvane::test {
namespace {

using tools::devsim::Bytes;
using tools::devsim::ConfigSpace;
using tools::devsim::Device;
using tools::devsim::Fault;
using tools::devsim::FingerStore;
using Stub = qnex::finger::Finger::Stub;
namespace cmd = proto::packet::cmd;

constexpr std::uint32_t kFingerMask = 0x80;

class FingerServiceTest : public ServiceTest<qnex::finger::Finger> {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    dev1 = ConnectDevice(gw, 3001);
    dev2 = ConnectDevice(gw, 3002, 2, true);
    ASSERT_TRUE(WaitConnected(gw, {dev1.get(), dev2.get()}));
  }

  std::shared_ptr<FingerStore> Sensor(Device& d) { return d.State().Slot<FingerStore>(); }

  std::unique_ptr<Device> dev1;
  std::unique_ptr<Device> dev2;
};

qnex::finger::VerifyRequest Verify(std::uint32_t id, std::vector<std::string> templates) {
  qnex::finger::VerifyRequest req;
  req.set_deviceid(id);
  auto* f = req.mutable_fingerdata();
  f->set_index(2);
  f->set_flag(qnex::finger::VL2_FINGER_FLAG_DURESS);
  for (auto& t : templates) f->add_templates(std::move(t));
  return req;
}

// The BMP file of a grey image as the client must receive it: headers,
// grey palette, rows bottom-up padded to 4 bytes. Built here apart from the
// gateway's encoder.
Bytes ExpectedBMP(std::uint32_t w, std::uint32_t h, const Bytes& pixels) {
  const std::uint32_t row = (w + 3) / 4 * 4;
  util::conv::ByteWriter out;
  out.U8('B').U8('M').U32(1078 + row * h).U32(0).U32(1078);
  out.U32(40).U32(w).U32(h).U16(1).U16(8).U32(0).U32(row * h).U32(0).U32(0).U32(0).U32(0);
  for (unsigned i = 0; i < 256; ++i) out.U8(i).U8(i).U8(i).U8(255);
  for (std::uint32_t y = h; y-- > 0;) {
    for (std::uint32_t x = 0; x < w; ++x) out.U8(pixels[y * w + x]);
    for (std::uint32_t x = w; x < row; ++x) out.U8(0);
  }
  return out.Take();
}

TEST_F(FingerServiceTest, ScanVerifyAndImage) {
  // No finger on the sensor: the device's error.
  qnex::finger::ScanRequest scan;
  scan.set_deviceid(3001);
  scan.set_templateformat(static_cast<qnex::finger::TemplateFormat>(7));  // unknown formats travel too
  qnex::finger::ScanResponse scanned;
  auto st = Call(*stub, &Stub::Scan, scan, &scanned);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message().rfind("Cannot scan fingerprint: ", 0), 0u) << st.error_message();
  auto sent = dev1->WaitForCommand(cmd::VL2_CMD_SCAN_FINGERPRINT);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->header.Param1, 0u);
  EXPECT_EQ(sent->header.Param2, 7u);
  EXPECT_TRUE(sent->payload.empty());

  // A 300-byte template over an encrypted link (its payload padded to 304
  // on the wire): exactly 300 bytes come back, with the device's score.
  Bytes templ(300);
  for (std::size_t i = 0; i < templ.size(); ++i) templ[i] = static_cast<std::uint8_t>(i * 7);
  Sensor(*dev1)->SetScan(FingerStore::Scan{templ, 87});
  scan.set_qualitythreshold(40);
  ASSERT_TRUE(Call(*stub, &Stub::Scan, scan, &scanned).ok());
  EXPECT_EQ(scanned.templatedata(), std::string(templ.begin(), templ.end()));
  EXPECT_EQ(scanned.qualityscore(), 87u);

  // Verify: the two slots of 384 bytes, index and flag stay home.
  qnex::finger::VerifyResponse verified;
  auto verify = Verify(3001, {scanned.templatedata(), std::string(100, '\x5A')});
  ASSERT_TRUE(Call(*stub, &Stub::Verify, verify, &verified).ok());
  sent = dev1->WaitForCommand(cmd::VL2_CMD_VERIFY_FINGERPRINT);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->header.Param1, 0u);
  EXPECT_EQ(HexOf(sent->payload), HexOf(Hex(HexOf(templ) + " 00*84 5a*100 00*284")));
  // A finger the device refuses.
  verify = Verify(3001, {"other", ""});
  st = Call(*stub, &Stub::Verify, verify, &verified);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message().rfind("Cannot verify fingerprint: ", 0), 0u) << st.error_message();

  // Rejected before any device is looked up; the texts carry no template bytes.
  for (auto [templates, error] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"\x11", "\x11\x11", "\x11\x11\x11"},
            "There should be 2 templates per finger: 3 templates of 1, 2 and 3 bytes"},
           {{std::string(384, '\x11'), std::string(385, '\x11')}, "Too large template: 385 > 384"}}) {
    st = Call(*stub, &Stub::Verify, Verify(4242, templates), &verified);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(st.error_message(), error);
  }
  EXPECT_TRUE(gw.WaitForLog("Too large template: 385 > 384"));
  EXPECT_EQ(gw.Log().find("17 17"), std::string::npos);
  st = Call(*stub, &Stub::Verify, Verify(4242, {"a", "b"}), &verified);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "Cannot get connection");

  // A 3 x 2 image over TLS: the whole BMP file.
  Sensor(*dev2)->SetImage({3, 2, {1, 2, 3, 4, 5, 6}});
  qnex::finger::GetImageRequest image;
  image.set_deviceid(3002);
  qnex::finger::GetImageResponse bmp;
  ASSERT_TRUE(Call(*stub, &Stub::GetImage, image, &bmp).ok());
  ASSERT_EQ(bmp.bmpimage().size(), 1086u);
  EXPECT_EQ(HexOf(Bytes(bmp.bmpimage().begin(), bmp.bmpimage().end())),
            HexOf(ExpectedBMP(3, 2, {1, 2, 3, 4, 5, 6})));
  EXPECT_EQ(HexOf(Bytes(bmp.bmpimage().end() - 8, bmp.bmpimage().end())), HexOf(Hex("04050600 01020300")));

  // An image in many packets from a device with small packets; bytes beyond
  // width x height are ignored.
  auto opts = DeviceOptions(gw, 3003);
  opts.replyMaxPacketSize = 36 + 48;
  Device small(opts);
  ASSERT_TRUE(small.Connect("127.0.0.1", gw.DevicePort()).has_value());
  ASSERT_TRUE(WaitStatus(gw, 3003, qnex::connect::TCP_CONNECTED));
  Bytes pixels(21 * 13 + 5);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i);
  Sensor(small)->SetImage({21, 13, pixels});
  image.set_deviceid(3003);
  ASSERT_TRUE(Call(*stub, &Stub::GetImage, image, &bmp).ok());
  EXPECT_EQ(HexOf(Bytes(bmp.bmpimage().begin(), bmp.bmpimage().end())), HexOf(ExpectedBMP(21, 13, pixels)));

  // An empty image is the headers and the palette.
  Sensor(small)->SetImage({0, 9, {}});
  ASSERT_TRUE(Call(*stub, &Stub::GetImage, image, &bmp).ok());
  EXPECT_EQ(bmp.bmpimage().size(), 1078u);

  // Unknown devices.
  scan.set_deviceid(4242);
  image.set_deviceid(4242);
  for (auto s : {Call(*stub, &Stub::Scan, scan, &scanned), Call(*stub, &Stub::GetImage, image, &bmp)}) {
    EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(s.error_message(), "Cannot get connection");
  }
}

// Sensors that lie about the image size, flood the link with fragments, or
// never answer.
TEST_F(FingerServiceTest, MisbehavingSensors) {
  qnex::finger::GetImageRequest image;
  image.set_deviceid(3001);
  qnex::finger::GetImageResponse bmp;
  // Sizes whose product would wrap in 32 bits, and plain short data.
  for (auto [w, h] : {std::pair<std::uint32_t, std::uint32_t>{0x10000, 0x10000}, {100, 100}, {0xFFFFFFFF, 2}}) {
    Sensor(*dev1)->SetImage({w, h, Bytes(10, 1)});
    auto st = Call(*stub, &Stub::GetImage, image, &bmp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL) << w << "x" << h;
    EXPECT_EQ(st.error_message().rfind("Cannot get fingerprint image: ", 0), 0u) << st.error_message();
  }

  // An image in 160 fragments of 16 bytes: joined all the same.
  Bytes pixels(64 * 40, 0x80);
  pixels[0] = 1;
  auto opts = DeviceOptions(gw, 3003);
  opts.replyMaxPacketSize = 36 + 16;
  Device flood(opts);
  ASSERT_TRUE(flood.Connect("127.0.0.1", gw.DevicePort()).has_value());
  ASSERT_TRUE(WaitStatus(gw, 3003, qnex::connect::TCP_CONNECTED));
  Sensor(flood)->SetImage({64, 40, pixels});
  image.set_deviceid(3003);
  ASSERT_TRUE(Call(*stub, &Stub::GetImage, image, &bmp).ok());
  EXPECT_EQ(HexOf(Bytes(bmp.bmpimage().begin(), bmp.bmpimage().end())), HexOf(ExpectedBMP(64, 40, pixels)));

  // A sensor that never answers: the call ends with the time-out, and the
  // link serves the next call.
  dev2->SetFault(cmd::VL2_CMD_GET_FINGERPRINT_IMAGE, Fault{.noReply = true});
  image.set_deviceid(3002);
  auto st = Call(*stub, &Stub::GetImage, image, &bmp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(),
            "Cannot get fingerprint image: Cannot receive multiple async packets: Timeout for receiving async packets");
  dev2->ClearFaults();
  Sensor(*dev2)->SetImage({1, 1, {9}});
  ASSERT_TRUE(Call(*stub, &Stub::GetImage, image, &bmp).ok());
  EXPECT_EQ(bmp.bmpimage().size(), 1082u);
}

TEST_F(FingerServiceTest, ConfigurationAndPairs) {
  // The device has the successive-scan setting on and an enrollment byte of 2.
  dev1->State().SetConfig(ConfigSpace::kNormal, kFingerMask, Hex("01 02 03 01 01 00 1400 01 02 01 02 01 00*31"));
  qnex::finger::GetConfigRequest get;
  get.set_deviceid(3001);
  qnex::finger::GetConfigResponse got;
  ASSERT_TRUE(Call(*stub, &Stub::GetConfig, get, &got).ok());
  EXPECT_EQ(got.config().securitylevel(), qnex::finger::MORE_SECURE);
  EXPECT_EQ(got.config().scantimeout(), 20);
  EXPECT_FALSE(got.config().advancedenrollment());
  EXPECT_TRUE(got.config().showimage());
  EXPECT_EQ(got.config().lfdlevel(), qnex::finger::MORE_STRICT);

  // Written back with other values; the successive scan, which the request
  // cannot name, stays as the device has it.
  qnex::finger::SetConfigRequest set;
  set.set_deviceid(3001);
  *set.mutable_config() = got.config();
  set.mutable_config()->set_scantimeout(10);
  set.mutable_config()->set_securitylevel(static_cast<qnex::finger::SecurityLevel>(2));
  qnex::finger::SetConfigResponse setDone;
  ASSERT_TRUE(Call(*stub, &Stub::SetConfig, set, &setDone).ok());
  auto sent = dev1->WaitForCommand(cmd::VL2_CMD_SET_CONFIG);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->header.Param2, kFingerMask);
  EXPECT_EQ(HexOf(*dev1->State().Config(ConfigSpace::kNormal, kFingerMask)),
            HexOf(Hex("02 02 03 01 01 00 0a00 01 00 01 02 01 00*31")));

  // On many devices each keeps its own successive scan.
  dev2->State().SetConfig(ConfigSpace::kNormal, kFingerMask, Hex("00 00 00 00 00 00 0000 07 00*35"));
  qnex::finger::SetConfigMultiRequest both;
  both.add_deviceids(3001);
  both.add_deviceids(3002);
  *both.mutable_config() = got.config();
  qnex::finger::SetConfigMultiResponse bothDone;
  ASSERT_TRUE(Call(*stub, &Stub::SetConfigMulti, both, &bothDone).ok());
  EXPECT_EQ(dev1->State().Config(ConfigSpace::kNormal, kFingerMask)->at(8), 1);
  EXPECT_EQ(dev2->State().Config(ConfigSpace::kNormal, kFingerMask)->at(8), 7);
  EXPECT_EQ(dev2->State().Config(ConfigSpace::kNormal, kFingerMask)->at(0), 1) << "the request's values written";

  // A write without a configuration has nothing to write.
  set.clear_config();
  auto st = Call(*stub, &Stub::SetConfig, set, &setDone);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "Config should not be null");
  qnex::finger::SetConfigMultiRequest multi;
  multi.add_deviceids(3001);
  qnex::finger::SetConfigMultiResponse multiDone;
  st = Call(*stub, &Stub::SetConfigMulti, multi, &multiDone);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);

  // A device that fails the read; an unknown one.
  dev2->SetFault(cmd::VL2_CMD_GET_CONFIG, Fault{.code = tools::devsim::kCodeInvalidParam});
  get.set_deviceid(3002);
  st = Call(*stub, &Stub::GetConfig, get, &got);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message().rfind("Cannot get fingerprint config: ", 0), 0u) << st.error_message();
  dev2->ClearFaults();
  get.set_deviceid(4242);
  st = Call(*stub, &Stub::GetConfig, get, &got);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);

  CheckPairs({Pair("SetConfig", cmd::VL2_CMD_SET_CONFIG, *stub, &Stub::SetConfig, &Stub::SetConfigMulti,
                   [](auto& req) { req.mutable_config()->set_showimage(true); })},
             {.ok = *dev1, .failing = *dev2});
}

}  // namespace
}  // namespace relvane::test
