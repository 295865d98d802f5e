#include "gateway/service/server/server.h"

namespace relvane::gateway::service::server {

namespace {

class writerStream final : public impl::RequestStream {
 public:
  writerStream(grpc::ServerContext* ctx, grpc::ServerWriter<qnex::server::ServerRequest>* writer)
      : ctx_(ctx), writer_(writer) {}
  bool Write(const qnex::server::ServerRequest& req) override { return writer_->Write(req); }
  bool Cancelled() override { return ctx_->IsCancelled(); }
  void Started() override { writer_->SendInitialMetadata(); }

 private:
  grpc::ServerContext* ctx_;
  grpc::ServerWriter<qnex::server::ServerRequest>* writer_;
};

}  // namespace

grpc::Status serverServer::Subscribe(grpc::ServerContext* ctx, const qnex::server::SubscribeRequest* req,
                                     grpc::ServerWriter<qnex::server::ServerRequest>* stream) {
  writerStream s(ctx, stream);
  return impl()->Subscribe(*req, &s);
}

}  // namespace relvane::gateway::service::server
