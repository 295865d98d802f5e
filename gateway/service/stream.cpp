#include "gateway/service/stream.h"

#include <thread>
#include <vector>

#include <grpc/grpc.h>
#include <grpcpp/alarm.h>

#include <fmt/format.h>

#include "util/log/log.h"
#include "util/thread/name.h"
#include "util/thread/start.h"

namespace relvane::gateway::service {

namespace {

std::atomic<std::size_t> maxStreams{kDefaultMaxStreams};
std::atomic<std::size_t> openStreams{0};
std::atomic<bool> refusing{false};

}  // namespace

void SetMaxStreams(std::size_t max) { maxStreams.store(max); }
std::size_t MaxStreams() { return maxStreams.load(); }
std::size_t OpenStreams() { return openStreams.load(); }

std::unique_ptr<StreamSlot> StreamSlot::Take() {
  const std::size_t max = maxStreams.load();
  std::size_t open = openStreams.load();
  do {
    if (open >= max) return nullptr;
  } while (!openStreams.compare_exchange_weak(open, open + 1));
  return std::unique_ptr<StreamSlot>(new StreamSlot());
}

StreamSlot::~StreamSlot() { openStreams.fetch_sub(1); }

void NoteRefusedStream() {
  if (!refusing.exchange(true))
    util::log::Warn(fmt::format("Too many open streams: {} are open. Refuse new ones until some end", maxStreams.load()));
}

void NoteOpenedStream() { refusing.store(false, std::memory_order_relaxed); }

grpc::Status TooManyStreams() {
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                      fmt::format("Too many open streams: the gateway serves at most {} at a time "
                                  "(rpc_server.max_streams); close a stream or try again later",
                                  maxStreams.load()));
}

namespace streams {

namespace {

// The posted work and the alarm that brings it to the streams' thread: one
// alarm for every wake-up that comes while it is set.
class Posted final : public StreamOp {
 public:
  void Add(std::function<void()> fn, grpc::CompletionQueue* ops) {
    {
      std::lock_guard lock(mu_);
      fns_.push_back(std::move(fn));
      if (set_ || ops == nullptr) return;
      set_ = true;
    }
    // Due at once: the alarm only carries the wake-up onto the queue.
    alarm_.Set(ops, gpr_inf_past(GPR_CLOCK_MONOTONIC), static_cast<StreamOp*>(this));
  }

  // The alarm has gone off (on the streams' thread): what was posted until
  // now runs; what is posted meanwhile sets the alarm again.
  void Completed(bool) override {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard lock(mu_);
      set_ = false;
      fns.swap(fns_);
    }
    for (auto& fn : fns) fn();
  }

  // Sets the alarm for what was posted before the queue existed.
  void Started(grpc::CompletionQueue* ops) {
    {
      std::lock_guard lock(mu_);
      if (set_ || fns_.empty()) return;
      set_ = true;
    }
    alarm_.Set(ops, gpr_inf_past(GPR_CLOCK_MONOTONIC), static_cast<StreamOp*>(this));
  }

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> fns_;
  bool set_ = false;
  grpc::Alarm alarm_;
};

// The queues live until the process ends, as their threads do.
struct Queues {
  std::mutex mu;
  std::vector<std::function<void(grpc::ServerCompletionQueue*, grpc::CompletionQueue*)>> starts;
  std::unique_ptr<grpc::ServerCompletionQueue> calls;
  std::unique_ptr<grpc::CompletionQueue> ops;
  std::atomic<grpc::CompletionQueue*> started{nullptr};  // `ops` once the threads run
  Posted posted;
};

Queues& TheQueues() {
  static auto* q = new Queues;
  return *q;
}

// A completion queue that does no polling: its thread waits for completions
// only and never reads a connection.
std::unique_ptr<grpc::CompletionQueue> NonPollingQueue() {
  grpc_completion_queue_attributes attr{GRPC_CQ_CURRENT_VERSION, GRPC_CQ_NEXT, GRPC_CQ_NON_POLLING, nullptr};
  return std::make_unique<grpc::CompletionQueue>(
      grpc_completion_queue_create(grpc_completion_queue_factory_lookup(&attr), &attr, nullptr));
}

util::err::Status Serve(grpc::CompletionQueue* cq, const char* name) {
  util::thread::Job serve = [cq, name] {
    util::thread::SetName(name);
    void* tag = nullptr;
    bool ok = false;
    while (cq->Next(&tag, &ok)) static_cast<StreamOp*>(tag)->Completed(ok);
  };
  return util::thread::StartDetached(serve);
}

}  // namespace

void Attach(grpc::ServerBuilder& builder) {
  auto& q = TheQueues();
  std::lock_guard lock(q.mu);
  // Only new calls arrive here: its thread is one more poller of the server
  // and is seldom busy.
  q.calls = builder.AddCompletionQueue();
}

void OnStart(std::function<void(grpc::ServerCompletionQueue*, grpc::CompletionQueue*)> first) {
  auto& q = TheQueues();
  std::lock_guard lock(q.mu);
  q.starts.push_back(std::move(first));
}

util::err::Status Start() {
  auto& q = TheQueues();
  std::lock_guard lock(q.mu);
  if (!q.calls || q.ops) return util::err::Ok();
  q.ops = NonPollingQueue();
  for (const auto& first : q.starts) first(q.calls.get(), q.ops.get());
  // One thread writes every stream: a completion that a write of this thread
  // produces is found by the same thread at its next turn, not handed to
  // another.
  if (auto st = Serve(q.ops.get(), "streams"); !st) return st;
  if (auto st = Serve(q.calls.get(), "stream-calls"); !st) return st;
  q.started.store(q.ops.get());
  q.posted.Started(q.ops.get());
  return util::err::Ok();
}

void Post(std::function<void()> fn) {
  auto& q = TheQueues();
  q.posted.Add(std::move(fn), q.started.load());
}

}  // namespace streams

}  // namespace relvane::gateway::service

