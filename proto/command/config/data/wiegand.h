#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "util/record/record.h"

// The Wiegand records: the interface settings with room for one bit format,
// the 15 format slots, and the settings of a Wiegand device behind its
// parent. A format's fields are 256-bit masks, read as one big-endian bit
// string (position p is bit 0x80 >> (p % 8) of byte p / 8).
namespace relvane::proto::command::config::data {

// One bit format of a frame of up to 256 bits (268 bytes).
struct VL2WiegandFormat {
  static constexpr std::size_t kSize = 268;
  static constexpr std::size_t kMaxBits = 256;
  static constexpr std::size_t kMaskBytes = 32;
  static constexpr std::size_t kMaxFields = 4;
  using Mask = std::array<std::uint8_t, kMaskBytes>;

  std::uint32_t Length = 0;  // frame length in bits
  std::array<Mask, kMaxFields> IDFields{};
  std::array<Mask, kMaxFields> ParityFields{};  // the bits each parity bit covers
  std::array<std::uint8_t, kMaxFields> ParityType{};  // none 0, odd 1, even 2
  std::array<std::uint8_t, kMaxFields> ParityPos{};   // bit position in the frame

  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2WiegandFormat;
    return FieldList{Field("Length", &R::Length), Field("IDFields", &R::IDFields),
                      Field("ParityFields", &R::ParityFields), Field("ParityType", &R::ParityType),
                      Field("ParityPos", &R::ParityPos)};
  }
  bool operator==(const VL2WiegandFormat&) const = default;
};

// The interface settings (mask 0x2000). In the single-format form the one
// format sits in Format; otherwise the slot masks and the CSN index point
// into the slots of VL2WiegandMultiConfig.
struct VL2WiegandConfig {
  static constexpr std::size_t kSize = 312;
  std::uint8_t Mode = 0;  // WiegandMode
  std::uint8_t UseWiegandBypass = 0;
  std::uint8_t UseFailCode = 0;
  std::uint8_t FailCode = 0;
  std::uint16_t OutPulseWidth = 0;
  std::uint16_t OutPulseInterval = 0;
  std::uint32_t FormatID = 0;
  VL2WiegandFormat Format;
  std::uint16_t WiegandInputMask = 0;  // slots of the slave formats: bit k + 1 for slot k
  std::uint16_t WiegandCardMask = 0;   // slots of the card formats
  std::uint8_t WiegandCSNIndex = 0;    // the CSN format's slot plus one; 0 none
  std::uint8_t UseWiegandUserID = 0;   // WiegandOutType
  std::array<std::uint8_t, 26> Reserved{};

  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2WiegandConfig;
    return FieldList{Field("Mode", &R::Mode),
                      Field("UseWiegandBypass", &R::UseWiegandBypass),
                      Field("UseFailCode", &R::UseFailCode),
                      Field("FailCode", &R::FailCode),
                      Field("OutPulseWidth", &R::OutPulseWidth),
                      Field("OutPulseInterval", &R::OutPulseInterval),
                      Field("FormatID", &R::FormatID),
                      Field("Format", &R::Format),
                      Field("WiegandInputMask", &R::WiegandInputMask),
                      Field("WiegandCardMask", &R::WiegandCardMask),
                      Field("WiegandCSNIndex", &R::WiegandCSNIndex),
                      Field("UseWiegandUserID", &R::UseWiegandUserID),
                      ReservedField("Reserved", &R::Reserved)};
  }
  bool operator==(const VL2WiegandConfig&) const = default;
};

// One format slot (304 bytes); an unfilled slot is all zero.
struct VL2WiegandInConfig {
  static constexpr std::size_t kSize = 304;
  std::uint32_t FormatID = 0;
  VL2WiegandFormat Format;
  std::array<std::uint8_t, 32> Reserved{};

  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2WiegandInConfig;
    return FieldList{Field("FormatID", &R::FormatID), Field("Format", &R::Format),
                      ReservedField("Reserved", &R::Reserved)};
  }
  bool operator==(const VL2WiegandInConfig&) const = default;
};

// The 15 format slots (mask 0x2000000).
struct VL2WiegandMultiConfig {
  static constexpr std::size_t kSize = 4592;
  static constexpr std::size_t kSlots = 15;
  std::array<VL2WiegandInConfig, kSlots> Formats{};
  std::array<std::uint8_t, 32> Reserved{};

  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2WiegandMultiConfig;
    return FieldList{Field("Formats", &R::Formats), ReservedField("Reserved", &R::Reserved)};
  }
  bool operator==(const VL2WiegandMultiConfig&) const = default;
};

// The parts of a Wiegand device's settings; a DeviceID of 0 means unused.
struct VL2WiegandTamperInput {
  static constexpr std::size_t kSize = 8;
  std::uint32_t DeviceID = 0;
  std::uint16_t Port = 0;
  std::uint8_t SwitchType = 0;  // normally open 0, normally closed 1
  std::uint8_t Reserved = 0;

  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2WiegandTamperInput;
    return FieldList{Field("DeviceID", &R::DeviceID), Field("Port", &R::Port), Field("SwitchType", &R::SwitchType),
                      ReservedField("Reserved", &R::Reserved)};
  }
  bool operator==(const VL2WiegandTamperInput&) const = default;
};

struct VL2WiegandLedOutput {
  static constexpr std::size_t kSize = 16;
  std::uint32_t DeviceID = 0;
  std::uint16_t Port = 0;
  std::array<std::uint8_t, 10> Reserved1{};

  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2WiegandLedOutput;
    return FieldList{Field("DeviceID", &R::DeviceID), Field("Port", &R::Port),
                      ReservedField("Reserved1", &R::Reserved1)};
  }
  bool operator==(const VL2WiegandLedOutput&) const = default;
};

struct VL2WiegandBuzzerOutput {
  static constexpr std::size_t kSize = 40;
  std::uint32_t DeviceID = 0;
  std::uint16_t Port = 0;
  std::array<std::uint8_t, 34> Reserved1{};

  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2WiegandBuzzerOutput;
    return FieldList{Field("DeviceID", &R::DeviceID), Field("Port", &R::Port),
                      ReservedField("Reserved1", &R::Reserved1)};
  }
  bool operator==(const VL2WiegandBuzzerOutput&) const = default;
};

// A Wiegand device's settings (mask 0x100000), addressed to the device's own
// id over its parent's link.
struct VL2WiegandDeviceConfig {
  static constexpr std::size_t kSize = 208;
  static constexpr std::size_t kGreenLED = 0;
  static constexpr std::size_t kRedLED = 1;
  VL2WiegandTamperInput Tamper;
  std::array<VL2WiegandLedOutput, 2> Led{};  // green, red
  VL2WiegandBuzzerOutput Buzzer;
  std::array<std::uint8_t, 128> Reserved{};

  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2WiegandDeviceConfig;
    return FieldList{Field("Tamper", &R::Tamper), Field("Led", &R::Led), Field("Buzzer", &R::Buzzer),
                      ReservedField("Reserved", &R::Reserved)};
  }
  bool operator==(const VL2WiegandDeviceConfig&) const = default;
};

// Every record of this file, for the golden table and the fuzz target.
using WiegandRecords =
    util::record::List<VL2WiegandFormat, VL2WiegandConfig, VL2WiegandInConfig, VL2WiegandMultiConfig,
                       VL2WiegandTamperInput, VL2WiegandLedOutput, VL2WiegandBuzzerOutput, VL2WiegandDeviceConfig>;

}  // namespace relvane::proto::command::config::data
