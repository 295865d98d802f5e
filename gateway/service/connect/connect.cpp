/*
 * Wires one implementation object into both the unary calls' adapter and the status stream's
 * asynchronous handler.
 */
#include "gateway/service/connect/connect.h"

namespace relvane::gateway::service::connect {

connectServer::connectServer(impl::ConnectImpl* impl) {
  Init(impl);
  ServeStream(this, &connectServer::RequestSubscribeStatus, impl, &impl::ConnectImpl::SubscribeStatus);
}

}  // namespace relvane::gateway::service::connect
