#pragma once

// The command channel on its RPC call: the process-wide route table of
// wrapped commands, the session's command stream, the bounded pool commands
// run in, and the receive loop of one session's command stream.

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

// The command stream of a session on an RPC call.
class GrpcCommandStream final : public CommandStream {
 public:
  GrpcCommandStream(std::unique_ptr<grpc::ClientContext> ctx,
                    std::unique_ptr<grpc::ClientReaderWriterInterface<CommandResponse, CommandRequest>> stream)
      : ctx_(std::move(ctx)), stream_(std::move(stream)) {}
  bool Read(CommandRequest* cmd) override;
  util::err::Status Send(const CommandResponse& reply) override;
  grpc::Status Close() override;
  // Breaks the call: a waiting Read returns.
  void Cancel() { ctx_->TryCancel(); }

 private:
  std::unique_ptr<grpc::ClientContext> ctx_;
  std::unique_ptr<grpc::ClientReaderWriterInterface<CommandResponse, CommandRequest>> stream_;
  std::mutex sendMu_;
  bool closed_ = false;
};

DefaultClientCommandHandler& GetClientCommandHandler();

// Commands run on a fixed set of threads with a bounded queue, so a master
// that floods commands is answered with refusals instead of growing threads
// or memory without end.
using CommandPool = proto::socket::io::WorkerPool;

// Commands that run at once, and that may wait for a free thread.
inline constexpr std::size_t kCommandThreads = 16;
inline constexpr std::size_t kCommandQueue = 256;

CommandPool& GetCommandPool();

// The reply to a command the pool has no room for.
CommandResponse BusyReply(const CommandRequest& cmd);

// The receive loop of one session: each command goes to the pool (a command
// the pool refuses gets BusyReply); returns when receiving fails, after
// half-closing the stream. Replies of commands still running then fail to
// send.
void ReceiveCommands(const std::shared_ptr<CommandStream>& stream, ClientCommandHandler& handler, CommandPool& pool);

}  // namespace relvane::gateway::master::command
