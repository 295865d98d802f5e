/*
 * Builds the two Molta rows. Molta A is the Arven A row plus kPIN, so it follows that row's 5000
 * users and later edits; Molta B stands alone.
 */
#include "gateway/service/convert/cap/cap.h"

namespace relvane::gateway::service::convert::cap {

Row getMoltaACap() {
  Row r = getArvenACap();
  r.features |= kPIN;
  return r;
}

Row getMoltaBCap() {
  return {10000, kPIN | kCard | kCard1x | kSEOS | kFinger | kUserName | kTNA | kJobCode | kWiegand | kWiegandMulti |
                     kTriggerAction | kDST | kDNS | kOSDPKey};
}

}  // namespace relvane::gateway::service::convert::cap
