#pragma once

#include <grpcpp/grpcpp.h>

#include "gateway/service/connect/impl/connect_impl.h"

namespace relvane::gateway::service::connect {

// Forwards every call to the implementation with the request alone; the
// call context is not passed on, so a device command runs to its own
// time-out even when the client has gone. The status stream runs on gRPC's
// callback API, without a thread of its own.
class connectServer final
    : public qnex::connect::Connect::WithCallbackMethod_SubscribeStatus<qnex::connect::ConnectAdapter<impl::ConnectImpl>> {
 public:
  explicit connectServer(impl::ConnectImpl* impl) { Init(impl); }

  grpc::ServerWriteReactor<qnex::connect::StatusChange>* SubscribeStatus(
      grpc::CallbackServerContext* ctx, const qnex::connect::SubscribeStatusRequest* req) override;
};

}  // namespace relvane::gateway::service::connect
