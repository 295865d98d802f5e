#include "gateway/service/event/event.h"

namespace relvane::gateway::service::event {

grpc::ServerWriteReactor<qnex::event::EventLog>* eventServer::SubscribeRealtimeLog(
    grpc::CallbackServerContext*, const qnex::event::SubscribeRealtimeLogRequest* req) {
  return OpenStream<qnex::event::EventLog>(
      [&](std::unique_ptr<impl::LogSource>* source) { return impl()->SubscribeRealtimeLog(*req, source); });
}

}  // namespace relvane::gateway::service::event
