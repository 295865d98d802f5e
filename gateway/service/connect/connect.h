#pragma once

#include <grpcpp/grpcpp.h>

#include "gateway/service/connect/impl/connect_impl.h"

namespace relvane::gateway::service::connect {

// Forwards every call to the implementation with the request alone; the
// call context is not passed on, so a device command runs to its own
// time-out even when the client has gone.
class connectServer final : public qnex::connect::ConnectAdapter<impl::ConnectImpl> {
 public:
  using ConnectAdapter::ConnectAdapter;

  // The context only tells the stream when its client has gone.
  grpc::Status SubscribeStatus(grpc::ServerContext* ctx, const qnex::connect::SubscribeStatusRequest* req,
                               grpc::ServerWriter<qnex::connect::StatusChange>* stream) override;
};

}  // namespace relvane::gateway::service::connect
