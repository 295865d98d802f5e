#pragma once

#include <memory>

#include <grpcpp/grpcpp.h>

#include "gateway/service/stream.h"
#include "service/event/event.impl.pb.h"

namespace relvane::gateway::service::event::impl {

// The events of one real-time log channel, as the stream takes them.
using LogSource = service::StreamSource<qnex::event::EventLog>;

// The event service: the operations of qnex.event.Event's unary calls and
// the real-time subscription.
class EventImpl : public qnex::event::EventImpl {
 public:
  // Opens a log channel and hands it to `source`; a status other than OK
  // ends the stream with no channel left behind.
  virtual grpc::Status SubscribeRealtimeLog(const qnex::event::SubscribeRealtimeLogRequest& req,
                                            std::unique_ptr<LogSource>* source) = 0;
};

// The process-wide instance, wired to the process-wide device manager and
// command handlers on first use.
EventImpl& GetEventImpl();

}  // namespace relvane::gateway::service::event::impl
