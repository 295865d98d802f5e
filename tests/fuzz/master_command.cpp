// The master gateway's command channel: a command as it comes off the
// session's stream, through the dispatch by request type and the route
// table (type URL, route key, unpacking into the request type, the device
// list of multi-device operations) to the one reply the gateway sends back,
// and the devices the command is lined up for before it runs.
// The route table is built by the gateway's own table builder from the
// services of the channel's message files (connect, device, event, TNA, all
// of them routed in the gateway), with recording operations in place of
// the implementations and of the two stream relays: no device, no network.
//
// Input: a mode byte, then
//   even  the command as the stream delivers it (its serialized bytes);
//   odd   a well-formed command: u8 request type (below 0xf0 CMD_WRAPPER,
//         else the value minus 0xf4), u32 request id, u8 number of device
//         ids (modulo 9) and the ids as u32, u16 name (below 0x8000 one of
//         the channel's message names, else a type URL read up to a zero
//         byte), u8 prefix of a known name, then the wrapped value.
// The request id also steers the fake implementation: bit 0 fails the
// call, bit 1 fills its response from the wrapped value, bit 2 breaks a
// text of the response.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>

#include "gateway/master/command/dispatch.h"
#include "gateway/master/response/response.h"
#include "tests/fuzz/fuzz.h"
#include "util/limits/limits.h"

namespace {

using namespace relvane::gateway::master;
using namespace relvane::gateway::master::command;
namespace pb = google::protobuf;
namespace err = relvane::util::err;

constexpr std::uint32_t kSession = 0x5e55;

bool same(const pb::Message& a, const pb::Message& b) { return pb::util::MessageDifferencer::Equals(a, b); }

std::unique_ptr<pb::Message> fresh(const pb::Descriptor* type) {
  return std::unique_ptr<pb::Message>(pb::MessageFactory::generated_factory()->GetPrototype(type)->New());
}

// What reached the implementation (or a stream relay) for one command.
struct Call {
  const pb::MethodDescriptor* method = nullptr;
  std::unique_ptr<pb::Message> request;
  std::unique_ptr<pb::Message> response;  // as the implementation left it
  bool failed = false;
  bool brokeText = false;
};

// The fake implementation's orders for the command in progress.
struct Orders {
  bool fail = false, fill = false, breakText = false;
  std::string value;  // the wrapped value, read as the response when filling
};

Orders orders;
std::vector<Call> calls;

// Puts bytes that are not UTF-8 into the first text field of the message's
// top level; false when it has none.
bool breakText(pb::Message* msg) {
  const auto* type = msg->GetDescriptor();
  const auto* refl = msg->GetReflection();
  for (int i = 0; i < type->field_count(); ++i) {
    const auto* f = type->field(i);
    if (f->type() != pb::FieldDescriptor::TYPE_STRING) continue;
    if (f->is_repeated()) {
      refl->AddString(msg, f, "\xc3(");
    } else {
      refl->SetString(msg, f, "\xc3(");
    }
    return true;
  }
  return false;
}

// The implementation of every row: records the request and answers as the
// orders say; a failed multi-device call lists an error for each device.
grpc::Status implement(const pb::MethodDescriptor* method, const pb::Message& req, pb::Message* resp) {
  FUZZ_CHECK(req.GetDescriptor() == method->input_type(), "a request of another type reached the operation");
  FUZZ_CHECK(resp->GetDescriptor() == method->output_type(), "a response of another type given to the operation");
  Call call{method, fresh(method->input_type()), nullptr, orders.fail, false};
  call.request->CopyFrom(req);
  if (orders.fill && !resp->ParseFromString(orders.value)) resp->Clear();
  if (orders.breakText) call.brokeText = breakText(resp);
  if (orders.fail) {
    const auto* ids = req.GetDescriptor()->FindFieldByName("deviceIDs");
    const auto* errors = resp->GetDescriptor()->FindFieldByName("deviceErrors");
    if (ids != nullptr && ids->is_repeated() && ids->type() == pb::FieldDescriptor::TYPE_UINT32 && errors != nullptr &&
        errors->is_repeated() && errors->message_type() == qnex::err::ErrorResponse::descriptor()) {
      for (int i = 0; i < req.GetReflection()->FieldSize(req, ids); ++i) {
        auto* e = dynamic_cast<qnex::err::ErrorResponse*>(resp->GetReflection()->AddMessage(resp, errors));
        FUZZ_CHECK(e != nullptr, "device errors of another type");
        e->set_deviceid(req.GetReflection()->GetRepeatedUInt32(req, ids, i));
        e->set_code(5);
        e->set_msg("Not found");
      }
    }
  }
  call.response = fresh(method->output_type());
  call.response->CopyFrom(*resp);
  calls.push_back(std::move(call));
  if (orders.fail) return grpc::Status(grpc::StatusCode::INTERNAL, "the device failed");
  return grpc::Status();
}

// A stream relay: unpacks like the real ones, then answers as they do
// without a session.
CommandResponse relay(const pb::MethodDescriptor* method, const CommandRequest& cmd) {
  auto req = fresh(method->input_type());
  auto reply = GetCommandResponse(cmd, req.get());
  if (reply.has_response()) return reply;
  calls.push_back({method, std::move(req), nullptr, false, false});
  *reply.mutable_response() = GetErrorResponse(kCodeInternal, "Cannot open the stream", "no session with the master");
  return reply;
}

bool unrouted(const pb::MethodDescriptor& m) {
  for (auto u : kUnrouted) {
    if (u == m.full_name()) return true;
  }
  return false;
}

// What the table should hold: route key -> method.
std::map<std::string, const pb::MethodDescriptor*, std::less<>> model;
std::deque<std::string> texts;  // the rows' error texts
std::vector<std::string> names;  // message names the structured mode picks from
DefaultInitCommandHandler initHandler;
DefaultWrapperCommandHandler wrapperHandler;

bool streams(const pb::MethodDescriptor& m) { return m.client_streaming() || m.server_streaming(); }
bool multi(const pb::MethodDescriptor& m) { return m.name().ends_with("Multi"); }

// The channel's message file and every file it imports, by name (the order
// of the names the structured mode picks from stays the same run after run).
void collect(const pb::FileDescriptor* file, std::map<std::string, const pb::FileDescriptor*>& files) {
  if (!files.emplace(file->name(), file).second) return;
  for (int i = 0; i < file->dependency_count(); ++i) collect(file->dependency(i), files);
}

void addNames(const pb::Descriptor* type) {
  names.push_back(type->full_name());
  for (int i = 0; i < type->nested_type_count(); ++i) addNames(type->nested_type(i));
}

void buildTable() {
  std::map<std::string, const pb::FileDescriptor*> files;
  collect(CommandRequest::descriptor()->file(), files);
  std::vector<Domain> domains;
  for (const auto& [_, file] : files) {
    for (int i = 0; i < file->message_type_count(); ++i) addNames(file->message_type(i));
    for (int s = 0; s < file->service_count(); ++s) {
      const auto* service = file->service(s);
      if (file == CommandRequest::descriptor()->file()) continue;  // the channel's own service
      Domain d{service->full_name(), nullptr, {}, {}};
      d.resolve = [service](std::string_view name) -> ImplCall {
        const auto* m = service->FindMethodByName(std::string(name));
        if (m == nullptr) return nullptr;
        return [m](const pb::Message& req, pb::Message* resp) { return implement(m, req, resp); };
      };
      for (int i = 0; i < service->method_count(); ++i) {
        const auto* m = service->method(i);
        if (unrouted(*m)) continue;
        model[m->input_type()->full_name()] = m;
        if (streams(*m)) {
          d.own.push_back({m->name(), [m](const CommandRequest& cmd) { return relay(m, cmd); }});
        } else {
          d.rows.push_back({m->name(), texts.emplace_back("Cannot " + m->name())});
        }
      }
      domains.push_back(std::move(d));
    }
  }
  std::sort(names.begin(), names.end());
  FUZZ_CHECK(!domains.empty(), "no service to route");
  auto st = wrapperHandler.Init(domains);
  FUZZ_CHECK(st.has_value(), "the route table does not build");
  FUZZ_CHECK(wrapperHandler.Size() == model.size(), "the table holds other keys than its methods' requests");
}

// The session's stream as the handler sees it: it keeps what is sent.
class RecordingStream final : public CommandStream {
 public:
  bool Read(CommandRequest*) override { return false; }
  err::Status Send(const CommandResponse& reply) override {
    replies.push_back(reply);
    return err::Ok();
  }
  grpc::Status Close() override { return grpc::Status(); }
  std::vector<CommandResponse> replies;
};

// Values from the input, zero once it runs out.
struct Input {
  const std::uint8_t* data;
  std::size_t size, pos = 0;
  std::uint8_t U8() { return pos < size ? data[pos++] : 0; }
  std::uint32_t U32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(U8()) << (8 * i);
    return v;
  }
  std::string Text() {
    std::string s;
    while (pos < size && data[pos] != 0) s += static_cast<char>(data[pos++]);
    if (pos < size) ++pos;
    return s;
  }
  std::string Rest() {
    std::string s(reinterpret_cast<const char*>(data) + std::min(pos, size), size - std::min(pos, size));
    pos = size;
    return s;
  }
};

constexpr std::string_view kPrefixes[] = {"velorin.sdk/", "type.googleapis.com/", "", "a/b/"};

CommandRequest structured(Input& in) {
  CommandRequest cmd;
  const std::uint8_t type = in.U8();
  cmd.set_requesttype(static_cast<CommandRequest::RequestType>(type < 0xf0 ? 0 : type - 0xf4));
  cmd.set_requestid(in.U32());
  for (int n = in.U8() % 9; n > 0; --n) cmd.add_deviceids(in.U32());
  const std::uint32_t low = in.U8();
  const std::uint32_t name = low | (static_cast<std::uint32_t>(in.U8()) << 8);
  std::string url;
  if (name < 0x8000) {
    url = std::string(kPrefixes[in.U8() % std::size(kPrefixes)]) + names[name % names.size()];
  } else {
    url = in.Text();
  }
  cmd.mutable_request()->set_type_url(url);
  cmd.mutable_request()->set_value(in.Rest());
  return cmd;
}

qnex::master::ErrorResponse errorOf(const CommandResponse& reply) {
  FUZZ_CHECK(reply.has_response(), "an error without a response");
  FUZZ_CHECK(reply.response().type_url() == "velorin.sdk/qnex.master.ErrorResponse", "an error of another type");
  qnex::master::ErrorResponse e;
  FUZZ_CHECK(e.ParseFromString(reply.response().value()), "an error reply that does not decode");
  return e;
}

// The device ids as the not-supported reply shows them: the first few, then
// how many more.
std::string deviceList(const CommandRequest& cmd) {
  std::string ids;
  const int shown = std::min(cmd.deviceids_size(), static_cast<int>(kDescribedIDs));
  for (int i = 0; i < shown; ++i) ids += fmt::format("{}{}", i ? " " : "", cmd.deviceids(i));
  if (shown < cmd.deviceids_size()) ids += fmt::format(" ...{} more", cmd.deviceids_size() - shown);
  return ids;
}

// The devices the command is lined up for before it runs: the command's
// list of a multi-device operation (none past the ids the gateway takes),
// the request's `deviceID` for one whose request names a device (when its
// bytes decode), none for the rest. Each id once, in order.
void checkDevices(const CommandRequest& cmd, const std::vector<std::uint32_t>& devices) {
  FUZZ_CHECK(std::is_sorted(devices.begin(), devices.end()) &&
                 std::adjacent_find(devices.begin(), devices.end()) == devices.end(),
             "device ids out of order or given twice");
  if (cmd.requesttype() != CommandRequest::CMD_WRAPPER || !cmd.has_request()) {
    FUZZ_CHECK(devices.empty(), "devices for a command that names none");
    return;
  }
  const std::string& url = cmd.request().type_url();
  const auto slash = url.rfind('/');
  auto it = model.find(slash == std::string::npos ? url : url.substr(slash + 1));
  if (it == model.end()) {
    FUZZ_CHECK(devices.empty(), "devices for a command without a route");
    return;
  }
  const auto* m = it->second;
  if (IsMulti(*m)) {
    if (cmd.deviceids_size() > relvane::util::limits::kMaxDeviceIDs) {
      FUZZ_CHECK(devices.empty(), "devices for a list the operation refuses");
      return;
    }
    std::vector<std::uint32_t> want(cmd.deviceids().begin(), cmd.deviceids().end());
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    FUZZ_CHECK(devices == want, "a multi-device command lined up for other devices than its list");
    return;
  }
  const auto* f = m->input_type()->FindFieldByNumber(1);
  if (f == nullptr || f->name() != "deviceID" || f->is_repeated() || f->type() != pb::FieldDescriptor::TYPE_UINT32) {
    FUZZ_CHECK(devices.empty(), "devices for a request that names none");
    return;
  }
  FUZZ_CHECK(devices.size() <= 1, "several devices for a single-device request");
  auto request = fresh(m->input_type());
  if (!request->ParseFromString(cmd.request().value())) return;  // it never reaches a device
  const auto id = request->GetReflection()->GetUInt32(*request, f);
  // An id of 0 may have been given or left out: both decode to 0.
  FUZZ_CHECK(id == 0 ? devices.empty() || devices[0] == 0 : devices == std::vector<std::uint32_t>{id},
             "a single-device request lined up for another device than its own");
}

// The reply of a routed command whose request decoded.
void checkRouted(const CommandRequest& cmd, const pb::MethodDescriptor* m, const pb::Message& request,
                 const CommandResponse& reply) {
  FUZZ_CHECK(calls.size() == 1, "a decoded request reached its operation other than once");
  const Call& call = calls[0];
  FUZZ_CHECK(call.method == m, "a request reached another operation than its method's");
  auto want = fresh(m->input_type());
  want->CopyFrom(request);
  if (multi(*m) && !streams(*m)) {
    // The command's device list replaces the request's, even when empty.
    const auto* ids = want->GetDescriptor()->FindFieldByNumber(1);
    want->GetReflection()->ClearField(want.get(), ids);
    for (auto id : cmd.deviceids()) want->GetReflection()->AddUInt32(want.get(), ids, id);
  }
  FUZZ_CHECK(same(*call.request, *want), "the operation got another request than the command wrapped");
  if (streams(*m)) {
    FUZZ_CHECK(errorOf(reply).code() == kCodeInternal, "a relay's answer changed on its way");
    return;
  }
  if (call.failed) {
    auto e = errorOf(reply);
    FUZZ_CHECK(e.code() == kCodeInternal, "a failed operation without code 13");
    FUZZ_CHECK(e.msg() == fmt::format("Cannot {}: rpc error: code = Internal desc = the device failed", m->name()),
               "a failed operation with another text");
    if (multi(*m)) {
      const auto* field = call.response->GetDescriptor()->FindFieldByNumber(1);
      const auto* refl = call.response->GetReflection();
      FUZZ_CHECK(e.deviceerrors_size() == refl->FieldSize(*call.response, field), "device errors lost or added");
      for (int i = 0; i < e.deviceerrors_size(); ++i) {
        FUZZ_CHECK(same(e.deviceerrors(i), refl->GetRepeatedMessage(*call.response, field, i)),
                   "a device error changed on its way");
      }
    } else {
      FUZZ_CHECK(e.deviceerrors_size() == 0, "device errors on a single-device operation");
    }
  } else if (call.brokeText) {
    auto e = errorOf(reply);
    FUZZ_CHECK(e.code() == kCodeInvalidArgument &&
                   e.msg() == "Invalid Response: Cannot marshal the response: string field contains invalid UTF-8",
               "a response with a broken text was sent");
  } else {
    FUZZ_CHECK(reply.response().type_url() == "velorin.sdk/" + m->output_type()->full_name(),
               "a response packed under another type URL");
    auto got = fresh(m->output_type());
    FUZZ_CHECK(got->ParseFromString(reply.response().value()), "a packed response that does not decode");
    FUZZ_CHECK(same(*got, *call.response), "the response changed on its way");
  }
}

// The largest reply a command of `size` bytes may get. The not-supported
// reply shows the command as text: a few characters per byte of it, a field
// or value name at most per element of a list. More is a blow-up.
std::size_t replyLimit(std::size_t size) { return 4096 + 128 * size; }

void check(const CommandRequest& cmd, std::size_t size, const CommandResponse& reply) {
  FUZZ_CHECK(reply.requestid() == cmd.requestid(), "a reply without the command's request id");
  FUZZ_CHECK(reply.sessionid() == kSession, "a reply without the session id");
  FUZZ_CHECK(reply.ByteSizeLong() <= replyLimit(size), "a reply out of proportion to its command");
  // The master reads what the gateway wrote.
  std::string wire;
  FUZZ_CHECK(reply.SerializeToString(&wire), "a reply that does not encode");
  CommandResponse back;
  FUZZ_CHECK(back.ParseFromString(wire) && same(back, reply), "a reply that does not decode to itself");

  if (cmd.requesttype() == CommandRequest::INIT_CHAN) {
    FUZZ_CHECK(!reply.has_response() && calls.empty(), "INIT_CHAN answered with more than the reply head");
    return;
  }
  if (cmd.requesttype() != CommandRequest::CMD_WRAPPER) {
    auto e = errorOf(reply);
    FUZZ_CHECK(e.code() == kCodeInvalidArgument &&
                   e.msg() == fmt::format("Cannot handle the command: unknown request type {}",
                                          static_cast<int>(cmd.requesttype())),
               "an unknown request type without its error reply");
    FUZZ_CHECK(calls.empty(), "an unknown request type ran an operation");
    return;
  }
  const std::string url = cmd.has_request() ? cmd.request().type_url() : "";
  const auto slash = url.rfind('/');
  const std::string key = slash == std::string::npos ? url : url.substr(slash + 1);
  auto it = model.find(key);
  FUZZ_CHECK(wrapperHandler.HasRoute(key) == (it != model.end()), "the table and its methods disagree on a key");
  if (it == model.end()) {
    auto e = errorOf(reply);
    FUZZ_CHECK(e.code() == kCodeInvalidArgument, "an unknown key without code 3");
    const auto head = fmt::format(": Command is not supported: {{RequestType:CMD_WRAPPER RequestID:{} DeviceIDs:[{}] Request:",
                                  cmd.requestid(), deviceList(cmd));
    FUZZ_CHECK(e.msg().starts_with(head), "an unknown key without the not-supported reply");
    FUZZ_CHECK(e.msg().size() <= kDescribedText + 64, "a not-supported reply beyond its fixed size");
    FUZZ_CHECK(e.deviceerrors_size() == 0, "device errors on a not-supported reply");
    FUZZ_CHECK(calls.empty(), "an unknown key ran an operation");
    return;
  }
  auto request = fresh(it->second->input_type());
  if (!request->ParseFromString(cmd.request().value())) {
    auto e = errorOf(reply);
    FUZZ_CHECK(e.code() == kCodeInvalidArgument && e.msg().starts_with("Cannot unmarshall request: "),
               "an undecodable request without its error reply");
    FUZZ_CHECK(calls.empty(), "an undecodable request ran an operation");
    return;
  }
  checkRouted(cmd, it->second, *request, reply);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  relvane::fuzz::QuietLogs();
  // The protobuf library logs every text that is not UTF-8 it refuses.
  pb::SetLogHandler([](pb::LogLevel, const char*, int, const std::string&) {});
  SetCurrentSessionID(kSession);
  buildTable();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Input in{data + 1, size - 1};
  CommandRequest cmd;
  if (data[0] % 2 == 0) {
    // What the stream cannot decode never reaches the handler.
    if (!cmd.ParseFromArray(data + 1, static_cast<int>(size - 1))) return 0;
  } else {
    // Only what the stream can deliver: a command that decodes from its
    // own encoding (its texts UTF-8).
    std::string wire;
    if (!structured(in).SerializeToString(&wire) || !cmd.ParseFromString(wire)) return 0;
  }
  calls.clear();
  orders = {(cmd.requestid() & 1) != 0, (cmd.requestid() & 2) != 0, (cmd.requestid() & 4) != 0,
            cmd.has_request() ? cmd.request().value() : ""};

  RecordingStream stream;
  static DefaultClientCommandHandler handler(initHandler, wrapperHandler);
  FUZZ_CHECK(handler.HandleCommand(cmd, stream).has_value(), "a reply that could be sent was not");
  FUZZ_CHECK(stream.replies.size() == 1, "a command answered other than once");
  check(cmd, size, stream.replies[0]);
  checkDevices(cmd, handler.Devices(cmd));
  return 0;
}
