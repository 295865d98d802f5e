#include "gateway/service/convert/cap/cap.h"

#include <utility>

namespace relvane::gateway::service::convert::cap {

Row getArvenACap() {
  return {5000, kCard | kFinger | kTNA | kWiegand | kWiegandMulti | kTriggerAction | kDNS};
}

Row getArvenBCap() { return getArvenACap(); }

Row getArvenCCap() {
  return {500000, kCard | kCard1x | kSEOS | kFinger | kTNA | kWiegand | kWiegandMulti | kTriggerAction | kDST | kDNS |
                      kOSDPKey};
}

// The same model line as the C variant, without the OSDP key.
Row getArvenDCap() {
  Row r = getArvenCCap();
  r.features &= ~std::to_underlying(kOSDPKey);
  return r;
}

Row getArvenECap() { return {5000, kCard | kCard1x | kSEOS | kFinger | kTNA | kOSDPKey}; }

}  // namespace relvane::gateway::service::convert::cap
