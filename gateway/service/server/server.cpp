#include "gateway/service/server/server.h"

namespace relvane::gateway::service::server {

grpc::ServerWriteReactor<qnex::server::ServerRequest>* serverServer::Subscribe(grpc::CallbackServerContext*,
                                                                               const qnex::server::SubscribeRequest* req) {
  return OpenStream<qnex::server::ServerRequest>(
      [&](std::unique_ptr<impl::RequestSource>* source) { return impl()->Subscribe(*req, source); });
}

}  // namespace relvane::gateway::service::server
