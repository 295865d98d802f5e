#pragma once

#include <grpcpp/grpcpp.h>

#include "gateway/service/stream.h"
#include "service/connect/connect.svc.pb.h"

namespace relvane::gateway::service::connect::impl {

// The server side of a stream of status changes.
using StatusStream = service::MessageStream<qnex::connect::StatusChange>;

// The connection service: the operations of qnex.connect.Connect's unary
// calls, and the status stream.
class ConnectImpl : public qnex::connect::ConnectImpl {
 public:
  // Runs until the stream ends; returns how it ended.
  virtual grpc::Status SubscribeStatus(const qnex::connect::SubscribeStatusRequest& req, StatusStream* stream) = 0;
};

}  // namespace relvane::gateway::service::connect::impl
