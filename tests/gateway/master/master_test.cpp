// The master command channel without a network: packing and unpacking of
// wrapped messages, the route table derived from the service descriptors,
// the generic operation of a row, dispatch by request type, the bounded
// command pool and its lines per device, and commands bound to their
// session.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>

#include "gateway/master/command/handler.h"
#include "gateway/master/command/session.h"
#include "gateway/master/command/split.h"
#include "gateway/service/multi.h"
#include "proto/command/exchange/exchange.h"
#include "proto/command/multi/multi.h"
#include "proto/packet/cmd/cmd.h"
#include "gateway/master/response/response.h"
#include "gateway/service/device/impl/device.h"
#include "gateway/service/device/impl/device_impl.h"
#include "proto/command/config/config.h"
#include "proto/command/conn/conn.h"
#include "proto/command/maintenance/handler.h"
#include "proto/device/manager.h"
#include "util/limits/limits.h"
#include "util/thread/call.h"
#include "util/thread/start.h"
#include "tests/proto/socket/link_peer.h"
#include "tests/support/captured_requests.h"
#include "tests/support/links.h"
#include "tests/support/log_capture.h"
#include "service/connect/connect.pb.h"
#include "service/device/device.pb.h"
#include "service/event/event.pb.h"
#include "service/gateway/gateway.pb.h"
#include "service/tenant/tenant.pb.h"

namespace relvane::gateway::master {
namespace {

namespace pb = google::protobuf;
using command::CommandPool;
using command::CommandStream;
using command::DefaultClientCommandHandler;
using command::DefaultInitCommandHandler;
using command::DefaultWrapperCommandHandler;
using command::Domain;
using command::ImplCall;
using command::Row;
using qnex::master::CommandRequest;
using qnex::master::CommandResponse;

CommandRequest wrap(const pb::Message& req, std::vector<std::uint32_t> ids = {},
                    std::string prefix = "type.googleapis.com/") {
  CommandRequest cmd;
  cmd.set_requestid(5);
  for (auto id : ids) cmd.add_deviceids(id);
  cmd.mutable_request()->set_type_url(prefix + req.GetDescriptor()->full_name());
  req.SerializeToString(cmd.mutable_request()->mutable_value());
  return cmd;
}

// `inner` wrapped in an Any, that one in another, `depth` times; written in
// one pass, from the outermost level's head inwards.
std::string nestedAnys(const pb::Any& inner, int depth) {
  const auto varint = [](std::size_t v) {
    std::string s;
    do {
      s += static_cast<char>((v & 0x7f) | (v > 0x7f ? 0x80 : 0));
      v >>= 7;
    } while (v != 0);
    return s;
  };
  pb::Any level;
  level.set_type_url("type.googleapis.com/google.protobuf.Any");
  const std::string url = level.SerializeAsString();  // field 1 alone
  std::string body = inner.SerializeAsString();
  std::vector<std::string> heads;
  std::size_t size = body.size();
  for (int i = 0; i < depth; ++i) {
    heads.push_back(url + '\x12' + varint(size));
    size += heads.back().size();
  }
  std::string out;
  for (auto it = heads.rbegin(); it != heads.rend(); ++it) out += *it;
  return out + body;
}

qnex::master::ErrorResponse errorOf(const pb::Any& any) {
  EXPECT_EQ(any.type_url(), "velorin.sdk/qnex.master.ErrorResponse");
  qnex::master::ErrorResponse e;
  EXPECT_TRUE(e.ParseFromString(any.value()));
  return e;
}

TEST(MasterPackingTest, ResponsesAndErrorsGoUnderTheFixedPrefix) {
  SetCurrentSessionID(77);
  qnex::device::GetInfoResponse info;
  info.mutable_info()->set_modelname("M");
  auto any = GetResponse(&info);
  EXPECT_EQ(any.type_url(), "velorin.sdk/qnex.device.GetInfoResponse");
  qnex::device::GetInfoResponse back;
  ASSERT_TRUE(back.ParseFromString(any.value()));
  EXPECT_EQ(back.info().modelname(), "M");
  EXPECT_TRUE(GetResponse(&qnex::device::LockResponse::default_instance()).value().empty());

  auto e = errorOf(GetErrorResponse(13, "Cannot lock", "boom"));
  EXPECT_EQ(e.code(), 13);
  EXPECT_EQ(e.msg(), "Cannot lock: boom");
  EXPECT_EQ(errorOf(GetErrorResponse(3, "", "x")).msg(), ": x");

  info.mutable_info()->set_modelname("bad \xff text");
  e = errorOf(GetResponse(&info));
  EXPECT_EQ(e.code(), 3);
  EXPECT_EQ(e.msg(), "Invalid Response: Cannot marshal the response: string field contains invalid UTF-8");
  e = errorOf(GetResponse(nullptr));
  EXPECT_EQ(e.code(), 3);

  EXPECT_EQ(StatusText(grpc::Status(grpc::StatusCode::NOT_FOUND, "No device found")),
            "rpc error: code = NotFound desc = No device found");
  EXPECT_EQ(StatusText(grpc::Status(grpc::StatusCode::INTERNAL, "2 successes, 1 failures")),
            "rpc error: code = Internal desc = 2 successes, 1 failures");

  CommandRequest cmd;
  cmd.set_requestid(9);
  auto head = ReplyHead(cmd);
  EXPECT_EQ(head.sessionid(), 77u);
  EXPECT_EQ(head.requestid(), 9u);
  EXPECT_FALSE(head.has_response());
}

TEST(MasterPackingTest, UnpackingChecksTheNameAfterTheLastSlash) {
  qnex::device::GetInfoRequest req;
  req.set_deviceid(42);
  struct Case {
    std::string name;
    CommandRequest cmd;
    std::string error;  // empty: unpacks
  };
  CommandRequest none;
  auto bad = wrap(req);
  bad.mutable_request()->set_value("\x08");
  auto url = [&](std::string u) {
    auto c = wrap(req);
    c.mutable_request()->set_type_url(u);
    return c;
  };
  const std::vector<Case> cases = {
      {"usual prefix", wrap(req), ""},
      {"own prefix", wrap(req, {}, "velorin.sdk/"), ""},
      {"no slash", wrap(req, {}, ""), ""},
      {"deep prefix", wrap(req, {}, "a/b/c/"), ""},
      {"absent", none, "message is nil"},
      {"empty url", url(""), "message type url \"\" is invalid"},
      {"ends in slash", url("x/"), "message type url \"x/\" is invalid"},
      {"blank", url("x/qnex.device.GetInfoRequest "), "message type url \"x/qnex.device.GetInfoRequest \" is invalid"},
      {"other type", url("x/qnex.device.RebootRequest"),
       "mismatched message type: got \"qnex.device.RebootRequest\" want \"qnex.device.GetInfoRequest\""},
      {"truncated value", bad, "proto: cannot parse invalid wire-format data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qnex::device::GetInfoRequest out;
    auto reply = GetCommandResponse(c.cmd, &out);
    if (c.error.empty()) {
      EXPECT_FALSE(reply.has_response());
      EXPECT_EQ(out.deviceid(), 42u);
    } else {
      auto e = errorOf(reply.response());
      EXPECT_EQ(e.code(), 3);
      EXPECT_EQ(e.msg(), "Cannot unmarshall request: " + c.error);
    }
  }
}

TEST(MasterPackingTest, CommandIsDescribedOnOneLine) {
  qnex::device::GetInfoRequest req;
  req.set_deviceid(9);
  auto text = DescribeCommand(wrap(req, {1, 2}));
  EXPECT_EQ(text,
            "{RequestType:CMD_WRAPPER RequestID:5 DeviceIDs:[1 2] "
            "Request:[type.googleapis.com/qnex.device.GetInfoRequest]:{deviceID: 9}}");
  auto unknown = wrap(req);
  unknown.mutable_request()->set_type_url("x/no.such.Type");
  EXPECT_EQ(DescribeCommand(unknown),
            "{RequestType:CMD_WRAPPER RequestID:5 DeviceIDs:[] Request:{type_url:\"x/no.such.Type\" value:\"\\x08\\t\"}}");
  EXPECT_EQ(DescribeCommand(CommandRequest()), "{RequestType:CMD_WRAPPER RequestID:0 DeviceIDs:[] Request:<nil>}");

  // A wrapped message inside the request shows as its URL and bytes.
  pb::Any inner;
  inner.set_type_url("type.googleapis.com/qnex.device.GetInfoRequest");
  req.SerializeToString(inner.mutable_value());
  EXPECT_EQ(DescribeCommand(wrap(inner)),
            "{RequestType:CMD_WRAPPER RequestID:5 DeviceIDs:[] Request:[type.googleapis.com/google.protobuf.Any]:"
            "{type_url: \"type.googleapis.com/qnex.device.GetInfoRequest\" value: \"\\010\\t\"}}");
  // Nested 20,000 deep (900 KB): expanding each level inside the one before
  // took gigabytes and then the stack.
  auto deep = wrap(inner);
  deep.mutable_request()->set_value(nestedAnys(inner, 20000));
  EXPECT_NE(DescribeCommand(deep).find("Request:{type_url:\"type.googleapis.com/google.protobuf.Any\" value:\""),
            std::string::npos)
      << "a large request shows its type and first bytes only";
}

TEST(MasterPackingTest, DescriptionOfALargeCommandStaysSmall) {
  // An 8 MiB command once became a 109 MB reply the master could not take:
  // whatever is large, the text keeps its head and a fixed size.
  qnex::device::GetInfoRequest req;
  req.set_deviceid(9);
  const std::string big(8 << 20, '\x01');
  struct Case {
    std::string name;
    CommandRequest cmd;
    std::string has;
  };
  std::vector<Case> cases;
  {
    auto c = wrap(req);
    for (std::uint32_t i = 0; i < 2'000'000; ++i) c.add_deviceids(1000000 + i);
    cases.push_back({"device ids", c, "DeviceIDs:[1000000 1000001 1000002 1000003 1000004 1000005 1000006 1000007 "
                                      "1000008 1000009 1000010 1000011 1000012 1000013 1000014 1000015 ...1999984 more] "
                                      "Request:[type.googleapis.com/qnex.device.GetInfoRequest]:{deviceID: 9}}"});
  }
  {
    auto c = wrap(req);
    c.mutable_request()->set_type_url("x/no.such.Type");
    c.mutable_request()->set_value(big);
    std::string first;
    for (int i = 0; i < 64; ++i) first += "\\x01";
    cases.push_back({"unknown type", c, "Request:{type_url:\"x/no.such.Type\" value:\"" + first + "\"... (8388608 bytes)}}"});
  }
  {
    // A known type is not decoded once it is large: its text could be many
    // times its size.
    qnex::device::GetInfoRequest known;
    known.set_deviceid(1);
    auto c = wrap(known);
    c.mutable_request()->mutable_value()->append(std::string("\x12\x80\x80\x02", 4) + std::string(1 << 15, 'a'));
    cases.push_back({"known type", c, "value:\"\\x08\\x01\\x12\\x80\\x80\\x02aaaa"});
  }
  {
    auto c = wrap(req);
    c.mutable_request()->set_type_url("type.googleapis.com/" + std::string(8 << 20, 'a'));
    cases.push_back({"long type url", c, "Request:{type_url:\"type.googleapis.com/aaaa"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = DescribeCommand(c.cmd);
    EXPECT_LE(text.size(), kDescribedText + 3);
    EXPECT_EQ(text.rfind("{RequestType:CMD_WRAPPER RequestID:5 DeviceIDs:[", 0), 0u) << text.substr(0, 200);
    EXPECT_NE(text.find(c.has), std::string::npos) << text.substr(0, 600);
  }
}

// Every domain of the full table with its number of keys, in route-building
// order: 291 keys in all.
struct DomainKeys {
  std::string_view service;
  int keys;
};
constexpr DomainKeys kAllDomains[] = {
    {"qnex.connect.Connect", 19},
    {"qnex.device.Device", 19},
    {"qnex.finger.Finger", 6},
    {"qnex.face.Face", 13},
    {"qnex.card.Card", 20},
    {"qnex.user.User", 27},
    {"qnex.event.Event", 11},
    {"qnex.schedule.Schedule", 14},
    {"qnex.tna.TNA", 5},
    {"qnex.access.Access", 21},
    {"qnex.door.Door", 9},
    {"qnex.display.Display", 13},
    {"qnex.auth.Auth", 3},
    {"qnex.wiegand.Wiegand", 6},
    {"qnex.status.Status", 3},
    {"qnex.action.TriggerAction", 3},
    {"qnex.network.Network", 6},
    {"qnex.time.Time", 9},
    {"qnex.system.System", 3},
    {"qnex.rs485.RS485", 6},
    {"qnex.lift.Lift", 9},
    {"qnex.apb_zone.APBZone", 8},
    {"qnex.timed_apb_zone.TimedAPBZone", 8},
    {"qnex.fire_zone.FireAlarmZone", 6},
    {"qnex.intrusion_zone.IntrusionAlarmZone", 7},
    {"qnex.interlock_zone.InterlockZone", 6},
    {"qnex.lock_zone.LockZone", 6},
    {"qnex.lift_zone.LiftZone", 6},
    {"qnex.thermal.Thermal", 4},
    {"qnex.operator.Operator", 7},
    {"qnex.voip.VOIP", 3},
    {"qnex.rtsp.RTSP", 3},
    {"qnex.udp.UDP", 2},
};

std::string_view packageOf(std::string_view fullName) { return fullName.substr(0, fullName.rfind('.')); }

// What a route handed to the implementation.
struct Reached {
  std::string method, request, response;
};

TEST(MasterRoutesTest, EveryKeyRoutesToTheImplementationMethodOfItsName) {
  int total = 0;
  for (const auto& d : kAllDomains) total += d.keys;
  EXPECT_EQ(total, 291);

  auto domains = command::Domains();
  std::vector<std::string_view> want, have;
  for (const auto& d : kAllDomains) want.push_back(d.service);
  for (const auto& d : domains) have.push_back(d.service);
  EXPECT_EQ(have, want) << "every domain routed once, in route-building order";

  // The same domains, each operation recording what reaches it; the real
  // implementation must have the method too.
  std::vector<Reached> reached;
  std::vector<Domain> recording = domains;
  for (auto& d : recording) {
    d.resolve = [&reached, real = d.resolve](std::string_view method) -> ImplCall {
      if (!real(method)) return nullptr;
      return [&reached, m = std::string(method)](const pb::Message& q, pb::Message* r) {
        reached.push_back({m, q.GetDescriptor()->full_name(), r->GetDescriptor()->full_name()});
        return grpc::Status::OK;
      };
    };
  }
  DefaultWrapperCommandHandler wrapper;
  ASSERT_TRUE(wrapper.Init(recording));
  auto keys = wrapper.Keys();
  EXPECT_EQ(command::GetWrapperCommandHandler().Keys(), keys) << "the process-wide table is the same";

  std::map<std::string_view, int> perPackage;
  for (const auto& k : keys) perPackage[packageOf(k)]++;
  for (const auto& d : kAllDomains) EXPECT_EQ(perPackage[packageOf(d.service)], d.keys) << d.service;
  EXPECT_EQ(keys.size(), 291u);

  for (const auto& d : domains) {
    const auto* service = pb::DescriptorPool::generated_pool()->FindServiceByName(std::string(d.service));
    ASSERT_NE(service, nullptr);
    for (int i = 0; i < service->method_count(); ++i) {
      const auto& m = *service->method(i);
      const std::string& key = m.input_type()->full_name();
      if (!wrapper.HasRoute(key)) continue;  // one of the RPCs without a key, checked below
      SCOPED_TRACE(key);
      EXPECT_EQ(key, std::string(d.service.substr(0, d.service.rfind('.') + 1)) + m.name() + "Request");
      EXPECT_EQ(command::IsMulti(m), m.name().ends_with("Multi")) << "a multi operation is told by its name";
      if (std::any_of(d.own.begin(), d.own.end(), [&](const auto& o) { return o.method == m.name(); })) continue;
      reached.clear();
      const auto* prototype = pb::MessageFactory::generated_factory()->GetPrototype(m.input_type());
      auto reply = wrapper.HandleCommand(wrap(*prototype, {1}));
      ASSERT_EQ(reached.size(), 1u);
      EXPECT_EQ(reached[0].method, m.name());
      EXPECT_EQ(reached[0].request, key);
      EXPECT_EQ(reached[0].response, m.output_type()->full_name());
      EXPECT_EQ(reply.response().type_url(), "velorin.sdk/" + reached[0].response);
    }
  }
}

TEST(MasterRoutesTest, RPCsWithoutAKeyGetTheNotSupportedReply) {
  // The 15 RPCs the master may not invoke through this gateway.
  const std::vector<std::string> unrouted = {
      "qnex.admin.GetInfoRequest",
      "qnex.cert.CreateServerCertificateRequest",
      "qnex.cert.SetServerCertificateRequest",
      "qnex.cert.SetGatewayCertificateRequest",
      "qnex.server.SubscribeRequest",
      "qnex.server.UnsubscribeRequest",
      "qnex.server.HandleVerifyRequest",
      "qnex.server.HandleIdentifyRequest",
      "qnex.server.HandleGlobalAPBRequest",
      "qnex.server.HandleUserPhraseRequest",
      "qnex.event.ClearLogRequest",
      "qnex.event.ClearLogMultiRequest",
      "qnex.user.GetPINHashRequest",
      "qnex.user.GetPINHashWithKeyRequest",
      "qnex.device.DeleteRootCARequest",
  };
  auto& wrapper = command::GetWrapperCommandHandler();
  for (const auto& name : unrouted) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(wrapper.HasRoute(name));
    CommandRequest cmd;
    cmd.set_requestid(9);
    cmd.mutable_request()->set_type_url("type.googleapis.com/" + name);
    auto reply = wrapper.HandleCommand(cmd);
    EXPECT_EQ(reply.requestid(), 9u);
    auto e = errorOf(reply.response());
    EXPECT_EQ(e.code(), 3);
    EXPECT_EQ(e.msg().rfind(": Command is not supported: {RequestType:CMD_WRAPPER RequestID:9", 0), 0u) << e.msg();
    EXPECT_EQ(e.deviceerrors_size(), 0);
  }
  // Every RPC of a routed service has its key, or is one of the above.
  for (const auto& d : command::Domains()) {
    const auto* service = pb::DescriptorPool::generated_pool()->FindServiceByName(std::string(d.service));
    for (int i = 0; i < service->method_count(); ++i) {
      const auto& key = service->method(i)->input_type()->full_name();
      EXPECT_NE(wrapper.HasRoute(key), std::find(unrouted.begin(), unrouted.end(), key) != unrouted.end()) << key;
    }
  }
}

// A domain over the device service whose every row calls `fn`.
struct FakeDevice {
  std::vector<std::string> texts;
  std::vector<Row> rows;
  std::function<grpc::Status(const pb::Message&, pb::Message*)> fn;

  Domain domain() {
    const auto* s = qnex::device::GetInfoRequest::descriptor()->file()->FindServiceByName("Device");
    texts.clear();
    for (int i = 0; i < s->method_count(); ++i) texts.push_back("Cannot " + s->method(i)->name());
    rows.clear();
    for (int i = 0; i < s->method_count(); ++i) {
      if (s->method(i)->name() != "DeleteRootCA") rows.push_back({s->method(i)->name(), texts[i]});
    }
    return Domain{"qnex.device.Device",
                  [this](std::string_view) -> ImplCall {
                    return [this](const pb::Message& q, pb::Message* r) { return fn(q, r); };
                  },
                  rows,
                  {}};
  }
};

TEST(MasterRoutesTest, TableBuildRefusesRowsThatDoNotMatchTheService) {
  FakeDevice fake;
  auto d = fake.domain();
  DefaultWrapperCommandHandler wrapper;
  ASSERT_TRUE(wrapper.Init(std::vector<Domain>{d}));
  EXPECT_EQ(wrapper.Size(), 19u);

  auto missing = d;
  std::vector<Row> fewer(fake.rows.begin() + 1, fake.rows.end());
  missing.rows = fewer;
  auto st = wrapper.Init(std::vector<Domain>{missing});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "no row for qnex.device.Device.GetInfo");

  auto extra = d;
  std::vector<Row> more = fake.rows;
  more.push_back({"NoSuchMethod", "x"});
  extra.rows = more;
  EXPECT_FALSE(wrapper.Init(std::vector<Domain>{extra}));

  EXPECT_FALSE(wrapper.Init(std::vector<Domain>{d, d})) << "a key given twice";
}

TEST(MasterRoutesTest, RowOperationPacksWhatTheImplementationReturns) {
  SetCurrentSessionID(3);
  FakeDevice fake;
  auto d = fake.domain();
  DefaultWrapperCommandHandler wrapper;
  ASSERT_TRUE(wrapper.Init(std::vector<Domain>{d}));

  std::vector<std::uint32_t> seen;
  qnex::device::LockMultiRequest lock;
  lock.add_deviceids(3);

  // Multi: the command's devices replace the request's; a response with an
  // error carries its per-device errors.
  fake.fn = [&](const pb::Message& q, pb::Message* r) {
    const auto& req = dynamic_cast<const qnex::device::LockMultiRequest&>(q);
    seen.assign(req.deviceids().begin(), req.deviceids().end());
    auto* e = dynamic_cast<qnex::device::LockMultiResponse*>(r)->add_deviceerrors();
    e->set_deviceid(2);
    e->set_code(5);
    e->set_msg("Not found");
    return grpc::Status(grpc::StatusCode::INTERNAL, "1 successes, 1 failures");
  };
  auto reply = wrapper.HandleCommand(wrap(lock, {1, 2}));
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(reply.sessionid(), 3u);
  EXPECT_EQ(reply.requestid(), 5u);
  auto e = errorOf(reply.response());
  EXPECT_EQ(e.code(), 13);
  EXPECT_EQ(e.msg(), "Cannot LockMulti: rpc error: code = Internal desc = 1 successes, 1 failures");
  ASSERT_EQ(e.deviceerrors_size(), 1);
  EXPECT_EQ(e.deviceerrors(0).deviceid(), 2u);
  EXPECT_EQ(e.deviceerrors(0).msg(), "Not found");

  reply = wrapper.HandleCommand(wrap(lock, {}));
  EXPECT_TRUE(seen.empty()) << "an empty command list empties the request's";

  // Multi refused before any device: no device errors.
  fake.fn = [](const pb::Message&, pb::Message*) { return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad"); };
  e = errorOf(wrapper.HandleCommand(wrap(lock, {1})).response());
  EXPECT_EQ(e.code(), 13);
  EXPECT_EQ(e.deviceerrors_size(), 0);

  // Single with a response and an error: the error alone.
  qnex::device::GetInfoRequest info;
  info.set_deviceid(4);
  fake.fn = [](const pb::Message&, pb::Message* r) {
    dynamic_cast<qnex::device::GetInfoResponse*>(r)->mutable_info()->set_modelname("dropped");
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "gone");
  };
  e = errorOf(wrapper.HandleCommand(wrap(info, {7})).response());
  EXPECT_EQ(e.msg(), "Cannot GetInfo: rpc error: code = NotFound desc = gone");

  // Success, and a response that cannot be packed.
  fake.fn = [](const pb::Message& q, pb::Message* r) {
    EXPECT_EQ(dynamic_cast<const qnex::device::GetInfoRequest&>(q).deviceid(), 4u);
    dynamic_cast<qnex::device::GetInfoResponse*>(r)->mutable_info()->set_modelname("M");
    return grpc::Status::OK;
  };
  reply = wrapper.HandleCommand(wrap(info));
  EXPECT_EQ(reply.response().type_url(), "velorin.sdk/qnex.device.GetInfoResponse");
  fake.fn = [](const pb::Message&, pb::Message* r) {
    dynamic_cast<qnex::device::GetInfoResponse*>(r)->mutable_info()->set_modelname("\xc3");
    return grpc::Status::OK;
  };
  EXPECT_EQ(errorOf(wrapper.HandleCommand(wrap(info)).response()).code(), 3);

  // Names compare exactly; a missing request is not supported either.
  bool called = false;
  fake.fn = [&](const pb::Message&, pb::Message*) {
    called = true;
    return grpc::Status::OK;
  };
  for (std::string u : {"qnex.device.getinforequest", "x/qnex.device.GetInfoRequest ", "x/", "",
                        "x/qnex.device.DeleteRootCARequest"}) {
    SCOPED_TRACE(u);
    auto c = wrap(info);
    c.mutable_request()->set_type_url(u);
    e = errorOf(wrapper.HandleCommand(c).response());
    EXPECT_EQ(e.code(), 3);
    EXPECT_EQ(e.msg().rfind(": Command is not supported: {", 0), 0u) << e.msg();
  }
  e = errorOf(wrapper.HandleCommand(CommandRequest()).response());
  EXPECT_EQ(e.msg(), ": Command is not supported: {RequestType:CMD_WRAPPER RequestID:0 DeviceIDs:[] Request:<nil>}");
  EXPECT_FALSE(called);
}

// A master's upload runs through the implementation of the RPC form; the
// request a run decodes is kept for the run's call, so every device's
// request views its bytes: one payload for the run however many devices it
// writes, held after the command has been answered until the last request
// made from it goes. Whole, and in parts (the look sends nothing).
TEST(MasterRoutesTest, AnUploadsDevicesShareTheRequestTheRunDecoded) {
  const std::vector<std::uint32_t> devices{61711, 61712, 61713};
  test::DeviceLinks links;
  const auto linked = links.DialEach(devices);
  ASSERT_EQ(linked.conns.size(), devices.size());
  test::CapturedRequests captured;
  proto::command::exchange::DefaultAsyncCmdHandler async(captured);
  proto::command::maintenance::DefaultDeviceHandler handler(async);
  service::device::impl::DefaultDeviceImpl impl(proto::device::GetManager(), proto::command::conn::GetConnHandler(),
                                                handler, proto::command::config::GetConfigHandler());
  const auto* method = qnex::device::UpgradeFirmwareMultiRequest::descriptor()->file()->FindServiceByName("Device")
                           ->FindMethodByName("UpgradeFirmwareMulti");
  ASSERT_NE(method, nullptr);
  auto op = std::make_shared<const command::RowOperation>(
      *method,
      [&impl](const pb::Message& q, pb::Message* r) {
        return qnex::device::DeviceCalls::CallUpgradeFirmwareMulti(impl, q, r);
      },
      "Cannot upgrade firmware");

  std::string image(std::size_t{1} << 20, '\0');
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i % 251);
  qnex::device::UpgradeFirmwareMultiRequest upload;
  upload.set_firmwaredata(image);
  const auto cmd = wrap(upload, devices);
  // Each run in a call of its own, as the command pool runs it.
  const auto inCall = [](const std::function<void()>& run) {
    const util::thread::CallScope call(util::thread::CallClock::time_point::max());
    run();
  };
  command::SplitCommand split(op);
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"whole", [&] { inCall([&] { (void)op->Handle(cmd); }); }},
      {"in parts",
       [&] {
         std::vector<std::uint32_t> run;
         inCall([&] { EXPECT_FALSE(split.Look(cmd, {}, &run)); });
         EXPECT_TRUE(captured.Take().empty()) << "the look sent something";
         inCall([&] { (void)split.Run(cmd, run, [](std::uint32_t) {}); });
       }},
  };
  for (const auto& [name, run] : cases) {
    SCOPED_TRACE(name);
    run();
    auto got = captured.Take();
    ASSERT_EQ(got.size(), devices.size());
    const std::weak_ptr<const void> kept = got.front().DummyPayload.Buffer();
    const auto* owner = got.front().DummyPayload.Buffer().get();
    ASSERT_NE(owner, nullptr);
    const auto* decoded =
        dynamic_cast<const qnex::device::UpgradeFirmwareMultiRequest*>(static_cast<const pb::Message*>(owner));
    ASSERT_NE(decoded, nullptr) << "the payload is not held by the request the run decoded";
    EXPECT_EQ(decoded->firmwaredata(), image);
    for (const auto& p : got) {
      EXPECT_EQ(p.DummyPayload.Buffer().get(), owner) << "device " << p.Header.DeviceID << " has a payload of its own";
      EXPECT_EQ(static_cast<const void*>(p.DummyPayload.data()), static_cast<const void*>(decoded->firmwaredata().data()))
          << "the request's bytes were copied";
    }
    got.pop_back();
    EXPECT_FALSE(kept.expired());
    got.clear();
    EXPECT_TRUE(kept.expired()) << "the decoded request outlived every request made from it";
  }
}

template <typename Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// A command stream fed by the test.
class FakeStream final : public CommandStream {
 public:
  explicit FakeStream(std::vector<CommandRequest> cmds) : cmds_(cmds.begin(), cmds.end()) {}
  bool Read(CommandRequest* cmd) override {
    if (cmds_.empty()) {
      // As a live stream does: no command, and no end until it ends.
      std::unique_lock lock(mu_);
      if (holdAtEnd) (void)cv_.wait_for(lock, std::chrono::seconds(30), [&] { return ended.load(); });
      return false;
    }
    *cmd = cmds_.front();
    cmds_.pop_front();
    ++reads;
    return true;
  }
  util::err::Status Send(const CommandResponse& reply) override {
    std::lock_guard lock(mu_);
    if (closed_ || failSends) return util::err::Fail("broken");
    sent.push_back(reply);
    cv_.notify_all();
    return util::err::Ok();
  }
  grpc::Status Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    return grpc::Status::OK;
  }
  bool WaitSent(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return sent.size() >= n; });
  }
  bool Ended() const override { return ended; }
  // The stream ends: a Read that waits returns.
  void End() {
    std::lock_guard lock(mu_);
    ended = true;
    cv_.notify_all();
  }
  std::vector<CommandResponse> Sent() {
    std::lock_guard lock(mu_);
    return sent;
  }

  std::vector<CommandResponse> sent;
  bool failSends = false;
  bool holdAtEnd = false;  // a Read past the commands waits for End
  std::atomic<int> reads{0};
  std::atomic<bool> ended{false};  // the end of the stream is known

 private:
  std::deque<CommandRequest> cmds_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

class EchoWrapper final : public command::CommandHandler {
 public:
  CommandResponse HandleCommand(const CommandRequest& cmd) override {
    auto r = ReplyHead(cmd);
    r.mutable_response()->set_type_url("echo");
    return r;
  }
};

TEST(MasterDispatchTest, ReplyByRequestType) {
  DefaultInitCommandHandler init;
  EchoWrapper echo;
  DefaultClientCommandHandler handler(init, echo);
  FakeStream stream({});
  CommandRequest cmd;
  cmd.set_requestid(7);
  cmd.set_requesttype(CommandRequest::INIT_CHAN);
  ASSERT_TRUE(handler.HandleCommand(cmd, stream));
  cmd.set_requesttype(CommandRequest::CMD_WRAPPER);
  ASSERT_TRUE(handler.HandleCommand(cmd, stream));
  cmd.set_requesttype(static_cast<CommandRequest::RequestType>(2));
  ASSERT_TRUE(handler.HandleCommand(cmd, stream));
  ASSERT_EQ(stream.sent.size(), 3u);
  EXPECT_FALSE(stream.sent[0].has_response());
  EXPECT_EQ(stream.sent[0].requestid(), 7u);
  EXPECT_EQ(stream.sent[1].response().type_url(), "echo");
  auto e = errorOf(stream.sent[2].response());
  EXPECT_EQ(e.code(), 3);
  EXPECT_EQ(e.msg(), "Cannot handle the command: unknown request type 2");

  stream.failSends = true;
  EXPECT_FALSE(handler.HandleCommand(cmd, stream));
}

TEST(MasterDispatchTest, FloodBeyondThePoolGetsRefusals) {
  // One thread, one queued command: the first blocks, the second waits, the
  // rest are refused at once.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> ran{0};
  class Blocking final : public command::ClientCommandHandler {
   public:
    Blocking(std::mutex& mu, std::condition_variable& cv, bool& release, std::atomic<int>& ran)
        : mu(mu), cv(cv), release(release), ran(ran) {}
    util::err::Status HandleCommand(const CommandRequest& cmd, CommandStream& stream) override {
      std::unique_lock lock(mu);
      // Bounded, so that a failed check cannot leave the pool unable to stop.
      (void)cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
      ++ran;
      return stream.Send(ReplyHead(cmd));
    }
    std::mutex& mu;
    std::condition_variable& cv;
    bool& release;
    std::atomic<int>& ran;
  } handler(mu, cv, release, ran);
  CommandPool pool(1, 1);  // joined before the handler goes

  std::vector<CommandRequest> cmds(5);
  for (std::uint32_t i = 0; i < cmds.size(); ++i) cmds[i].set_requestid(i + 1);
  auto stream = std::make_shared<FakeStream>(cmds);
  std::thread loop([&] { command::ReceiveCommands(stream, handler, pool); });
  // The refusals go out while the first two still wait.
  ASSERT_TRUE(stream->WaitSent(3));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  loop.join();
  int refused = 0;
  for (const auto& r : stream->sent) {
    if (r.has_response()) {
      auto e = errorOf(r.response());
      EXPECT_EQ(e.code(), 8) << "resource exhausted";
      ++refused;
    }
  }
  EXPECT_GE(refused, 3);
  EXPECT_LE(ran.load(), 2);
}

// A pool that has no thread, and can have none, refuses what it takes
// saying why: not a full pool but a thread that cannot be started. The
// command never runs.
TEST(MasterDispatchTest, ACommandNoThreadCanRunIsRefusedSayingSo) {
  struct Reset {
    ~Reset() { util::thread::SetStartFailure(nullptr); }
  } reset;
  util::thread::SetStartFailure([] { return true; });
  std::atomic<int> ran{0};
  class Counting final : public command::ClientCommandHandler {
   public:
    explicit Counting(std::atomic<int>& ran) : ran(ran) {}
    util::err::Status HandleCommand(const CommandRequest& cmd, CommandStream& stream) override {
      ++ran;
      return stream.Send(ReplyHead(cmd));
    }
    std::atomic<int>& ran;
  } handler(ran);
  CommandPool pool(2, 4);
  CommandRequest cmd;
  cmd.set_requestid(31);
  auto stream = std::make_shared<FakeStream>(std::vector<CommandRequest>{cmd});
  command::ReceiveCommands(stream, handler, pool);
  ASSERT_EQ(stream->sent.size(), 1u);
  const auto e = errorOf(stream->sent[0].response());
  EXPECT_EQ(e.code(), 8);
  EXPECT_NE(e.msg().find("Cannot handle the command"), std::string::npos) << e.msg();
  EXPECT_NE(e.msg().find("Cannot start a thread"), std::string::npos) << e.msg();
  EXPECT_EQ(e.msg().find("too many commands"), std::string::npos) << e.msg();
  EXPECT_EQ(ran.load(), 0);
}

TEST(MasterDispatchTest, CommandBytesBeyondTheBudgetWaitToBeRead) {
  // Commands of about 1 KiB (each counted twice) against a budget of 5 KiB:
  // two are held, the third is read and waits, and nothing more is read
  // until one finishes. None is refused for its size; one larger than the
  // whole budget runs alone.
  std::mutex mu;
  std::condition_variable cv;
  int release = 0;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  class Gated final : public command::ClientCommandHandler {
   public:
    Gated(std::mutex& mu, std::condition_variable& cv, int& release, std::atomic<int>& running, std::atomic<int>& most)
        : mu(mu), cv(cv), release(release), running(running), most(most) {}
    util::err::Status HandleCommand(const CommandRequest& cmd, CommandStream& stream) override {
      int now = ++running;
      for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
      }
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return release > 0; });
        --release;
      }
      --running;
      return stream.Send(ReplyHead(cmd));
    }
    std::mutex& mu;
    std::condition_variable& cv;
    int& release;
    std::atomic<int>& running;
    std::atomic<int>& most;
  } handler(mu, cv, release, running, most);
  CommandPool pool(4, 16);
  command::CommandBudget budget(5120);

  std::vector<CommandRequest> cmds(5);
  for (std::uint32_t i = 0; i < cmds.size(); ++i) {
    cmds[i].set_requestid(i + 1);
    cmds[i].mutable_request()->set_value(std::string(i == 3 ? 10000 : 1000, 'x'));
  }
  auto stream = std::make_shared<FakeStream>(cmds);
  std::thread loop([&] { command::ReceiveCommands(stream, handler, pool, budget); });
  const auto step = [&] {
    {
      std::lock_guard lock(mu);
      ++release;
    }
    cv.notify_all();
  };
  ASSERT_TRUE(Eventually([&] { return running == 2 && stream->reads == 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(stream->reads.load(), 3) << "the third command waits for room";
  EXPECT_GT(budget.Held(), 4000u);
  EXPECT_LE(budget.Held(), budget.Limit());
  step();
  // The large one (the fourth) waits until everything before it is done.
  ASSERT_TRUE(Eventually([&] { return stream->reads == 4 && running == 2; }));
  step();
  step();
  ASSERT_TRUE(Eventually([&] { return running == 1 && stream->reads == 5; }));
  EXPECT_EQ(budget.Held(), 2 * (10000u + 8u)) << "alone, past the bound; the fifth waits";
  step();
  step();
  loop.join();
  pool.Stop();
  // The last reply may find the stream closed; none is a refusal.
  EXPECT_GE(stream->sent.size(), 4u);
  for (const auto& r : stream->sent) EXPECT_FALSE(r.has_response()) << "no refusal";
  EXPECT_LE(most.load(), 2);
  EXPECT_EQ(budget.Held(), 0u);
}

// The stream ends while the reader waits for room: the reader sees it at
// once, the command it holds never runs, and the loop returns while the
// commands in progress still run.
TEST(MasterDispatchTest, AReaderWaitingForRoomSeesTheStreamEnd) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> ran{0};
  class Gated final : public command::ClientCommandHandler {
   public:
    Gated(std::mutex& mu, std::condition_variable& cv, bool& release, std::atomic<int>& ran)
        : mu(mu), cv(cv), release(release), ran(ran) {}
    util::err::Status HandleCommand(const CommandRequest& cmd, CommandStream& stream) override {
      ++ran;
      std::unique_lock lock(mu);
      (void)cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
      return stream.Send(ReplyHead(cmd));
    }
    std::mutex& mu;
    std::condition_variable& cv;
    bool& release;
    std::atomic<int>& ran;
  } handler(mu, cv, release, ran);
  CommandPool pool(4, 16);
  command::CommandBudget budget(5120);
  std::vector<CommandRequest> cmds(4);
  for (std::uint32_t i = 0; i < cmds.size(); ++i) {
    cmds[i].set_requestid(i + 1);
    cmds[i].mutable_request()->set_value(std::string(1000, 'x'));
  }
  auto stream = std::make_shared<FakeStream>(cmds);
  std::atomic<bool> returned{false};
  std::thread loop([&] {
    command::ReceiveCommands(stream, handler, pool, budget);
    returned = true;
  });
  ASSERT_TRUE(Eventually([&] { return ran == 2 && stream->reads == 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned) << "the third command waits for room";
  stream->ended = true;
  EXPECT_TRUE(Eventually([&] { return returned.load(); })) << "the end is seen while waiting";
  EXPECT_EQ(stream->reads.load(), 3) << "nothing is read after the end";
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  loop.join();
  pool.Stop();
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(budget.Held(), 0u);
}

// A command's requests keep its cost in the budget until they have left
// the device link. The session ends while the command's 1 MiB request is
// being written to a device that has stopped reading, a second one waiting
// behind it: the command ends, the waiting request leaves the link at once,
// and the budget holds the command's cost until the device has read the
// first one, whole.
TEST(MasterDispatchTest, ACommandsRequestsHoldItsCostUntilTheyLeaveTheLink) {
  constexpr std::uint32_t kDevice = 5391;
  test::Link link = test::PlainLink(kDevice, 4096, true, 16 * 1024);
  ASSERT_TRUE(link.conn);
  class Uploading final : public command::ClientCommandHandler {
   public:
    explicit Uploading(proto::socket::connection::ConnPtr conn) : conn(std::move(conn)) {}
    util::err::Status HandleCommand(const CommandRequest& cmd, CommandStream& stream) override {
      const auto& image = cmd.request().value();
      const auto upload = [&](std::uint32_t n) {
        return proto::packet::SimplePacket::New(kDevice, 0, proto::packet::cmd::VL2_CMD_UPDATE_FIRMWARE, n, 0,
                                                proto::packet::Payload(util::conv::Bytes(image.begin(), image.end())));
      };
      auto& requests = proto::command::exchange::GetAsyncCmdHandler();
      auto first = requests.Begin(conn, upload(1), 30000);
      auto second = requests.Begin(conn, upload(2), 30000);
      began = true;
      // Both end with the session.
      ends.push_back(second.Wait().error().GetCode());
      ends.push_back(first.Wait().error().GetCode());
      done = true;
      return stream.Send(ReplyHead(cmd));
    }
    const proto::socket::connection::ConnPtr conn;
    std::atomic<bool> began{false};
    std::atomic<bool> done{false};
    std::vector<util::err::Code> ends;
  } handler(link.conn);
  CommandPool pool(4, 16);
  command::CommandBudget budget(64 << 20);
  CommandRequest cmd;
  cmd.set_requestid(1);
  cmd.mutable_request()->set_value(std::string(1 << 20, 'f'));
  const auto cost = command::CommandCost(cmd);
  auto stream = std::make_shared<FakeStream>(std::vector<CommandRequest>{cmd});
  stream->holdAtEnd = true;
  std::thread loop([&] { command::ReceiveCommands(stream, handler, pool, budget); });
  ASSERT_TRUE(Eventually([&] { return handler.began.load(); }));
  // The session ends once the first request is being written.
  ASSERT_TRUE(Eventually([&] { return test::WriteBegun(link); }));
  EXPECT_EQ(link.conn->QueuedRequests(), 2u);
  EXPECT_EQ(budget.Held(), cost);
  stream->End();
  ASSERT_TRUE(Eventually([&] { return handler.done.load(); }));
  loop.join();
  EXPECT_EQ(handler.ends, (std::vector<util::err::Code>{util::err::Code::kCancelled, util::err::Code::kCancelled}));
  EXPECT_EQ(link.conn->QueuedRequests(), 1u) << "the waiting request stayed on the link";
  // The command itself is gone by now; what it began is still being written.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(budget.Held(), cost) << "given back while the command's request was still being written";

  auto got = link.peer->ReadRequest(std::chrono::seconds(5));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Header.Param1, 1u);
  EXPECT_EQ(got->Data().size(), std::size_t{1} << 20);
  EXPECT_FALSE(link.peer->ReadRequest(std::chrono::milliseconds(300))) << "the ended command's second request went out";
  EXPECT_TRUE(Eventually([&] { return budget.Held() == 0 && link.conn->QueuedRequests() == 0; }))
      << budget.Held() << " in the budget, " << link.conn->QueuedRequests() << " requests on the link";
  pool.Stop();
  proto::socket::connection::GetConnectionHandler().Delete(link.conn);
  link.peer->Stop();
}

// Lists of more device ids than the gateway takes are refused before any
// device is looked up, by the implementations' call table (the RPCs and
// the master share it) and by the master's route, which does not even copy
// them into the request.
TEST(MasterRoutesTest, DeviceListsPastTheLimitAreRefused) {
  const auto ids = [](int n) {
    std::vector<std::uint32_t> out(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = 50'000'000u + static_cast<std::uint32_t>(i);
    return out;
  };
  constexpr int kMax = util::limits::kMaxDeviceIDs;
  const auto* lockMulti = std::find_if(qnex::device::DeviceCalls::kEntries.begin(),
                                       qnex::device::DeviceCalls::kEntries.end(),
                                       [](const auto& e) { return std::string_view(e.method) == "LockMulti"; });
  ASSERT_NE(lockMulti, qnex::device::DeviceCalls::kEntries.end());
  struct Case {
    int ids;
    std::string msg;
  };
  for (const auto& c : std::vector<Case>{
           {kMax + 1, "Too many device IDs: 65537 > 65536"},
           {kMax, "No device found"},
       }) {
    SCOPED_TRACE(c.ids);
    qnex::device::LockMultiRequest req;
    const auto list = ids(c.ids);
    req.mutable_deviceids()->Add(list.begin(), list.end());
    qnex::device::LockMultiResponse resp;
    auto st = lockMulti->call(gateway::service::device::impl::GetDeviceImpl(), req, &resp);
    EXPECT_EQ(st.error_message(), c.msg);
    EXPECT_EQ(st.error_code(), c.ids > kMax ? grpc::StatusCode::INVALID_ARGUMENT : grpc::StatusCode::NOT_FOUND);

    auto reply = command::GetWrapperCommandHandler().HandleCommand(wrap(qnex::device::LockMultiRequest(), list));
    auto e = errorOf(reply.response());
    EXPECT_EQ(e.code(), 13);
    EXPECT_EQ(e.msg(), "Cannot lock: rpc error: code = " +
                           std::string(c.ids > kMax ? "InvalidArgument" : "NotFound") + " desc = " + c.msg);
    EXPECT_EQ(e.deviceerrors_size(), c.ids > kMax ? 0 : kMax);
  }
}

// Waits until `list`, guarded by `mu` and told of by `cv`, holds exactly
// `want` in any order.
bool holdsExactly(std::mutex& mu, std::condition_variable& cv, const std::vector<std::string>& list,
                  std::vector<std::string> want) {
  std::sort(want.begin(), want.end());
  std::unique_lock lock(mu);
  return cv.wait_for(lock, std::chrono::seconds(10), [&] {
    auto now = list;
    std::sort(now.begin(), now.end());
    return now == want;
  });
}

// What the pool lines a command up for: the device its request names, the
// list of a multi-device command, or nothing.
TEST(MasterDispatchTest, CommandsAreLinedUpForTheDevicesTheyName) {
  DefaultInitCommandHandler init;
  DefaultClientCommandHandler handler(init, command::GetWrapperCommandHandler());
  const auto raw = [](std::string_view name, std::string bytes) {
    CommandRequest c;
    c.mutable_request()->set_type_url("type.googleapis.com/" + std::string(name));
    c.mutable_request()->set_value(std::move(bytes));
    return c;
  };
  constexpr std::string_view kGetLog = "qnex.event.GetLogRequest";
  qnex::event::GetLogRequest getLog;
  getLog.set_deviceid(5);
  getLog.set_maxnumoflog(3);
  qnex::device::LockMultiRequest lock;
  lock.add_deviceids(99);
  qnex::event::SubscribeRealtimeLogRequest sub;
  sub.add_deviceids(4);
  qnex::event::ClearLogRequest clear;
  clear.set_deviceid(3);
  CommandRequest initChan = wrap(getLog);
  initChan.set_requesttype(CommandRequest::INIT_CHAN);
  CommandRequest tooMany = wrap(lock);
  for (int i = 0; i <= util::limits::kMaxDeviceIDs; ++i) tooMany.add_deviceids(static_cast<std::uint32_t>(i));
  struct Case {
    std::string name;
    CommandRequest cmd;
    std::vector<std::uint32_t> want;
  };
  const std::vector<Case> cases = {
      {"its request's device", wrap(getLog), {5}},
      {"no device given", wrap(qnex::event::GetLogRequest()), {}},
      {"device 0 given", raw(kGetLog, std::string("\x08\x00", 2)), {0}},
      {"the last id, as decoding takes it", raw(kGetLog, "\x08\x05\x18\x01\x08\x07"), {7}},
      {"a 64-bit id keeps its low 32 bits", raw(kGetLog, "\x08\x85\x80\x80\x80\x10"), {5}},
      {"bytes cut off", raw(kGetLog, "\x08\x05\x12\x05" "ab"), {}},
      {"field 1 of another wire type", raw(kGetLog, "\x0d\x01\x02\x03\x04"), {}},
      {"multi: the command's list, once each", wrap(lock, {9, 3, 9}), {3, 9}},
      {"multi: an empty list", wrap(lock, {}), {}},
      {"multi: a list longer than the gateway takes", tooMany, {}},
      {"a request without a device", wrap(qnex::connect::GetDeviceListRequest(), {7}), {}},
      {"a relay subscription", wrap(sub, {4}), {}},
      {"no route", wrap(clear), {}},
      {"INIT_CHAN", initChan, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(handler.Devices(c.cmd), c.want);
  }
}

// The lines of the command pool: two commands at once per device, two more
// waiting. Starts are recorded; each command runs until the test ends it.
class MasterLanesTest : public ::testing::Test {
 protected:
  std::optional<command::CommandPool::Refusal> submit(const std::string& name, std::vector<std::uint32_t> devices) {
    return submitTo(pool, name, std::move(devices));
  }
  std::optional<command::CommandPool::Refusal> submitTo(CommandPool& p, const std::string& name,
                                                        std::vector<std::uint32_t> devices) {
    return p.Submit(std::move(devices), [this, name] {
      std::unique_lock lock(mu);
      started.push_back(name);
      cv.notify_all();
      (void)cv.wait_for(lock, std::chrono::seconds(30), [&] { return done.contains(name); });
    });
  }
  void end(const std::string& name) {
    std::lock_guard lock(mu);
    done.insert(name);
    cv.notify_all();
  }
  // Exactly these have started, in any order (each wave of starts is
  // waited for before the next).
  bool startedAll(std::vector<std::string> names) { return holdsExactly(mu, cv, started, std::move(names)); }
  std::vector<std::string> Started() {
    std::lock_guard lock(mu);
    return started;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> started;
  std::set<std::string> done;
  command::CommandPool pool{8, 16, 2, 2};
};

TEST_F(MasterLanesTest, ABusyDeviceHoldsOnlyTheCommandsThatNameIt) {
  using Kind = command::CommandPool::Refusal::Kind;
  ASSERT_FALSE(submit("a1", {7}));
  ASSERT_FALSE(submit("a2", {7}));
  ASSERT_TRUE(startedAll({"a1", "a2"}));
  ASSERT_FALSE(submit("a3", {7}));
  ASSERT_FALSE(submit("a4", {7}));
  auto refused = submit("a5", {7});
  ASSERT_TRUE(refused) << "the device's line is full";
  EXPECT_EQ(refused->kind, Kind::kDeviceBusy);
  EXPECT_EQ(refused->device, 7u);
  ASSERT_FALSE(submit("b1", {8}));
  ASSERT_FALSE(submit("b2", {8}));
  ASSERT_FALSE(submit("b3", {8}));
  ASSERT_FALSE(submit("c", {9}));
  ASSERT_FALSE(submit("n", {}));
  ASSERT_TRUE(startedAll({"a1", "a2", "b1", "b2", "c", "n"})) << ::testing::PrintToString(Started());
  EXPECT_EQ(pool.Waiting(), 3u);
  EXPECT_EQ(pool.Running(7), 2u);
  EXPECT_EQ(pool.Running(8), 2u);

  end("b1");
  ASSERT_TRUE(startedAll({"a1", "a2", "b1", "b2", "c", "n", "b3"})) << ::testing::PrintToString(Started());
  end("a1");  // a3 came before a4
  ASSERT_TRUE(startedAll({"a1", "a2", "b1", "b2", "c", "n", "b3", "a3"})) << ::testing::PrintToString(Started());
  end("a2");
  ASSERT_TRUE(startedAll({"a1", "a2", "b1", "b2", "c", "n", "b3", "a3", "a4"}))
      << ::testing::PrintToString(Started());
  EXPECT_EQ(pool.Waiting(), 0u);
  for (auto name : {"a3", "a4", "b2", "b3", "c", "n"}) end(name);
  pool.Stop();
  EXPECT_EQ(pool.Running(7), 0u);
  EXPECT_EQ(pool.Running(8), 0u);
}

// Only a command's own line refuses it: the lines of other devices, full
// however many they are, count for nothing. Commands that name no device
// have a class of their own, with its own bound; it being full refuses
// them alone.
TEST_F(MasterLanesTest, NothingButItsOwnLineRefusesACommand) {
  command::CommandPool small(/*unnamedRuns=*/1, /*unnamedQueue=*/1, /*perDevice=*/1, /*deviceQueue=*/2);
  ASSERT_FALSE(submitTo(small, "n1", {}));
  ASSERT_FALSE(submitTo(small, "n2", {}));
  auto full = submitTo(small, "n3", {});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->kind, command::CommandPool::Refusal::Kind::kFull);
  std::vector<std::string> want = {"n1"};
  for (std::uint32_t dev = 1; dev <= 40; ++dev) {
    for (int i = 0; i < 3; ++i) {
      const auto name = fmt::format("d{}.{}", dev, i);
      ASSERT_FALSE(submitTo(small, name, {dev})) << name;
      if (i == 0) want.push_back(name);
    }
    auto busy = submitTo(small, "over", {dev});
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->kind, command::CommandPool::Refusal::Kind::kDeviceBusy);
  }
  ASSERT_TRUE(startedAll(want)) << ::testing::PrintToString(Started());
  EXPECT_EQ(small.Waiting(), 81u) << "two for each device, one naming none";
  ASSERT_FALSE(submitTo(small, "live", {99})) << "120 commands of other devices refuse nothing";
  want.push_back("live");
  ASSERT_TRUE(startedAll(want)) << ::testing::PrintToString(Started());
  for (auto name : {"n1", "n2", "live"}) end(name);
  for (std::uint32_t dev = 1; dev <= 40; ++dev) {
    for (int i = 0; i < 3; ++i) end(fmt::format("d{}.{}", dev, i));
  }
  small.Stop();
}

// A device whose command took its whole time-out holds one place: what
// waits for it runs one at a time, holding one thread, until a command of
// it ends within the time-out again; then it has all its places back.
TEST_F(MasterLanesTest, ASilentDeviceHoldsOnePlaceUntilItAnswers) {
  command::CommandPool timed(16, 64, /*perDevice=*/4, /*deviceQueue=*/8, command::kPartRuns,
                             [] { return std::chrono::milliseconds(300); });
  for (auto name : {"s1", "s2", "s3", "s4", "w1", "w2", "w3", "w4", "w5"}) ASSERT_FALSE(submitTo(timed, name, {3}));
  ASSERT_TRUE(startedAll({"s1", "s2", "s3", "s4"})) << ::testing::PrintToString(Started());
  EXPECT_EQ(timed.Places(3), 4u);
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  for (auto name : {"s1", "s2", "s3", "s4"}) end(name);
  ASSERT_TRUE(startedAll({"s1", "s2", "s3", "s4", "w1"})) << ::testing::PrintToString(Started());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Started().size(), 5u) << "the silent device runs one at a time";
  EXPECT_EQ(timed.Running(3), 1u);
  EXPECT_EQ(timed.Places(3), 1u);
  end("w1");  // within the time-out: it answers again
  ASSERT_TRUE(startedAll({"s1", "s2", "s3", "s4", "w1", "w2", "w3", "w4", "w5"})) << ::testing::PrintToString(Started());
  EXPECT_EQ(timed.Places(3), 4u);
  for (auto name : {"w2", "w3", "w4", "w5"}) end(name);
  timed.Stop();
}

// Threads are started as runs come, up to the pool's bound; past it a run
// waits for the next thread that comes free, in order.
TEST_F(MasterLanesTest, ThreadsComeWithRunsUpToTheBound) {
  command::CommandPool bounded(16, 64, command::kDeviceThreads, command::kDeviceQueue, command::kPartRuns, {},
                               /*maxThreads=*/3);
  EXPECT_EQ(bounded.Threads(), 0u);
  for (std::uint32_t dev = 1; dev <= 5; ++dev) ASSERT_FALSE(submitTo(bounded, fmt::format("t{}", dev), {dev}));
  ASSERT_TRUE(startedAll({"t1", "t2", "t3"})) << ::testing::PrintToString(Started());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Started().size(), 3u);
  EXPECT_EQ(bounded.Threads(), 3u);
  end("t2");
  ASSERT_TRUE(startedAll({"t1", "t2", "t3", "t4"})) << ::testing::PrintToString(Started());
  end("t1");
  ASSERT_TRUE(startedAll({"t1", "t2", "t3", "t4", "t5"})) << ::testing::PrintToString(Started());
  for (auto name : {"t3", "t4", "t5"}) end(name);
  bounded.Stop();
  EXPECT_EQ(bounded.Threads(), 0u);
  EXPECT_EQ(bounded.PeakThreads(), 3u);
}

// A run that throws gives back what it holds: its device's places (the
// device's next command runs at once), a command's parts, and the class of
// commands naming no device.
TEST_F(MasterLanesTest, ARunThatThrowsGivesItsPlacesBack) {
  command::CommandPool one(/*unnamedRuns=*/1, 4, /*perDevice=*/1, 4);
  const auto throwing = [] { throw std::runtime_error("broken"); };
  struct Case {
    std::string name;
    std::vector<std::uint32_t> thrower;
    std::vector<std::vector<std::uint32_t>> next;
  };
  const std::vector<Case> cases = {
      {"one device", {5}, {{5}}},
      {"in parts", {6, 7}, {{6}, {7}}},
      {"no device", {}, {{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 2; ++round) ASSERT_FALSE(one.Submit(c.thrower, throwing));
    std::atomic<std::size_t> ran{0};
    for (const auto& devices : c.next) ASSERT_FALSE(one.Submit(devices, [&] { ++ran; }));
    EXPECT_TRUE(Eventually([&] { return ran.load() == c.next.size(); }));
    EXPECT_TRUE(Eventually([&] { return one.Waiting() == 0; }));
    for (auto id : c.thrower) EXPECT_TRUE(Eventually([&] { return one.Running(id) == 0; })) << id;
  }
  one.Stop();
}

TEST_F(MasterLanesTest, StoppedPoolRefusesWhatStillWaitsForItsDevice) {
  command::CommandPool one(2, 4, 1, 4);
  std::atomic<bool> release{false};
  std::atomic<int> ran{0}, refused{0};
  EXPECT_FALSE(one.Submit({5}, [&] {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++ran;
  }));
  EXPECT_FALSE(one.Submit({5}, [&] { ++ran; }, [&] { ++refused; }));
  EXPECT_EQ(one.Waiting(), 1u);
  std::thread stop([&] { one.Stop(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release = true;
  stop.join();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(refused.load(), 1) << "exactly one of the two runs";
}

// A run that cannot wait (Job::Waits) takes no thread: it runs on the
// thread that hands it out, the caller of Submit or the thread whose run
// gave its place back. A run that may wait and is handed out as a run ends
// goes to the thread of that run: the pool starts no second thread for it.
TEST_F(MasterLanesTest, RunsThatCannotWaitTakeNoThreadAndAnEndingThreadTakesTheNext) {
  class Probe final : public CommandPool::Job {
   public:
    Probe(bool waits, std::function<void()> body) : waits_(waits), body_(std::move(body)) {}
    void Run(CommandPool::Batch&) override {
      ran = std::this_thread::get_id();
      body_();
    }
    void Stopped(CommandPool::Batch&) override {}
    bool Waits(const CommandPool::Batch&) const override { return waits_; }
    std::atomic<std::thread::id> ran{};

   private:
    const bool waits_;
    std::function<void()> body_;
  };
  command::CommandPool one(4, 16, /*perDevice=*/1, /*deviceQueue=*/8);
  // Not connected: at once, here.
  auto quick = std::make_shared<Probe>(false, [] {});
  ASSERT_FALSE(one.Submit({3}, quick));
  EXPECT_EQ(quick->ran.load(), std::this_thread::get_id());
  EXPECT_EQ(one.PeakThreads(), 0u);

  // A run that waits holds device 3's one place; behind it in the line, one
  // that cannot wait and two that may.
  std::mutex m;
  std::condition_variable c;
  int open = 0;
  const auto gate = [&] {
    std::unique_lock lock(m);
    (void)c.wait_for(lock, std::chrono::seconds(30), [&] { return open > 0; });
    --open;
  };
  auto first = std::make_shared<Probe>(true, gate);
  auto behind = std::make_shared<Probe>(false, [] {});
  auto second = std::make_shared<Probe>(true, gate);
  auto third = std::make_shared<Probe>(true, [] {});
  for (const auto& job : {first, behind, second, third}) ASSERT_FALSE(one.Submit({3}, job));
  ASSERT_TRUE(Eventually([&] { return first->ran.load() != std::thread::id(); }));
  EXPECT_NE(first->ran.load(), std::this_thread::get_id());
  EXPECT_EQ(one.Waiting(), 3u);
  {
    std::lock_guard lock(m);
    open = 2;
  }
  c.notify_all();
  ASSERT_TRUE(Eventually([&] { return third->ran.load() != std::thread::id(); }));
  EXPECT_EQ(behind->ran.load(), first->ran.load()) << "run by the thread whose run made room";
  EXPECT_EQ(second->ran.load(), first->ran.load()) << "taken by the thread whose run handed it out";
  EXPECT_EQ(third->ran.load(), first->ran.load());
  one.Stop();
  EXPECT_EQ(one.PeakThreads(), 1u);
}

// A command of an ended session is dropped where it waits: the sweep takes
// it out of its line, and one that a place comes free for leaves without a
// run; each is told once. Runs in progress go on.
TEST_F(MasterLanesTest, CommandsOfAnEndedSessionLeaveTheirLinesWithoutARun) {
  class Sessioned final : public CommandPool::Job {
   public:
    Sessioned(std::atomic<bool>& ended, std::atomic<int>& ran, std::atomic<int>& dropped,
              std::function<void()> body = [] {})
        : ended_(ended), ran_(ran), dropped_(dropped), body_(std::move(body)) {}
    void Run(CommandPool::Batch&) override {
      ++ran_;
      body_();
    }
    void Stopped(CommandPool::Batch&) override {}
    bool Ended() const override { return ended_; }
    void Dropped() override { ++dropped_; }

   private:
    std::atomic<bool>& ended_;
    std::atomic<int>& ran_;
    std::atomic<int>& dropped_;
    std::function<void()> body_;
  };
  command::CommandPool one(/*unnamedRuns=*/1, /*unnamedQueue=*/8, /*perDevice=*/1, /*deviceQueue=*/8);
  std::atomic<bool> ended{false}, releaseOthers{false}, releaseOne{false};
  std::atomic<int> ran{0}, dropped{0};
  const auto holdUntil = [](std::atomic<bool>& release) {
    return [&release] {
      for (int i = 0; i < 3000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
  };
  // Running: one for device 1, one for device 2, one naming none.
  ASSERT_FALSE(one.Submit({1}, std::make_shared<Sessioned>(ended, ran, dropped, holdUntil(releaseOne))));
  ASSERT_FALSE(one.Submit({2}, std::make_shared<Sessioned>(ended, ran, dropped, holdUntil(releaseOthers))));
  ASSERT_FALSE(one.Submit({}, std::make_shared<Sessioned>(ended, ran, dropped, holdUntil(releaseOthers))));
  ASSERT_TRUE(Eventually([&] { return ran == 3; }));
  // Waiting: three for device 1, two for device 2, a command in parts for
  // both, two naming none.
  for (std::vector<std::uint32_t> devices : {std::vector<std::uint32_t>{1}, {1}, {1}, {2}, {2}, {1, 2}, {}, {}}) {
    ASSERT_FALSE(one.Submit(devices, std::make_shared<Sessioned>(ended, ran, dropped)));
  }
  ASSERT_TRUE(Eventually([&] { return ran == 4; })) << "the first run of the command in parts looks at once";
  EXPECT_EQ(one.Waiting(), 9u);
  ended = true;
  // Places come free on device 2 and in the class naming no device: what
  // waits there leaves unrun, the command in parts with them.
  releaseOthers = true;
  ASSERT_TRUE(Eventually([&] { return one.Waiting() == 4; })) << one.Waiting();
  EXPECT_EQ(dropped.load(), 5);
  // Device 1's place is still held: its line is swept.
  EXPECT_EQ(one.DropEnded(), 3u) << "the command in parts was told already";
  EXPECT_EQ(one.Waiting(), 0u);
  releaseOne = true;
  ASSERT_TRUE(Eventually([&] { return one.Running(1) == 0; }));
  EXPECT_EQ(ran.load(), 4) << "nothing of the ended session ran after its end";
  EXPECT_EQ(dropped.load(), 8) << "each command told once, however many lines it waited in";
  EXPECT_EQ(one.PeakThreads(), 4u) << "three runs and the look of the command in parts; none for what was dropped";
  one.Stop();
}

// Commands for several devices in the pool: a part per device, each in its
// device's line. Every run is recorded as "<name>[<devices>]", a first run
// as "<name>*[...]" (and "!<refused>" for parts refused at once). A
// command's first run, unless it holds every part, only looks: it drops the
// parts in `drop` and leaves the rest to the next run. Other runs end each
// part when the test ends it (`end`), or all at once (`endRun`).
class MasterPartsTest : public ::testing::Test {
 protected:
  class Recorder final : public CommandPool::Job {
   public:
    Recorder(MasterPartsTest& t, std::string name, std::vector<std::uint32_t> drop, std::size_t maxRuns,
             bool inParts = false)
        : t_(t), name_(std::move(name)), drop_(std::move(drop)), maxRuns_(maxRuns), inParts_(inParts) {}
    void Run(CommandPool::Batch& b) override {
      std::string run = name_ + (b.First() ? "*" : "") + "[";
      for (auto id : b.Devices()) run += (run.back() == '[' ? "" : " ") + std::to_string(id);
      run += "]";
      for (auto id : b.Refused()) run += "!" + std::to_string(id);
      t_.record(run);
      if (b.Parts() && b.First() && !b.Whole()) {
        b.Drop(drop_);
        b.Defer();
        return;
      }
      std::set<std::uint32_t> open(b.Devices().begin(), b.Devices().end());
      while (!open.empty()) {
        auto id = t_.nextEnd(name_, open);
        if (!id) return;  // the whole run ends
        b.Done(*id);
        open.erase(*id);
      }
      if (b.Devices().empty()) (void)t_.nextEnd(name_, {});
    }
    void Stopped(CommandPool::Batch& left) override {
      std::string stop = name_ + (left.First() ? "*" : "") + " stopped";
      for (auto id : left.Devices()) stop += " " + std::to_string(id);
      t_.record(stop);
    }
    std::size_t MaxRuns() const override { return maxRuns_; }
    bool InParts() const override { return inParts_; }

   private:
    MasterPartsTest& t_;
    const std::string name_;
    const std::vector<std::uint32_t> drop_;
    const std::size_t maxRuns_;
    const bool inParts_;
  };

  std::optional<CommandPool::Refusal> submit(CommandPool& p, const std::string& name,
                                             std::vector<std::uint32_t> devices, std::vector<std::uint32_t> drop = {},
                                             std::size_t maxRuns = command::kPartRuns) {
    return p.Submit(std::move(devices), std::make_shared<Recorder>(*this, name, std::move(drop), maxRuns));
  }
  void end(const std::string& name, std::uint32_t device) {
    std::lock_guard lock(mu);
    ends.emplace_back(name, device);
    cv.notify_all();
  }
  void endRun(const std::string& name) { end(name, kWholeRun); }
  // Exactly these runs (and stops) so far, in any order.
  bool ran(std::vector<std::string> want) { return holdsExactly(mu, cv, runs, std::move(want)); }
  std::vector<std::string> Runs() {
    std::lock_guard lock(mu);
    return runs;
  }

 private:
  static constexpr std::uint32_t kWholeRun = 0xFFFFFFFF;
  void record(std::string run) {
    std::lock_guard lock(mu);
    runs.push_back(std::move(run));
    cv.notify_all();
  }
  // The next of `open` the test ends; none when it ends the whole run.
  std::optional<std::uint32_t> nextEnd(const std::string& name, const std::set<std::uint32_t>& open) {
    std::unique_lock lock(mu);
    std::optional<std::uint32_t> got;
    // Bounded, so that a failed check cannot leave the pool unable to stop.
    (void)cv.wait_for(lock, std::chrono::seconds(30), [&] {
      for (auto it = ends.begin(); it != ends.end(); ++it) {
        if (it->first != name || (it->second != kWholeRun && !open.contains(it->second))) continue;
        if (it->second != kWholeRun) got = it->second;
        ends.erase(it);
        return true;
      }
      return false;
    });
    return got;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> runs;
  std::vector<std::pair<std::string, std::uint32_t>> ends;

 protected:
  // Last: it stops, and its runs end, before the rest goes.
  CommandPool pool{16, 64, /*perDevice=*/1, /*deviceQueue=*/2};
};

// A part waits only in its own device's line, behind what came before it
// there, and gives its place back as soon as it ends, while its run still
// waits for another device. A part that finds room later runs at once, in
// a run of its own, beside the command's earlier run.
TEST_F(MasterPartsTest, PartsWaitInTheirDevicesLinesAndEndOneByOne) {
  ASSERT_FALSE(submit(pool, "a", {1}));
  ASSERT_FALSE(submit(pool, "m", {3, 1, 2}));
  ASSERT_TRUE(ran({"a[1]", "m*[2 3]", "m[2 3]"})) << ::testing::PrintToString(Runs());
  ASSERT_FALSE(submit(pool, "b", {2}));
  ASSERT_FALSE(submit(pool, "c", {1}));
  EXPECT_EQ(pool.Waiting(), 3u) << "m's part and c for device 1, b for device 2";

  end("m", 2);
  ASSERT_TRUE(ran({"a[1]", "m*[2 3]", "m[2 3]", "b[2]"})) << ::testing::PrintToString(Runs());
  EXPECT_EQ(pool.Running(3), 1u) << "the run still waits for device 3";
  end("a", 1);
  ASSERT_TRUE(ran({"a[1]", "m*[2 3]", "m[2 3]", "b[2]", "m[1]"})) << "m's part came before c";
  EXPECT_EQ(pool.Waiting(), 1u);
  end("m", 1);
  ASSERT_TRUE(ran({"a[1]", "m*[2 3]", "m[2 3]", "b[2]", "m[1]", "c[1]"})) << ::testing::PrintToString(Runs());
  end("m", 3);
  end("b", 2);
  end("c", 1);
  pool.Stop();
  EXPECT_EQ(pool.Running(1) + pool.Running(2) + pool.Running(3), 0u);
}

// Parts of one command that find room at the same time run as one run; a
// command whose every part has room runs them all in its first run.
TEST_F(MasterPartsTest, PartsThatFindRoomTogetherRunTogether) {
  ASSERT_FALSE(submit(pool, "p", {1, 2}));
  ASSERT_FALSE(submit(pool, "q", {2, 1}));
  ASSERT_TRUE(ran({"p*[1 2]", "q*[]"})) << ::testing::PrintToString(Runs());
  endRun("p");
  ASSERT_TRUE(ran({"p*[1 2]", "q*[]", "q[1 2]"})) << ::testing::PrintToString(Runs());
  endRun("q");
  pool.Stop();
}

// A part whose device's line is full is refused and handed to the first run;
// the other parts go on. Parts the first run drops leave their lines: those
// behind them move up.
TEST_F(MasterPartsTest, FullLinesRefuseAPartAndDroppedPartsLeave) {
  ASSERT_FALSE(submit(pool, "a", {1}));
  ASSERT_FALSE(submit(pool, "b", {1}));
  ASSERT_FALSE(submit(pool, "c", {1}));
  auto busy = submit(pool, "d", {1});
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->kind, CommandPool::Refusal::Kind::kDeviceBusy);
  ASSERT_FALSE(submit(pool, "m", {1, 2, 3}, /*drop=*/{3}));
  ASSERT_TRUE(ran({"a[1]", "m*[2 3]!1", "m[2]"})) << ::testing::PrintToString(Runs());
  EXPECT_EQ(pool.Running(3), 0u) << "the dropped part gave its place back";

  ASSERT_FALSE(submit(pool, "n", {2, 4}, /*drop=*/{2}));
  ASSERT_TRUE(ran({"a[1]", "m*[2 3]!1", "m[2]", "n*[4]", "n[4]"})) << ::testing::PrintToString(Runs());
  ASSERT_FALSE(submit(pool, "e", {2}));
  EXPECT_EQ(pool.Waiting(), 3u) << "b and c for device 1, e for device 2";
  end("m", 2);
  ASSERT_TRUE(ran({"a[1]", "m*[2 3]!1", "m[2]", "n*[4]", "n[4]", "e[2]"})) << "n's part left the line";
  for (auto name : {"a", "b", "c"}) {
    end(name, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  end("n", 4);
  end("e", 2);
  pool.Stop();
}

// A command for several devices that lists one device runs in parts all the
// same: its part for a full line is refused to its first run, not the whole
// command to the caller; with room, its first run holds the whole command.
TEST_F(MasterPartsTest, AMultiDeviceCommandForOneDeviceRunsInParts) {
  ASSERT_FALSE(submit(pool, "a", {1}));
  ASSERT_FALSE(submit(pool, "b", {1}));
  ASSERT_FALSE(submit(pool, "c", {1}));
  ASSERT_FALSE(pool.Submit({1}, std::make_shared<Recorder>(*this, "m", std::vector<std::uint32_t>{}, 4, true)));
  ASSERT_FALSE(pool.Submit({2}, std::make_shared<Recorder>(*this, "w", std::vector<std::uint32_t>{}, 4, true)));
  ASSERT_TRUE(ran({"a[1]", "m*[]!1", "w*[2]"})) << ::testing::PrintToString(Runs());
  EXPECT_EQ(pool.Waiting(), 2u) << "b and c; the refused part left nothing";
  endRun("w");
  for (auto name : {"a", "b", "c"}) {
    end(name, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pool.Stop();
}

// A command has at most so many runs at once: a part that finds room while
// they go keeps its place and runs when one of them ends.
TEST_F(MasterPartsTest, RunsOfOneCommandAreBounded) {
  ASSERT_FALSE(submit(pool, "a", {1}));
  ASSERT_FALSE(submit(pool, "b", {2}));
  ASSERT_FALSE(submit(pool, "m", {1, 2}, {}, /*maxRuns=*/1));
  ASSERT_TRUE(ran({"a[1]", "b[2]", "m*[]"})) << ::testing::PrintToString(Runs());
  end("a", 1);
  ASSERT_TRUE(ran({"a[1]", "b[2]", "m*[]", "m[1]"}));
  end("b", 2);
  ASSERT_TRUE(Eventually([&] { return pool.Running(2) == 1 && pool.Waiting() == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(ran({"a[1]", "b[2]", "m*[]", "m[1]"})) << "one run at a time";
  end("m", 1);
  ASSERT_TRUE(ran({"a[1]", "b[2]", "m*[]", "m[1]", "m[2]"})) << ::testing::PrintToString(Runs());
  end("m", 2);
  pool.Stop();
}

// When the pool stops, the parts left are given to the command (once its
// first run has been), and commands that never ran are refused.
TEST_F(MasterPartsTest, StoppedPoolGivesTheLeftPartsToTheirCommand) {
  ASSERT_FALSE(submit(pool, "a", {1}));
  ASSERT_FALSE(submit(pool, "m", {1, 2}));
  ASSERT_FALSE(submit(pool, "c", {1}));
  ASSERT_TRUE(ran({"a[1]", "m*[2]", "m[2]"})) << ::testing::PrintToString(Runs());
  end("m", 2);
  std::thread stop([&] { pool.Stop(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  end("a", 1);
  stop.join();
  EXPECT_TRUE(ran({"a[1]", "m*[2]", "m[2]", "m stopped 1", "c* stopped"})) << ::testing::PrintToString(Runs());
}

// The answer of a command run in parts, against the RPC form's answer to the
// whole request: operations written here on a table of devices, in the two
// shapes the services have (one fan-out; two groups, each with its own
// missing devices and fan-out), each device's command given by the table.
class MasterSplitTest : public ::testing::Test {
 protected:
  struct Table {
    std::set<std::uint32_t> connected;
    std::map<std::uint32_t, util::err::Error> failing;
    std::set<std::uint32_t> firstGroup;  // the grouped shape's first group
    bool invalid = false;
    std::set<std::uint32_t> throwing;  // a call that lists one of them throws
  };
  enum class Shape { kOneFanOut, kGroups };

  std::shared_ptr<const command::RowOperation> operation(Shape shape) {
    const auto* m = pb::DescriptorPool::generated_pool()->FindMethodByName("qnex.device.Device.LockMulti");
    EXPECT_NE(m, nullptr);
    ImplCall call = [this, shape](const pb::Message& r, pb::Message* out) {
      const auto& req = static_cast<const qnex::device::LockMultiRequest&>(r);
      auto* entries = static_cast<qnex::device::LockMultiResponse*>(out)->mutable_deviceerrors();
      if (table.invalid) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Invalid lock");
      const auto ids = gateway::service::DeviceIDs(req.deviceids());
      if (!proto::command::multi::Deferring::Current()) {
        for (auto id : ids) {
          if (table.throwing.contains(id)) throw std::runtime_error(fmt::format("device {} broke", id));
        }
      }
      const auto look = [&](const std::vector<std::uint32_t>& group) {
        std::pair<proto::command::multi::ConnMap, std::vector<std::uint32_t>> found;
        for (auto id : group) {
          if (table.connected.contains(id)) {
            found.first[id] = nullptr;
          } else {
            found.second.push_back(id);
          }
        }
        return found;
      };
      const auto write = [&](const proto::command::multi::ConnMap& conns) {
        return proto::command::multi::FanOut(conns, [this](const proto::command::multi::ConnPtr&, std::uint32_t id) {
          {
            std::lock_guard lock(mu);
            written.push_back(id);
          }
          auto it = table.failing.find(id);
          return proto::command::multi::PendingCommand::Ready(
              it == table.failing.end() ? util::err::Status(util::err::Ok()) : util::err::Fail(it->second));
        });
      };
      if (shape == Shape::kOneFanOut) {
        auto [conns, missing] = look(ids);
        return gateway::service::RunMulti(ids, conns, missing, entries, write);
      }
      std::vector<std::uint32_t> first, second;
      for (auto id : ids) (table.firstGroup.contains(id) ? first : second).push_back(id);
      for (const auto* group : {&first, &second}) {
        if (group->empty()) continue;
        auto [conns, missing] = look(*group);
        if (conns.empty()) {
          gateway::service::AddNotFound(entries, *group);
          continue;
        }
        gateway::service::AddNotFound(entries, missing);
        gateway::service::GetDeviceErrors(entries, write(conns));
      }
      return gateway::service::MakeMultiError(ids.size(), *entries);
    };
    return std::make_shared<const command::RowOperation>(*m, std::move(call), "Cannot lock");
  }
  std::vector<std::uint32_t> Written() {
    std::lock_guard lock(mu);
    auto w = written;
    written.clear();
    std::sort(w.begin(), w.end());
    return w;
  }

  Table table;
  std::mutex mu;
  std::vector<std::uint32_t> written;
};

std::string shown(const CommandResponse& reply) {
  if (reply.response().type_url() != "velorin.sdk/qnex.master.ErrorResponse") return reply.ShortDebugString();
  return errorOf(reply.response()).ShortDebugString();
}

// However the parts come (all at once; one by one, last first; in two runs;
// with parts refused for full lines), the answer is the RPC form's, entry
// for entry and in its order; each device is written once, none during the
// look, and none when the look settles the command.
TEST_F(MasterSplitTest, PartsAreAnsweredAsTheWholeRequest) {
  using util::err::Error;
  struct Case {
    std::string name;
    Shape shape;
    std::vector<std::uint32_t> list;
    Table table;
    bool settledByLook = false;
  };
  const std::vector<Case> cases = {
      {"missing and failing devices", Shape::kOneFanOut, {5, 1, 9, 3, 1, 7, 2},
       {{1, 2, 3, 5, 7}, {{3, Error("Cannot lock: no")}, {7, Error("Cannot lock: busy", util::err::Code::kUnavailable)}}}},
      {"every device locked", Shape::kOneFanOut, {4, 2, 6}, {{2, 4, 6}}},
      {"no device connected", Shape::kOneFanOut, {4, 2}, {}, true},
      {"a refused request", Shape::kOneFanOut, {4, 2}, {{2, 4}, {}, {}, true}, true},
      {"two groups", Shape::kGroups, {4, 1, 6, 3, 8, 2},
       {{1, 2, 3, 4, 6}, {{1, Error("Cannot lock: no")}, {6, Error("Cannot lock: no")}}, {6, 3, 8}}},
      {"a group without a connected device", Shape::kGroups, {9, 4, 2, 5},
       {{4, 5}, {{5, Error("Cannot lock: no")}}, {9, 2}}},
  };
  enum class Plan { kWhole, kOneByOneLastFirst, kTwoRuns, kFirstRefused };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    table = c.table;
    auto op = operation(c.shape);
    qnex::device::LockMultiRequest lock;
    const auto cmd = wrap(lock, c.list);
    const auto whole = op->Handle(cmd);
    const auto wholeWritten = Written();
    for (auto plan : {Plan::kWhole, Plan::kOneByOneLastFirst, Plan::kTwoRuns, Plan::kFirstRefused}) {
      SCOPED_TRACE(static_cast<int>(plan));
      command::SplitCommand split(op);
      std::set<std::uint32_t> ended;
      const command::SplitCommand::Ended onEnd = [&](std::uint32_t id) { EXPECT_TRUE(ended.insert(id).second); };
      if (plan == Plan::kWhole) {
        EXPECT_EQ(shown(split.Whole(cmd, onEnd)), shown(whole));
        EXPECT_EQ(Written(), wholeWritten);
        continue;
      }
      std::vector<qnex::err::ErrorResponse> refused;
      auto expected = whole;
      std::uint32_t refusedID = 0;
      if (plan == Plan::kFirstRefused && !wholeWritten.empty()) {
        // As if that device's command had failed with the refusal.
        refusedID = wholeWritten.front();
        refused.push_back(command::DeviceBusyEntry(refusedID, 32));
        auto with = table;
        table.failing.insert_or_assign(
            refusedID, Error(refused.back().msg(), util::err::Code::kResourceExhausted));
        expected = op->Handle(cmd);
        (void)Written();
        table = with;
      }
      std::vector<std::uint32_t> run;
      auto reply = split.Look(cmd, refused, &run);
      EXPECT_TRUE(Written().empty()) << "the look writes nothing";
      if (c.settledByLook) {
        ASSERT_TRUE(reply);
        EXPECT_EQ(shown(*reply), shown(whole));
        continue;
      }
      ASSERT_FALSE(reply);
      std::vector<std::uint32_t> want = wholeWritten;
      std::erase(want, refusedID);
      std::sort(run.begin(), run.end());
      EXPECT_EQ(run, want);
      std::vector<std::vector<std::uint32_t>> runs;
      if (plan == Plan::kTwoRuns) {
        runs.resize(2);
        for (std::size_t i = 0; i < run.size(); ++i) runs[i % 2].push_back(run[i]);
      } else {
        for (auto it = run.rbegin(); it != run.rend(); ++it) runs.push_back({*it});
      }
      for (std::size_t i = 0; i < runs.size(); ++i) {
        reply = split.Run(cmd, runs[i], onEnd);
        EXPECT_EQ(reply.has_value(), i + 1 == runs.size()) << "the answer comes with the last part";
      }
      ASSERT_TRUE(reply);
      EXPECT_EQ(shown(*reply), shown(expected));
      EXPECT_EQ(Written(), want);
      EXPECT_EQ(ended, std::set<std::uint32_t>(want.begin(), want.end()));
    }
  }
}

// A command whose run throws is answered once, as any failed command is:
// code 13 and the failure's text; one whose reply went out before it threw
// is not answered again. A command in parts gets the failure for the parts
// of the run that threw, and its answer when every part has its result.
TEST_F(MasterSplitTest, ACommandWhoseRunThrowsIsAnsweredOnce) {
  class Throwing final : public command::ClientCommandHandler {
   public:
    explicit Throwing(std::shared_ptr<const command::RowOperation> op) : op_(std::move(op)) {}
    util::err::Status HandleCommand(const CommandRequest& cmd, CommandStream& stream) override {
      if (cmd.requestid() == 2) (void)stream.Send(ReplyHead(cmd));
      throw std::runtime_error("out of order");
    }
    std::vector<std::uint32_t> Devices(const CommandRequest& cmd) const override {
      return {cmd.deviceids().begin(), cmd.deviceids().end()};
    }
    std::shared_ptr<const command::RowOperation> MultiOperation(const CommandRequest& cmd) const override {
      return cmd.deviceids_size() > 0 ? op_ : nullptr;
    }

   private:
    std::shared_ptr<const command::RowOperation> op_;
  } handler(operation(Shape::kOneFanOut));
  table.connected = {1, 2, 3};
  table.throwing = {3};
  // One place per device; device 3's is held while the commands come, so
  // the part for it waits and runs alone.
  CommandPool pool(4, 16, /*perDevice=*/1, /*deviceQueue=*/8);
  std::atomic<bool> release{false};
  ASSERT_FALSE(pool.Submit({3}, [&] {
    for (int i = 0; i < 3000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }));
  std::vector<CommandRequest> cmds(4);
  cmds[0].set_requestid(1);  // throws before its reply
  cmds[1].set_requestid(2);  // throws after its reply
  cmds[2] = wrap(qnex::device::LockMultiRequest(), {1, 3});  // in parts: 3 waits, then throws
  cmds[2].set_requestid(3);
  cmds[3] = wrap(qnex::device::LockMultiRequest(), {2});  // whole, no throw
  cmds[3].set_requestid(4);
  auto stream = std::make_shared<FakeStream>(cmds);
  stream->holdAtEnd = true;
  std::thread loop([&] { command::ReceiveCommands(stream, handler, pool); });
  ASSERT_TRUE(stream->WaitSent(3));
  release = true;
  ASSERT_TRUE(stream->WaitSent(4));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stream->End();
  loop.join();
  pool.Stop();
  std::map<std::uint32_t, std::vector<CommandResponse>> byID;
  for (const auto& r : stream->Sent()) byID[r.requestid()].push_back(r);
  ASSERT_EQ(byID[1].size(), 1u);
  EXPECT_EQ(shown(byID[1][0]), "code: 13 msg: \"Cannot handle the command: out of order\"");
  ASSERT_EQ(byID[2].size(), 1u);
  EXPECT_FALSE(byID[2][0].has_response()) << "its own reply, and no other";
  ASSERT_EQ(byID[3].size(), 1u);
  const auto e = errorOf(byID[3][0].response());
  EXPECT_EQ(e.code(), 13);
  EXPECT_EQ(e.msg(), "Cannot lock: rpc error: code = Internal desc = 1 successes, 1 failures");
  ASSERT_EQ(e.deviceerrors_size(), 1);
  EXPECT_EQ(e.deviceerrors(0).ShortDebugString(),
            "deviceID: 3 code: 13 msg: \"Cannot handle the command: device 3 broke\"");
  ASSERT_EQ(byID[4].size(), 1u);
  EXPECT_EQ(byID[4][0].response().type_url(), "velorin.sdk/qnex.device.LockMultiResponse");
  EXPECT_EQ(Written(), (std::vector<std::uint32_t>{1, 2}));

  // A command whose parts all have room runs as one call: it is answered
  // with the failure as a whole, and writes nothing.
  CommandPool roomy(4, 16);
  auto whole = std::make_shared<FakeStream>(std::vector<CommandRequest>{cmds[2]});
  whole->holdAtEnd = true;
  std::thread wholeLoop([&] { command::ReceiveCommands(whole, handler, roomy); });
  ASSERT_TRUE(whole->WaitSent(1));
  whole->End();
  wholeLoop.join();
  roomy.Stop();
  ASSERT_EQ(whole->Sent().size(), 1u);
  EXPECT_EQ(shown(whole->Sent()[0]), "code: 13 msg: \"Cannot handle the command: device 3 broke\"");
  EXPECT_TRUE(Written().empty());
}

// A part that the pool gives up (it stops) gets the given entry; the answer
// comes once every part has its result.
TEST_F(MasterSplitTest, PartsGivenUpAreAnsweredWithTheirEntry) {
  table.connected = {1, 2, 3};
  auto op = operation(Shape::kOneFanOut);
  command::SplitCommand split(op);
  const auto cmd = wrap(qnex::device::LockMultiRequest(), {3, 2, 1});
  std::vector<std::uint32_t> run;
  ASSERT_FALSE(split.Look(cmd, {}, &run));
  const std::vector<std::uint32_t> two{2}, oneAndThree{1, 3}, one{1};
  EXPECT_FALSE(split.Run(cmd, two, [](std::uint32_t) {}));
  auto reply = split.GiveUp(cmd, oneAndThree, [](std::uint32_t id) { return command::DeviceBusyEntry(id, 7); });
  ASSERT_TRUE(reply);
  auto e = errorOf(reply->response());
  EXPECT_EQ(e.msg(), "Cannot lock: rpc error: code = Internal desc = 1 successes, 2 failures");
  ASSERT_EQ(e.deviceerrors_size(), 2);
  EXPECT_EQ(e.deviceerrors(0).ShortDebugString(),
            "deviceID: 1 code: 8 msg: \"Cannot handle the command: device 1 is busy (more than 7 commands wait for it)\"");
  EXPECT_EQ(e.deviceerrors(1).deviceid(), 3u);
  EXPECT_FALSE(split.GiveUp(cmd, one, [](std::uint32_t id) { return command::DeviceBusyEntry(id, 7); }))
      << "answered once";
}

// A command belongs to the session it came on: it runs in that session and
// in a call scope that is cancelled when the session ends. One thread: the
// first command waits in its operation, the second for the thread; the
// session ends meanwhile. The first one's reply is dropped, the second never
// runs.
TEST(MasterDispatchTest, CommandsOfAnEndedSessionAreDroppedAndSendNothing) {
  using util::thread::CallEnd;
  struct Gate final : command::CommandHandler {
    CommandResponse HandleCommand(const CommandRequest& cmd) override {
      std::unique_lock lock(mu);
      ++ran;
      inSession = command::SessionScope::Current() == session;
      ends.push_back(util::thread::CurrentCallEnd());
      entered = true;
      cv.notify_all();
      // Bounded, so that a failed check cannot leave the pool unable to stop.
      (void)cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
      ends.push_back(util::thread::CurrentCallEnd());
      return ReplyHead(cmd);
    }
    std::shared_ptr<command::MasterSession> session = std::make_shared<command::MasterSession>(nullptr);
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, release = false, inSession = false;
    int ran = 0;
    std::vector<CallEnd> ends;
  } gate;
  DefaultInitCommandHandler init;
  DefaultClientCommandHandler handler(init, gate);
  CommandPool pool(1, 4);
  std::vector<CommandRequest> cmds(2);
  for (std::uint32_t i = 0; i < cmds.size(); ++i) cmds[i].set_requestid(i + 1);
  auto stream = std::make_shared<FakeStream>(cmds);
  command::ReceiveCommands(stream, handler, pool, command::GetCommandBudget(), gate.session);
  {
    std::unique_lock lock(gate.mu);
    ASSERT_TRUE(gate.cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate.entered; }));
  }
  EXPECT_TRUE(gate.session->End());
  {
    std::lock_guard lock(gate.mu);
    gate.release = true;
  }
  gate.cv.notify_all();
  pool.Stop();
  EXPECT_EQ(gate.ran, 1);
  EXPECT_TRUE(gate.inSession);
  EXPECT_EQ(gate.ends, (std::vector<CallEnd>{CallEnd::kNone, CallEnd::kCancelled}));
  EXPECT_TRUE(stream->sent.empty()) << "nothing goes to the stream of an ended session";
  EXPECT_EQ(command::GetCommandBudget().Held(), 0u);

  // A relay subscription that runs in an ended session (or in none) opens
  // nothing.
  qnex::connect::SubscribeStatusRequest status;
  status.set_queuesize(4);
  qnex::event::SubscribeRealtimeLogRequest events;
  events.set_queuesize(4);
  for (bool inEnded : {true, false}) {
    SCOPED_TRACE(inEnded);
    std::optional<command::SessionScope> scope;
    if (inEnded) scope.emplace(gate.session);
    auto reply = command::GetWrapperCommandHandler().HandleCommand(wrap(status));
    EXPECT_EQ(errorOf(reply.response()).msg(), "Cannot get device status stream: no session with the master");
    reply = command::GetWrapperCommandHandler().HandleCommand(wrap(events));
    EXPECT_EQ(errorOf(reply.response()).msg(), "Cannot get log stream: no session with the master");
  }
}

// A handler whose commands name the device `requestID % devices + 1` and
// wait (while it is connected) until their session ends.
class DeviceCommands final : public command::ClientCommandHandler {
 public:
  DeviceCommands(std::uint32_t devices, bool connected) : devices_(devices), connected_(connected) {}
  util::err::Status HandleCommand(const CommandRequest& cmd, CommandStream& stream) override {
    ++ran;
    if (connected_) {
      for (int i = 0; i < 3000 && util::thread::CurrentCallEnd() == util::thread::CallEnd::kNone; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return command::SendReply(cmd, ReplyHead(cmd), stream);
  }
  std::vector<std::uint32_t> Devices(const CommandRequest& cmd) const override {
    return {cmd.requestid() % devices_ + 1};
  }
  bool Connected(std::uint32_t) const override { return connected_; }
  std::atomic<int> ran{0};

 private:
  const std::uint32_t devices_;
  const bool connected_;
};

std::vector<CommandRequest> numbered(std::size_t n) {
  std::vector<CommandRequest> cmds(n);
  for (std::uint32_t i = 0; i < n; ++i) cmds[i].set_requestid(i + 1);
  return cmds;
}

// Commands for devices that are not connected wait for nothing: a burst of
// them is answered on the reader's thread, with no thread of the pool.
TEST(MasterDispatchTest, ABurstOfCommandsForDevicesNotConnectedStartsNoThread) {
  constexpr std::size_t kCommands = 20000;
  DeviceCommands handler(500, /*connected=*/false);
  CommandPool pool(command::kUnnamedRuns, command::kUnnamedQueue);
  auto stream = std::make_shared<FakeStream>(numbered(kCommands));
  command::ReceiveCommands(stream, handler, pool);
  EXPECT_EQ(handler.ran.load(), static_cast<int>(kCommands));
  EXPECT_EQ(stream->Sent().size(), kCommands);
  EXPECT_EQ(pool.PeakThreads(), 0u);
  EXPECT_EQ(command::GetCommandBudget().Held(), 0u);
}

// A session that ends while thousands of commands wait for their devices
// drops them where they wait: none runs, no thread starts for them, and one
// line says how many were dropped. Those that ran end with their session.
TEST(MasterDispatchTest, ASessionsEndDropsWhatWaitsWithoutARunAndSaysSoOnce) {
  constexpr std::uint32_t kDevices = 50;
  DeviceCommands handler(kDevices, /*connected=*/true);
  CommandPool pool(command::kUnnamedRuns, command::kUnnamedQueue);
  auto session = std::make_shared<command::MasterSession>(nullptr);
  auto stream = std::make_shared<FakeStream>(numbered(kDevices * 36));
  stream->holdAtEnd = true;
  test::LogCapture log;
  std::thread loop([&] { command::ReceiveCommands(stream, handler, pool, command::GetCommandBudget(), session); });
  const auto running = static_cast<int>(kDevices * command::kDeviceThreads);
  ASSERT_TRUE(Eventually([&] { return handler.ran == running && pool.Waiting() == kDevices * 32; }));
  const auto threads = pool.PeakThreads();
  stream->End();
  loop.join();
  EXPECT_EQ(pool.Waiting(), 0u) << "dropped before the loop returned";
  session->End();
  ASSERT_TRUE(Eventually([&] { return command::GetCommandBudget().Held() == 0; }));
  EXPECT_EQ(handler.ran.load(), running);
  EXPECT_EQ(pool.PeakThreads(), threads) << "no thread started for the dropped commands";
  const auto text = log.Text();
  std::size_t lines = 0;
  for (auto at = text.find("The session has ended:"); at != std::string::npos;
       at = text.find("The session has ended:", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u);
  EXPECT_TRUE(log.Contains(fmt::format("The session has ended: {} waiting commands are dropped", kDevices * 32)))
      << text.substr(0, 2000);
  EXPECT_FALSE(log.Contains("the command is dropped"));
  EXPECT_TRUE(stream->Sent().empty()) << "nothing goes to the stream of an ended session";
  pool.Stop();
}

// Commands answered from the gateway's own tables run at once on the
// reader's thread: they neither wait behind the commands naming no device
// that fill their class (Connects to an address that never answers) nor
// are refused for it.
TEST(MasterDispatchTest, CommandsAnsweredAtOnceWaitForNoClass) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  class Mixed final : public command::ClientCommandHandler {
   public:
    Mixed(std::mutex& mu, std::condition_variable& cv, bool& release) : mu(mu), cv(cv), release(release) {}
    util::err::Status HandleCommand(const CommandRequest& cmd, CommandStream& stream) override {
      if (!AnswersAtOnce(cmd)) {
        std::unique_lock lock(mu);
        (void)cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
      }
      return stream.Send(ReplyHead(cmd));
    }
    bool AnswersAtOnce(const CommandRequest& cmd) const override { return cmd.requestid() >= 100; }
    std::mutex& mu;
    std::condition_variable& cv;
    bool& release;
  } handler(mu, cv, release);
  CommandPool pool(1, 1);
  std::vector<CommandRequest> cmds(5);
  for (std::uint32_t i = 0; i < 5; ++i) cmds[i].set_requestid(i < 3 ? i + 1 : 100 + i);
  auto stream = std::make_shared<FakeStream>(cmds);
  command::ReceiveCommands(stream, handler, pool);
  // The class runs one and holds one; the third is refused; the two
  // answered at once have their answers already.
  const auto sent = stream->Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].requestid(), 3u);
  EXPECT_EQ(errorOf(sent[0].response()).code(), 8);
  EXPECT_EQ(sent[1].requestid(), 103u);
  EXPECT_FALSE(sent[1].has_response());
  EXPECT_EQ(sent[2].requestid(), 104u);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  pool.Stop();
}

// Which commands are answered at once: INIT_CHAN, unknown request types,
// names without a route, and the routes of the gateway's own lists and
// settings (each naming no device); none that names a device or may wait
// for an address.
TEST(MasterRoutesTest, CommandsAnsweredAtOnceAreThoseOfTheGatewaysOwnTables) {
  DefaultInitCommandHandler init;
  DefaultClientCommandHandler handler(init, command::GetWrapperCommandHandler());
  const auto* pool = pb::DescriptorPool::generated_pool();
  for (auto name : command::kAnsweredAtOnce) {
    SCOPED_TRACE(name);
    const auto* m = pool->FindMethodByName(std::string(name));
    ASSERT_NE(m, nullptr);
    CommandRequest cmd;
    cmd.mutable_request()->set_type_url("type.googleapis.com/" + m->input_type()->full_name());
    EXPECT_TRUE(command::GetWrapperCommandHandler().HasRoute(m->input_type()->full_name()));
    EXPECT_TRUE(handler.AnswersAtOnce(cmd));
    EXPECT_TRUE(handler.Devices(cmd).empty());
  }
  CommandRequest initChan;
  initChan.set_requesttype(CommandRequest::INIT_CHAN);
  CommandRequest unknownType;
  unknownType.set_requesttype(static_cast<CommandRequest::RequestType>(7));
  qnex::event::GetLogRequest getLog;
  getLog.set_deviceid(3);
  qnex::connect::ConnectRequest connect;
  qnex::connect::SearchDeviceRequest search;
  qnex::connect::SubscribeStatusRequest status;
  struct Case {
    std::string name;
    CommandRequest cmd;
    bool atOnce;
  };
  for (const auto& c : std::vector<Case>{
           {"INIT_CHAN", initChan, true},
           {"unknown request type", unknownType, true},
           {"no route", wrap(qnex::event::ClearLogRequest()), true},
           {"GetDeviceList", wrap(qnex::connect::GetDeviceListRequest()), true},
           {"a device's command", wrap(getLog), false},
           {"a multi-device command", wrap(qnex::device::LockMultiRequest(), {1, 2}), false},
           {"Connect", wrap(connect), false},
           {"SearchDevice", wrap(search), false},
           {"a relay subscription", wrap(status), false},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(handler.AnswersAtOnce(c.cmd), c.atOnce);
  }
}

// An ended session keeps its connection for as long as a relay is open,
// and lets go of it as the last relay goes.
TEST(MasterSessionTest, TheConnectionGoesWithTheLastRelay) {
  const auto newChannel = [] {
    return std::shared_ptr<grpc::ChannelInterface>(
        grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials()));
  };
  auto channel = newChannel();
  std::weak_ptr<grpc::ChannelInterface> held = channel;
  command::MasterSession session(std::move(channel));
  EXPECT_NE(session.Channel(), nullptr);
  auto relay = session.OnEnd([] {});
  ASSERT_TRUE(relay);
  EXPECT_FALSE(session.End(std::chrono::milliseconds(50)));
  EXPECT_TRUE(session.Ended());
  EXPECT_EQ(session.Channel(), nullptr) << "nothing opens on an ended session";
  EXPECT_FALSE(held.expired()) << "the relay's call may still use it";
  EXPECT_FALSE(session.Release());
  session.Forget(*relay);
  EXPECT_TRUE(session.Release());
  EXPECT_TRUE(held.expired());

  channel = newChannel();
  held = channel;
  command::MasterSession idle(std::move(channel));
  EXPECT_TRUE(idle.End());
  EXPECT_TRUE(held.expired()) << "without relays it goes as the session ends";
}

TEST(MasterSessionTest, ChannelIDsAreVersion4UUIDsAndRelaysStopWithTheSession) {
  // xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx, lower-case hexadecimal.
  auto a = command::NewChanID();
  ASSERT_EQ(a.size(), 36u);
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(a[i], '-') << a;
    } else {
      EXPECT_TRUE((a[i] >= '0' && a[i] <= '9') || (a[i] >= 'a' && a[i] <= 'f')) << a;
    }
  }
  EXPECT_EQ(a[14], '4') << a;
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos) << a;
  EXPECT_NE(a, command::NewChanID());

  // A relay reports its end with Forget (its stop makes it end).
  command::MasterSession session(nullptr, 2);
  int stopped = 0;
  std::uint64_t first = 0;
  auto id = session.OnEnd([&] {
    ++stopped;
    session.Forget(first);
  });
  ASSERT_TRUE(id);
  first = *id;
  auto forgotten = session.OnEnd([&] { stopped += 100; });
  ASSERT_TRUE(forgotten);
  auto over = session.OnEnd([] {});
  ASSERT_FALSE(over) << "past the bound";
  EXPECT_EQ(over.error().Text(), "too many relays in this session (at most 2)");
  session.Forget(*forgotten);
  EXPECT_EQ(session.Relays(), 1u);
  EXPECT_TRUE(session.End());
  EXPECT_TRUE(session.End());
  EXPECT_EQ(stopped, 1);
  EXPECT_EQ(session.Relays(), 0u);
  auto late = session.OnEnd([] {});
  ASSERT_FALSE(late) << "no relay joins an ended session";
  EXPECT_EQ(late.error().Text(), "no session with the master");

  // A relay that never reports its end is waited for, not for ever.
  command::MasterSession stuck(nullptr);
  ASSERT_TRUE(stuck.OnEnd([] {}));
  EXPECT_FALSE(stuck.End(std::chrono::milliseconds(100)));
}

// A relay whose session cannot start the thread that serves idle relays is
// refused whole, taking no place; once threads can be had again the next
// relay starts it and is served.
TEST(MasterSessionTest, ARelayThatGetsNoPumpThreadIsRefusedWhole) {
  command::MasterSession session(nullptr, 1);
  std::atomic<bool> failing{true};
  util::thread::SetStartFailure([&] { return failing.load(); });
  auto refused = session.OnEnd([] {}, [] {});
  util::thread::SetStartFailure(nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "Cannot start a thread: Resource temporarily unavailable");
  EXPECT_EQ(session.Relays(), 0u);
  std::atomic<int> pumped{0};
  std::uint64_t id = 0;
  auto served = session.OnEnd([&] { session.Forget(id); }, [&] { ++pumped; });
  ASSERT_TRUE(served) << "the refused relay kept its place";
  id = *served;
  EXPECT_TRUE(Eventually([&] { return pumped.load() > 0; }));
  EXPECT_TRUE(session.End());
}

TEST(MasterMessagesTest, AdministrationMessagesKeepTheirNumbersAndNames) {
  const auto* pool = pb::DescriptorPool::generated_pool();
  const auto* g = pool->FindMessageTypeByName("qnex.gateway.CertificateInfo");
  const auto* t = pool->FindMessageTypeByName("qnex.tenant.CertificateInfo");
  ASSERT_TRUE(g && t);
  EXPECT_NE(g, t);
  EXPECT_EQ(g->FindFieldByNumber(1)->name(), "gatewayID");
  EXPECT_EQ(t->FindFieldByNumber(1)->name(), "tenantID");
  EXPECT_EQ(pool->FindServiceByName("qnex.gateway.Gateway")->method_count(), 10);
  EXPECT_EQ(pool->FindServiceByName("qnex.tenant.Tenant")->method_count(), 11);

  qnex::gateway::StatusChange change;
  ASSERT_TRUE(change.ParseFromString(std::string("\x10\x07", 2)));
  EXPECT_EQ(static_cast<int>(change.status()), 7);
  EXPECT_EQ(change.SerializeAsString(), std::string("\x10\x07", 2));
  qnex::gateway::CreateCertificateRequest req;
  EXPECT_FALSE(req.has_subject());
  EXPECT_EQ(req.subject().commonname(), "");

  const auto* m = pool->FindServiceByName("qnex.master.Master");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->FindMethodByName("InitCommandChan")->client_streaming());
  EXPECT_TRUE(m->FindMethodByName("InitCommandChan")->server_streaming());
  EXPECT_TRUE(m->FindMethodByName("InitDeviceStatusChan")->client_streaming());
  EXPECT_FALSE(m->FindMethodByName("InitDeviceStatusChan")->server_streaming());
  qnex::master::CommandRequest cmd;
  ASSERT_TRUE(cmd.ParseFromString(std::string("\x08\x02", 2)));
  EXPECT_EQ(static_cast<int>(cmd.requesttype()), 2);
}

}  // namespace
}  // namespace relvane::gateway::master
