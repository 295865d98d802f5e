#include "gateway/service/event/event.h"

namespace relvane::gateway::service::event {

eventServer::eventServer(impl::EventImpl* impl) {
  Init(impl);
  ServeStream<qnex::event::EventLog, qnex::event::SubscribeRealtimeLogRequest>(
      [this](grpc::ServerContext* ctx, qnex::event::SubscribeRealtimeLogRequest* req,
             grpc::ServerAsyncWriter<qnex::event::EventLog>* w, grpc::ServerCompletionQueue* cq, void* tag) {
        RequestSubscribeRealtimeLog(ctx, req, w, cq, cq, tag);
      },
      [impl](const qnex::event::SubscribeRealtimeLogRequest& req, std::unique_ptr<impl::LogSource>* source) {
        return impl->SubscribeRealtimeLog(req, source);
      });
}

}  // namespace relvane::gateway::service::event
