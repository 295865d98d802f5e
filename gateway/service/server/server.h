#pragma once

#include <grpcpp/grpcpp.h>

#include "gateway/service/server/impl/server_impl.h"

namespace relvane::gateway::service::server {

// Forwards every call to the implementation with the request alone; the
// request stream runs on gRPC's callback API, without a thread of its own.
class serverServer final
    : public qnex::server::Server::WithCallbackMethod_Subscribe<qnex::server::ServerAdapter<impl::ServerImpl>> {
 public:
  explicit serverServer(impl::ServerImpl* impl) { Init(impl); }

  grpc::ServerWriteReactor<qnex::server::ServerRequest>* Subscribe(grpc::CallbackServerContext* ctx,
                                                                   const qnex::server::SubscribeRequest* req) override;
};

}  // namespace relvane::gateway::service::server
