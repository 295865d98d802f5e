#include "gateway/service/server/server.h"

namespace relvane::gateway::service::server {

serverServer::serverServer(impl::ServerImpl* impl) {
  Init(impl);
  ServeStream<qnex::server::ServerRequest, qnex::server::SubscribeRequest>(
      [this](grpc::ServerContext* ctx, qnex::server::SubscribeRequest* req,
             grpc::ServerAsyncWriter<qnex::server::ServerRequest>* w, grpc::ServerCompletionQueue* cq, void* tag) {
        RequestSubscribe(ctx, req, w, cq, cq, tag);
      },
      [impl](const qnex::server::SubscribeRequest& req, std::unique_ptr<impl::RequestSource>* source) {
        return impl->Subscribe(req, source);
      });
}

}  // namespace relvane::gateway::service::server
