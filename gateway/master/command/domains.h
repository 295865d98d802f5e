#pragma once

// The master's domain adapters. Each is a table of rows in its own directory,
// bound to the process-wide implementation the RPC server uses; a new domain
// adds its line here and in Domains().

#include "gateway/master/command/route.h"

namespace relvane::gateway::master::command {

namespace connect { Domain GetDomain(); }
namespace device { Domain GetDomain(); }
namespace event { Domain GetDomain(); }
namespace user { Domain GetDomain(); }
namespace card { Domain GetDomain(); }
namespace finger { Domain GetDomain(); }
namespace face { Domain GetDomain(); }
namespace schedule { Domain GetDomain(); }
namespace tna { Domain GetDomain(); }
namespace access { Domain GetDomain(); }
namespace door { Domain GetDomain(); }
namespace display { Domain GetDomain(); }
namespace auth { Domain GetDomain(); }
namespace action { Domain GetDomain(); }
namespace time { Domain GetDomain(); }
namespace system { Domain GetDomain(); }
namespace lift { Domain GetDomain(); }
namespace thermal { Domain GetDomain(); }
namespace operator_ { Domain GetDomain(); }

}  // namespace relvane::gateway::master::command
