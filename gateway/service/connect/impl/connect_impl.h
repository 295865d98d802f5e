#pragma once

#include <grpcpp/grpcpp.h>

#include "service/connect/connect.svc.pb.h"

namespace relvane::gateway::service::connect::impl {

// The server side of a stream of status changes.
class StatusStream {
 public:
  virtual ~StatusStream() = default;
  // False when the change could not be sent (the client has gone).
  virtual bool Write(const qnex::connect::StatusChange& change) = 0;
  // True once the client has cancelled the stream or gone away.
  virtual bool Cancelled() = 0;
  // Tells the client that the subscription is in place (the stream's
  // headers), before the first change.
  virtual void Started() {}
};

// The connection service: the operations of qnex.connect.Connect's unary
// calls, and the status stream.
class ConnectImpl : public qnex::connect::ConnectImpl {
 public:
  // Runs until the stream ends; returns how it ended.
  virtual grpc::Status SubscribeStatus(const qnex::connect::SubscribeStatusRequest& req, StatusStream* stream) = 0;
};

}  // namespace relvane::gateway::service::connect::impl
