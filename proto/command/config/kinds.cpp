/*
 * Holds compile-time checks only and adds nothing at run time: a kind whose row disagrees with its
 * record's kSize stops the build. The handlers copy a row's size into the block header while the
 * bytes come from encoding the record, so these checks keep the announced length in step with the
 * record. One-record kinds are checked at index 0 alone, the only index RecordKind uses.
 */
#include "proto/command/config/kinds.h"

#include "proto/command/config/data/records.h"

namespace relvane::proto::command::config {

namespace {
using namespace data;
// Each row's sizes are the packed sizes of the records that serve it.
static_assert(kinds::kFactory.sizes[0] == VL2FactoryConfig::kSize);
static_assert(kinds::kSystem.sizes[0] == VL2SystemConfig::kSize);
// Index order matters here: sizes[i] goes out with masks[i], so 108 belongs to mask 0x4 and 304 to
// mask 0x400000.
static_assert(kinds::kIP.sizes[0] == VL2IPConfig::kSize && kinds::kIP.sizes[1] == VL2IPConfigExt::kSize);
static_assert(kinds::kRS485.sizes[0] == VL2RS485Config::kSize && kinds::kRS485.sizes[1] == VL2RS485ConfigEx::kSize);
static_assert(kinds::kWLAN.sizes[0] == VL2WLANConfig::kSize);
static_assert(kinds::kAuth.sizes[0] == VL2AuthConfig::kSize);
// Both sizes are 120, so this check would still pass if the two records were swapped.
static_assert(kinds::kCard.sizes[0] == VL2CardConfig::kSize && kinds::kCard.sizes[1] == VL2CardConfigEx::kSize);
static_assert(kinds::kFinger.sizes[0] == VL2FingerprintConfig::kSize);
static_assert(kinds::kFace.sizes[0] == VL2FaceConfig::kSize);
static_assert(kinds::kAction.sizes[0] == VL2TriggerActionConfig::kSize);
static_assert(kinds::kDisplay.sizes[0] == VL2DisplayConfig::kSize);
static_assert(kinds::kStatus.sizes[0] == VL2StatusConfig::kSize);
static_assert(kinds::kWiegand.sizes[0] == VL2WiegandConfig::kSize &&
              kinds::kWiegand.sizes[1] == VL2WiegandMultiConfig::kSize);
static_assert(kinds::kVoip.sizes[0] == VL2VoipConfig::kSize);
static_assert(kinds::kInput.sizes[0] == VL2InputConfig::kSize);
static_assert(kinds::kWiegandDevice.sizes[0] == VL2WiegandDeviceConfig::kSize);
static_assert(kinds::kTNA.sizes[0] == VL2TNAConfig::kSize);
static_assert(kinds::kEvent.sizes[0] == VL2EventConfig::kSize);
static_assert(kinds::kCard1x.sizes[0] == VL1CardConfig::kSize);
static_assert(kinds::kDST.sizes[0] == VL2DSTConfig::kSize);
static_assert(kinds::kAuthEx.sizes[0] == VL2AuthConfigEx::kSize);
static_assert(kinds::kThermal.sizes[0] == VL2FaceConfigExt::kSize &&
              kinds::kThermal.sizes[1] == VL2ThermalCameraConfig::kSize);
static_assert(kinds::kBarcode.sizes[0] == VL2BarcodeConfig::kSize);
static_assert(kinds::kRtsp.sizes[0] == VL2RtspConfig::kSize);
static_assert(kinds::kVoipEx.sizes[0] == VL2VoipConfigExt::kSize);
}  // namespace

}  // namespace relvane::proto::command::config
