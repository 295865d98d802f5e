#pragma once

#include <grpcpp/grpcpp.h>

#include "gateway/service/event/impl/event_impl.h"

namespace relvane::gateway::service::event {

// Forwards every call to the implementation with the request alone; the
// real-time stream also hands on whether its client is still there.
class eventServer final : public qnex::event::EventAdapter<impl::EventImpl> {
 public:
  using EventAdapter::EventAdapter;

  grpc::Status SubscribeRealtimeLog(grpc::ServerContext* ctx, const qnex::event::SubscribeRealtimeLogRequest* req,
                                    grpc::ServerWriter<qnex::event::EventLog>* stream) override;
};

}  // namespace relvane::gateway::service::event
