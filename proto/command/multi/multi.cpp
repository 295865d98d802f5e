#include "proto/command/multi/multi.h"

#include <algorithm>
#include <future>
#include <memory>

#include "proto/socket/io/worker_pool.h"

namespace relvane::proto::command::multi {

namespace {

using util::err::Status;

// Threads for per-device command sequences of a fan-out. Each mostly waits
// for its device; a task that finds the pool busy waits its turn, and one
// the queue cannot take runs on the caller's thread when it is waited for.
socket::io::WorkerPool& SequencePool() {
  static auto* pool = new socket::io::WorkerPool(64, 1u << 16);  // lives for the process
  return *pool;
}

}  // namespace

PendingCommand PendingCommand::Ready(Status st) {
  return PendingCommand([st = std::move(st)]() mutable { return std::move(st); });
}

Status PendingCommand::Wait() {
  if (reply_) {
    auto r = reply_->Wait();
    reply_.reset();
    auto f = std::move(onReply_);
    onReply_ = nullptr;
    return f ? f(std::move(r)) : Status(util::err::Ok());
  }
  if (!finish_) return util::err::Ok();
  auto f = std::move(finish_);
  finish_ = nullptr;
  return f();
}

DeviceErrors WaitAll(std::vector<std::pair<std::uint32_t, PendingCommand>>& started) {
  // Every request is queued; sleep once until all exchanges have their
  // answer, or until the earliest of them may time out. The waits below then
  // mostly find their reply ready and give each device's result, time-outs
  // counted per device as before.
  std::size_t exchanges = 0;
  for (const auto& s : started) exchanges += s.second.HasExchange() ? 1 : 0;
  if (exchanges > 1) {
    auto done = std::make_shared<socket::queue::Completion>(exchanges);
    auto until = std::chrono::steady_clock::time_point::max();
    for (auto& s : started) {
      if (s.second.HasExchange()) until = std::min(until, s.second.ReportTo(done));
    }
    done->WaitUntil(until);
  }
  DeviceErrors errors;
  for (auto& [id, pending] : started) {
    if (auto st = pending.Wait(); !st) errors.push_back(err::DeviceError{id, st.error()});
  }
  return errors;
}

PendingCommand StartExchange(exchange::AsyncCmdHandler& handler, const ConnPtr& conn,
                             const packet::SimplePacket& request, std::int64_t timeoutMs,
                             PendingCommand::OnReply finish) {
  return PendingCommand(handler.Begin(conn, request, timeoutMs), std::move(finish));
}

PendingCommand StartTask(std::move_only_function<Status()> task) {
  auto shared = std::make_shared<std::packaged_task<Status()>>(std::move(task));
  auto fut = shared->get_future();
  if (!SequencePool().Submit([shared] { (*shared)(); })) {
    return PendingCommand([shared, fut = std::move(fut)]() mutable {
      (*shared)();
      return fut.get();
    });
  }
  return PendingCommand([fut = std::move(fut)]() mutable { return fut.get(); });
}

}  // namespace relvane::proto::command::multi
