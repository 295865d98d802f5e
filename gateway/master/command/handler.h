#pragma once

// The command channel on its RPC call: the process-wide route table of
// wrapped commands, the session's command stream, the bounded pool commands
// run in, and the receive loop of one session's command stream.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "gateway/master/command/dispatch.h"
#include "proto/socket/io/worker_pool.h"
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
class GrpcCommandStream final : public CommandStream {
 public:
  GrpcCommandStream(std::unique_ptr<grpc::ClientContext> ctx,
                    std::unique_ptr<grpc::ClientReaderWriterInterface<CommandResponse, CommandRequest>> stream,
                    std::chrono::milliseconds replyDeadline = kReplyDeadline)
      : ctx_(std::move(ctx)), stream_(std::move(stream)), replyDeadline_(replyDeadline) {}
  bool Read(CommandRequest* cmd) override;
  util::err::Status Send(const CommandResponse& reply) override;
  grpc::Status Close() override;
  // Breaks the call: a waiting Read returns.
  void Cancel() { ctx_->TryCancel(); }

 private:
  std::unique_ptr<grpc::ClientContext> ctx_;
  std::unique_ptr<grpc::ClientReaderWriterInterface<CommandResponse, CommandRequest>> stream_;
  const std::chrono::milliseconds replyDeadline_;
  std::mutex sendMu_;
  bool closed_ = false;
  std::atomic<bool> expired_{false};
};

DefaultClientCommandHandler& GetClientCommandHandler();

// Commands run on a fixed set of threads with a bounded queue, so a master
// that floods commands is answered with refusals instead of growing threads
// or memory without end.
using CommandPool = proto::socket::io::WorkerPool;

// Commands that run at once, and that may wait for a free thread.
inline constexpr std::size_t kCommandThreads = 16;
inline constexpr std::size_t kCommandQueue = 256;
// The bytes of the commands waiting or running, each counted twice (as read,
// and as the request decoded from it). A command is read whole before anyone
// knows its size (up to the RPC receive limit, 72 MiB by default), so the
// count alone let 256 large commands hold gigabytes; the bytes bound keeps
// them to a fixed share of memory.
inline constexpr std::size_t kCommandBytes = std::size_t{256} << 20;

CommandPool& GetCommandPool();

// The bytes of the commands in the pool. Past the bound the receive loop
// stops reading until commands finish: the master's further commands wait in
// the transport, whose flow control holds the master back, and none is
// refused for its size. A command larger than the whole bound still runs,
// alone.
class CommandBudget {
 public:
  explicit CommandBudget(std::size_t bytes) : limit_(bytes) {}
  CommandBudget(const CommandBudget&) = delete;
  CommandBudget& operator=(const CommandBudget&) = delete;

  // Takes `n` bytes, waiting while they do not fit beside what is held; true
  // when it had to wait.
  bool Take(std::size_t n);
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

// The reply to a command the pool has no room for.
CommandResponse BusyReply(const CommandRequest& cmd);

// The receive loop of one session: each command goes to the pool (a command
// the pool refuses gets BusyReply) once its bytes fit in the budget; returns
// when receiving fails, after half-closing the stream. Replies of commands
// still running then fail to send.
void ReceiveCommands(const std::shared_ptr<CommandStream>& stream, ClientCommandHandler& handler, CommandPool& pool,
                     CommandBudget& budget = GetCommandBudget());

}  // namespace relvane::gateway::master::command
