#pragma once

#include "service/admin/admin.impl.pb.h"

namespace relvane::gateway::service::admin {

// Answers itself: the gateway's version and build date. Touches no device.
class DefaultAdminImpl final : public qnex::admin::AdminImpl {
 public:
  QNEX_ADMIN_ADMIN_OVERRIDES
};

// The process-wide instance.
DefaultAdminImpl& GetAdminImpl();

}  // namespace relvane::gateway::service::admin
