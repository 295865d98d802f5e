#include "gateway/master/command/handler.h"

#include <fmt/format.h>

#include "gateway/master/command/domains.h"
#include "gateway/master/response/response.h"
#include "util/log/log.h"

namespace relvane::gateway::master::command {

namespace {

namespace err = util::err;
namespace log = util::log;

}  // namespace

std::vector<Domain> Domains() {
  // Route-building order; no key repeats, so the order only shows where a
  // new domain goes.
  return {
      connect::GetDomain(),
      device::GetDomain(),
      finger::GetDomain(),
      face::GetDomain(),
      card::GetDomain(),
      user::GetDomain(),
      event::GetDomain(),
      schedule::GetDomain(),
      tna::GetDomain(),
      access::GetDomain(),
      door::GetDomain(),
      display::GetDomain(),
      auth::GetDomain(),
      wiegand::GetDomain(),
      status::GetDomain(),
      action::GetDomain(),
      network::GetDomain(),
      time::GetDomain(),
      system::GetDomain(),
      rs485::GetDomain(),
      lift::GetDomain(),
      zone::apb::GetDomain(),
      zone::timed::GetDomain(),
      zone::fire::GetDomain(),
      zone::intrusion::GetDomain(),
      zone::interlock::GetDomain(),
      zone::lock::GetDomain(),
      zone::lift::GetDomain(),
      thermal::GetDomain(),
      operator_::GetDomain(),
      voip::GetDomain(),
      rtsp::GetDomain(),
      udp::GetDomain(),
  };
}

DefaultWrapperCommandHandler& GetWrapperCommandHandler() {
  // Built once, on first use: start-up reaches it before the master client
  // runs, and the table is only read from then on.
  static DefaultWrapperCommandHandler handler = [] {
    DefaultWrapperCommandHandler h;
    auto domains = Domains();
    if (auto st = h.Init(domains); !st) {
      log::Error(fmt::format("Cannot build the master command routes: {}", st.error()));
    }
    return h;
  }();
  return handler;
}

bool GrpcCommandStream::Read(CommandRequest* cmd) { return stream_->Read(cmd); }

err::Status GrpcCommandStream::Send(const CommandResponse& reply) {
  std::lock_guard lock(sendMu_);
  if (closed_) return err::Fail("the command stream is closed");
  if (!stream_->Write(reply)) return err::Fail("the command stream is broken");
  return err::Ok();
}

grpc::Status GrpcCommandStream::Close() {
  {
    std::lock_guard lock(sendMu_);
    if (!closed_) {
      closed_ = true;
      stream_->WritesDone();
    }
  }
  return stream_->Finish();
}

DefaultClientCommandHandler& GetClientCommandHandler() {
  static DefaultInitCommandHandler init;
  static DefaultClientCommandHandler handler(init, GetWrapperCommandHandler());
  return handler;
}

CommandPool& GetCommandPool() {
  static CommandPool pool(kCommandThreads, kCommandQueue);
  return pool;
}

CommandResponse BusyReply(const CommandRequest& cmd) {
  auto reply = ReplyHead(cmd);
  *reply.mutable_response() = GetErrorResponse(kCodeInternal, "Cannot handle the command",
                                               fmt::format("too many commands in progress (more than {} waiting)",
                                                           kCommandQueue));
  return reply;
}

void ReceiveCommands(const std::shared_ptr<CommandStream>& stream, ClientCommandHandler& handler, CommandPool& pool) {
  log::Trace("Start handling gateway commands");
  while (true) {
    auto cmd = std::make_shared<CommandRequest>();
    if (!stream->Read(cmd.get())) break;
    bool queued = pool.Submit([cmd, stream, &handler] { (void)handler.HandleCommand(*cmd, *stream); });
    if (!queued) {
      if (auto st = stream->Send(BusyReply(*cmd)); !st) {
        log::WithField("reqID", cmd->requestid()).Errorf("Cannot send the response: {}", st.error());
      }
    }
  }
  grpc::Status end = stream->Close();
  log::Error(fmt::format("Cannot receive a command from the gateway: {}", end.ok() ? "EOF" : StatusText(end)));
}

}  // namespace relvane::gateway::master::command
