#include "gateway/service/stream.h"

#include <fmt/format.h>

#include "util/log/log.h"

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

}  // namespace relvane::gateway::service
