#include "gateway/master/command/handler.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "gateway/master/command/domains.h"
#include "gateway/master/command/split.h"
#include "gateway/master/response/response.h"
#include "proto/command/timeouts.h"
#include "proto/device/manager.h"
#include "proto/socket/connection/connection.h"
#include "util/conv/quote.h"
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

GrpcCommandStream::GrpcCommandStream(std::chrono::milliseconds replyDeadline, std::shared_ptr<CallEnds> ends)
    : replyDeadline_(replyDeadline), ends_(std::move(ends)) {}

GrpcCommandStream::~GrpcCommandStream() {
  // A stream opened and never closed (its session failed to start) ends
  // here: the call is cancelled and let go of, and its end waited for.
  bool open;
  {
    std::lock_guard lock(mu_);
    open = open_;
  }
  if (open) {
    ctx_.TryCancel();
    release();
  }
  if (ends_) ends_->Forget(&ctx_);
}

void GrpcCommandStream::Open(qnex::master::Master::StubInterface& stub, std::shared_ptr<grpc::ChannelInterface> channel) {
  channel_ = std::move(channel);
  if (ends_) {
    ends_->Watch(&ctx_, [this](const grpc::Status&) { ended(); });
  }
  {
    std::lock_guard lock(mu_);
    open_ = true;
  }
  stub.async()->InitCommandChan(&ctx_, this);
  // Held until Close: a read or a send started at any time finds the call
  // there, its end told or not.
  AddHold();
  StartCall();
}

void GrpcCommandStream::ended() { ended_.store(true, std::memory_order_release); }

bool GrpcCommandStream::Read(CommandRequest* cmd) {
  bool start = false;
  {
    std::lock_guard lock(mu_);
    if (!open_ || released_ || readEnded_) return false;
    if (!reading_) {
      reading_ = start = true;
      readDone_ = false;
    }
  }
  // Outside the lock: the RPC library may run reactions on this thread.
  if (start) StartRead(&in_);
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return readDone_; });
  reading_ = false;
  if (!readOk_) {
    readEnded_ = true;
    ended();
    return false;
  }
  cmd->Swap(&in_);
  in_.Clear();
  return true;
}

void GrpcCommandStream::ReadAhead() {
  {
    std::lock_guard lock(mu_);
    if (!open_ || released_ || readEnded_ || reading_) return;
    reading_ = true;
    readDone_ = false;
  }
  StartRead(&in_);
}

void GrpcCommandStream::OnReadDone(bool ok) {
  if (!ok) ended();
  {
    std::lock_guard lock(mu_);
    readDone_ = true;
    readOk_ = ok;
  }
  cv_.notify_all();
}

err::Status GrpcCommandStream::Send(const CommandResponse& reply) {
  std::lock_guard send(sendMu_);
  {
    std::lock_guard lock(mu_);
    if (closed_ || !open_ || released_) return err::Fail("the command stream is closed");
    writeDone_ = false;
  }
  // The reply stays where it is until the write is done: this send waits
  // for that.
  StartWrite(&reply);
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, replyDeadline_, [&] { return writeDone_; })) {
    // The master takes nothing: the call is cancelled, which ends the write.
    log::Error(fmt::format("The master took no reply for {} ms. End the session", replyDeadline_.count()));
    expired_ = true;
    lock.unlock();
    ctx_.TryCancel();
    lock.lock();
    cv_.wait(lock, [&] { return writeDone_; });
  }
  if (!writeOk_) return err::Fail(expired_ ? "the master takes no reply" : "the command stream is broken");
  return err::Ok();
}

void GrpcCommandStream::OnWriteDone(bool ok) {
  {
    std::lock_guard lock(mu_);
    writeDone_ = true;
    writeOk_ = ok;
  }
  cv_.notify_all();
}

void GrpcCommandStream::OnWritesDoneDone(bool) {}

void GrpcCommandStream::OnDone(const grpc::Status& status) {
  ended();
  // Told under the lock: the stream may go as soon as its waiter has it.
  std::lock_guard lock(mu_);
  status_ = status;
  done_ = true;
  cv_.notify_all();
}

void GrpcCommandStream::release() {
  {
    std::lock_guard lock(mu_);
    if (!open_ || released_) return;
    released_ = true;
  }
  RemoveHold();
  std::unique_lock lock(mu_);
  // The call's end comes once the master has answered the half-close; a
  // master that does not is cut off.
  if (!cv_.wait_for(lock, kReplyDeadline, [&] { return done_; })) {
    lock.unlock();
    ctx_.TryCancel();
    lock.lock();
    cv_.wait(lock, [&] { return done_; });
  }
}

grpc::Status GrpcCommandStream::Close() {
  bool readEnded;
  {
    std::lock_guard send(sendMu_);
    std::unique_lock lock(mu_);
    readEnded = readEnded_;
    const bool halfClose = !closed_ && open_ && !released_;
    closed_ = true;
    lock.unlock();
    if (halfClose) StartWritesDone();
  }
  // The reader has stopped. One that left before the call's end (its
  // session ended meanwhile) cancels the call, whose status then comes at
  // once.
  if (!readEnded) ctx_.TryCancel();
  release();
  std::lock_guard lock(mu_);
  return done_ ? status_ : grpc::Status(grpc::StatusCode::UNAVAILABLE, "the command stream was never opened");
}

namespace {

// Whether the device has a link now, its own or its parent's; asked
// quietly (a device that is not connected is not an error here).
bool hasLink(std::uint32_t deviceID) {
  auto& conns = proto::socket::connection::GetConnectionHandler();
  if (conns.GetConns({deviceID}).NotFound.empty()) return true;
  const auto parent = proto::device::GetManager().GetParentID(deviceID);
  return parent && conns.GetConns({*parent}).NotFound.empty();
}

}  // namespace

DefaultClientCommandHandler& GetClientCommandHandler() {
  static DefaultInitCommandHandler init;
  static DefaultClientCommandHandler handler(init, GetWrapperCommandHandler(), hasLink);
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
  e.set_code(kCodeBusy);
  e.set_msg(fmt::format("{}: {}", kCannotHandle, why));
  return e;
}

}  // namespace

CommandResponse BusyReply(const CommandRequest& cmd) {
  auto reply = ReplyHead(cmd);
  *reply.mutable_response() = GetErrorResponse(kCodeBusy, kCannotHandle, poolFull());
  return reply;
}

CommandResponse DeviceBusyReply(const CommandRequest& cmd, std::uint32_t deviceID, std::size_t deviceQueue) {
  auto reply = ReplyHead(cmd);
  *reply.mutable_response() = GetErrorResponse(kCodeBusy, kCannotHandle, deviceBusy(deviceID, deviceQueue));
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

// The text of what a run threw.
std::string failureText(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    // What a failure says may hold a value of the command: its part.
    return util::conv::Quote(e.what());
  } catch (...) {
    return "an unknown failure";
  }
}

// The session's stream as one command's handler sees it: whether the
// command's reply has gone out (or been tried).
class ReplyOf final : public CommandStream {
 public:
  ReplyOf(CommandStream& stream, bool& sent) : stream_(stream), sent_(sent) {}
  bool Read(CommandRequest*) override { return false; }
  err::Status Send(const CommandResponse& reply) override {
    sent_ = true;
    return stream_.Send(reply);
  }
  grpc::Status Close() override { return grpc::Status::OK; }
  bool Ended() const override { return stream_.Ended(); }

 private:
  CommandStream& stream_;
  bool& sent_;
};

// What the commands of one session that never ran add up to.
using DropCount = std::atomic<std::size_t>;

// What a command holds of the budget: given back once the command is gone
// and every request it queued on a device link has left the link too (one
// whose first byte was written when the command ended is written whole).
class BudgetHold {
 public:
  BudgetHold(CommandBudget& budget, std::size_t n) : budget_(budget), n_(n) {}
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;
  ~BudgetHold() { budget_.Give(n_); }

 private:
  CommandBudget& budget_;
  const std::size_t n_;
};

// One command in the pool: it runs in its session and in a call scope that
// is cancelled once the session has ended, whole or in parts, and gives its
// cost back to the budget once it is gone (its bytes freed first) and its
// requests have left the device links.
class CommandJob final : public CommandPool::Job {
 public:
  CommandJob(std::shared_ptr<CommandRequest> cmd, std::shared_ptr<CommandStream> stream,
             std::shared_ptr<MasterSession> session, ClientCommandHandler& handler, CommandBudget& budget,
             std::size_t size, std::size_t deviceQueue, std::unique_ptr<SplitCommand> split,
             std::shared_ptr<DropCount> dropped)
      : cmd_(std::move(cmd)),
        stream_(std::move(stream)),
        session_(std::move(session)),
        handler_(handler),
        share_(std::make_shared<const BudgetHold>(budget, size)),
        deviceQueue_(deviceQueue),
        split_(std::move(split)),
        droppedCount_(std::move(dropped)) {}
  ~CommandJob() override {
    split_.reset();
    cmd_.reset();
    share_.reset();
  }

  void Run(CommandPool::Batch& batch) override {
    if (ended()) {
      // Its session is gone, and whatever it would open or answer with it;
      // so are the parts that wait.
      Dropped();
      batch.DropAll();
      return;
    }
    util::thread::CallScope call(util::thread::CallClock::time_point::max(), [this] { return ended(); }, {}, share_);
    SessionScope in(session_);
    try {
      run(batch);
    } catch (...) {
      failed(batch, std::current_exception());
    }
  }

  void Stopped(CommandPool::Batch& left) override {
    // Said as it is: a pool that stops, or no thread to be had for the run.
    const std::string why = left.NoThread() != nullptr ? left.NoThread()->Text() : poolFull();
    if (!split_ || left.First()) {
      auto reply = ReplyHead(*cmd_);
      *reply.mutable_response() = GetErrorResponse(kCodeBusy, kCannotHandle, why);
      sendRefusal(*stream_, reply);
      return;
    }
    // As the refusal of a whole command says it.
    auto reply = split_->GiveUp(*cmd_, left.Devices(), [&why](std::uint32_t id) { return busyEntry(id, why); });
    if (reply) sendRefusal(*stream_, *reply);
  }

  std::size_t MaxRuns() const override { return cmd_->request().value().size() <= kPartRunBytes ? kPartRuns : 1; }
  bool InParts() const override { return split_ != nullptr; }

  // A run waits only for a device that is connected (or reached through a
  // parent that is), or, naming no device, for what a Connect or a search
  // waits for. One for devices none of which is connected is answered at
  // once: the look, or the call, finds none.
  bool Waits(const CommandPool::Batch& batch) const override {
    if (!split_) return batch.Devices().empty() || handler_.Connected(batch.Devices().front());
    const auto& ids = batch.First() ? batch.All() : batch.Devices();
    return std::any_of(ids.begin(), ids.end(), [this](std::uint32_t id) { return handler_.Connected(id); });
  }
  bool Ended() const override { return ended(); }
  void Dropped() override {
    if (!dropped_.exchange(true) && droppedCount_) ++*droppedCount_;
  }

 private:
  // Its session is over: ended, or its command stream.
  bool ended() const { return (session_ && session_->Ended()) || stream_->Ended(); }

  void run(CommandPool::Batch& batch) {
    if (!split_) {
      ReplyOf stream(*stream_, replied_);
      (void)handler_.HandleCommand(*cmd_, stream);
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

  // The run threw: the command is answered with the failure (code 13 and
  // its text), unless its reply has gone out already; for a command in
  // parts, the run's parts get it as their result, and the answer comes
  // once every part has its own.
  void failed(CommandPool::Batch& batch, const std::exception_ptr& thrown) {
    const std::string why = failureText(thrown);
    log::WithField("reqID", cmd_->requestid()).Error(fmt::format("A command's run failed: {}", why));
    std::optional<CommandResponse> reply;
    if (!split_) {
      if (replied_) return;
    } else if (!batch.First()) {
      reply = split_->GiveUp(*cmd_, batch.Devices(), [&why](std::uint32_t id) {
        qnex::err::ErrorResponse e;
        e.set_deviceid(id);
        e.set_code(kCodeInternal);
        e.set_msg(fmt::format("{}: {}", kCannotHandle, why));
        return e;
      });
      if (!reply) return;
    } else {
      // The whole command, or its look: nothing of it is left to answer.
      batch.DropAll();
    }
    if (!reply) {
      reply = ReplyHead(*cmd_);
      *reply->mutable_response() = GetErrorResponse(kCodeInternal, kCannotHandle, why);
    }
    (void)SendReply(*cmd_, *reply, *stream_);
  }

  std::shared_ptr<CommandRequest> cmd_;
  const std::shared_ptr<CommandStream> stream_;
  const std::shared_ptr<MasterSession> session_;
  ClientCommandHandler& handler_;
  // Its cost in the budget, shared with the requests of its runs.
  util::thread::CallShare share_;
  const std::size_t deviceQueue_;
  std::unique_ptr<SplitCommand> split_;
  const std::shared_ptr<DropCount> droppedCount_;
  std::atomic<bool> dropped_{false};
  bool replied_ = false;  // a reply went out (a command that is not in parts runs once)
};

}  // namespace

void ReceiveCommands(const std::shared_ptr<CommandStream>& stream, ClientCommandHandler& handler, CommandPool& pool,
                     CommandBudget& budget, std::shared_ptr<MasterSession> session) {
  log::Trace("Start handling gateway commands");
  auto dropped = std::make_shared<DropCount>(0);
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
      ++*dropped;
      break;
    }
    stream->ReadAhead();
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
    const bool atOnce = devices.empty() && !split && handler.AnswersAtOnce(*cmd);
    auto job = std::make_shared<CommandJob>(cmd, stream, session, handler, budget, size, pool.DeviceQueue(),
                                            std::move(split), dropped);
    if (atOnce) {
      // From the gateway's own tables: nothing to wait for, no thread.
      pool.RunHere(std::move(job));
      continue;
    }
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
  // The session is over: what of it waits in the lines goes now, where it
  // waits, without a run each; one line tells how much.
  if (stream->Ended() || (session && session->Ended())) (void)pool.DropEnded();
  if (const auto n = dropped->load(); n > 0) {
    log::Warn(fmt::format("The session has ended: {} waiting commands are dropped", n));
  }
  grpc::Status end = stream->Close();
  log::Error(fmt::format("Cannot receive a command from the gateway: {}", end.ok() ? "EOF" : StatusText(end)));
}

}  // namespace relvane::gateway::master::command
