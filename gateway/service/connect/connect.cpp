#include "gateway/service/connect/connect.h"

namespace relvane::gateway::service::connect {

connectServer::connectServer(impl::ConnectImpl* impl) {
  Init(impl);
  ServeStream<qnex::connect::StatusChange, qnex::connect::SubscribeStatusRequest>(
      [this](grpc::ServerContext* ctx, qnex::connect::SubscribeStatusRequest* req,
             grpc::ServerAsyncWriter<qnex::connect::StatusChange>* w, grpc::ServerCompletionQueue* cq, void* tag) {
        RequestSubscribeStatus(ctx, req, w, cq, cq, tag);
      },
      [impl](const qnex::connect::SubscribeStatusRequest& req, std::unique_ptr<impl::StatusSource>* source) {
        return impl->SubscribeStatus(req, source);
      });
}

}  // namespace relvane::gateway::service::connect
