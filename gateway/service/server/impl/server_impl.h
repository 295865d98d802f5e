#pragma once

#include <grpcpp/grpcpp.h>

#include "gateway/service/stream.h"
#include "service/server/server.svc.pb.h"

namespace relvane::gateway::service::server::impl {

// The server side of the stream of matching requests.
using RequestStream = service::MessageStream<qnex::server::ServerRequest>;

// The server-matching service: the answer calls and the stream of requests.
class ServerImpl : public qnex::server::ServerImpl {
 public:
  // Runs until the subscription ends; returns how it ended.
  virtual grpc::Status Subscribe(const qnex::server::SubscribeRequest& req, RequestStream* stream) = 0;
};

}  // namespace relvane::gateway::service::server::impl
