// Every domain the master can drive, end to end: the real gateway under a
// master double, simulated devices, and each wrapped command checked field
// by field against the same call made by an RPC client over TLS.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/client_unary_call.h>

#include "gateway/master/response/response.h"
#include "gateway/service/multi.h"
#include "service/access/access.pb.h"
#include "service/auth/auth.pb.h"
#include "service/display/display.pb.h"
#include "service/network/network.pb.h"
#include "service/rs485/rs485.pb.h"
#include "service/operator/operator.pb.h"
#include "service/schedule/schedule.pb.h"
#include "service/time/time.pb.h"
#include "service/user/user.pb.h"
#include "service/wiegand/wiegand.pb.h"
#include "service/zone/zone.pb.h"
#include "tests/support/devices.h"
#include "tests/support/master.h"

namespace relvane::test {
namespace {

namespace pb = google::protobuf;
using google::protobuf::util::MessageDifferencer;

// Sets the fields of a request other than its device ids; `got` is what the
// domain's single-device command answered.
using Fill = std::function<void(pb::Message& req, const pb::Message& got)>;

// A domain under test: one command on a single device (its request names
// the device in `deviceID` when it has that field) and, unless the domain
// has none, one command on several devices.
struct DomainCase {
  std::string_view service;
  std::string_view single;
  std::string_view singleText;  // what the master's error replies begin with
  std::string_view multi = {};
  std::string_view multiText = {};
  Fill fill = {};
};

const pb::MethodDescriptor& methodOf(std::string_view service, std::string_view method) {
  const auto* s = pb::DescriptorPool::generated_pool()->FindServiceByName(std::string(service));
  EXPECT_NE(s, nullptr) << service;
  const auto* m = s->FindMethodByName(std::string(method));
  EXPECT_NE(m, nullptr) << service << "." << method;
  return *m;
}

std::unique_ptr<pb::Message> newMessage(const pb::Descriptor* type) {
  return std::unique_ptr<pb::Message>(pb::MessageFactory::generated_factory()->GetPrototype(type)->New());
}

// Copies the `config` the single command read into the multi request, so
// the devices get back what they hold.
void copyConfig(pb::Message& req, const pb::Message& got) {
  const auto* to = req.GetDescriptor()->FindFieldByName("config");
  const auto* from = got.GetDescriptor()->FindFieldByName("config");
  ASSERT_TRUE(to != nullptr && from != nullptr) << req.GetTypeName();
  req.GetReflection()->MutableMessage(&req, to)->CopyFrom(got.GetReflection()->GetMessage(got, from));
}

class MasterDomainsTest : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kFirst = 8101, kSecond = 8102, kMissing = 8199;

  void SetUp() override {
    link = std::make_unique<Linked>();
    AllowAll(gw());
    ASSERT_TRUE(link->master.WaitSession());
    first = ConnectDevice(gw(), kFirst);
    second = ConnectDevice(gw(), kSecond, 2, /*tls=*/true);
    ASSERT_TRUE(WaitStatus(gw(), kFirst, qnex::connect::TCP_CONNECTED));
    ASSERT_TRUE(WaitStatus(gw(), kSecond, qnex::connect::TLS_CONNECTED));
  }

  Gateway& gw() { return link->gw; }

  // The same method called by an RPC client.
  grpc::Status viaRPC(const pb::MethodDescriptor& m, const pb::Message& req, pb::Message* resp) {
    const std::string path = "/" + m.service()->full_name() + "/" + m.name();
    auto channel = gw().Channel();
    grpc::internal::RpcMethod method(path.c_str(), grpc::internal::RpcMethod::NORMAL_RPC, channel);
    auto ctx = Ctx();
    return grpc::internal::BlockingUnaryCall<pb::Message, pb::Message>(channel.get(), method, ctx.get(), req, resp);
  }

  // Sends `req` wrapped by the master with `ids` as the command's devices,
  // and over RPC with `ids` as its own device list when the method acts on
  // several devices. The master's reply holds what the RPC answered: the
  // same response, or code 13 with `text`, the status and the per-device
  // errors of its detail. Returns the RPC's status and response.
  grpc::Status expectSame(const pb::MethodDescriptor& m, const pb::Message& req, const std::vector<std::uint32_t>& ids,
                          std::string_view text, std::unique_ptr<pb::Message>* got = nullptr) {
    auto rpcReq = newMessage(m.input_type());
    rpcReq->CopyFrom(req);
    const bool multi = m.name().ends_with("Multi");
    if (multi) {
      const auto* f = rpcReq->GetDescriptor()->FindFieldByName("deviceIDs");
      rpcReq->GetReflection()->ClearField(rpcReq.get(), f);
      for (auto id : ids) rpcReq->GetReflection()->AddUInt32(rpcReq.get(), f, id);
    }
    auto rpcResp = newMessage(m.output_type());
    grpc::Status st = viaRPC(m, *rpcReq, rpcResp.get());

    auto reply = link->master.Call(Wrap(req, ids));
    EXPECT_TRUE(reply.has_value());
    if (!reply) return st;
    if (st.ok()) {
      auto viaMaster = newMessage(m.output_type());
      EXPECT_TRUE(ResponseOf(*reply, viaMaster.get())) << reply->response().type_url();
      EXPECT_TRUE(MessageDifferencer::Equals(*viaMaster, *rpcResp))
          << "master: " << viaMaster->ShortDebugString() << "\nRPC: " << rpcResp->ShortDebugString();
    } else {
      auto e = ErrorOf(*reply);
      EXPECT_TRUE(e.has_value()) << reply->response().type_url();
      if (!e) return st;
      EXPECT_EQ(e->code(), 13);
      EXPECT_EQ(WithoutSequence(e->msg()), WithoutSequence(std::string(text) + ": " + gateway::master::StatusText(st)));
      auto detail = gateway::service::GetMultiError(st);
      EXPECT_EQ(e->deviceerrors_size(), detail ? detail->deviceerrors_size() : 0);
      for (int i = 0; detail && i < std::min(e->deviceerrors_size(), detail->deviceerrors_size()); ++i) {
        EXPECT_TRUE(MessageDifferencer::Equals(e->deviceerrors(i), detail->deviceerrors(i)))
            << e->deviceerrors(i).ShortDebugString();
      }
    }
    if (got) *got = std::move(rpcResp);
    return st;
  }

  // The single command on the first device and on a device that is not
  // connected; the multi command on both devices with and without a missing
  // one. What the single command read fills the multi request.
  void checkDomain(const DomainCase& c) {
    SCOPED_TRACE(std::string(c.service));
    const auto& single = methodOf(c.service, c.single);
    auto req = newMessage(single.input_type());
    const auto* idField = req->GetDescriptor()->FindFieldByName("deviceID");
    if (idField != nullptr) req->GetReflection()->SetUInt32(req.get(), idField, kFirst);
    std::unique_ptr<pb::Message> got;
    auto st = expectSame(single, *req, {kFirst, kSecond}, c.singleText, &got);
    ASSERT_TRUE(st.ok()) << c.single << ": " << st.error_message();
    if (idField != nullptr) {
      req->GetReflection()->SetUInt32(req.get(), idField, kMissing);
      EXPECT_EQ(expectSame(single, *req, {kFirst}, c.singleText).error_code(), grpc::StatusCode::NOT_FOUND);
    }
    if (c.multi.empty()) return;

    const auto& multi = methodOf(c.service, c.multi);
    auto mreq = newMessage(multi.input_type());
    if (c.fill) c.fill(*mreq, *got);
    // The request's own list is the command's to replace.
    mreq->GetReflection()->AddUInt32(mreq.get(), mreq->GetDescriptor()->FindFieldByName("deviceIDs"), kMissing + 1);
    st = expectSame(multi, *mreq, {kFirst, kSecond, kMissing}, c.multiText);
    EXPECT_EQ(st.error_message(), "2 successes, 1 failures") << c.multi;
    st = expectSame(multi, *mreq, {kFirst, kSecond}, c.multiText);
    EXPECT_TRUE(st.ok()) << c.multi << ": " << st.error_message();
    // An empty command list empties the request's: whatever the
    // implementation makes of no devices, the master hears the same.
    expectSame(multi, *mreq, {}, c.multiText);
  }

  // What both devices hold afterwards, read by an RPC client.
  template <typename Req, typename Resp>
  void expectOnBoth(std::string_view service, std::string_view method, const std::function<bool(const Resp&)>& holds) {
    for (auto id : {kFirst, kSecond}) {
      Req req;
      req.set_deviceid(id);
      Resp resp;
      ASSERT_TRUE(viaRPC(methodOf(service, method), req, &resp).ok()) << id;
      EXPECT_TRUE(holds(resp)) << id << ": " << resp.ShortDebugString();
    }
  }

  std::unique_ptr<Linked> link;
  std::unique_ptr<tools::devsim::Device> first, second;
};

TEST_F(MasterDomainsTest, ConnectionDeviceEventAndAttendanceDomainsAnswerLikeTheirRPCs) {
  const std::vector<DomainCase> cases = {
      {"qnex.event.Event", "GetLog", "Cannot get log", "EnableMonitoringMulti", "Cannot enable monitoring"},
      {"qnex.tna.TNA", "GetConfig", "Cannot get config", "SetConfigMulti", "Cannot set config multi", copyConfig},
      {"qnex.thermal.Thermal", "GetConfig", "Cannot get config", "SetConfigMulti", "Cannot set config multi",
       copyConfig},
      // Last: they lock the devices and change how they connect.
      {"qnex.connect.Connect", "GetDeviceList", "Cannot get device list", "SetConnectionModeMulti",
       "Cannot set connection mode multi",
       [](pb::Message& req, const pb::Message&) {
         dynamic_cast<qnex::connect::SetConnectionModeMultiRequest&>(req).set_connectionmode(
             qnex::connect::SERVER_TO_DEVICE);
       }},
      {"qnex.device.Device", "GetInfo", "Cannot get device info", "LockMulti", "Cannot lock"},
  };
  for (const auto& c : cases) checkDomain(c);
  EXPECT_TRUE(first->State().Locked() && second->State().Locked()) << "the command's devices were locked";
}

TEST_F(MasterDomainsTest, CredentialAndUserDomainsAnswerLikeTheirRPCs) {
  const std::vector<DomainCase> cases = {
      {"qnex.card.Card", "GetConfig", "Cannot get config", "SetConfigMulti", "Cannot set config multi", copyConfig},
      {"qnex.finger.Finger", "GetConfig", "Cannot get config", "SetConfigMulti", "Cannot set config multi",
       copyConfig},
      {"qnex.face.Face", "GetConfig", "Cannot get config", "SetConfigMulti", "Cannot set config multi", copyConfig},
      {"qnex.user.User", "GetStatistic", "Cannot get user statistic", "EnrollMulti", "Cannot enroll users",
       [](pb::Message& req, const pb::Message&) {
         auto& enroll = dynamic_cast<qnex::user::EnrollMultiRequest&>(req);
         enroll.set_overwrite(true);  // each command is sent twice
         auto* u = enroll.add_users();
         u->mutable_hdr()->set_id("4711");
       }},
  };
  for (const auto& c : cases) checkDomain(c);
  // The user the master enrolled is on both devices.
  expectOnBoth<qnex::user::GetListRequest, qnex::user::GetListResponse>("qnex.user.User", "GetList", [](const auto& r) {
    return std::ranges::any_of(r.hdrs(), [](const auto& h) { return h.id() == "4711"; });
  });
}

TEST_F(MasterDomainsTest, SettingsDomainsAnswerLikeTheirRPCs) {
  const std::vector<DomainCase> cases = {
      {"qnex.auth.Auth", "GetConfig", "Cannot get config", "SetConfigMulti", "Cannot set config multi", copyConfig},
      {"qnex.display.Display", "GetConfig", "Cannot get config", "SetConfigMulti", "Cannot set config multi",
       [](pb::Message& req, const pb::Message& got) {
         copyConfig(req, got);
         dynamic_cast<qnex::display::SetConfigMultiRequest&>(req).mutable_config()->set_msgtimeout(2000);
       }},
      {"qnex.system.System", "GetConfig", "Cannot get config", "SetConfigMulti", "Cannot set config multi",
       copyConfig},
      {"qnex.status.Status", "GetConfig", "Cannot get config", "SetConfigMulti", "Cannot set config multi",
       copyConfig},
      {"qnex.time.Time", "Get", "Cannot get time", "SetMulti", "Cannot set time multi",
       [](pb::Message& req, const pb::Message& got) {
         dynamic_cast<qnex::time::SetMultiRequest&>(req).set_gmttime(
             dynamic_cast<const qnex::time::GetResponse&>(got).gmttime() + 60);
       }},
      {"qnex.operator.Operator", "GetList", "Cannot get list", "AddMulti", "Cannot add multi",
       [](pb::Message& req, const pb::Message&) {
         auto* op = dynamic_cast<qnex::operator_::AddMultiRequest&>(req).add_operators();
         op->set_userid("31");
         op->set_level(qnex::auth::OPERATOR_LEVEL_ADMIN);
       }},
  };
  for (const auto& c : cases) checkDomain(c);
  // A configuration the implementation refuses before looking any device
  // up: an error without per-device errors.
  qnex::display::SetConfigMultiRequest refused;
  refused.mutable_config()->set_msgtimeout(100);
  EXPECT_EQ(expectSame(methodOf("qnex.display.Display", "SetConfigMulti"), refused, {kFirst, kSecond},
                       "Cannot set config multi")
                .error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);
  // The operator the master added is on both devices.
  expectOnBoth<qnex::operator_::GetListRequest, qnex::operator_::GetListResponse>(
      "qnex.operator.Operator", "GetList",
      [](const auto& r) { return std::ranges::any_of(r.operators(), [](const auto& o) { return o.userid() == "31"; }); });

}

TEST_F(MasterDomainsTest, AccessControlDomainsAnswerLikeTheirRPCs) {
  const std::vector<DomainCase> cases = {
      {"qnex.access.Access", "GetList", "Cannot get list", "AddMulti", "Cannot add multi",
       [](pb::Message& req, const pb::Message&) {
         auto* g = dynamic_cast<qnex::access::AddMultiRequest&>(req).add_groups();
         g->set_id(7);
         g->set_name("lobby");
       }},
      {"qnex.action.TriggerAction", "GetConfig", "Cannot get config", "SetConfigMulti", "Cannot set config multi",
       copyConfig},
      // Doors and lifts act on the device their request names alone.
      {"qnex.door.Door", "GetList", "Cannot get list"},
      {"qnex.lift.Lift", "GetList", "Cannot get list"},
      {"qnex.schedule.Schedule", "GetHolidayList", "Cannot get holiday list", "DeleteAllHolidayMulti",
       "Cannot delete all holiday multi"},
  };
  for (const auto& c : cases) checkDomain(c);
  // The access group the master added is on both devices.
  expectOnBoth<qnex::access::GetListRequest, qnex::access::GetListResponse>(
      "qnex.access.Access", "GetList", [](const auto& r) {
        return std::ranges::any_of(r.groups(), [](const auto& g) { return g.id() == 7 && g.name() == "lobby"; });
      });
}

TEST_F(MasterDomainsTest, ZoneDomainsAnswerLikeTheirRPCs) {
  // Each kind in turn: a zone added, read, alarmed and its status read; the
  // kind's own commands; the three ways a zone command fails (refused by
  // the service, device not connected, refused by the device); every zone
  // deleted. The requests name the first device, the master's commands list
  // both: a zone command acts on the device of its request alone.
  struct Step {
    std::string_view method, text, errorText;
    grpc::StatusCode code = grpc::StatusCode::OK;
  };
  struct ZoneCase {
    std::string_view service;
    std::vector<Step> own;
  };
  const std::vector<Step> clear = {
      {"Clear", R"(zoneID: 3 userIDs: ["7"])", "Cannot clear"},
      {"ClearAll", "zoneID: 3", "Cannot clear all"},
  };
  const std::vector<ZoneCase> kinds = {
      {"qnex.apb_zone.APBZone", clear},
      {"qnex.timed_apb_zone.TimedAPBZone", clear},
      {"qnex.fire_zone.FireAlarmZone", {}},
      {"qnex.intrusion_zone.IntrusionAlarmZone", {{"SetArm", "zoneIDs: [3] armed: true", "Cannot set arm"}}},
      {"qnex.interlock_zone.InterlockZone", {}},
      {"qnex.lock_zone.LockZone", {}},
      {"qnex.lift_zone.LiftZone", {}},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(std::string(kind.service));
    // Runs one step on `device`; returns what the RPC answered.
    auto run = [&](const Step& s, std::uint32_t device = kFirst) {
      const auto& m = methodOf(kind.service, s.method);
      auto req = newMessage(m.input_type());
      EXPECT_TRUE(pb::TextFormat::ParseFromString(std::string(s.text), req.get())) << s.text;
      req->GetReflection()->SetUInt32(req.get(), req->GetDescriptor()->FindFieldByName("deviceID"), device);
      std::unique_ptr<pb::Message> got;
      auto st = expectSame(m, *req, {kFirst, kSecond}, s.errorText, &got);
      EXPECT_EQ(st.error_code(), s.code) << s.method << ": " << st.error_message();
      return got;
    };
    auto zonesOn = [&](std::uint32_t device) {
      auto got = run({"Get", "", "Cannot get"}, device);
      return got ? got->GetReflection()->FieldSize(*got, got->GetDescriptor()->FindFieldByName("zones")) : -1;
    };

    run({"Add", R"(zones { zoneID: 3 name: "Z" })", "Cannot add"});
    EXPECT_EQ(zonesOn(kFirst), 1);
    EXPECT_EQ(zonesOn(kSecond), 0) << "the command's device list plays no part";
    run({"SetAlarm", "zoneIDs: [3] alarmed: true", "Cannot set alarm"});
    auto status = run({"GetStatus", "zoneIDs: [3]", "Cannot get status"});
    ASSERT_TRUE(status);
    const auto* statusField = status->GetDescriptor()->FindFieldByName("status");
    ASSERT_EQ(status->GetReflection()->FieldSize(*status, statusField), 1);
    EXPECT_EQ(dynamic_cast<const qnex::zone::ZoneStatus&>(
                  status->GetReflection()->GetRepeatedMessage(*status, statusField, 0))
                  .status(),
              qnex::zone::ALARMED);
    for (const auto& s : kind.own) run(s);

    run({"Add", "", "Cannot add", grpc::StatusCode::INVALID_ARGUMENT});
    run({"Get", "", "Cannot get", grpc::StatusCode::NOT_FOUND}, kMissing);
    run({"SetAlarm", "zoneIDs: [9] alarmed: true", "Cannot set alarm", grpc::StatusCode::INTERNAL});

    run({"DeleteAll", "", "Cannot delete all"});
    EXPECT_EQ(zonesOn(kFirst), 0);
  }
}

TEST_F(MasterDomainsTest, NetworkAndPeripheralDomainsAnswerLikeTheirRPCs) {
  // The UDP domain works by broadcast alone, which the suite runs only in a
  // network namespace of its own; its keys are checked by the route table.
  const std::vector<DomainCase> cases = {
      {"qnex.wiegand.Wiegand", "GetConfig", "Cannot get config", "SetConfigMulti", "Cannot set config multi",
       [](pb::Message& req, const pb::Message&) {
         auto* f = dynamic_cast<qnex::wiegand::SetConfigMultiRequest&>(req).mutable_config()->add_formats();
         f->set_formatid(42);
         f->set_length(26);
         std::string bits(26, '\0');
         bits[0] = bits[25] = 1;
         f->add_idfields(bits);
       }},
      {"qnex.rs485.RS485", "GetConfig", "Cannot get config", "SetConfigMulti", "Cannot set config multi",
       [](pb::Message& req, const pb::Message&) {
         auto* ch = dynamic_cast<qnex::rs485::SetConfigMultiRequest&>(req).mutable_config()->add_channels();
         ch->set_mode(qnex::rs485::MASTER);
         ch->set_baudrate(115200);
       }},
      {"qnex.voip.VOIP", "GetConfig", "Cannot get config", "SetConfigMulti", "Cannot set config multi", copyConfig},
      {"qnex.rtsp.RTSP", "GetConfig", "Cannot get config", "SetConfigMulti", "Cannot set config multi", copyConfig},
      {"qnex.network.Network", "GetWLANConfig", "Cannot get wlan config", "SetWLANConfigMulti",
       "Cannot set wlan config multi", copyConfig},
  };
  for (const auto& c : cases) checkDomain(c);
  // A configuration refused before any device is looked up: no device
  // errors, whatever devices the command names.
  EXPECT_EQ(expectSame(methodOf("qnex.network.Network", "SetIPConfigMulti"), qnex::network::SetIPConfigMultiRequest(),
                       {kFirst, kSecond}, "Cannot set ip config multi")
                .error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);
}

}  // namespace
}  // namespace relvane::test
