#pragma once

#include <grpcpp/grpcpp.h>

#include "service/server/server.svc.pb.h"

namespace relvane::gateway::service::server::impl {

// The server side of the stream of matching requests.
class RequestStream {
 public:
  virtual ~RequestStream() = default;
  // False when the request could not be sent (the client has gone).
  virtual bool Write(const qnex::server::ServerRequest& req) = 0;
  // True once the client has cancelled the stream or gone away.
  virtual bool Cancelled() = 0;
  // Tells the client that the subscription is in place (the stream's
  // headers), before the first request.
  virtual void Started() {}
};

// The server-matching service: the answer calls and the stream of requests.
class ServerImpl : public qnex::server::ServerImpl {
 public:
  // Runs until the subscription ends; returns how it ended.
  virtual grpc::Status Subscribe(const qnex::server::SubscribeRequest& req, RequestStream* stream) = 0;
};

}  // namespace relvane::gateway::service::server::impl
