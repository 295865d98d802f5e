#pragma once

#include "service/tna/tna.svc.pb.h"

namespace relvane::gateway::service::tna::impl {

using TNAImpl = qnex::tna::TNAImpl;

}  // namespace relvane::gateway::service::tna::impl
