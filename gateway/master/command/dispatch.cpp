/*
 * Turns a command from the master into one reply and sends it. The request type picks the handler;
 * a wrapped command is then looked up by the full name of its request message in a table that Init
 * builds from the domains and checks against the service descriptors. The same table tells, before
 * a command runs, which devices it names, whether it can run in parts and whether it is answered
 * at once. The table has no lock, so Init has to finish before commands are looked up.
 */
#include "gateway/master/command/dispatch.h"

#include <algorithm>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "gateway/master/response/response.h"
#include "util/limits/limits.h"
#include "util/log/log.h"
#include "util/thread/call.h"

namespace relvane::gateway::master::command {

namespace {

namespace pb = google::protobuf;
namespace err = util::err;
namespace log = util::log;

bool unrouted(std::string_view fullMethod) {
  return std::find(std::begin(kUnrouted), std::end(kUnrouted), fullMethod) != std::end(kUnrouted);
}

bool answeredAtOnce(std::string_view fullMethod) {
  return std::find(std::begin(kAnsweredAtOnce), std::end(kAnsweredAtOnce), fullMethod) !=
         std::end(kAnsweredAtOnce);
}

// Field 1 `deviceID` of a single-device request.
bool namesOneDevice(const pb::Descriptor& type) {
  // Number, name and type must all fit, because fieldOne later reads field 1 as a varint without
  // knowing what it means. A repeated field, or a field 1 with another name, does not count as a
  // device.
  const auto* f = type.FindFieldByNumber(1);
  return f != nullptr && f->name() == "deviceID" && !f->is_repeated() && f->type() == pb::FieldDescriptor::TYPE_UINT32;
}

// The value of field 1 (a varint) in the encoded message: the last one, as
// decoding takes it. None when the field is absent or the bytes break off
// before their end.
std::optional<std::uint32_t> fieldOne(const std::string& bytes) {
  using pb::internal::WireFormatLite;
  pb::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
  std::optional<std::uint32_t> value;
  while (true) {
    const std::uint32_t tag = in.ReadTag();
    // ReadTag gives 0 both at the end of the bytes and at a broken tag; ConsumedEntireMessage
    // tells the two apart, so a value read before broken bytes is dropped.
    if (tag == 0) return in.ConsumedEntireMessage() ? value : std::nullopt;
    // A field 1 of another wire type is skipped like an unknown field. The bytes 08 05 08 07 hold
    // field 1 twice, as 5 and then 7, and give 7.
    if (WireFormatLite::GetTagFieldNumber(tag) == 1 &&
        WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_VARINT) {
      std::uint64_t v = 0;
      if (!in.ReadVarint64(&v)) return std::nullopt;
      // Keeps the low 32 bits: 4294967301 (2^32 + 5) becomes 5.
      value = static_cast<std::uint32_t>(v);  // as a uint32 field decodes
      continue;
    }
    if (!WireFormatLite::SkipField(&in, tag)) return std::nullopt;
  }
}

}  // namespace

CommandResponse DefaultInitCommandHandler::HandleCommand(const CommandRequest& cmd) { return ReplyHead(cmd); }

// Builds into a local map and replaces the table only at the end, so a failure leaves the earlier
// routes as they were.
err::Status DefaultWrapperCommandHandler::Init(std::span<const Domain> domains) {
  std::unordered_map<std::string, Entry> routes;
  for (const auto& d : domains) {
    const auto* service = pb::DescriptorPool::generated_pool()->FindServiceByName(std::string(d.service));
    if (service == nullptr) return err::Fail(fmt::format("no service {}", d.service));
    std::set<std::string_view> used;
    for (int i = 0; i < service->method_count(); ++i) {
      const auto& m = *service->method(i);
      // Passed over before anything is marked as used, so a row or own route for an unrouted
      // method fails the checks below.
      if (unrouted(m.full_name())) continue;
      const auto& key = m.input_type()->full_name();
      // The key is the request type, not the method, so two routed methods that take the same
      // request message cannot both have a route.
      if (routes.contains(key)) return err::Fail(fmt::format("route {} given twice", key));
      // The multi-device test comes first: such a method takes its devices from the command's list
      // even if its request also has a deviceID field.
      const Named named = IsMulti(m)                        ? Named::kList
                          : namesOneDevice(*m.input_type()) ? Named::kDeviceID
                                                            : Named::kNone;
      auto own = std::find_if(d.own.begin(), d.own.end(), [&](const OwnRoute& o) { return o.method == m.name(); });
      const bool atOnce = answeredAtOnce(m.full_name());
      // An answer at once is meant for commands that wait for no device, so a listed method that
      // names one is refused here.
      if (atOnce && named != Named::kNone) {
        return err::Fail(fmt::format("{} names a device and cannot be answered at once", m.full_name()));
      }
      if (own != d.own.end()) {
        // An own route has no row operation, so MultiOperation gives null for it and its command
        // is not split.
        routes.emplace(key, Entry{own->route, named, nullptr, atOnce});
        used.insert(own->method);
        continue;
      }
      auto row = std::find_if(d.rows.begin(), d.rows.end(), [&](const Row& r) { return r.method == m.name(); });
      if (row == d.rows.end()) return err::Fail(fmt::format("no row for {}", m.full_name()));
      // A row's route gives a single reply, which cannot carry a stream.
      if (m.client_streaming() || m.server_streaming()) {
        return err::Fail(fmt::format("{} streams and needs a route of its own", m.full_name()));
      }
      auto call = d.resolve(m.name());
      if (!call) return err::Fail(fmt::format("the implementation of {} has no {}", d.service, m.name()));
      auto op = std::make_shared<const RowOperation>(m, std::move(call), std::string(row->errorText));
      // The route and the entry share one operation; the entry keeps it only when it can be split
      // over devices.
      routes.emplace(key, Entry{RowRoute(op), named, op->Multi() ? op : nullptr, atOnce});
      used.insert(row->method);
    }
    // Finds names that match no routed method, such as a misspelt row or one left behind after a
    // method was removed.
    for (const auto& r : d.rows) {
      if (!used.contains(r.method)) return err::Fail(fmt::format("row {} of {} has no route", r.method, d.service));
    }
    for (const auto& o : d.own) {
      if (!used.contains(o.method)) return err::Fail(fmt::format("route {} of {} has no method", o.method, d.service));
    }
  }
  routes_ = std::move(routes);
  return err::Ok();
}

std::vector<std::string> DefaultWrapperCommandHandler::Keys() const {
  std::vector<std::string> keys;
  for (const auto& [k, _] : routes_) keys.push_back(k);
  // The map has no fixed order; sorting makes the list the same for the same routes.
  std::sort(keys.begin(), keys.end());
  return keys;
}

CommandResponse DefaultWrapperCommandHandler::HandleCommand(const CommandRequest& cmd) {
  const std::string& url = cmd.has_request() ? cmd.request().type_url() : std::string();
  log::WithField("reqURL", url).Trace("Handle wrapper command");
  if (auto it = routes_.find(std::string(TypeName(url))); it != routes_.end()) return it->second.route(cmd);
  // A name without a route still gets a reply, so the command does not go unanswered.
  auto reply = ReplyHead(cmd);
  *reply.mutable_response() =
      GetErrorResponse(kCodeInvalidArgument, "", fmt::format("Command is not supported: {}", DescribeCommand(cmd)));
  return reply;
}

std::vector<std::uint32_t> DefaultWrapperCommandHandler::Devices(const CommandRequest& cmd) const {
  if (!cmd.has_request()) return {};
  auto it = routes_.find(std::string(TypeName(cmd.request().type_url())));
  if (it == routes_.end()) return {};
  std::vector<std::uint32_t> ids;
  switch (it->second.named) {
    case Named::kNone:
      break;
    case Named::kDeviceID:
      if (auto id = fieldOne(cmd.request().value())) ids.push_back(*id);
      break;
    case Named::kList:
      // Breaking here leaves the list empty, so an oversized list is neither copied nor sorted.
      if (cmd.deviceids_size() > util::limits::kMaxDeviceIDs) break;
      ids.assign(cmd.deviceids().begin(), cmd.deviceids().end());
      // unique removes only neighbouring duplicates, so the ids are sorted first: 7, 3, 7 becomes
      // 3, 7, 7 and then 3, 7.
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      break;
  }
  return ids;
}

std::shared_ptr<const RowOperation> DefaultWrapperCommandHandler::MultiOperation(const CommandRequest& cmd) const {
  if (!cmd.has_request()) return nullptr;
  auto it = routes_.find(std::string(TypeName(cmd.request().type_url())));
  // Null also for a route that is not multi-device, so callers cannot tell that from a missing
  // route.
  return it == routes_.end() ? nullptr : it->second.multi;
}

bool DefaultWrapperCommandHandler::AnswersAtOnce(const CommandRequest& cmd) const {
  // Without a wrapped request there is no operation to wait for.
  if (!cmd.has_request()) return true;
  auto it = routes_.find(std::string(TypeName(cmd.request().type_url())));
  return it == routes_.end() || it->second.atOnce;
}

bool DefaultClientCommandHandler::AnswersAtOnce(const CommandRequest& cmd) const {
  switch (cmd.requesttype()) {
    case qnex::master::CommandRequest::INIT_CHAN:
      return true;
    case qnex::master::CommandRequest::CMD_WRAPPER:
      return wrapperHandler.AnswersAtOnce(cmd);
    default:
      return true;
  }
}

std::vector<std::uint32_t> DefaultClientCommandHandler::Devices(const CommandRequest& cmd) const {
  // Other request types name no device, even if the command's device list is filled in.
  if (cmd.requesttype() != qnex::master::CommandRequest::CMD_WRAPPER) return {};
  return wrapperHandler.Devices(cmd);
}

std::shared_ptr<const RowOperation> DefaultClientCommandHandler::MultiOperation(const CommandRequest& cmd) const {
  if (cmd.requesttype() != qnex::master::CommandRequest::CMD_WRAPPER) return nullptr;
  return wrapperHandler.MultiOperation(cmd);
}

err::Status SendReply(const CommandRequest& cmd, const CommandResponse& reply, CommandStream& stream) {
  auto entry = log::WithField("reqID", cmd.requestid());
  // The state belongs to the call that is current here, so this has to run within the command's
  // own call. It is looked at after the reply is made, since the session may end while the
  // operation runs. Ends other than a cancellation still send the reply.
  if (util::thread::CurrentCallEnd() == util::thread::CallEnd::kCancelled) {
    // The command's session has ended: the stream the reply was for is gone
    // (a later session's master never sent the command). The session's end
    // is logged once; a command that ends with it is no failure of its own,
    // however many there are.
    entry.Debug("The session of the command has ended: its reply is dropped");
    return err::Fail("the session of the command has ended");
  }
  if (auto st = stream.Send(reply); !st) {
    entry.Errorf("Cannot send the response: {}", st.error());
    return st;
  }
  return err::Ok();
}

CommandResponse DefaultClientCommandHandler::UnknownTypeReply(const CommandRequest& cmd) {
  auto reply = ReplyHead(cmd);
  *reply.mutable_response() = GetErrorResponse(kCodeInvalidArgument, "Cannot handle the command",
                                               fmt::format("unknown request type {}", cmd.requesttype()));
  return reply;
}

// The handler runs to its end on the calling thread before anything is sent, so a slow operation
// holds the caller. An error reply from a handler is sent like any other; the returned status
// tells only whether the sending worked.
err::Status DefaultClientCommandHandler::HandleCommand(const CommandRequest& cmd, CommandStream& stream) {
  auto entry = log::WithField("reqID", cmd.requestid());
  entry.Trace("Handle gateway command");
  CommandResponse reply;
  switch (cmd.requesttype()) {
    case qnex::master::CommandRequest::INIT_CHAN:
      reply = initHandler.HandleCommand(cmd);
      break;
    case qnex::master::CommandRequest::CMD_WRAPPER:
      reply = wrapperHandler.HandleCommand(cmd);
      break;
    default:
      reply = UnknownTypeReply(cmd);
      break;
  }
  return SendReply(cmd, reply, stream);
}

}  // namespace relvane::gateway::master::command
