/*
 * Builds the Nerra row: 500000 users, yet no PIN, card, finger or face bit.
 */
#include "gateway/service/convert/cap/cap.h"

namespace relvane::gateway::service::convert::cap {

Row getNerraCap() {
  return {500000, kWiegand | kWiegandMulti | kTriggerAction | kDST | kDNS | kOSDPKey | kRS485Ext};
}

}  // namespace relvane::gateway::service::convert::cap
