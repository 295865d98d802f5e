#include "gateway/service/event/event.h"

namespace relvane::gateway::service::event {

namespace {

class writerStream final : public impl::LogStream {
 public:
  writerStream(grpc::ServerContext* ctx, grpc::ServerWriter<qnex::event::EventLog>* writer)
      : ctx_(ctx), writer_(writer) {}
  bool Write(const qnex::event::EventLog& event, bool more) override {
    grpc::WriteOptions opts;
    if (more) opts.set_buffer_hint();
    return writer_->Write(event, opts);
  }
  bool Cancelled() override { return ctx_->IsCancelled(); }
  void Started() override { writer_->SendInitialMetadata(); }

 private:
  grpc::ServerContext* ctx_;
  grpc::ServerWriter<qnex::event::EventLog>* writer_;
};

}  // namespace

grpc::Status eventServer::SubscribeRealtimeLog(grpc::ServerContext* ctx,
                                               const qnex::event::SubscribeRealtimeLogRequest* req,
                                               grpc::ServerWriter<qnex::event::EventLog>* stream) {
  writerStream s(ctx, stream);
  return impl()->SubscribeRealtimeLog(*req, &s);
}

}  // namespace relvane::gateway::service::event
