#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

// The table of configuration kinds. A kind is one row: its mask space, the
// mask and packed size of each of its records (one or two), which blocks a
// read must bring, and its messages. One generic mechanism reads and writes
// every kind from its row.
namespace relvane::proto::command::config {

enum class Space { Normal, Extended };

// Which blocks a read of a two-record kind needs.
enum class Presence {
  First,            // one-record kind: the first block of the reply, whatever its mask
  Both,             // both records required
  AtLeastOne,       // either record; a missing one is returned as none
  SecondOptional,   // first required; a missing second is returned as none (with a warning)
  SecondZero,       // first required; a missing second is returned all zero
};

struct Kind {
  std::string_view name;
  Space space;
  std::array<std::uint32_t, 2> masks;  // the second is 0 for one-record kinds
  std::array<std::uint32_t, 2> sizes;
  Presence presence;
  std::string_view getMsg;
  std::string_view parseMsg;
  // Two-record kinds only: the format of a block of a foreign mask (one
  // argument, the mask) and of missing blocks (two booleans: first seen,
  // second seen; or no argument).
  std::string_view invalidMaskFmt;
  std::string_view missingFmt;
  // SecondOptional: the warning when the second block is missing.
  std::string_view missingSecondWarning;

  constexpr bool TwoRecords() const { return masks[1] != 0; }
  constexpr std::uint32_t ReadMask() const { return masks[0] | masks[1]; }
};

namespace kinds {

// Normal mask space.
inline constexpr Kind kFactory{"factory", Space::Normal, {0x1, 0}, {188, 0}, Presence::First,
                               "Cannot get factory config", "Cannot parse factory config", {}, {}, {}};
inline constexpr Kind kSystem{"system", Space::Normal, {0x2, 0}, {808, 0}, Presence::First,
                              "Cannot get system config", "Cannot parse system config", {}, {}, {}};
inline constexpr Kind kIP{"IP", Space::Normal, {0x4, 0x400000}, {108, 304}, Presence::Both,
                          "Cannot get IP config", "Cannot parse IP config", "Invalid ip config mask: {:#x}",
                          "Incomplete IP config: {} {}", {}};
inline constexpr Kind kRS485{"RS485", Space::Normal, {0x8, 0x10000000}, {1092, 3180}, Presence::AtLeastOne,
                             "Cannot get RS485 config", "Cannot parse RS485 config", "Invalid rs485 config mask: {:#x}",
                             "No RS485 config: {} {}", {}};
inline constexpr Kind kWLAN{"WLAN", Space::Normal, {0x10, 0}, {132, 0}, Presence::First,
                            "Cannot get wlan config", "Cannot parse wlan config", {}, {}, {}};
inline constexpr Kind kAuth{"auth", Space::Normal, {0x20, 0}, {444, 0}, Presence::First,
                            "Cannot get auth config", "Cannot parse auth config", {}, {}, {}};
inline constexpr Kind kCard{"card", Space::Normal, {0x40, 0x20000000}, {120, 120}, Presence::SecondOptional,
                            "Cannot get card config", "Cannot parse card config", "Invalid card config mask: {}",
                            "No card config", "No SEOS config"};
inline constexpr Kind kFinger{"fingerprint", Space::Normal, {0x80, 0}, {44, 0}, Presence::First,
                              "Cannot get fingerprint config", "Cannot parse fingerprint config", {}, {}, {}};
inline constexpr Kind kFace{"face", Space::Normal, {0x100, 0}, {38, 0}, Presence::First,
                            "Cannot get face config", "Cannot parse face config", {}, {}, {}};
inline constexpr Kind kAction{"trigger action", Space::Normal, {0x200, 0}, {6180, 0}, Presence::First,
                              "Cannot get action config", "Cannot parse action config", {}, {}, {}};
inline constexpr Kind kDisplay{"display", Space::Normal, {0x400, 0}, {76, 0}, Presence::First,
                               "Cannot get display config", "Cannot parse display config", {}, {}, {}};
inline constexpr Kind kStatus{"status", Space::Normal, {0x1000, 0}, {724, 0}, Presence::First,
                              "Cannot get status config", "Cannot parse status config", {}, {}, {}};
inline constexpr Kind kWiegand{"wiegand", Space::Normal, {0x2000, 0x2000000}, {312, 4592}, Presence::Both,
                               "Cannot get wiegand config", "Cannot parse wiegand config",
                               "Invalid wiegand config mask: {:#x}", "Incomplete wiegand config: {} {}", {}};
inline constexpr Kind kVoip{"voip", Space::Normal, {0x40000, 0}, {7020, 0}, Presence::First,
                            "Cannot get voip config", "Cannot parse voip config", {}, {}, {}};
inline constexpr Kind kInput{"input", Space::Normal, {0x80000, 0}, {196, 0}, Presence::First,
                             "Cannot get input config", "Cannot parse input config", {}, {}, {}};
inline constexpr Kind kWiegandDevice{"wiegand device", Space::Normal, {0x100000, 0}, {208, 0}, Presence::First,
                                     "Cannot get wiegand device config", "Cannot parse wiegand config", {}, {}, {}};
inline constexpr Kind kTNA{"tna", Space::Normal, {0x200000, 0}, {900, 0}, Presence::First,
                           "Cannot get tna config", "Cannot parse tna config", {}, {}, {}};
inline constexpr Kind kEvent{"event", Space::Normal, {0x800000, 0}, {292, 0}, Presence::First,
                             "Cannot get event config", "Cannot parse event config", {}, {}, {}};
inline constexpr Kind kCard1x{"card1x", Space::Normal, {0x1000000, 0}, {128, 0}, Presence::First,
                              "Cannot get card1x config", "Cannot parse card1x config", {}, {}, {}};
inline constexpr Kind kDST{"dst", Space::Normal, {0x40000000, 0}, {80, 0}, Presence::First,
                           "Cannot get dst config", "Cannot parse dst config", {}, {}, {}};

// Extended mask space.
inline constexpr Kind kAuthEx{"auth ex", Space::Extended, {0x1, 0}, {1144, 0}, Presence::First,
                              "Cannot get auth config ex", "Cannot parse auth config ex", {}, {}, {}};
inline constexpr Kind kThermal{"Thermal", Space::Extended, {0x4, 0x8}, {16, 12}, Presence::SecondZero,
                               "Cannot get Thermal config", "Cannot parse Thermal config",
                               "Invalid thermal config mask: {:#x}", "Incomplete Thermal config: {} {}", {}};
inline constexpr Kind kBarcode{"barcode", Space::Extended, {0x10, 0}, {16, 0}, Presence::First,
                               "Cannot get barcode config", "Cannot parse barcode config", {}, {}, {}};
inline constexpr Kind kRtsp{"rtsp", Space::Extended, {0x80, 0}, {356, 0}, Presence::First,
                            "Cannot get rtsp config", "Cannot parse rtsp config", {}, {}, {}};
inline constexpr Kind kVoipEx{"voip ex", Space::Extended, {0x100, 0}, {27280, 0}, Presence::First,
                              "Cannot get voip config ex", "Cannot parse voip config ex", {}, {}, {}};

}  // namespace kinds

}  // namespace relvane::proto::command::config
