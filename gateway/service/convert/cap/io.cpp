#include "gateway/service/convert/cap/cap.h"

namespace relvane::gateway::service::convert::cap {

// Controllers and modules without users of their own: rows with every
// feature off, which are rows all the same and not missing entries.
Row getPelmarACap() { return {}; }
Row getDoorUnitACap() { return {}; }
Row getIODeviceCap() { return {}; }
Row getOutputModuleCap() { return {}; }
Row getInputModuleCap() { return {}; }

}  // namespace relvane::gateway::service::convert::cap
