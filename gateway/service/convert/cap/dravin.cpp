/*
 * Builds the capability rows for the Dravin models and Murel. Three rows are written out in full,
 * while Dravin R8 is derived from the R8 FP row, so a change to that one reaches both.
 */
#include "gateway/service/convert/cap/cap.h"

#include <utility>

namespace relvane::gateway::service::convert::cap {

Row getDravinACap() {
  return {30000, kPIN | kCard | kCard1x | kSEOS | kFace | kUserName | kUserPhoto | kUserPhrase | kWLAN | kImageLog |
                     kVOIP | kTNA | kJobCode | kWiegand | kWiegandMulti | kTriggerAction | kDST | kDNS | kOSDPKey};
}

// Compared with Dravin A this row adds kFinger, leaves out kCard1x, kWLAN and kImageLog, and
// raises the capacity from 30000 to 100000.
Row getDravinR8FPCap() {
  return {100000, kPIN | kCard | kSEOS | kFinger | kFace | kUserName | kUserPhoto | kUserPhrase | kVOIP | kTNA |
                      kJobCode | kWiegand | kWiegandMulti | kTriggerAction | kDST | kDNS | kOSDPKey};
}

Row getDravinR8Cap() {
  Row r = getDravinR8FPCap();
  // The inverted mask has every bit set except kFinger, so the AND clears that one and keeps the
  // rest.
  r.features &= ~std::to_underlying(kFinger);
  return r;
}

Row getMurelCap() {
  return {30000, kPIN | kCard | kCard1x | kSEOS | kFace | kUserName | kUserPhrase | kWLAN | kTNA | kJobCode | kWiegand |
                     kWiegandMulti | kTriggerAction | kDST | kDNS | kOSDPKey};
}

}  // namespace relvane::gateway::service::convert::cap
