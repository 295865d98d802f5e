#include "gateway/service/connect/connect.h"

namespace relvane::gateway::service::connect {

grpc::Status connectServer::SubscribeStatus(grpc::ServerContext* ctx, const qnex::connect::SubscribeStatusRequest* req,
                                            grpc::ServerWriter<qnex::connect::StatusChange>* stream) {
  WriterStream<qnex::connect::StatusChange> s(ctx, stream);
  return impl()->SubscribeStatus(*req, &s);
}

}  // namespace relvane::gateway::service::connect
