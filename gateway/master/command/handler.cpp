#include "gateway/master/command/handler.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <grpcpp/alarm.h>

#include "gateway/master/command/domains.h"
#include "gateway/master/command/split.h"
#include "gateway/master/response/response.h"
#include "proto/command/timeouts.h"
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

GrpcCommandStream::~GrpcCommandStream() { stopWatching(); }

void GrpcCommandStream::stopWatching() {
  stopWatch_.store(true, std::memory_order_release);
  if (watcher_.joinable()) watcher_.join();
}

bool GrpcCommandStream::Read(CommandRequest* cmd) {
  if (!stream_->Read(cmd)) {
    readEnded_ = true;
    return false;
  }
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
  if (!channel_) return true;
  // The connection, not the call: a synchronous call may not be finished
  // while another thread reads it. A channel that leaves READY has lost the
  // connection the stream runs on.
  util::thread::Job watcher = [this] {
    auto state = channel_->GetState(false);
    while (!stopWatch_.load(std::memory_order_acquire)) {
      if (state != GRPC_CHANNEL_READY) {
        ended_.store(true, std::memory_order_release);
        return;
      }
      (void)channel_->WaitForStateChange(state, std::chrono::system_clock::now() + kWatchPoll);
      state = channel_->GetState(false);
    }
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
  stopWatching();
  // The reader has stopped. One that left before the call's end (its
  // session ended meanwhile) cancels the call, whose status then comes at
  // once.
  if (!readEnded_) ctx_->TryCancel();
  return stream_->Finish();
}

DefaultClientCommandHandler& GetClientCommandHandler() {
  static DefaultInitCommandHandler init;
  static DefaultClientCommandHandler handler(init, GetWrapperCommandHandler());
  return handler;
}

CommandPool& GetCommandPool() {
  // A device's part that takes the command time-out counts the device as
  // silent: it holds one place until it answers again.
  static CommandPool pool(kUnnamedRuns, kUnnamedQueue, kDeviceThreads, kDeviceQueue, kPartRuns,
                          [] { return std::chrono::milliseconds(proto::command::CmdTimeout()); });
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

namespace {

constexpr std::string_view kCannotHandle = "Cannot handle the command";

std::string poolFull() { return fmt::format("too many commands in progress (more than {} waiting)", kUnnamedQueue); }

std::string deviceBusy(std::uint32_t deviceID, std::size_t deviceQueue) {
  return fmt::format("device {} is busy (more than {} commands wait for it)", deviceID, deviceQueue);
}

qnex::err::ErrorResponse busyEntry(std::uint32_t deviceID, std::string_view why) {
  qnex::err::ErrorResponse e;
  e.set_deviceid(deviceID);
  e.set_code(static_cast<std::int32_t>(grpc::StatusCode::RESOURCE_EXHAUSTED));
  e.set_msg(fmt::format("{}: {}", kCannotHandle, why));
  return e;
}

}  // namespace

CommandResponse BusyReply(const CommandRequest& cmd) {
  auto reply = ReplyHead(cmd);
  *reply.mutable_response() = GetErrorResponse(kCodeInternal, kCannotHandle, poolFull());
  return reply;
}

CommandResponse DeviceBusyReply(const CommandRequest& cmd, std::uint32_t deviceID, std::size_t deviceQueue) {
  auto reply = ReplyHead(cmd);
  *reply.mutable_response() = GetErrorResponse(kCodeInternal, kCannotHandle, deviceBusy(deviceID, deviceQueue));
  return reply;
}

qnex::err::ErrorResponse DeviceBusyEntry(std::uint32_t deviceID, std::size_t deviceQueue) {
  return busyEntry(deviceID, deviceBusy(deviceID, deviceQueue));
}

namespace {

void sendRefusal(CommandStream& stream, const CommandResponse& reply) {
  if (auto st = stream.Send(reply); !st) {
    log::WithField("reqID", reply.requestid()).Errorf("Cannot send the response: {}", st.error());
  }
}

// One command in the pool: it runs in its session and in a call scope that
// is cancelled once the session has ended, whole or in parts, and gives its
// cost back to the budget once it is gone (its bytes freed first).
class CommandJob final : public CommandPool::Job {
 public:
  CommandJob(std::shared_ptr<CommandRequest> cmd, std::shared_ptr<CommandStream> stream,
             std::shared_ptr<MasterSession> session, ClientCommandHandler& handler, CommandBudget& budget,
             std::size_t size, std::size_t deviceQueue, std::unique_ptr<SplitCommand> split)
      : cmd_(std::move(cmd)),
        stream_(std::move(stream)),
        session_(std::move(session)),
        handler_(handler),
        budget_(budget),
        size_(size),
        deviceQueue_(deviceQueue),
        split_(std::move(split)) {}
  ~CommandJob() override {
    split_.reset();
    cmd_.reset();
    budget_.Give(size_);
  }

  void Run(CommandPool::Batch& batch) override {
    if (ended()) {
      // Its session is gone, and whatever it would open or answer with it;
      // so are the parts that wait.
      if (!dropped_.exchange(true)) {
        log::WithField("reqID", cmd_->requestid()).Warn("The session of the command has ended: the command is dropped");
      }
      batch.DropAll();
      return;
    }
    util::thread::CallScope call(util::thread::CallClock::time_point::max(), [this] { return ended(); });
    SessionScope in(session_);
    if (!split_) {
      (void)handler_.HandleCommand(*cmd_, *stream_);
      return;
    }
    const SplitCommand::Ended ended = [&batch](std::uint32_t id) { batch.Done(id); };
    std::optional<CommandResponse> reply;
    if (batch.First() && batch.Whole()) {
      reply = split_->Whole(*cmd_, ended);
    } else if (batch.First()) {
      std::vector<qnex::err::ErrorResponse> refused;
      for (auto id : batch.Refused()) refused.push_back(DeviceBusyEntry(id, deviceQueue_));
      std::vector<std::uint32_t> run;
      reply = split_->Look(*cmd_, refused, &run);
      if (reply) {
        batch.DropAll();
      } else {
        // The parts the look settled (devices not connected, or that the
        // operation writes nothing to) leave their lines; the others run
        // next, this run's own first.
        std::sort(run.begin(), run.end());
        std::vector<std::uint32_t> settled;
        std::set_difference(batch.All().begin(), batch.All().end(), run.begin(), run.end(),
                            std::back_inserter(settled));
        batch.Drop(settled);
        batch.Defer();
      }
    } else {
      reply = split_->Run(*cmd_, batch.Devices(), ended);
    }
    if (reply) (void)SendReply(*cmd_, *reply, *stream_);
  }

  void Stopped(CommandPool::Batch& left) override {
    // Said as it is: a pool that stops, or no thread to be had for the run.
    const std::string why = left.NoThread() != nullptr ? left.NoThread()->Text() : poolFull();
    if (!split_ || left.First()) {
      auto reply = ReplyHead(*cmd_);
      *reply.mutable_response() = GetErrorResponse(kCodeInternal, kCannotHandle, why);
      sendRefusal(*stream_, reply);
      return;
    }
    // As the refusal of a whole command says it.
    auto reply = split_->GiveUp(*cmd_, left.Devices(), [&why](std::uint32_t id) { return busyEntry(id, why); });
    if (reply) sendRefusal(*stream_, *reply);
  }

  std::size_t MaxRuns() const override { return cmd_->request().value().size() <= kPartRunBytes ? kPartRuns : 1; }
  bool InParts() const override { return split_ != nullptr; }

 private:
  // Its session is over: ended, or its command stream.
  bool ended() const { return (session_ && session_->Ended()) || stream_->Ended(); }

  std::shared_ptr<CommandRequest> cmd_;
  const std::shared_ptr<CommandStream> stream_;
  const std::shared_ptr<MasterSession> session_;
  ClientCommandHandler& handler_;
  CommandBudget& budget_;
  const std::size_t size_;
  const std::size_t deviceQueue_;
  std::unique_ptr<SplitCommand> split_;
  std::atomic<bool> dropped_{false};
};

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
    // A command for several devices runs in parts when its operation can,
    // also when it lists one device (it is answered in the same form);
    // else whole, in the class of commands that name no device.
    std::unique_ptr<SplitCommand> split;
    if (!devices.empty()) {
      if (auto op = handler.MultiOperation(*cmd)) {
        split = std::make_unique<SplitCommand>(std::move(op));
      } else if (devices.size() > 1) {
        devices.clear();
      }
    }
    auto job = std::make_shared<CommandJob>(cmd, stream, session, handler, budget, size, pool.DeviceQueue(),
                                            std::move(split));
    if (auto no = pool.Submit(std::move(devices), std::move(job))) {
      switch (no->kind) {
        case CommandPool::Refusal::Kind::kDeviceBusy:
          sendRefusal(*stream, DeviceBusyReply(*cmd, no->device, pool.DeviceQueue()));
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
