#include "gateway/service/device/impl/cap/cap.h"

namespace relvane::gateway::service::device::impl::cap {

// Controllers and modules without users of their own: rows with every
// feature off, which are rows all the same and not missing entries.
Row getPelmarACap() { return {}; }
Row getDoorUnitACap() { return {}; }
Row getIODeviceCap() { return {}; }
Row getOutputModuleCap() { return {}; }
Row getInputModuleCap() { return {}; }

}  // namespace relvane::gateway::service::device::impl::cap
