#pragma once

#include <grpcpp/grpcpp.h>

#include "gateway/service/connect/impl/connect_impl.h"
#include "service/connect/connect.svc.pb.h"

namespace relvane::gateway::service::connect {

// Forwards every call to the implementation with the request alone; the
// call context is not passed on, so a device command runs to its own
// time-out even when the client has gone. The status stream runs on the
// streams' queue, without a thread of its own.
class connectServer final
    : public qnex::connect::Connect::WithAsyncMethod_SubscribeStatus<qnex::connect::ConnectAdapter<impl::ConnectImpl>> {
 public:
  explicit connectServer(impl::ConnectImpl* impl);
};

}  // namespace relvane::gateway::service::connect
