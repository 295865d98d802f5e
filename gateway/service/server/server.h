#pragma once

#include <grpcpp/grpcpp.h>

#include "gateway/service/server/impl/server_impl.h"
#include "service/server/server.svc.pb.h"

namespace relvane::gateway::service::server {

// Forwards every call to the implementation with the request alone; the
// request stream runs on the streams' queue, without a thread of its own.
class serverServer final
    : public qnex::server::Server::WithAsyncMethod_Subscribe<qnex::server::ServerAdapter<impl::ServerImpl>> {
 public:
  explicit serverServer(impl::ServerImpl* impl);
};

}  // namespace relvane::gateway::service::server
