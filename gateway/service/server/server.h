#pragma once

#include <grpcpp/grpcpp.h>

#include "gateway/service/server/impl/server_impl.h"

namespace relvane::gateway::service::server {

// Forwards every call to the implementation with the request alone; the
// request stream also hands on whether its client is still there.
class serverServer final : public qnex::server::ServerAdapter<impl::ServerImpl> {
 public:
  using ServerAdapter::ServerAdapter;

  grpc::Status Subscribe(grpc::ServerContext* ctx, const qnex::server::SubscribeRequest* req,
                         grpc::ServerWriter<qnex::server::ServerRequest>* stream) override;
};

}  // namespace relvane::gateway::service::server
