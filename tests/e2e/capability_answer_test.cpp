// The capability question end to end. A record is kept for the link and
// decides; an answer without one (an error code, busy included, or a reply
// too short to be a record) serves the call that asked in the plain forms,
// keeps nothing, and the next call asks again; a question that got no answer
// (a time-out, a link that closed, the call's own end) fails the call, and
// nothing of the call goes to the device.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "gateway/service/multi.h"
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

// The record cut short: the feature bits are there, but no record can be
// read from it.
Bytes ShortRecord() {
  auto record = EveryFeature();
  record.resize(80);
  return record;
}

// How the device answers the capability question.
struct Answer {
  const char* name;
  // Its `times` is how many questions it answers so (-1: every one); the
  // device's record answers the rest.
  Fault fault;
  // The client's own deadline; the call ends while the question waits.
  std::optional<std::chrono::milliseconds> deadline;
  // An answer without a record: the plain forms for the call that asked.
  // Otherwise the call fails with this status, naming the question.
  bool answered;
  grpc::StatusCode code = grpc::StatusCode::OK;
};

// A call that reads a feature of the device, what it sends, and what it
// gives in either form. The checks read the device's request log since the
// call began.
struct Caller {
  const char* name;
  DeviceCallIn call;
  // The commands this call sends after its question, in either form.
  std::vector<std::uint16_t> commands;
  // Checks the answer and what the device received in the plain form, and
  // in the extended forms its record gives.
  std::function<void(const grpc::Status&, Device&)> plain;
  std::function<void(const grpc::Status&, Device&)> extended;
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

TEST_F(CapabilityAnswerTest, OnlyARecordIsKeptAnAnswerWithoutOneIsThePlainFormsNoAnswerFailsTheCall) {
  const auto once = [](Fault f) {
    f.times = 1;
    return f;
  };
  const Answer answers[] = {
      {"busy once", once(Fault{.code = tools::devsim::kCodeBusy}), std::nullopt, true},
      {"not supported (256) once", once(Fault{.code = tools::devsim::kCodeNotSupported}), std::nullopt, true},
      {"not supported (256) always", Fault{.code = tools::devsim::kCodeNotSupported}, std::nullopt, true},
      {"invalid parameter once", once(Fault{.code = tools::devsim::kCodeInvalidParam}), std::nullopt, true},
      {"a negative code once", once(Fault{.code = 0xFFF0}), std::nullopt, true},
      {"an 80-byte record once", once(Fault{.payload = ShortRecord()}), std::nullopt, true},
      {"an 80-byte record always", Fault{.payload = ShortRecord()}, std::nullopt, true},
      {"no reply", once(Fault{.noReply = true}), std::nullopt, false, grpc::StatusCode::INTERNAL},
      {"link closed", once(Fault{.close = true}), std::nullopt, false, grpc::StatusCode::INTERNAL},
      {"call ended", once(Fault{.noReply = true}), 500ms, false, grpc::StatusCode::DEADLINE_EXCEEDED},
  };

  std::uint32_t scanFlag = 0;
  const auto scanned = [&](bool extended) {
    return [&, extended](const grpc::Status& st, Device& dev) {
      EXPECT_TRUE(st.ok()) << st.error_message();
      EXPECT_EQ((scanFlag & qnex::face::VL2_FACE_FLAG_EX) != 0, extended)
          << "read as the " << (extended ? "extended" : "classic") << " record";
      EXPECT_EQ(dev.Requests(cmd::VL2_CMD_SCAN_FACE).size(), 1u);
    };
  };
  // One command of the pair went out, once, and not the other.
  const auto sentOnly = [](std::uint16_t sent, std::uint16_t notSent) {
    return [=](const grpc::Status& st, Device& dev) {
      EXPECT_TRUE(st.ok()) << st.error_message();
      EXPECT_EQ(dev.Requests(sent).size(), 1u);
      EXPECT_TRUE(dev.Requests(notSent).empty());
    };
  };
  const auto enrolled = [](bool extended) {
    return [=](const grpc::Status& st, Device& dev) {
      EXPECT_TRUE(st.ok()) << st.error_message();
      auto sent = dev.Requests(cmd::VL2_CMD_SET_USER);
      ASSERT_EQ(sent.size(), 1u);
      auto sections = tools::devsim::SectionsOf(sent[0].payload);
      ASSERT_EQ(sections.size(), 1u);
      bool faceEx = false;
      for (const auto& [bit, size] : sections[0]) faceEx = faceEx || bit == 0x800u;
      EXPECT_EQ(faceEx, extended) << "the extended face section";
      EXPECT_TRUE(dev.State().Slot<tools::devsim::UserStore>()->Decode("carol"));
    };
  };
  // The VoIP record written in one form only, and stored by the device.
  const auto voipStored = [](bool extended) {
    return [=](const grpc::Status& st, Device& dev) {
      EXPECT_TRUE(st.ok()) << st.error_message();
      const auto set = extended ? cmd::VL2_CMD_SET_CONFIG_EX : cmd::VL2_CMD_SET_CONFIG;
      const auto otherSet = extended ? cmd::VL2_CMD_SET_CONFIG : cmd::VL2_CMD_SET_CONFIG_EX;
      const auto otherGet = extended ? cmd::VL2_CMD_GET_CONFIG : cmd::VL2_CMD_GET_CONFIG_EX;
      EXPECT_FALSE(dev.Requests(set).empty());
      EXPECT_TRUE(dev.Requests(otherSet).empty());
      EXPECT_TRUE(dev.Requests(otherGet).empty());
      EXPECT_TRUE(extended ? dev.State().Config(tools::devsim::ConfigSpace::kExtended, 0x100)
                           : dev.State().Config(tools::devsim::ConfigSpace::kNormal, 0x40000))
          << "the " << (extended ? "extended" : "legacy") << " VoIP record";
    };
  };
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
       {cmd::VL2_CMD_SCAN_FACE}, scanned(false), scanned(true)},
      {"face Extract",
       OnDeviceIn(*face, &qnex::face::Face::Stub::Extract, "imageData: 'img'"),
       {cmd::VL2_CMD_EXTRACT_FACE_TEMPLATE},
       [](const grpc::Status& st, Device& dev) {
         EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
         EXPECT_EQ(st.error_message(), "Only R8 support extraction");
         EXPECT_TRUE(dev.Requests(cmd::VL2_CMD_EXTRACT_FACE_TEMPLATE).empty());
       },
       [](const grpc::Status& st, Device& dev) {
         EXPECT_TRUE(st.ok()) << st.error_message();
         EXPECT_EQ(dev.Requests(cmd::VL2_CMD_EXTRACT_FACE_TEMPLATE).size(), 1u);
       }},
      {"user Enroll",
       [&](grpc::ClientContext* ctx, std::uint32_t id) {
         qnex::user::EnrollRequest req;
         req.set_deviceid(id);
         req.set_overwrite(true);
         auto* u = req.add_users();
         u->mutable_hdr()->set_id("carol");
         u->mutable_hdr()->set_numofface(2);
         auto* f = u->add_faces();
         f->set_index(0);
         f->add_templates(std::string(100, '\x31'));
         auto* ex = u->add_faces();
         ex->set_index(1);
         ex->set_flag(qnex::face::VL2_FACE_FLAG_EX);
         ex->add_templates(std::string(552, '\x32'));
         qnex::user::EnrollResponse resp;
         return user->Enroll(ctx, req, &resp);
       },
       {cmd::VL2_CMD_SET_USER}, enrolled(false), enrolled(true)},
      {"auth GetConfig",
       OnDeviceIn(*auth, &qnex::auth::Auth::Stub::GetConfig),
       {cmd::VL2_CMD_GET_CONFIG, cmd::VL2_CMD_GET_CONFIG_EX},
       sentOnly(cmd::VL2_CMD_GET_CONFIG, cmd::VL2_CMD_GET_CONFIG_EX),
       sentOnly(cmd::VL2_CMD_GET_CONFIG_EX, cmd::VL2_CMD_GET_CONFIG)},
      {"auth SetConfig",
       OnDeviceIn(*auth, &qnex::auth::Auth::Stub::SetConfig, "config { matchTimeout: 5 }"),
       {cmd::VL2_CMD_SET_CONFIG, cmd::VL2_CMD_SET_CONFIG_EX},
       sentOnly(cmd::VL2_CMD_SET_CONFIG, cmd::VL2_CMD_SET_CONFIG_EX),
       sentOnly(cmd::VL2_CMD_SET_CONFIG_EX, cmd::VL2_CMD_SET_CONFIG)},
      {"voip SetConfig",
       OnDeviceIn(*voip, &qnex::voip::VOIP::Stub::SetConfig, "config { serverURL: 'sip.example.test' }"),
       {cmd::VL2_CMD_SET_CONFIG, cmd::VL2_CMD_SET_CONFIG_EX, cmd::VL2_CMD_GET_CONFIG, cmd::VL2_CMD_GET_CONFIG_EX},
       voipStored(false), voipStored(true)},
  };

  std::uint32_t id = 3500;
  for (const auto& a : answers) {
    for (const auto& c : callers) {
      SCOPED_TRACE(std::string(a.name) + ", " + c.name);
      // A device of its own for each case: a new link, asked afresh.
      auto dev = std::make_unique<Device>(DeviceOptions(gw, ++id));
      dev->State().SetCapabilities(EveryFeature());
      dev->State().Slot<tools::devsim::FaceStore>()->SetScan(ClassicScan());
      dev->SetFault(devcmd::kGetCapability, a.fault);
      ASSERT_TRUE(dev->Connect("127.0.0.1", gw.DevicePort()));
      ASSERT_TRUE(WaitConnected(gw, {dev.get()}));
      // One call, what the device received, and how often it was asked.
      const auto round = [&](std::optional<std::chrono::milliseconds> deadline) {
        dev->ClearLog();
        auto ctx = Ctx(deadline.value_or(20s));
        auto st = c.call(ctx.get(), id);
        return std::pair{st, dev->Requests(devcmd::kGetCapability).size()};
      };

      auto [st, asked] = round(a.deadline);
      EXPECT_EQ(asked, 1u) << "asked once";
      if (a.answered) {
        c.plain(st, *dev);
        EXPECT_TRUE(gw.WaitForLog(fmt::format("[devID:{}] Not found", id)));
        // Nothing was kept: the next call asks again, and the device's
        // answer decides for it.
        std::tie(st, asked) = round(std::nullopt);
        EXPECT_EQ(asked, 1u) << "an answer without a record is not kept";
        if (a.fault.times < 0) {
          c.plain(st, *dev);
          continue;
        }
        c.extended(st, *dev);
        // A record is kept for the link.
        std::tie(st, asked) = round(std::nullopt);
        EXPECT_EQ(asked, 0u) << "the record is kept for its link";
        c.extended(st, *dev);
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
      std::tie(st, asked) = round(std::nullopt);
      EXPECT_EQ(asked, 1u) << "no answer is kept";
      c.extended(st, *dev);
    }
  }
}

// The VoIP Multi split by the devices' answers: a device that answers
// without a record is in neither group, is written nothing and gets "Not
// found"; the next call asks it again and writes it in its record's form.
TEST_F(CapabilityAnswerTest, TheVoipMultiSplitWritesADeviceWithoutARecordNothing) {
  constexpr std::uint32_t kBusyOnce = 3701, kRefuses = 3702, kExtended = 3703, kLegacy = 3704, kShort = 3705,
                          kAbsent = 3799;
  struct Dev {
    std::uint32_t id;
    Bytes record;
    std::optional<Fault> fault;
  };
  const Dev made[] = {
      {kBusyOnce, EveryFeature(), Fault{.code = tools::devsim::kCodeBusy, .times = 1}},
      {kRefuses, EveryFeature(), Fault{.code = tools::devsim::kCodeNotSupported}},
      {kExtended, EveryFeature(), std::nullopt},
      {kLegacy, tools::devsim::DefaultCapabilities(), std::nullopt},
      {kShort, ShortRecord(), std::nullopt},
  };
  std::map<std::uint32_t, std::unique_ptr<Device>> devs;
  for (const auto& d : made) {
    auto dev = std::make_unique<Device>(DeviceOptions(gw, d.id));
    dev->State().SetCapabilities(d.record);
    if (d.fault) dev->SetFault(devcmd::kGetCapability, *d.fault);
    ASSERT_TRUE(dev->Connect("127.0.0.1", gw.DevicePort()));
    devs[d.id] = std::move(dev);
  }
  for (const auto& [id, dev] : devs) ASSERT_TRUE(WaitConnected(gw, {dev.get()})) << id;

  enum class Got { kNothing, kLegacy, kExtended };
  struct Round {
    std::map<std::uint32_t, Got> written;
    std::map<std::uint32_t, std::size_t> asked;
    std::vector<std::uint32_t> notFound;  // in request order
    const char* status;
  };
  const Round rounds[] = {
      {{{kBusyOnce, Got::kNothing},
        {kRefuses, Got::kNothing},
        {kExtended, Got::kExtended},
        {kLegacy, Got::kLegacy},
        {kShort, Got::kNothing}},
       {{kBusyOnce, 1}, {kRefuses, 1}, {kExtended, 1}, {kLegacy, 1}, {kShort, 1}},
       {kBusyOnce, kAbsent, kRefuses, kShort},
       "2 successes, 4 failures"},
      // The busy device answers with its record now; the records are kept.
      {{{kBusyOnce, Got::kExtended},
        {kRefuses, Got::kNothing},
        {kExtended, Got::kExtended},
        {kLegacy, Got::kLegacy},
        {kShort, Got::kNothing}},
       {{kBusyOnce, 1}, {kRefuses, 1}, {kExtended, 0}, {kLegacy, 0}, {kShort, 1}},
       {kAbsent, kRefuses, kShort},
       "3 successes, 3 failures"},
  };
  int n = 0;
  for (const auto& r : rounds) {
    SCOPED_TRACE(fmt::format("round {}", ++n));
    for (auto& [id, dev] : devs) dev->ClearLog();
    qnex::voip::SetConfigMultiRequest req;
    for (auto id : {kBusyOnce, kAbsent, kRefuses, kExtended, kLegacy, kShort}) req.add_deviceids(id);
    req.mutable_config()->set_serverurl("sip.example.test");
    qnex::voip::SetConfigMultiResponse resp;
    auto ctx = Ctx();
    auto st = voip->SetConfigMulti(ctx.get(), req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(st.error_message(), r.status);
    auto detail = gateway::service::GetMultiError(st);
    ASSERT_TRUE(detail.has_value());
    std::vector<std::uint32_t> notFound;
    for (const auto& e : detail->deviceerrors()) {
      EXPECT_EQ(e.code(), 5) << e.deviceid() << ": " << e.msg();
      EXPECT_EQ(e.msg(), "Not found") << e.deviceid();
      notFound.push_back(e.deviceid());
    }
    EXPECT_EQ(notFound, r.notFound);

    for (const auto& [id, got] : r.written) {
      SCOPED_TRACE(id);
      auto& dev = *devs.at(id);
      EXPECT_EQ(dev.Requests(devcmd::kGetCapability).size(), r.asked.at(id));
      EXPECT_EQ(dev.Requests(cmd::VL2_CMD_SET_CONFIG_EX).size(), got == Got::kExtended ? 1u : 0u);
      EXPECT_EQ(dev.Requests(cmd::VL2_CMD_SET_CONFIG).size(), got == Got::kLegacy ? 1u : 0u);
      EXPECT_TRUE(dev.Requests(cmd::VL2_CMD_GET_CONFIG).empty());
      EXPECT_TRUE(dev.Requests(cmd::VL2_CMD_GET_CONFIG_EX).empty());
    }
  }
  EXPECT_TRUE(gw.WaitForLog(fmt::format("[devID:{}] Not found", kRefuses)));
}

}  // namespace
}  // namespace relvane::test
