/*
 * Answers what a device type can do from a table fixed in code. A numeric type goes to GetRow,
 * which runs the builder for that model's row, and ToCapabilityInfo spreads the row's feature bits
 * over the boolean fields of the API message. GetCapability chains the two, and ApiTypeName
 * supplies the readable type for the log when there is no row. Nothing is cached or shared, so the
 * calls need no particular order.
 */
#include "gateway/service/convert/cap/cap.h"

#include <fmt/format.h>

#include "util/log/log.h"

namespace relvane::gateway::service::convert::cap {

// Covers more values than GetRow does: 20 gives "TOLVI_D" here although it has no row. A gap in
// the numbering, such as 27, comes back as the text "27".
std::string ApiTypeName(std::int32_t type) {
  switch (type) {
    case 0: return "UNDEFINED";
    case 1: return "ARVEN_A";
    case 2: return "ARVEN_B";
    case 3: return "MOLTA_A";
    case 4: return "TOLVI";
    case 5: return "TOLVI_B";
    case 6: return "PELMAR_A";
    case 7: return "DOOR_UNIT_A";
    case 8: return "QUENTA_A";
    case 9: return "QUENTA_B";
    case 10: return "DRAVIN_A";
    case 11: return "IO_DEVICE";
    case 12: return "QUENTA_C";
    case 13: return "ARVEN_C";
    case 14: return "NERRA_A";
    case 15: return "OUTPUT_MODULE";
    case 16: return "INPUT_MODULE";
    case 17: return "ARVEN_D";
    case 18: return "MOLTA_B";
    case 19: return "TOLVI_C";
    case 20: return "TOLVI_D";
    case 21: return "ARVEN_E";
    case 22: return "TOLVI_E";
    case 23: return "DOOR_UNIT_B";
    case 24: return "TOLVI_E_KEYPAD";
    case 25: return "MUREL";
    case 26: return "TOLVI_C_KEYPAD";
    case 29: return "DRAVIN_R8_FP";
    case 30: return "DRAVIN_R8";
    case 31: return "KENDA_A_QR";
    case 32: return "KENDA_A";
    case 33: return "INPUT_UNIT_A";
    case 34: return "KENDA_A_FP";
    case 35: return "QUENTA_D";
    case 38: return "QUENTA_E";
    case 128: return "RS485_SLAVE";
    case 255: return "UNKNOWN";
    default: return fmt::format("{}", type);
  }
}

// The builder runs on each call and returns by value, so a caller may change its row without
// affecting later lookups. A row with everything off is still a result: type 11 gives 0 users and
// no features, which is not the same as nullopt.
std::optional<Row> GetRow(std::int32_t type) {
  switch (type) {
    case 1: return getArvenACap();
    case 2: return getArvenBCap();
    case 3: return getMoltaACap();
    case 4: return getTolviCap();
    case 5: return getTolviBCap();
    case 6: return getPelmarACap();
    case 7: return getDoorUnitACap();
    case 8: return getQuentaACap();
    case 9: return getQuentaBCap();
    case 10: return getDravinACap();
    case 11: return getIODeviceCap();
    case 12: return getQuentaCCap();
    case 13: return getArvenCCap();
    case 14: return getNerraCap();
    case 15: return getOutputModuleCap();
    case 16: return getInputModuleCap();
    case 17: return getArvenDCap();
    case 18: return getMoltaBCap();
    case 19: return getTolviCCap();
    case 21: return getArvenECap();
    case 22: return getTolviECap();
    case 24: return getTolviEKeypadCap();
    case 25: return getMurelCap();
    case 26: return getTolviCKeypadCap();
    case 29: return getDravinR8FPCap();
    case 30: return getDravinR8Cap();
    case 31: return getKendaAQRCap();
    case 32: return getKendaACap();
    case 34: return getKendaAFPCap();
    case 35: return getQuentaDCap();
    case 38: return getQuentaECap();
    // Types such as 0, 20, 23, 33, 128 and 255 have a name but no row and end here, so type 20 is
    // logged as "Device Type TOLVI_D is not supported".
    default:
      util::log::Error(fmt::format("Device Type {} is not supported", ApiTypeName(type)));
      return std::nullopt;
  }
}

// Each bit of Feature is carried over by its own setter, so a newly added bit does not reach the
// API until it gets a line here. A Row does not hold its device type, which is why the message's
// type cannot be filled in at this point.
qnex::device::CapabilityInfo ToCapabilityInfo(const Row& row) {
  qnex::device::CapabilityInfo info;
  info.set_maxnumofuser(row.maxNumOfUser);
  info.set_pinsupported(row.Has(kPIN));
  info.set_cardsupported(row.Has(kCard));
  info.set_card1xsupported(row.Has(kCard1x));
  info.set_seossupported(row.Has(kSEOS));
  info.set_fingersupported(row.Has(kFinger));
  info.set_facesupported(row.Has(kFace));
  info.set_usernamesupported(row.Has(kUserName));
  info.set_userphotosupported(row.Has(kUserPhoto));
  info.set_userphrasesupported(row.Has(kUserPhrase));
  info.set_wlansupported(row.Has(kWLAN));
  info.set_imagelogsupported(row.Has(kImageLog));
  info.set_voipsupported(row.Has(kVOIP));
  info.set_tnasupported(row.Has(kTNA));
  info.set_jobcodesupported(row.Has(kJobCode));
  info.set_wiegandsupported(row.Has(kWiegand));
  info.set_wiegandmultisupported(row.Has(kWiegandMulti));
  info.set_triggeractionsupported(row.Has(kTriggerAction));
  info.set_dstsupported(row.Has(kDST));
  info.set_dnssupported(row.Has(kDNS));
  info.set_osdpkeysupported(row.Has(kOSDPKey));
  info.set_rs485extsupported(row.Has(kRS485Ext));
  info.set_qrsupported(row.Has(kQR));
  return info;
}

std::optional<qnex::device::CapabilityInfo> GetCapability(std::int32_t type) {
  auto row = GetRow(type);
  // GetRow has already logged the unsupported type, so the empty result is passed on without a
  // second log entry.
  if (!row) return std::nullopt;
  return ToCapabilityInfo(*row);
}

}  // namespace relvane::gateway::service::convert::cap
