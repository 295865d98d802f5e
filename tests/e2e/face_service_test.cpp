// The face service end to end: simulated cameras of both face generations on
// the gateway's device server, calls through a TLS client, what the devices
// received and what the client got.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "proto/command/face/data/face.h"
#include "proto/packet/cmd/cmd.h"
#include "service/face/face.grpc.pb.h"
#include "tests/support/conformance.h"
#include "tests/support/devices.h"
#include "tests/support/record_golden.h"
#include "tests/support/service_test.h"
#include "tools/devsim/face.h"
#include "tools/devsim/state.h"
#include "util/conv/text.h"
#include "util/record/record.h"

namespace relvane::test {
namespace {

using tools::devsim::Bytes;
using tools::devsim::ConfigSpace;
using tools::devsim::Device;
using tools::devsim::FaceStore;
using tools::devsim::Fault;
using tools::devsim::Reply;
using tools::devsim::Request;
using Stub = qnex::face::Face::Stub;
namespace cmd = proto::packet::cmd;
namespace face = proto::command::face::data;

constexpr std::uint32_t kFaceMask = 0x100;
constexpr std::uint16_t kNormalize = 0x1A2;

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The capability record of a device of the extended face generation: the
// default one with the extended-face feature bit (bit 6 of the feature flags
// at byte 55).
Bytes ExtendedFaceCapabilities() {
  Bytes caps = tools::devsim::DefaultCapabilities();
  caps.at(55) |= 0x40;
  return caps;
}

// A device that has its capability record before the gateway can ask for it.
std::unique_ptr<Device> ConnectWith(const Gateway& gw, std::uint32_t id, bool tls, Bytes caps) {
  auto dev = std::make_unique<Device>(DeviceOptions(gw, id, 2, tls));
  dev->State().SetCapabilities(std::move(caps));
  if (!dev->Connect("127.0.0.1", tls ? gw.DeviceSSLPort() : gw.DevicePort()))
    throw std::runtime_error("device cannot connect");
  if (!dev->WaitHandshake(std::chrono::seconds(10))) throw std::runtime_error("device saw no handshake");
  return dev;
}

class FaceServiceTest : public ServiceTest<qnex::face::Face> {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    classic = ConnectDevice(gw, 3101);
    extended = ConnectWith(gw, 3102, true, ExtendedFaceCapabilities());
    ASSERT_TRUE(WaitConnected(gw, {classic.get(), extended.get()}));
  }

  std::shared_ptr<FaceStore> Camera(Device& d) { return d.State().Slot<FaceStore>(); }

  std::unique_ptr<Device> classic;
  std::unique_ptr<Device> extended;
};

// A classic face of two templates with a warped 3-byte image.
Bytes ClassicFace() {
  auto f = std::make_unique<face::VL2Face>();
  f->FaceIndex = 4;
  f->NumOfTemplate = 2;
  f->Flag = 1;
  f->ImageLen = 3;
  f->ImageData[0] = 0xA1, f->ImageData[1] = 0xA2, f->ImageData[2] = 0xA3;
  f->TemplateData[0][0] = 0x10;
  f->TemplateData[1][3007] = 0x11;
  return util::record::Encode(*f);
}

// An extended face whose five templates alternate visible and infrared.
Bytes ExtendedFace() {
  auto f = std::make_unique<face::VL2FaceEx>();
  f->FaceIndex = 6;
  f->NumOfTemplate = 5;
  f->ImageLen = 4;
  f->IRImageLen = 2;
  for (int i = 0; i < 4; ++i) f->ImageData[i] = static_cast<std::uint8_t>(0xB0 + i);
  f->IRImageData[0] = 0xC0, f->IRImageData[1] = 0xC1;
  for (int i = 0; i < 5; ++i) {
    f->TemplateData[i].Data[0] = static_cast<std::uint8_t>(0x20 + i);
    f->TemplateData[i].IsIR = i % 2;
  }
  return util::record::Encode(*f);
}

TEST_F(FaceServiceTest, ScanExtractAndNormalize) {
  // No face at the camera: the device's error.
  qnex::face::ScanRequest scan;
  scan.set_deviceid(3101);
  scan.set_enrollthreshold(qnex::face::VL2_FACE_ENROLL_THRESHOLD_DEFAULT);
  qnex::face::ScanResponse scanned;
  auto st = Call(*stub, &Stub::Scan, scan, &scanned);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message().rfind("Cannot scan face: ", 0), 0u) << st.error_message();

  // The classic camera: whole 3,008-byte templates, no infrared data. The
  // record arrives in many packets.
  Camera(*classic)->SetScan(ClassicFace());
  ASSERT_TRUE(Call(*stub, &Stub::Scan, scan, &scanned).ok());
  const auto& c = scanned.facedata();
  EXPECT_EQ(c.index(), 4);
  EXPECT_EQ(c.flag(), 1u);
  ASSERT_EQ(c.templates_size(), 2);
  EXPECT_EQ(c.templates(0), "\x10" + std::string(3007, '\0'));
  EXPECT_EQ(c.templates(1), std::string(3007, '\0') + "\x11");
  EXPECT_EQ(c.imagedata(), "\xA1\xA2\xA3");
  EXPECT_EQ(c.irtemplates_size(), 0);
  EXPECT_TRUE(c.irimagedata().empty());

  // The extended camera: templates split by their IR flag, 552 bytes each.
  Camera(*extended)->SetScan(ExtendedFace());
  scan.set_deviceid(3102);
  ASSERT_TRUE(Call(*stub, &Stub::Scan, scan, &scanned).ok());
  const auto& x = scanned.facedata();
  EXPECT_EQ(x.index(), 6);
  EXPECT_EQ(x.flag(), 256u);
  ASSERT_EQ(x.templates_size(), 3);
  ASSERT_EQ(x.irtemplates_size(), 2);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(x.templates(i), char(0x20 + 2 * i) + std::string(551, '\0')) << i;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(x.irtemplates(i), char(0x21 + 2 * i) + std::string(551, '\0')) << i;
  EXPECT_EQ(x.imagedata(), "\xB0\xB1\xB2\xB3");
  EXPECT_EQ(x.irimagedata(), "\xC0\xC1");

  // Both generations got the same request.
  auto one = classic->WaitForCommand(cmd::VL2_CMD_SCAN_FACE);
  auto two = extended->WaitForCommand(cmd::VL2_CMD_SCAN_FACE);
  ASSERT_TRUE(one && two);
  for (const auto* r : {&*one, &*two}) {
    EXPECT_EQ(r->header.Code, 0);
    EXPECT_EQ(r->header.Param1, 4u);
    EXPECT_EQ(r->header.Param2, 0u);
    EXPECT_TRUE(r->payload.empty());
  }

  // Extraction and normalisation: only the extended generation, and the
  // classic camera is never asked.
  qnex::face::ExtractRequest extract;
  extract.set_deviceid(3101);
  extract.set_imagedata("jpeg-bytes");
  extract.set_iswarped(true);
  qnex::face::ExtractResponse extracted;
  st = Call(*stub, &Stub::Extract, extract, &extracted);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "Only R8 support extraction");
  qnex::face::NormalizeRequest normalize;
  normalize.set_deviceid(3101);
  normalize.set_unwrappedimagedata("abc");
  qnex::face::NormalizeResponse normalized;
  st = Call(*stub, &Stub::Normalize, normalize, &normalized);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "Only R8 support normalization");
  EXPECT_TRUE(classic->Requests(cmd::VL2_CMD_EXTRACT_FACE_TEMPLATE).empty());
  EXPECT_TRUE(classic->Requests(kNormalize).empty());

  extract.set_deviceid(3102);
  ASSERT_TRUE(Call(*stub, &Stub::Extract, extract, &extracted).ok());
  const Bytes image{'j', 'p', 'e', 'g', '-', 'b', 'y', 't', 'e', 's'};
  EXPECT_EQ(extracted.templatedata(), Str(tools::devsim::ExtractedTemplate(image, true)));
  auto sent = extended->WaitForCommand(cmd::VL2_CMD_EXTRACT_FACE_TEMPLATE);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->header.Code, 1);
  EXPECT_EQ(sent->payload, image);
  extract.set_iswarped(false);
  extended->ClearLog();
  ASSERT_TRUE(Call(*stub, &Stub::Extract, extract, &extracted).ok());
  sent = extended->WaitForCommand(cmd::VL2_CMD_EXTRACT_FACE_TEMPLATE);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->header.Code, 0);

  // A 20 KiB image to normalise: out and back in several packets.
  std::string big(20000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  normalize.set_deviceid(3102);
  normalize.set_unwrappedimagedata(big);
  ASSERT_TRUE(Call(*stub, &Stub::Normalize, normalize, &normalized).ok());
  EXPECT_EQ(normalized.wrappedimagedata(), std::string(big.rbegin(), big.rend()));
  sent = extended->WaitForCommand(kNormalize);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(Str(sent->payload), big);

  // Unknown devices.
  scan.set_deviceid(4242);
  extract.set_deviceid(4242);
  normalize.set_deviceid(4242);
  for (auto s : {Call(*stub, &Stub::Scan, scan, &scanned), Call(*stub, &Stub::Extract, extract, &extracted),
                 Call(*stub, &Stub::Normalize, normalize, &normalized)}) {
    EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(s.error_message(), "Cannot get connection");
  }
}

TEST_F(FaceServiceTest, AuthGroupsConfigurationAndPairs) {
  // Names trimmed and cut to 144 bytes on the way in.
  qnex::face::AddAuthGroupRequest add;
  add.set_deviceid(3101);
  auto* g = add.add_authgroups();
  g->set_id(7);
  g->set_name("  Lobby  ");
  g = add.add_authgroups();
  g->set_id(9);
  g->set_name(std::string(200, 'x'));
  qnex::face::AddAuthGroupResponse added;
  ASSERT_TRUE(Call(*stub, &Stub::AddAuthGroup, add, &added).ok());
  auto sent = classic->WaitForCommand(cmd::VL2_CMD_SET_AUTH_GROUP);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->header.Param1, 2u);
  EXPECT_EQ(HexOf(sent->payload),
            HexOf(Hex("07000000 4c6f626279 00*139 00*32 | 09000000 78*144 00*32")));

  qnex::face::GetAuthGroupRequest get;
  get.set_deviceid(3101);
  qnex::face::GetAuthGroupResponse got;
  ASSERT_TRUE(Call(*stub, &Stub::GetAuthGroup, get, &got).ok());
  ASSERT_EQ(got.authgroups_size(), 2);
  EXPECT_EQ(got.authgroups(0).id(), 7u);
  EXPECT_EQ(got.authgroups(0).name(), "Lobby");
  EXPECT_EQ(got.authgroups(1).name(), std::string(144, 'x'));

  // A name stored cut inside a character reaches the client as valid text.
  face::VL2AuthGroup cut;
  cut.ID = 11;
  std::fill(cut.Name.begin(), cut.Name.end(), 'y');
  cut.Name[143] = 0xC3;
  Camera(*extended)->SetGroups({cut});
  get.set_deviceid(3102);
  ASSERT_TRUE(Call(*stub, &Stub::GetAuthGroup, get, &got).ok());
  ASSERT_EQ(got.authgroups_size(), 1);
  EXPECT_EQ(got.authgroups(0).name().substr(0, 143), std::string(143, 'y'));
  EXPECT_TRUE(util::conv::IsValidUTF8(got.authgroups(0).name()));

  // Deleting with no identifiers is a list of none, never delete-all.
  qnex::face::DeleteAuthGroupRequest del;
  del.set_deviceid(3101);
  qnex::face::DeleteAuthGroupResponse deleted;
  ASSERT_TRUE(Call(*stub, &Stub::DeleteAuthGroup, del, &deleted).ok());
  sent = classic->WaitForCommand(cmd::VL2_CMD_DEL_AUTH_GROUP);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->header.Code, 0);
  EXPECT_EQ(sent->header.TotalNo, 1);
  EXPECT_EQ(sent->header.Param1, 0u);
  EXPECT_TRUE(sent->payload.empty());
  EXPECT_EQ(Camera(*classic)->Groups().size(), 2u);
  classic->ClearLog();
  del.add_groupids(7);
  del.add_groupids(9);
  ASSERT_TRUE(Call(*stub, &Stub::DeleteAuthGroup, del, &deleted).ok());
  sent = classic->WaitForCommand(cmd::VL2_CMD_DEL_AUTH_GROUP);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->header.Param1, 2u);
  EXPECT_EQ(HexOf(sent->payload), HexOf(Hex("07000000 09000000")));
  EXPECT_TRUE(Camera(*classic)->Groups().empty());

  // Delete-all on both devices at once.
  qnex::face::DeleteAllAuthGroupMultiRequest all;
  all.add_deviceids(3101);
  all.add_deviceids(3102);
  qnex::face::DeleteAllAuthGroupMultiResponse allDone;
  ASSERT_TRUE(Call(*stub, &Stub::DeleteAllAuthGroupMulti, all, &allDone).ok());
  EXPECT_TRUE(Camera(*extended)->Groups().empty());
  for (Device* d : {classic.get(), extended.get()}) {
    auto req = d->WaitFor([](const Request& r) {
      return r.Command() == cmd::VL2_CMD_DEL_AUTH_GROUP && r.header.Code == 1;
    });
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(req->header.TotalNo, 0);
    EXPECT_EQ(req->header.Param1, 0u);
    EXPECT_TRUE(req->payload.empty());
  }

  // Configuration: a field left unset is written as 0; a flag byte of 2 reads false.
  qnex::face::SetConfigRequest set;
  set.set_deviceid(3102);
  set.mutable_config()->set_securitylevel(qnex::face::VL2_FACE_SECURITY_MORE_SECURE);
  qnex::face::SetConfigResponse setDone;
  ASSERT_TRUE(Call(*stub, &Stub::SetConfig, set, &setDone).ok());
  sent = extended->WaitForCommand(cmd::VL2_CMD_SET_CONFIG);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->header.Param2, kFaceMask);
  EXPECT_EQ(HexOf(*extended->State().Config(ConfigSpace::kNormal, kFaceMask)), HexOf(Hex("02 00*37")));
  extended->State().SetConfig(ConfigSpace::kNormal, kFaceMask, Hex("01 02 04 02 3c00 01 02 01 01 00 0f 00*26"));
  qnex::face::GetConfigRequest getConfig;
  getConfig.set_deviceid(3102);
  qnex::face::GetConfigResponse gotConfig;
  ASSERT_TRUE(Call(*stub, &Stub::GetConfig, getConfig, &gotConfig).ok());
  EXPECT_EQ(gotConfig.config().enrollthreshold(), qnex::face::VL2_FACE_ENROLL_THRESHOLD_4);
  EXPECT_EQ(gotConfig.config().enrolltimeout(), 60u);
  EXPECT_FALSE(gotConfig.config().quickenrollment());
  EXPECT_TRUE(gotConfig.config().checkduplicate());
  EXPECT_EQ(gotConfig.config().maxrotation(), 15u);
  set.clear_config();
  auto st = Call(*stub, &Stub::SetConfig, set, &setDone);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "Config should not be null");
  getConfig.set_deviceid(4242);
  st = Call(*stub, &Stub::GetConfig, getConfig, &gotConfig);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);

  auto groups = [](auto& req) {
    auto* a = req.add_authgroups();
    a->set_id(3);
    a->set_name("Staff");
  };
  auto ids = [](auto& req) { req.add_groupids(3); };
  auto config = [](auto& req) { req.mutable_config()->set_widesearch(true); };
  CheckPairs({Pair("AddAuthGroup", cmd::VL2_CMD_SET_AUTH_GROUP, *stub, &Stub::AddAuthGroup, &Stub::AddAuthGroupMulti,
                   groups),
              Pair("DeleteAuthGroup", cmd::VL2_CMD_DEL_AUTH_GROUP, *stub, &Stub::DeleteAuthGroup,
                   &Stub::DeleteAuthGroupMulti, ids),
              Pair("DeleteAllAuthGroup", cmd::VL2_CMD_DEL_AUTH_GROUP, *stub, &Stub::DeleteAllAuthGroup,
                   &Stub::DeleteAllAuthGroupMulti),
              Pair("SetConfig", cmd::VL2_CMD_SET_CONFIG, *stub, &Stub::SetConfig, &Stub::SetConfigMulti, config)},
             {.ok = *classic, .failing = *extended});
}

// Cameras that send short records, partial groups, more than a record, or
// nothing; and a device whose capability cannot be read.
TEST_F(FaceServiceTest, MisbehavingCameras) {
  qnex::face::ScanRequest scan;
  scan.set_deviceid(3101);
  qnex::face::ScanResponse scanned;
  Bytes record = ClassicFace();
  struct Case {
    Device* dev;
    std::size_t size;
    const char* error;  // prefix; none: accepted
  };
  const Case cases[] = {
      {classic.get(), face::VL2Face::kSize - 1, "Invalid face data"},
      {classic.get(), face::VL2Face::kSize + 8, nullptr},
      {classic.get(), 0, "Invalid face data"},
      {extended.get(), face::VL2FaceEx::kSize - 1, "Invalid face R8 data"},
      {extended.get(), face::VL2Face::kSize, nullptr},  // a classic record read as extended: cut, no error
  };
  for (const auto& c : cases) {
    Bytes reply = record;
    reply.resize(c.size, 0x55);
    Camera(*c.dev)->SetScan(reply);
    scan.set_deviceid(c.dev->State().ID());
    auto st = Call(*stub, &Stub::Scan, scan, &scanned);
    if (!c.error) {
      EXPECT_TRUE(st.ok()) << c.size << ": " << st.error_message();
      continue;
    }
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL) << c.size;
    EXPECT_EQ(st.error_message().rfind(c.error, 0), 0u) << st.error_message();
  }
  // A record that counts more than it holds is read up to its capacity.
  auto liar = std::make_unique<face::VL2Face>();
  liar->NumOfTemplate = 255;
  liar->ImageLen = 65535;
  Camera(*classic)->SetScan(util::record::Encode(*liar));
  scan.set_deviceid(3101);
  ASSERT_TRUE(Call(*stub, &Stub::Scan, scan, &scanned).ok());
  EXPECT_EQ(scanned.facedata().templates_size(), 30);
  EXPECT_EQ(scanned.facedata().imagedata().size(), 16384u);

  // Groups that end in a partial record.
  classic->On(cmd::VL2_CMD_GET_AUTH_GROUP, [](const Request&, tools::devsim::DeviceState&) {
    return Reply::WithPayload(Bytes(181, 0x41));
  });
  qnex::face::GetAuthGroupRequest get;
  get.set_deviceid(3101);
  qnex::face::GetAuthGroupResponse got;
  auto st = Call(*stub, &Stub::GetAuthGroup, get, &got);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message().rfind("Invalid auth group", 0), 0u) << st.error_message();

  // A camera that never answers an extraction: the time-out, then the link
  // serves the next call.
  extended->SetFault(cmd::VL2_CMD_EXTRACT_FACE_TEMPLATE, Fault{.noReply = true});
  qnex::face::ExtractRequest extract;
  extract.set_deviceid(3102);
  extract.set_imagedata("img");
  qnex::face::ExtractResponse extracted;
  st = Call(*stub, &Stub::Extract, extract, &extracted);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(),
            "Cannot extract face template: Cannot receive multiple async packets: Timeout for receiving async packets");
  extended->ClearFaults();
  ASSERT_TRUE(Call(*stub, &Stub::Extract, extract, &extracted).ok());

  // A device that answers the capability question with an error code (no
  // capability record) scans the classic record and cannot extract; the
  // answer is not kept, so each call asks again.
  auto opts = DeviceOptions(gw, 3103);
  Device mute(opts);
  mute.SetFault(tools::devsim::cmd::kGetCapability, Fault{.code = tools::devsim::kCodeInvalidParam});
  mute.State().SetCapabilities(ExtendedFaceCapabilities());
  ASSERT_TRUE(mute.Connect("127.0.0.1", gw.DevicePort()).has_value());
  ASSERT_TRUE(WaitStatus(gw, 3103, qnex::connect::TCP_CONNECTED));
  Camera(mute)->SetScan(ClassicFace());
  scan.set_deviceid(3103);
  ASSERT_TRUE(Call(*stub, &Stub::Scan, scan, &scanned).ok());
  EXPECT_EQ(scanned.facedata().flag(), 1u);
  EXPECT_EQ(scanned.facedata().templates(0).size(), face::VL2Face::kTemplateSize);
  extract.set_deviceid(3103);
  st = Call(*stub, &Stub::Extract, extract, &extracted);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "Only R8 support extraction");
  EXPECT_TRUE(mute.Requests(cmd::VL2_CMD_EXTRACT_FACE_TEMPLATE).empty());
  EXPECT_EQ(mute.Requests(tools::devsim::cmd::kGetCapability).size(), 2u) << "a failed read is not kept";

  // Once the device answers, its own record decides.
  mute.ClearFaults();
  ASSERT_TRUE(Call(*stub, &Stub::Extract, extract, &extracted).ok());
  EXPECT_EQ(mute.Requests(cmd::VL2_CMD_EXTRACT_FACE_TEMPLATE).size(), 1u);
  EXPECT_EQ(mute.Requests(tools::devsim::cmd::kGetCapability).size(), 3u);
}

}  // namespace
}  // namespace relvane::test
