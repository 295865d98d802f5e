#pragma once

#include "service/card/card.svc.pb.h"

namespace relvane::gateway::service::card::impl {

// The card service: one operation per call of qnex.card.Card.
using CardImpl = qnex::card::CardImpl;

}  // namespace relvane::gateway::service::card::impl
