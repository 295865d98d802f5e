#pragma once

#include "gateway/service/card/impl/card_impl.h"

namespace relvane::gateway::service::card {

// Forwards every call to the implementation with the request alone.
using cardServer = qnex::card::CardAdapter<impl::CardImpl>;

}  // namespace relvane::gateway::service::card
