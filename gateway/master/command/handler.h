#pragma once

// The command channel on its RPC call: the process-wide route table of
// wrapped commands, the session's command stream, the bounded pool commands
// run in, and the receive loop of one session's command stream.
//
// A command belongs to the session it came on. It runs inside a call scope
// of its own (util/thread/call.h) whose cancel holds once that session has
// ended: the waits below it (a record lock, a fan-out) end with the session,
// a command of an ended session that has not started yet never does, and
// one that ends after its session sends nothing. The master's commands carry
// no deadline: the gateway's own bounds (the device time-outs, the waits'
// bounds) end their waits.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/client_callback.h>

#include "gateway/master/command/call_end.h"
#include "gateway/master/command/dispatch.h"
#include "gateway/master/command/lanes.h"
#include "gateway/master/command/session.h"
#include "service/master/master.grpc.pb.h"
#include "util/err/error.h"

namespace relvane::gateway::master::command {

// The domains, in the order their routes are built.
std::vector<Domain> Domains();

// The process-wide wrapper, its table built from Domains() on first use.
DefaultWrapperCommandHandler& GetWrapperCommandHandler();

// How long one reply may take to go out before the session is given up.
inline constexpr std::chrono::milliseconds kReplyDeadline{10000};

// The command stream of a session on an RPC call. A reply the master does
// not take within the deadline cancels the call: every send fails from then
// on and Read returns, so the session ends and the next one starts, instead
// of the command channel staying wedged.
//
// The stream's end is what the call says: a read that fails, or the call's
// status, which comes through the channel's interceptors (CallEnds) the
// moment the master ends the stream or the connection is gone (the master
// dies, a keep-alive ping goes unanswered), also while the receive loop
// reads nothing (it waits for room in the command budget). A master's
// GOAWAY ends nothing: the stream goes on over its connection until the
// master closes it. The call is held open until Close, so the reader and
// the senders always act on a live call object, and Close asks for nothing
// beside a read.
class GrpcCommandStream final : public CommandStream,
                                private grpc::ClientBidiReactor<CommandResponse, CommandRequest> {
 public:
  // `ends`: the interceptors of the channel the stream is opened on (none:
  // the end is known from a read that fails alone).
  explicit GrpcCommandStream(std::chrono::milliseconds replyDeadline = kReplyDeadline,
                             std::shared_ptr<CallEnds> ends = nullptr);
  ~GrpcCommandStream() override;
  GrpcCommandStream(const GrpcCommandStream&) = delete;
  GrpcCommandStream& operator=(const GrpcCommandStream&) = delete;

  // Opens the command stream on the master's channel; once.
  void Open(qnex::master::Master::StubInterface& stub, std::shared_ptr<grpc::ChannelInterface> channel);

  bool Read(CommandRequest* cmd) override;
  void ReadAhead() override;
  util::err::Status Send(const CommandResponse& reply) override;
  grpc::Status Close() override;
  bool Ended() const override { return ended_.load(std::memory_order_acquire); }
  // Breaks the call: a waiting Read returns.
  void Cancel() { ctx_.TryCancel(); }

 private:
  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnWritesDoneDone(bool ok) override;
  void OnDone(const grpc::Status& status) override;
  void ended();
  // Lets go of the call and waits for its end; once.
  void release();

  const std::chrono::milliseconds replyDeadline_;
  const std::shared_ptr<CallEnds> ends_;
  std::shared_ptr<grpc::ChannelInterface> channel_;
  grpc::ClientContext ctx_;
  std::mutex sendMu_;  // one send at a time; taken before mu_
  bool closed_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  bool released_ = false;
  bool reading_ = false;  // a read started whose command the reader has not taken
  bool readDone_ = false;
  bool readOk_ = false;
  bool readEnded_ = false;  // the reader's own: a read came to the call's end
  bool writeDone_ = false;
  bool writeOk_ = false;
  bool done_ = false;
  grpc::Status status_;
  CommandRequest in_;
  std::atomic<bool> expired_{false};
  std::atomic<bool> ended_{false};
};

DefaultClientCommandHandler& GetClientCommandHandler();

// Commands run in a CommandPool (lanes.h): a line per device, so a device
// that does not answer (or many commands for one device) holds up only the
// commands that name it, with one thread while it is silent; a bounded class
// for the commands that name no device; threads started as runs come, up to
// a bound. A master that floods commands is answered with refusals (a full
// line, a full class) or held back by the command budget, instead of
// growing threads or memory without end. A command for several devices runs
// in parts, one in each device's line (split.h).

// What the commands waiting or running hold, each counted at its cost
// (CommandCost). A command is read whole before anyone knows its size (up
// to the RPC receive limit, 72 MiB by default), so the count alone let 256
// large commands hold gigabytes; the bound keeps them to a fixed share of
// memory.
inline constexpr std::size_t kCommandBytes = std::size_t{256} << 20;

// What one device id a command lists costs beyond its bytes, while the
// gateway takes at most util::limits::kMaxDeviceIDs of them: the copies of
// the list (the pool's, the request's), its part's place in the device's
// line, and for a multi-device operation the device's entry among the
// device errors the implementation lists and among those of the reply,
// with the look-up's tables around them. Ids past the limit are refused
// before any of that is built, and cost their copies alone.
inline constexpr std::size_t kDeviceIDCost = 512;
inline constexpr std::size_t kRefusedDeviceIDCost = 16;

// The cost of a command: its bytes twice (as read, and as the request
// decoded from it), and its device ids.
std::size_t CommandCost(const CommandRequest& cmd);

// Each run of a command in parts decodes the wrapped request anew (its
// device list differs): a command whose request is larger than this runs
// its parts one run at a time, so that it holds about what it is counted
// at; one with a smaller request up to kPartRuns at a time.
inline constexpr std::size_t kPartRunBytes = std::size_t{1} << 20;

CommandPool& GetCommandPool();

// The cost of the commands in the pool, each held until the command is gone
// and the requests it queued on device links have left them (written,
// dropped, or the link closed). Past the bound the receive loop
// stops reading until commands finish: the master's further commands wait in
// the transport, whose flow control holds the master back, and none is
// refused for its size. A command larger than the whole bound still runs,
// alone.
class CommandBudget {
 public:
  enum class Took {
    kAtOnce,
    kWaited,   // it had to wait for room
    kStopped,  // `stop` held first: nothing was taken
  };

  explicit CommandBudget(std::size_t bytes) : limit_(bytes) {}
  CommandBudget(const CommandBudget&) = delete;
  CommandBudget& operator=(const CommandBudget&) = delete;

  // Takes `n` bytes, waiting while they do not fit beside what is held,
  // until `stop` holds (looked at every kStopPoll while it waits): the
  // reader's wait ends with its session.
  Took Take(std::size_t n, const std::function<bool()>& stop);
  // Whether `n` bytes fit now beside what is held.
  bool Fits(std::size_t n) const;
  static constexpr std::chrono::milliseconds kStopPoll{20};
  void Give(std::size_t n);
  std::size_t Held() const;
  std::size_t Limit() const { return limit_; }

 private:
  const std::size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t held_ = 0;
};

CommandBudget& GetCommandBudget();

// A command refused for want of room (a full class or line, no thread)
// carries code 8 (resource exhausted), whole or in the entry of a part: the
// code a client of the RPC form gets for such a refusal.
inline constexpr std::int32_t kCodeBusy = 8;
// The reply to a command the pool has no room for.
CommandResponse BusyReply(const CommandRequest& cmd);
// The reply to a command for a device whose line is full.
CommandResponse DeviceBusyReply(const CommandRequest& cmd, std::uint32_t deviceID, std::size_t deviceQueue);
// The entry of a command's part for a device whose line is full, in the
// answer of a command for several devices: the code and the text of
// DeviceBusyReply.
qnex::err::ErrorResponse DeviceBusyEntry(std::uint32_t deviceID, std::size_t deviceQueue);

// The receive loop of one session: each command goes to the pool, with the
// devices it names, once its cost fits in the budget (a command the pool
// refuses gets BusyReply or DeviceBusyReply); a command for several devices
// runs in parts (split.h). A command answered from the gateway's own tables
// runs at once on the loop's thread, and so does one whose devices are not
// connected. Returns when receiving fails or the stream has ended (seen
// also while it waits for room: the command read is dropped), after
// half-closing the stream. Each command (each run of its parts) runs in the
// session `session` (SessionScope) and in a call scope that is cancelled
// once the session has ended; what has not started by then is dropped
// where it waits, and one line tells how many commands were dropped.
// Without a session (tests) commands are cancelled only by the stream's
// end. A command whose run fails with an exception is answered with code
// 13 and the failure's text, once.
void ReceiveCommands(const std::shared_ptr<CommandStream>& stream, ClientCommandHandler& handler, CommandPool& pool,
                     CommandBudget& budget = GetCommandBudget(), std::shared_ptr<MasterSession> session = nullptr);

}  // namespace relvane::gateway::master::command
