#pragma once

#include <memory>

#include <grpcpp/grpcpp.h>

#include "gateway/service/stream.h"
#include "service/connect/connect.impl.pb.h"

namespace relvane::gateway::service::connect::impl {

// The status changes of one subscription, as the stream takes them.
using StatusSource = service::StreamSource<qnex::connect::StatusChange>;

// The connection service: the operations of qnex.connect.Connect's unary
// calls, and the status subscription.
class ConnectImpl : public qnex::connect::ConnectImpl {
 public:
  // Subscribes and hands the subscription to `source`; a status other than
  // OK ends the stream with nothing subscribed.
  virtual grpc::Status SubscribeStatus(const qnex::connect::SubscribeStatusRequest& req,
                                       std::unique_ptr<StatusSource>* source) = 0;
};

// The process-wide instance, wired to the process-wide device manager and
// command handlers on first use.
ConnectImpl& GetConnectImpl();

}  // namespace relvane::gateway::service::connect::impl
