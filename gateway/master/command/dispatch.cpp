#include "gateway/master/command/dispatch.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "gateway/master/response/response.h"
#include "util/log/log.h"

namespace relvane::gateway::master::command {

namespace {

namespace pb = google::protobuf;
namespace err = util::err;
namespace log = util::log;

bool unrouted(std::string_view fullMethod) {
  return std::find(std::begin(kUnrouted), std::end(kUnrouted), fullMethod) != std::end(kUnrouted);
}

}  // namespace

CommandResponse DefaultInitCommandHandler::HandleCommand(const CommandRequest& cmd) { return ReplyHead(cmd); }

err::Status DefaultWrapperCommandHandler::Init(std::span<const Domain> domains) {
  std::unordered_map<std::string, Route> routes;
  for (const auto& d : domains) {
    const auto* service = pb::DescriptorPool::generated_pool()->FindServiceByName(std::string(d.service));
    if (service == nullptr) return err::Fail(fmt::format("no service {}", d.service));
    std::set<std::string_view> used;
    for (int i = 0; i < service->method_count(); ++i) {
      const auto& m = *service->method(i);
      if (unrouted(m.full_name())) continue;
      const auto& key = m.input_type()->full_name();
      if (routes.contains(key)) return err::Fail(fmt::format("route {} given twice", key));
      auto own = std::find_if(d.own.begin(), d.own.end(), [&](const OwnRoute& o) { return o.method == m.name(); });
      if (own != d.own.end()) {
        routes.emplace(key, own->route);
        used.insert(own->method);
        continue;
      }
      auto row = std::find_if(d.rows.begin(), d.rows.end(), [&](const Row& r) { return r.method == m.name(); });
      if (row == d.rows.end()) return err::Fail(fmt::format("no row for {}", m.full_name()));
      if (m.client_streaming() || m.server_streaming()) {
        return err::Fail(fmt::format("{} streams and needs a route of its own", m.full_name()));
      }
      auto call = d.resolve(m.name());
      if (!call) return err::Fail(fmt::format("the implementation of {} has no {}", d.service, m.name()));
      routes.emplace(key, RowRoute(m, std::move(call), std::string(row->errorText)));
      used.insert(row->method);
    }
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
  std::sort(keys.begin(), keys.end());
  return keys;
}

CommandResponse DefaultWrapperCommandHandler::HandleCommand(const CommandRequest& cmd) {
  const std::string& url = cmd.has_request() ? cmd.request().type_url() : std::string();
  log::WithField("reqURL", url).Trace("Handle wrapper command");
  if (auto it = routes_.find(std::string(TypeName(url))); it != routes_.end()) return it->second(cmd);
  auto reply = ReplyHead(cmd);
  *reply.mutable_response() =
      GetErrorResponse(kCodeInvalidArgument, "", fmt::format("Command is not supported: {}", DescribeCommand(cmd)));
  return reply;
}

CommandResponse DefaultClientCommandHandler::UnknownTypeReply(const CommandRequest& cmd) {
  auto reply = ReplyHead(cmd);
  *reply.mutable_response() = GetErrorResponse(kCodeInvalidArgument, "Cannot handle the command",
                                               fmt::format("unknown request type {}", cmd.requesttype()));
  return reply;
}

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
  if (auto st = stream.Send(reply); !st) {
    entry.Errorf("Cannot send the response: {}", st.error());
    return st;
  }
  return err::Ok();
}

}  // namespace relvane::gateway::master::command
