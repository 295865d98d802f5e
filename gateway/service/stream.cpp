#include "gateway/service/stream.h"

#include <thread>
#include <vector>

#include <fmt/format.h>

#include "util/log/log.h"
#include "util/thread/name.h"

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

// The queue lives until the process ends, as its thread does.
struct Queue {
  std::mutex mu;
  std::vector<std::function<void(grpc::ServerCompletionQueue*)>> starts;
  std::unique_ptr<grpc::ServerCompletionQueue> cq;
  bool started = false;
};

Queue& TheQueue() {
  static auto* q = new Queue;
  return *q;
}

}  // namespace

void Attach(grpc::ServerBuilder& builder) {
  auto& q = TheQueue();
  std::lock_guard lock(q.mu);
  q.cq = builder.AddCompletionQueue();
}

void OnStart(std::function<void(grpc::ServerCompletionQueue*)> first) {
  auto& q = TheQueue();
  std::lock_guard lock(q.mu);
  q.starts.push_back(std::move(first));
}

void Start() {
  auto& q = TheQueue();
  std::lock_guard lock(q.mu);
  if (!q.cq || q.started) return;
  q.started = true;
  for (const auto& first : q.starts) first(q.cq.get());
  // One thread: a completion that a write of this thread produces is found
  // by the same thread at its next turn, not handed to another.
  std::thread([cq = q.cq.get()] {
    util::thread::SetName("streams");
    void* tag = nullptr;
    bool ok = false;
    while (cq->Next(&tag, &ok)) static_cast<StreamOp*>(tag)->Completed(ok);
  }).detach();
}

}  // namespace streams

}  // namespace relvane::gateway::service

