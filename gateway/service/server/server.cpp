/*
 * Gives the adapter its implementation, then routes the streaming Subscribe call to that
 * implementation's Subscribe.
 */
#include "gateway/service/server/server.h"

namespace relvane::gateway::service::server {

serverServer::serverServer(impl::ServerImpl* impl) {
  Init(impl);
  ServeStream(this, &serverServer::RequestSubscribe, impl, &impl::ServerImpl::Subscribe);
}

}  // namespace relvane::gateway::service::server
