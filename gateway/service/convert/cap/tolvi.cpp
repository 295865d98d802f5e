/*
 * Builds the Tolvi rows. The B row and the two keypad rows copy a sibling and change one thing,
 * the capacity or kPIN, so an edit to the sibling carries over to them.
 */
#include "gateway/service/convert/cap/cap.h"

namespace relvane::gateway::service::convert::cap {

Row getTolviCap() { return {40000, kCard | kTNA | kWiegand | kWiegandMulti | kTriggerAction | kDNS}; }

Row getTolviBCap() {
  Row r = getTolviCap();
  r.maxNumOfUser = 50000;
  return r;
}

Row getTolviCCap() {
  return {80000, kCard | kCard1x | kSEOS | kTNA | kJobCode | kWiegand | kWiegandMulti | kTriggerAction | kDST | kDNS |
                     kOSDPKey};
}

Row getTolviCKeypadCap() {
  Row r = getTolviCCap();
  r.features |= kPIN;
  return r;
}

// Has the features of the C row except kJobCode, with 50000 users instead of 80000.
Row getTolviECap() {
  return {50000, kCard | kCard1x | kSEOS | kTNA | kWiegand | kWiegandMulti | kTriggerAction | kDST | kDNS | kOSDPKey};
}

Row getTolviEKeypadCap() {
  Row r = getTolviECap();
  r.features |= kPIN;
  return r;
}

}  // namespace relvane::gateway::service::convert::cap
