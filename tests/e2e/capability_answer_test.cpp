// The capability question end to end: a device that answers it with an error
// code has no capability record and is served in the plain forms; a question
// that got no answer (a time-out, a link that closed, the call's own end)
// fails the call, and nothing of the call goes to the device.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proto/command/face/data/face.h"
#include "proto/command/maintenance/data/capability.h"
#include "proto/packet/cmd/cmd.h"
#include "service/auth/auth.grpc.pb.h"
#include "service/face/face.grpc.pb.h"
#include "service/user/user.grpc.pb.h"
#include "service/voip/voip.grpc.pb.h"
#include "tests/support/devices.h"
#include "tests/support/service_test.h"
#include "tools/devsim/face.h"
#include "tools/devsim/state.h"
#include "tools/devsim/user.h"
#include "util/record/record.h"

namespace relvane::test {
namespace {

using namespace std::chrono_literals;
using tools::devsim::Bytes;
using tools::devsim::Device;
using tools::devsim::Fault;
namespace cmd = proto::packet::cmd;
namespace devcmd = tools::devsim::cmd;

// Every feature a call may test for: a device that the gateway took for one
// with its record would be written in the extended forms.
Bytes EveryFeature() {
  auto caps = util::record::Decode<proto::command::maintenance::data::VL2DeviceCapabilities>(
      tools::devsim::DefaultCapabilities());
  EXPECT_TRUE(caps);
  caps->FeatureFlag |= 0x40 | 0x80;  // extended faces, extended VoIP
  EXPECT_TRUE(caps->ExtendedAuthSupported());
  return util::record::Encode(*caps);
}

// A classic face record of one template, as a camera scans it.
Bytes ClassicScan() {
  auto f = std::make_unique<proto::command::face::data::VL2Face>();
  f->FaceIndex = 1;
  f->NumOfTemplate = 1;
  f->Flag = 1;
  return util::record::Encode(*f);
}

// How the device answers the capability question.
struct Answer {
  const char* name;
  Fault fault;
  // The client's own deadline; the call ends while the question waits.
  std::optional<std::chrono::milliseconds> deadline;
  // An error code is the device's answer: the plain forms. Otherwise the
  // call fails with this status, naming the question.
  bool answered;
  grpc::StatusCode code = grpc::StatusCode::OK;
};

// A call that reads a feature of the device, what it sends, and what it
// gives when the device has no capability record.
struct Caller {
  const char* name;
  std::function<grpc::Status(grpc::ClientContext*, std::uint32_t id)> call;
  // The commands this call sends after its question, in either form.
  std::vector<std::uint16_t> commands;
  // Checks the answer and what the device received in the plain form.
  std::function<void(const grpc::Status&, Device&)> plain;
};

class CapabilityAnswerTest : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    face = qnex::face::Face::NewStub(gw.Channel());
    user = qnex::user::User::NewStub(gw.Channel());
    auth = qnex::auth::Auth::NewStub(gw.Channel());
    voip = qnex::voip::VOIP::NewStub(gw.Channel());
  }

  std::unique_ptr<qnex::face::Face::Stub> face;
  std::unique_ptr<qnex::user::User::Stub> user;
  std::unique_ptr<qnex::auth::Auth::Stub> auth;
  std::unique_ptr<qnex::voip::VOIP::Stub> voip;
};

std::size_t Count(const Device& dev, const std::vector<std::uint16_t>& commands) {
  std::size_t n = 0;
  for (auto c : commands) n += dev.Requests(c).size();
  return n;
}

TEST_F(CapabilityAnswerTest, AnErrorAnswerIsThePlainFormsAndNoAnswerFailsTheCall) {
  const Answer answers[] = {
      {"not supported (256)", Fault{.code = tools::devsim::kCodeNotSupported}, std::nullopt, true},
      {"invalid parameter", Fault{.code = tools::devsim::kCodeInvalidParam}, std::nullopt, true},
      {"a negative code", Fault{.code = 0xFFF0}, std::nullopt, true},
      {"no reply", Fault{.noReply = true}, std::nullopt, false, grpc::StatusCode::INTERNAL},
      {"link closed", Fault{.close = true}, std::nullopt, false, grpc::StatusCode::INTERNAL},
      {"call ended", Fault{.noReply = true}, 500ms, false, grpc::StatusCode::DEADLINE_EXCEEDED},
  };

  std::uint32_t scanFlag = 0;
  const Caller callers[] = {
      {"face Scan",
       [&](grpc::ClientContext* ctx, std::uint32_t id) {
         qnex::face::ScanRequest req;
         req.set_deviceid(id);
         qnex::face::ScanResponse resp;
         auto st = face->Scan(ctx, req, &resp);
         scanFlag = resp.facedata().flag();
         return st;
       },
       {cmd::VL2_CMD_SCAN_FACE},
       [&](const grpc::Status& st, Device& dev) {
         EXPECT_TRUE(st.ok()) << st.error_message();
         EXPECT_EQ(scanFlag, 1u) << "read as the classic record";
         EXPECT_EQ(dev.Requests(cmd::VL2_CMD_SCAN_FACE).size(), 1u);
       }},
      {"face Extract",
       [&](grpc::ClientContext* ctx, std::uint32_t id) {
         qnex::face::ExtractRequest req;
         req.set_deviceid(id);
         req.set_imagedata("img");
         qnex::face::ExtractResponse resp;
         return face->Extract(ctx, req, &resp);
       },
       {cmd::VL2_CMD_EXTRACT_FACE_TEMPLATE},
       [](const grpc::Status& st, Device& dev) {
         EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
         EXPECT_EQ(st.error_message(), "Only R8 support extraction");
         EXPECT_TRUE(dev.Requests(cmd::VL2_CMD_EXTRACT_FACE_TEMPLATE).empty());
       }},
      {"user Enroll",
       [&](grpc::ClientContext* ctx, std::uint32_t id) {
         qnex::user::EnrollRequest req;
         req.set_deviceid(id);
         auto* u = req.add_users();
         u->mutable_hdr()->set_id("carol");
         u->mutable_hdr()->set_numofface(1);
         auto* f = u->add_faces();
         f->set_index(0);
         f->add_templates(std::string(100, '\x31'));
         qnex::user::EnrollResponse resp;
         return user->Enroll(ctx, req, &resp);
       },
       {cmd::VL2_CMD_SET_USER},
       [](const grpc::Status& st, Device& dev) {
         EXPECT_TRUE(st.ok()) << st.error_message();
         auto sent = dev.Requests(cmd::VL2_CMD_SET_USER);
         ASSERT_EQ(sent.size(), 1u);
         auto sections = tools::devsim::SectionsOf(sent[0].payload);
         ASSERT_EQ(sections.size(), 1u);
         for (const auto& [bit, size] : sections[0]) EXPECT_NE(bit, 0x800u) << "an extended face section went out";
         EXPECT_TRUE(dev.State().Slot<tools::devsim::UserStore>()->Decode("carol"));
       }},
      {"auth GetConfig",
       [&](grpc::ClientContext* ctx, std::uint32_t id) {
         qnex::auth::GetConfigRequest req;
         req.set_deviceid(id);
         qnex::auth::GetConfigResponse resp;
         return auth->GetConfig(ctx, req, &resp);
       },
       {cmd::VL2_CMD_GET_CONFIG, cmd::VL2_CMD_GET_CONFIG_EX},
       [](const grpc::Status& st, Device& dev) {
         EXPECT_TRUE(st.ok()) << st.error_message();
         EXPECT_EQ(dev.Requests(cmd::VL2_CMD_GET_CONFIG).size(), 1u);
         EXPECT_TRUE(dev.Requests(cmd::VL2_CMD_GET_CONFIG_EX).empty());
       }},
      {"voip SetConfig",
       [&](grpc::ClientContext* ctx, std::uint32_t id) {
         qnex::voip::SetConfigRequest req;
         req.set_deviceid(id);
         req.mutable_config()->set_serverurl("sip.example.test");
         qnex::voip::SetConfigResponse resp;
         return voip->SetConfig(ctx, req, &resp);
       },
       {cmd::VL2_CMD_SET_CONFIG, cmd::VL2_CMD_SET_CONFIG_EX, cmd::VL2_CMD_GET_CONFIG, cmd::VL2_CMD_GET_CONFIG_EX},
       [](const grpc::Status& st, Device& dev) {
         EXPECT_TRUE(st.ok()) << st.error_message();
         EXPECT_FALSE(dev.Requests(cmd::VL2_CMD_SET_CONFIG).empty());
         EXPECT_TRUE(dev.Requests(cmd::VL2_CMD_SET_CONFIG_EX).empty());
         EXPECT_TRUE(dev.Requests(cmd::VL2_CMD_GET_CONFIG_EX).empty());
         EXPECT_TRUE(dev.State().Config(tools::devsim::ConfigSpace::kNormal, 0x40000)) << "the legacy VoIP record";
       }},
  };

  std::uint32_t id = 3500;
  for (const auto& a : answers) {
    for (const auto& c : callers) {
      SCOPED_TRACE(std::string(a.name) + ", " + c.name);
      // A device of its own for each case: a new link, asked afresh.
      auto dev = std::make_unique<Device>(DeviceOptions(gw, ++id));
      dev->State().SetCapabilities(EveryFeature());
      dev->State().Slot<tools::devsim::FaceStore>()->SetScan(ClassicScan());
      auto faultOnce = a.fault;
      faultOnce.times = 1;
      dev->SetFault(devcmd::kGetCapability, faultOnce);
      ASSERT_TRUE(dev->Connect("127.0.0.1", gw.DevicePort()));
      ASSERT_TRUE(WaitConnected(gw, {dev.get()}));

      auto ctx = Ctx(a.deadline.value_or(20s));
      const auto st = c.call(ctx.get(), id);
      ASSERT_EQ(dev->Requests(devcmd::kGetCapability).size(), 1u) << "asked once";
      if (a.answered) {
        c.plain(st, *dev);
        // The answer is the link's: a second call does not ask again.
        auto again = Ctx();
        (void)c.call(again.get(), id);
        EXPECT_EQ(dev->Requests(devcmd::kGetCapability).size(), 1u) << "the device's answer is kept for its link";
        continue;
      }
      EXPECT_EQ(st.error_code(), a.code) << st.error_message();
      if (a.code == grpc::StatusCode::INTERNAL) {
        EXPECT_EQ(st.error_message().rfind("Cannot get device capability: ", 0), 0u) << st.error_message();
      }
      // Nothing of the call went out, in either form, also later.
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(Count(*dev, c.commands), 0u) << "sent after a question that got no answer";
      if (a.fault.close) continue;
      // A failed question is not kept: the next call asks again, and the
      // device's record then decides (the extended forms).
      dev->ClearFaults();
      auto again = Ctx();
      (void)c.call(again.get(), id);
      EXPECT_EQ(dev->Requests(devcmd::kGetCapability).size(), 2u) << "no answer is kept";
    }
  }
}

}  // namespace
}  // namespace relvane::test
