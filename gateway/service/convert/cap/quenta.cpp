/*
 * Builds the Quenta rows. B and E start from the A row and follow its edits, while C is written
 * out by itself.
 */
#include "gateway/service/convert/cap/cap.h"

namespace relvane::gateway::service::convert::cap {

Row getQuentaACap() {
  return {500000, kPIN | kCard | kCard1x | kSEOS | kFinger | kUserName | kWLAN | kTNA | kWiegand | kWiegandMulti |
                      kTriggerAction | kDST | kDNS | kOSDPKey};
}

Row getQuentaBCap() {
  Row r = getQuentaACap();
  r.features |= kUserPhoto | kImageLog | kVOIP | kJobCode;
  return r;
}

// Differs from the A row by having kJobCode and lacking kSEOS and kWLAN.
Row getQuentaCCap() {
  return {500000, kPIN | kCard | kCard1x | kFinger | kUserName | kTNA | kJobCode | kWiegand | kWiegandMulti |
                      kTriggerAction | kDST | kDNS | kOSDPKey};
}

// Based on the Kenda QR row, not on Quenta A, so it has kQR but no kFinger.
Row getQuentaDCap() {
  Row r = getKendaAQRCap();
  r.maxNumOfUser = 100000;
  r.features |= kWLAN;
  return r;
}

Row getQuentaECap() { return getQuentaACap(); }

}  // namespace relvane::gateway::service::convert::cap
