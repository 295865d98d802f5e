#pragma once

#include <grpcpp/grpcpp.h>

#include "gateway/service/event/impl/event_impl.h"
#include "service/event/event.svc.pb.h"

namespace relvane::gateway::service::event {

// Forwards every call to the implementation with the request alone; the
// real-time stream runs on the streams' queue, without a thread of its own.
class eventServer final
    : public qnex::event::Event::WithAsyncMethod_SubscribeRealtimeLog<qnex::event::EventAdapter<impl::EventImpl>> {
 public:
  explicit eventServer(impl::EventImpl* impl);
};

}  // namespace relvane::gateway::service::event
