#include "gateway/service/connect/connect.h"

namespace relvane::gateway::service::connect {

namespace {

class writerStream final : public impl::StatusStream {
 public:
  writerStream(grpc::ServerContext* ctx, grpc::ServerWriter<qnex::connect::StatusChange>* writer)
      : ctx_(ctx), writer_(writer) {}
  bool Write(const qnex::connect::StatusChange& change) override { return writer_->Write(change); }
  bool Cancelled() override { return ctx_->IsCancelled(); }
  void Started() override { writer_->SendInitialMetadata(); }

 private:
  grpc::ServerContext* ctx_;
  grpc::ServerWriter<qnex::connect::StatusChange>* writer_;
};

}  // namespace

grpc::Status connectServer::SubscribeStatus(grpc::ServerContext* ctx, const qnex::connect::SubscribeStatusRequest* req,
                                            grpc::ServerWriter<qnex::connect::StatusChange>* stream) {
  writerStream s(ctx, stream);
  return impl()->SubscribeStatus(*req, &s);
}

}  // namespace relvane::gateway::service::connect
