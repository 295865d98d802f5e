#pragma once

#include <grpcpp/grpcpp.h>

#include "gateway/service/event/impl/event_impl.h"

namespace relvane::gateway::service::event {

// Forwards every call to the implementation with the request alone; the
// real-time stream runs on gRPC's callback API, without a thread of its own.
class eventServer final
    : public qnex::event::Event::WithCallbackMethod_SubscribeRealtimeLog<qnex::event::EventAdapter<impl::EventImpl>> {
 public:
  explicit eventServer(impl::EventImpl* impl) { Init(impl); }

  grpc::ServerWriteReactor<qnex::event::EventLog>* SubscribeRealtimeLog(
      grpc::CallbackServerContext* ctx, const qnex::event::SubscribeRealtimeLogRequest* req) override;
};

}  // namespace relvane::gateway::service::event
