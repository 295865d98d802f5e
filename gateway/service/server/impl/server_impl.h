#pragma once

#include <memory>

#include <grpcpp/grpcpp.h>

#include "gateway/service/stream.h"
#include "service/server/server.impl.pb.h"

namespace relvane::gateway::service::server::impl {

// The matching requests of the one subscription, as the stream takes them.
using RequestSource = service::StreamSource<qnex::server::ServerRequest>;

// The server-matching service: the answer calls and the subscription to the
// requests.
class ServerImpl : public qnex::server::ServerImpl {
 public:
  // Subscribes and hands the subscription to `source`; a status other than
  // OK ends the stream with nothing subscribed.
  virtual grpc::Status Subscribe(const qnex::server::SubscribeRequest& req, std::unique_ptr<RequestSource>* source) = 0;
};

// The process-wide instance, wired to the process-wide device manager and
// matching handler on first use.
ServerImpl& GetServerImpl();

}  // namespace relvane::gateway::service::server::impl
