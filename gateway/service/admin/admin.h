#pragma once

#include <grpcpp/grpcpp.h>

#include "service/admin/admin.grpc.pb.h"

namespace relvane::gateway::service::admin {

// Answers itself: the gateway's version and build date.
class adminServer final : public qnex::admin::Admin::Service {
 public:
  grpc::Status GetInfo(grpc::ServerContext*, const qnex::admin::GetInfoRequest*,
                       qnex::admin::GetInfoResponse* resp) override;
};

}  // namespace relvane::gateway::service::admin
