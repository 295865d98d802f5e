#include "gateway/service/server/server.h"

namespace relvane::gateway::service::server {

grpc::Status serverServer::Subscribe(grpc::ServerContext* ctx, const qnex::server::SubscribeRequest* req,
                                     grpc::ServerWriter<qnex::server::ServerRequest>* stream) {
  WriterStream<qnex::server::ServerRequest> s(ctx, stream);
  return impl()->Subscribe(*req, &s);
}

}  // namespace relvane::gateway::service::server
