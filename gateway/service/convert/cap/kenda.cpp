/*
 * Builds the Kenda rows as a chain: the QR row is the base, Kenda A derives from it and Kenda A FP
 * from Kenda A. An edit to the base reaches both, and also Quenta D, which starts from it too.
 */
#include "gateway/service/convert/cap/cap.h"

#include <utility>

namespace relvane::gateway::service::convert::cap {

Row getKendaAQRCap() {
  return {500000, kPIN | kCard | kCard1x | kSEOS | kUserName | kUserPhoto | kUserPhrase | kImageLog | kVOIP | kTNA |
                      kJobCode | kWiegand | kWiegandMulti | kTriggerAction | kDST | kDNS | kOSDPKey | kQR};
}

Row getKendaACap() {
  Row r = getKendaAQRCap();
  r.features &= ~std::to_underlying(kQR);
  return r;
}

Row getKendaAFPCap() {
  Row r = getKendaACap();
  r.features |= kFinger;
  r.features &= ~std::to_underlying(kVOIP);
  return r;
}

}  // namespace relvane::gateway::service::convert::cap
