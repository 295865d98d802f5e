#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <tuple>

#include "proto/command/config/data/trigger_action.h"
#include "util/record/record.h"

// The status-signal record: for every device state one LED entry and one
// buzzer entry, each a repeat count and up to three signals (the signal
// records of the trigger actions).
namespace relvane::proto::command::config::data {

inline constexpr std::size_t kNumDeviceStatuses = 15;
inline constexpr std::size_t kMaxStatusSignals = 3;

// A state's LED signals (22 bytes); Enabled 1 says the state has an entry.
struct VL2LEDStatus {
  static constexpr std::size_t kSize = 22;
  std::uint8_t Enabled = 0;
  std::uint8_t Reserved = 0;
  std::uint16_t Count = 0;
  std::array<VL2LEDSignal, kMaxStatusSignals> Signals{};

  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2LEDStatus;
    return FieldList{Field("Enabled", &R::Enabled), ReservedField("Reserved", &R::Reserved),
                      Field("Count", &R::Count), Field("Signals", &R::Signals)};
  }
  bool operator==(const VL2LEDStatus&) const = default;
};

// A state's buzzer signals (22 bytes).
struct VL2BuzzerStatus {
  static constexpr std::size_t kSize = 22;
  std::uint8_t Enabled = 0;
  std::uint8_t Reserved = 0;
  std::uint16_t Count = 0;
  std::array<VL2BuzzerSignal, kMaxStatusSignals> Signals{};

  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2BuzzerStatus;
    return FieldList{Field("Enabled", &R::Enabled), ReservedField("Reserved", &R::Reserved),
                      Field("Count", &R::Count), Field("Signals", &R::Signals)};
  }
  bool operator==(const VL2BuzzerStatus&) const = default;
};

// Status signals of every device state (724 bytes, mask 0x1000); the slot
// of a state is its number.
struct VL2StatusConfig {
  static constexpr std::size_t kSize = 724;
  std::array<VL2LEDStatus, kNumDeviceStatuses> LEDState{};
  std::array<std::uint8_t, 32> Reserved{};
  std::array<VL2BuzzerStatus, kNumDeviceStatuses> BuzzerState{};
  std::uint8_t ConfigSyncRequired = 0;
  std::array<std::uint8_t, 31> Reserved2{};

  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2StatusConfig;
    return FieldList{Field("LEDState", &R::LEDState), ReservedField("Reserved", &R::Reserved),
                      Field("BuzzerState", &R::BuzzerState), Field("ConfigSyncRequired", &R::ConfigSyncRequired),
                      ReservedField("Reserved2", &R::Reserved2)};
  }
  bool operator==(const VL2StatusConfig&) const = default;
};

// Every record of this file, for the golden table and the fuzz target.
using StatusRecords = util::record::List<VL2LEDStatus, VL2BuzzerStatus, VL2StatusConfig>;

}  // namespace relvane::proto::command::config::data
