#pragma once

#include <array>
#include <cstdint>
#include <tuple>

#include "util/record/record.h"

// Time-and-attendance records: the attendance settings of a device and the
// job-code section of a user.
namespace relvane::proto::command::event::data {

// Attendance keys and schedule entries a device holds; the width of a label.
inline constexpr std::size_t kMaxTNAKeys = 16;
inline constexpr std::size_t kTNALabelSize = 48;

struct VL2TNAInfo {
  static constexpr std::size_t kSize = 84;
  std::uint8_t TNAMode = 0;
  std::uint8_t TNAKey = 0;
  std::uint8_t TNARequired = 0;  // 1: a key is required
  std::uint8_t Reserved = 0;
  std::array<std::uint32_t, kMaxTNAKeys> TNASchedule{};
  std::array<std::uint8_t, 16> Unused{};

  static constexpr auto Fields() {
    using namespace util::record;
    return FieldList{Field("TNAMode", &VL2TNAInfo::TNAMode),         Field("TNAKey", &VL2TNAInfo::TNAKey),
                      Field("TNARequired", &VL2TNAInfo::TNARequired), ReservedField("Reserved", &VL2TNAInfo::Reserved),
                      Field("TNASchedule", &VL2TNAInfo::TNASchedule), ReservedField("Unused", &VL2TNAInfo::Unused)};
  }
  bool operator==(const VL2TNAInfo&) const = default;
};

struct VL2TNAExtInfo {
  static constexpr std::size_t kSize = 784;
  // Text, zero-padded; a label of the full width has no zero byte.
  std::array<util::record::FixedText<kTNALabelSize>, kMaxTNAKeys> TNALabel{};
  std::array<std::uint8_t, 16> Unused{};

  static constexpr auto Fields() {
    using namespace util::record;
    return FieldList{Field("TNALabel", &VL2TNAExtInfo::TNALabel), ReservedField("Unused", &VL2TNAExtInfo::Unused)};
  }
  bool operator==(const VL2TNAExtInfo&) const = default;
};

// The attendance settings (configuration mask 0x200000, 900 bytes).
struct VL2TNAConfig {
  static constexpr std::size_t kSize = 900;
  VL2TNAInfo TNAInfo{};
  VL2TNAExtInfo TNAExtInfo{};
  std::array<std::uint8_t, 32> Reserved{};

  static constexpr auto Fields() {
    using namespace util::record;
    return FieldList{Field("TNAInfo", &VL2TNAConfig::TNAInfo), Field("TNAExtInfo", &VL2TNAConfig::TNAExtInfo),
                      ReservedField("Reserved", &VL2TNAConfig::Reserved)};
  }
  bool operator==(const VL2TNAConfig&) const = default;
};

// One job code of a user (52 bytes).
struct VL2JobCode {
  static constexpr std::size_t kSize = 52;
  std::uint32_t Code = 0;
  util::record::FixedText<kTNALabelSize> Label{};

  static constexpr auto Fields() {
    using namespace util::record;
    return FieldList{Field("Code", &VL2JobCode::Code), Field("Label", &VL2JobCode::Label)};
  }
  bool operator==(const VL2JobCode&) const = default;
};

// The job-code section of a user (836 bytes): entries 0 to NumOfJobs - 1
// of Jobs are valid (a count from a device is trusted up to 16).
struct VL2Job {
  static constexpr std::size_t kSize = 836;
  static constexpr std::size_t kMaxJobs = 16;
  std::uint8_t NumOfJobs = 0;
  std::array<std::uint8_t, 3> Reserved{};
  std::array<VL2JobCode, kMaxJobs> Jobs{};

  static constexpr auto Fields() {
    using namespace util::record;
    return FieldList{Field("NumOfJobs", &VL2Job::NumOfJobs), ReservedField("Reserved", &VL2Job::Reserved),
                      Field("Jobs", &VL2Job::Jobs)};
  }
  bool operator==(const VL2Job&) const = default;
};

// Every record of this file, for the golden table and the fuzz target.
using TNARecords = util::record::List<VL2TNAInfo, VL2TNAExtInfo, VL2TNAConfig, VL2JobCode, VL2Job>;

}  // namespace relvane::proto::command::event::data
