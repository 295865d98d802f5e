#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "service/device/device.pb.h"

namespace relvane::gateway::service::convert::cap {

// The boolean features a row of the static table can switch on. The names
// follow the fields of the API's capability summary.
enum Feature : std::uint32_t {
  kPIN = 1u << 0,
  kCard = 1u << 1,
  kCard1x = 1u << 2,
  kSEOS = 1u << 3,
  kFinger = 1u << 4,
  kFace = 1u << 5,
  kUserName = 1u << 6,
  kUserPhoto = 1u << 7,
  kUserPhrase = 1u << 8,
  kWLAN = 1u << 9,
  kImageLog = 1u << 10,
  kVOIP = 1u << 11,
  kTNA = 1u << 12,
  kJobCode = 1u << 13,
  kWiegand = 1u << 14,
  kWiegandMulti = 1u << 15,
  kTriggerAction = 1u << 16,
  kDST = 1u << 17,
  kDNS = 1u << 18,
  kOSDPKey = 1u << 19,
  kRS485Ext = 1u << 20,
  kQR = 1u << 21,
};

// One row of the static capability table: the user capacity and the set of
// features that are true; every other feature is false.
struct Row {
  std::uint32_t maxNumOfUser = 0;
  std::uint32_t features = 0;

  bool Has(Feature f) const { return (features & f) != 0; }
  bool operator==(const Row&) const = default;
};

// Looks a device type up in the table. A type without a row logs
// "Device Type %v is not supported" at error level and gives no row.
std::optional<Row> GetRow(std::int32_t type);

// The capability summary of a device type: a new message with the row's
// user capacity and features set, `type` and every other field left at their
// defaults; no message for a type without a row.
std::optional<qnex::device::CapabilityInfo> GetCapability(std::int32_t type);

// Fills a message from a row.
qnex::device::CapabilityInfo ToCapabilityInfo(const Row& row);

// The device type as the API enumeration prints it: its name, or the decimal
// number for a value the enumeration does not list.
std::string ApiTypeName(std::int32_t type);

// The builders, one per model; each returns a fresh row.
Row getArvenACap();
Row getArvenBCap();
Row getArvenCCap();
Row getArvenDCap();
Row getArvenECap();
Row getMoltaACap();
Row getMoltaBCap();
Row getTolviCap();
Row getTolviBCap();
Row getTolviCCap();
Row getTolviCKeypadCap();
Row getTolviECap();
Row getTolviEKeypadCap();
Row getQuentaACap();
Row getQuentaBCap();
Row getQuentaCCap();
Row getQuentaDCap();
Row getQuentaECap();
Row getNerraCap();
Row getDravinACap();
Row getDravinR8FPCap();
Row getDravinR8Cap();
Row getMurelCap();
Row getKendaAQRCap();
Row getKendaACap();
Row getKendaAFPCap();
Row getPelmarACap();
Row getDoorUnitACap();
Row getIODeviceCap();
Row getOutputModuleCap();
Row getInputModuleCap();

}  // namespace relvane::gateway::service::convert::cap
