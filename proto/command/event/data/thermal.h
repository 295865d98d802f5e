#pragma once

#include <array>
#include <cstdint>
#include <tuple>

#include "util/record/record.h"

// The thermal-camera settings of a face terminal, two records of the
// extended configuration space. Enumerated bytes hold the numbers of the API
// enumerations; temperatures are the device's integers, unscaled.
namespace relvane::proto::command::event::data {

// Temperature and mask checks (extended mask 0x4, 16 bytes).
struct VL2FaceConfigExt {
  static constexpr std::size_t kSize = 16;
  std::uint8_t ThermalCheckMode = 0;
  std::uint8_t MaskCheckMode = 0;
  std::array<std::uint8_t, 2> Reserved{};
  std::uint8_t ThermalFormat = 0;
  std::uint8_t Reserved2 = 0;
  std::uint16_t ThermalThresholdLow = 0;
  std::uint16_t ThermalThresholdHigh = 0;
  std::uint8_t MaskDetectionLevel = 0;
  std::uint8_t AuditTemperature = 0;  // 1: on
  std::uint8_t UseRejectSound = 0;
  std::uint8_t UseOverlapThermal = 0;
  std::uint8_t UseDynamicROI = 0;
  std::uint8_t FaceCheckOrder = 0;

  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2FaceConfigExt;
    return FieldList{Field("ThermalCheckMode", &R::ThermalCheckMode),
                      Field("MaskCheckMode", &R::MaskCheckMode),
                      ReservedField("Reserved", &R::Reserved),
                      Field("ThermalFormat", &R::ThermalFormat),
                      ReservedField("Reserved2", &R::Reserved2),
                      Field("ThermalThresholdLow", &R::ThermalThresholdLow),
                      Field("ThermalThresholdHigh", &R::ThermalThresholdHigh),
                      Field("MaskDetectionLevel", &R::MaskDetectionLevel),
                      Field("AuditTemperature", &R::AuditTemperature),
                      Field("UseRejectSound", &R::UseRejectSound),
                      Field("UseOverlapThermal", &R::UseOverlapThermal),
                      Field("UseDynamicROI", &R::UseDynamicROI),
                      Field("FaceCheckOrder", &R::FaceCheckOrder)};
  }
  bool operator==(const VL2FaceConfigExt&) const = default;
};

// The camera's measuring region (8 bytes).
struct VL2ThermalCameraROI {
  static constexpr std::size_t kSize = 8;
  std::uint16_t X = 0;
  std::uint16_t Y = 0;
  std::uint16_t Width = 0;
  std::uint16_t Height = 0;

  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2ThermalCameraROI;
    return FieldList{Field("X", &R::X), Field("Y", &R::Y), Field("Width", &R::Width), Field("Height", &R::Height)};
  }
  bool operator==(const VL2ThermalCameraROI&) const = default;
};

// The thermal camera (extended mask 0x8, 12 bytes).
struct VL2ThermalCameraConfig {
  static constexpr std::size_t kSize = 12;
  std::uint8_t Distance = 0;
  std::uint8_t EmissionRate = 0;
  VL2ThermalCameraROI ROI{};
  std::uint8_t UseBodyCompensation = 0;  // 1: on
  std::int8_t CompensationTemperature = 0;

  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2ThermalCameraConfig;
    return FieldList{Field("Distance", &R::Distance), Field("EmissionRate", &R::EmissionRate), Field("ROI", &R::ROI),
                      Field("UseBodyCompensation", &R::UseBodyCompensation),
                      Field("CompensationTemperature", &R::CompensationTemperature)};
  }
  bool operator==(const VL2ThermalCameraConfig&) const = default;
};

// Every record of this file, for the golden table and the fuzz target.
using ThermalRecords = util::record::List<VL2FaceConfigExt, VL2ThermalCameraROI, VL2ThermalCameraConfig>;

}  // namespace relvane::proto::command::event::data
