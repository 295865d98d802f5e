/*
 * Hands a request's bytes to a packet without copying when the current call keeps that request
 * alive, and copies them otherwise.
 */
#include "gateway/service/payload.h"

#include <utility>

#include "util/conv/bytes.h"
#include "util/thread/call.h"

namespace relvane::gateway::service {

proto::packet::Payload PayloadOf(const google::protobuf::Message& req, const std::string& field) {
  const auto bytes = util::conv::AsBytes(field);
  if (const auto* scope = util::thread::CallScope::Current()) {
    // Kept under the address of its message: compared as the same type.
    auto kept = scope->State()->KeptRequest();
    // The payload takes over a share in the message, so the bytes it points to stay valid; a
    // different request has no such owner.
    if (kept && kept.get() == static_cast<const void*>(&req)) return proto::packet::Payload(std::move(kept), bytes);
  }
  return proto::packet::Payload(util::conv::Bytes(bytes.begin(), bytes.end()));
}

void KeepCallRequest(std::shared_ptr<const google::protobuf::Message> req) {
  const auto* scope = util::thread::CallScope::Current();
  if (scope == nullptr || !req) return;
  // Read before req is moved from; the new pointer shares its ownership.
  const void* address = req.get();
  scope->State()->KeepRequest(std::shared_ptr<const void>(std::move(req), address));
}

}  // namespace relvane::gateway::service
