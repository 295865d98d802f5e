#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "util/record/record.h"

// The fingerprint record of a device: one finger with its two templates.
// Users carry their fingers as these records too.
namespace relvane::proto::command::finger::data {

// One finger: two templates, each in a 384-byte slot followed by zeros.
// Templates are biometric secrets and never print.
struct VL2Fingerprint {
  static constexpr std::size_t kSize = 772;
  static constexpr std::size_t kTemplateSize = 384;
  static constexpr std::size_t kTemplates = 2;
  std::uint8_t Index = 0;
  std::uint8_t Flag = 0;  // 0 none, 1 a duress finger
  std::array<std::uint8_t, 2> Reserved{};
  std::array<std::array<std::uint8_t, kTemplateSize>, kTemplates> Data{};
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2Fingerprint;
    return FieldList{Field("Index", &R::Index), Field("Flag", &R::Flag), ReservedField("Reserved", &R::Reserved),
                      SecretField("Data", &R::Data)};
  }
  bool operator==(const VL2Fingerprint&) const = default;
};

// Every record of this file, for the golden table and the fuzz target.
using FingerRecords = util::record::List<VL2Fingerprint>;

}  // namespace relvane::proto::command::finger::data
