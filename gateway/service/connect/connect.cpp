#include "gateway/service/connect/connect.h"

namespace relvane::gateway::service::connect {

grpc::ServerWriteReactor<qnex::connect::StatusChange>* connectServer::SubscribeStatus(
    grpc::CallbackServerContext*, const qnex::connect::SubscribeStatusRequest* req) {
  return OpenStream<qnex::connect::StatusChange>(
      [&](std::unique_ptr<impl::StatusSource>* source) { return impl()->SubscribeStatus(*req, source); });
}

}  // namespace relvane::gateway::service::connect
