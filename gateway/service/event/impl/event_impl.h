#pragma once

#include <grpcpp/grpcpp.h>

#include "service/event/event.svc.pb.h"

namespace relvane::gateway::service::event::impl {

// The server side of a stream of real-time events.
class LogStream {
 public:
  virtual ~LogStream() = default;
  // False when the event could not be sent (the client has gone). `more`:
  // further events follow at once, so the transport may hold this one back
  // and send them together.
  virtual bool Write(const qnex::event::EventLog& event, bool more) = 0;
  // True once the client has cancelled the stream or gone away.
  virtual bool Cancelled() = 0;
  // Tells the client that the subscription is in place (the stream's
  // headers), before the first event.
  virtual void Started() {}
};

// The event service: the operations of qnex.event.Event's unary calls and
// the real-time stream.
class EventImpl : public qnex::event::EventImpl {
 public:
  // Runs until the stream ends; returns how it ended.
  virtual grpc::Status SubscribeRealtimeLog(const qnex::event::SubscribeRealtimeLogRequest& req,
                                            LogStream* stream) = 0;
};

}  // namespace relvane::gateway::service::event::impl
