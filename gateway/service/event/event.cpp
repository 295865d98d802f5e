/*
 * Hands the implementation to the adapter, then ties the real-time log stream to its subscribe
 * method.
 */
#include "gateway/service/event/event.h"

namespace relvane::gateway::service::event {

eventServer::eventServer(impl::EventImpl* impl) {
  Init(impl);
  ServeStream(this, &eventServer::RequestSubscribeRealtimeLog, impl, &impl::EventImpl::SubscribeRealtimeLog);
}

}  // namespace relvane::gateway::service::event
