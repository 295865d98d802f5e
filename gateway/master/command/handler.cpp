#include "gateway/master/command/handler.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <grpcpp/alarm.h>

#include "gateway/master/command/domains.h"
#include "gateway/master/response/response.h"
#include "util/limits/limits.h"
#include "util/log/log.h"
#include "util/thread/call.h"
#include "util/thread/start.h"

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

GrpcCommandStream::~GrpcCommandStream() {
  if (watcher_.joinable()) {
    ctx_->TryCancel();
    watcher_.join();
  }
}

bool GrpcCommandStream::Read(CommandRequest* cmd) {
  if (!stream_->Read(cmd)) return false;
  if (!watched_ && !watch()) {
    // A session whose end nobody watches would learn of a dead master only
    // when the reader comes to it, maybe long after, and meanwhile run what
    // it read: it is given up instead, this command with it, and the link
    // starts over.
    ended_.store(true, std::memory_order_release);
    ctx_->TryCancel();
    return false;
  }
  return true;
}

bool GrpcCommandStream::watch() {
  watched_ = true;
  util::thread::Job watcher = [this] {
    status_ = stream_->Finish();
    ended_.store(true, std::memory_order_release);
  };
  auto t = util::thread::Start(watcher);
  if (!t) {
    log::Error(fmt::format("Cannot watch the end of the command stream: {}. End the session", t.error()));
    return false;
  }
  watcher_ = std::move(*t);
  return true;
}

err::Status GrpcCommandStream::Send(const CommandResponse& reply) {
  std::lock_guard lock(sendMu_);
  if (closed_) return err::Fail("the command stream is closed");
  // The alarm cancels the call if the write is still going at the deadline.
  // Its callback may run after this send has returned, so it reaches the
  // call only through `watch`, which the send disarms under its lock.
  struct Watch {
    std::mutex mu;
    grpc::ClientContext* ctx;
    std::atomic<bool>* expired;
  };
  auto watch = std::make_shared<Watch>();
  watch->ctx = ctx_.get();
  watch->expired = &expired_;
  grpc::Alarm alarm;
  const auto deadline = replyDeadline_;
  alarm.Set(std::chrono::system_clock::now() + replyDeadline_, [watch, deadline](bool fired) {
    if (!fired) return;
    std::lock_guard w(watch->mu);
    if (watch->ctx == nullptr) return;
    log::Error(fmt::format("The master took no reply for {} ms. End the session", deadline.count()));
    watch->expired->store(true);
    watch->ctx->TryCancel();
  });
  const bool written = stream_->Write(reply);
  {
    std::lock_guard w(watch->mu);
    watch->ctx = nullptr;
  }
  alarm.Cancel();
  if (!written) return err::Fail(expired_ ? "the master takes no reply" : "the command stream is broken");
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
  // The status is asked for once: by the watcher, when there is one.
  if (!watcher_.joinable()) return stream_->Finish();
  watcher_.join();
  return status_;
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

std::size_t CommandCost(const CommandRequest& cmd) {
  const auto ids = static_cast<std::size_t>(cmd.deviceids_size());
  const auto taken = std::min(ids, static_cast<std::size_t>(util::limits::kMaxDeviceIDs));
  return 2 * cmd.ByteSizeLong() + taken * kDeviceIDCost + (ids - taken) * kRefusedDeviceIDCost;
}

bool CommandBudget::Fits(std::size_t n) const {
  std::lock_guard lock(mu_);
  return held_ == 0 || held_ + n <= limit_;
}

CommandBudget::Took CommandBudget::Take(std::size_t n, const std::function<bool()>& stop) {
  std::unique_lock lock(mu_);
  const auto fits = [&] { return held_ == 0 || held_ + n <= limit_; };
  if (fits()) {
    held_ += n;
    return Took::kAtOnce;
  }
  while (!fits()) {
    if (stop()) return Took::kStopped;
    cv_.wait_for(lock, kStopPoll);
  }
  held_ += n;
  return Took::kWaited;
}

void CommandBudget::Give(std::size_t n) {
  {
    std::lock_guard lock(mu_);
    held_ -= std::min(n, held_);
  }
  cv_.notify_all();
}

std::size_t CommandBudget::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

CommandBudget& GetCommandBudget() {
  static CommandBudget budget(kCommandBytes);
  return budget;
}

CommandResponse BusyReply(const CommandRequest& cmd) {
  auto reply = ReplyHead(cmd);
  *reply.mutable_response() = GetErrorResponse(kCodeInternal, "Cannot handle the command",
                                               fmt::format("too many commands in progress (more than {} waiting)",
                                                           kCommandQueue));
  return reply;
}

CommandResponse DeviceBusyReply(const CommandRequest& cmd, std::uint32_t deviceID, std::size_t deviceQueue) {
  auto reply = ReplyHead(cmd);
  *reply.mutable_response() =
      GetErrorResponse(kCodeInternal, "Cannot handle the command",
                       fmt::format("device {} is busy (more than {} commands wait for it)", deviceID, deviceQueue));
  return reply;
}

CommandResponse MultiBusyReply(const CommandRequest& cmd, std::size_t multiQueue) {
  auto reply = ReplyHead(cmd);
  *reply.mutable_response() = GetErrorResponse(
      kCodeInternal, "Cannot handle the command",
      fmt::format("too many commands for several devices wait (more than {})", multiQueue));
  return reply;
}

namespace {

void sendRefusal(CommandStream& stream, const CommandResponse& reply) {
  if (auto st = stream.Send(reply); !st) {
    log::WithField("reqID", reply.requestid()).Errorf("Cannot send the response: {}", st.error());
  }
}

}  // namespace

void ReceiveCommands(const std::shared_ptr<CommandStream>& stream, ClientCommandHandler& handler, CommandPool& pool,
                     CommandBudget& budget, std::shared_ptr<MasterSession> session) {
  log::Trace("Start handling gateway commands");
  while (true) {
    auto cmd = std::make_shared<CommandRequest>();
    if (!stream->Read(cmd.get())) break;
    const std::size_t size = CommandCost(*cmd);
    auto devices = handler.Devices(*cmd);
    // Only this loop takes from the budget: what fits now still fits when
    // it takes it.
    if (!budget.Fits(size)) {
      log::WithField("reqID", cmd->requestid())
          .Warnf("Commands in progress hold more than {} bytes; no command is read until there is room",
                 budget.Limit());
    }
    // While it waits for room, the stream may end: the session is over then,
    // and the command with it.
    if (budget.Take(size, [&stream] { return stream->Ended(); }) == CommandBudget::Took::kStopped) {
      log::WithField("reqID", cmd->requestid()).Warn("The session of the command has ended: the command is dropped");
      break;
    }
    auto run = [cmd, stream, session, &handler, &budget, size]() mutable {
      if ((session && session->Ended()) || stream->Ended()) {
        // Its session is gone, and whatever it would open or answer with it.
        log::WithField("reqID", cmd->requestid()).Warn("The session of the command has ended: the command is dropped");
      } else {
        util::thread::CallScope call(util::thread::CallClock::time_point::max(),
                                     [s = session.get(), st = stream.get()] {
                                       return (s != nullptr && s->Ended()) || st->Ended();
                                     });
        SessionScope in(session);
        (void)handler.HandleCommand(*cmd, *stream);
      }
      cmd.reset();  // its bytes go back only once they are freed
      budget.Give(size);
    };
    // In place of `run`, only when the pool stops before the command's turn.
    auto refused = [cmd, stream, &budget, size] {
      budget.Give(size);
      sendRefusal(*stream, BusyReply(*cmd));
    };
    if (auto no = pool.Submit(std::move(devices), std::move(run), std::move(refused))) {
      budget.Give(size);
      switch (no->kind) {
        case CommandPool::Refusal::Kind::kDeviceBusy:
          sendRefusal(*stream, DeviceBusyReply(*cmd, no->device, pool.DeviceQueue()));
          break;
        case CommandPool::Refusal::Kind::kMultiBusy:
          sendRefusal(*stream, MultiBusyReply(*cmd, pool.MultiQueue()));
          break;
        case CommandPool::Refusal::Kind::kFull:
          sendRefusal(*stream, BusyReply(*cmd));
          break;
      }
    }
  }
  grpc::Status end = stream->Close();
  log::Error(fmt::format("Cannot receive a command from the gateway: {}", end.ok() ? "EOF" : StatusText(end)));
}

}  // namespace relvane::gateway::master::command
