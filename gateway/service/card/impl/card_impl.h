#pragma once

#include "service/card/card.impl.pb.h"

namespace relvane::gateway::service::card::impl {

// The card service: one operation per call of qnex.card.Card.
using CardImpl = qnex::card::CardImpl;

// The process-wide instance, wired to the process-wide device manager and
// command handlers on first use.
CardImpl& GetCardImpl();

}  // namespace relvane::gateway::service::card::impl
