#include "proto/command/multi/multi.h"

#include <algorithm>
#include <future>
#include <thread>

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

PendingCommand SingleCommandHandler::Start(const ConnPtr& conn, std::uint32_t deviceID, const Args& args) {
  auto task = std::make_shared<std::packaged_task<Status()>>([this, conn, deviceID, args] {
    return Handle(conn, deviceID, args);
  });
  auto fut = task->get_future();
  if (!SequencePool().Submit([task] { (*task)(); })) {
    return PendingCommand([task, fut = std::move(fut)]() mutable {
      (*task)();
      return fut.get();
    });
  }
  return PendingCommand([fut = std::move(fut)]() mutable { return fut.get(); });
}

std::vector<err::DeviceError> DefaultMultiCommandHandler::Handle(const ConnMap& conns, const Args& args) {
  std::vector<std::pair<std::uint32_t, PendingCommand>> started;
  started.reserve(conns.size());
  for (const auto& [id, conn] : conns) started.emplace_back(id, singleHandler_->Start(conn, id, args));
  // Every request is queued; sleep once until all exchanges have their
  // answer, or until the earliest of them may time out. The waits below then
  // mostly find their reply ready and give each device's result, time-outs
  // counted per device as before.
  std::size_t exchanges = 0;
  for (const auto& s : started) exchanges += s.second.HasExchange() ? 1 : 0;
  if (exchanges > 1) {
    auto done = std::make_shared<queue::Completion>(exchanges);
    auto until = std::chrono::steady_clock::time_point::max();
    for (auto& s : started) {
      if (s.second.HasExchange()) until = std::min(until, s.second.ReportTo(done));
    }
    done->WaitUntil(until);
  }
  std::vector<err::DeviceError> errors;
  for (auto& [id, pending] : started) {
    if (auto st = pending.Wait(); !st) errors.push_back(err::DeviceError{id, st.error()});
  }
  return errors;
}

PendingCommand StartExchange(packet::AsyncCmdHandler& handler, const ConnPtr& conn,
                             const proto::packet::SimplePacket& request, std::int64_t timeoutMs,
                             PendingCommand::OnReply finish) {
  return PendingCommand(handler.Begin(conn, request, timeoutMs), std::move(finish));
}

}  // namespace relvane::proto::command::multi
