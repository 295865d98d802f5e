#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

// Event codes: 16 bits chosen by the devices. The high byte is the main code
// and the low byte a sub-code, except for five codes that stand whole.
namespace relvane::proto::command::event::data {

// An event code as it travels (16 bits, little-endian). Any value may occur;
// the gateway knows 134 of them by name.
enum class EventCode : std::uint16_t {};

constexpr std::uint16_t Value(EventCode c) { return static_cast<std::uint16_t>(c); }

// The code's name ("VL2_EVENT_VERIFY_SUCCESS"), looked up with its low byte,
// or "EventCode(<decimal>)" for a code without a name.
std::string String(EventCode c);
// The name alone; empty for a code without one.
std::string_view Name(EventCode c);
// The number of named codes.
std::size_t NamedCodes();

// The split of a code into its main code and its sub-code.
struct CodeSplit {
  std::uint16_t Main = 0;
  std::uint8_t Sub = 0;
  bool operator==(const CodeSplit&) const = default;
};

// 0x3201, 0x3202, 0x4501, 0x4502 and 0x4503 are main codes of their own with
// sub-code 0; every other code splits into code & 0xFF00 and code & 0xFF.
constexpr CodeSplit SplitCode(std::uint16_t code) {
  switch (code) {
    case 0x3201:
    case 0x3202:
    case 0x4501:
    case 0x4502:
    case 0x4503:
      return {code, 0};
    default:
      return {static_cast<std::uint16_t>(code & 0xFF00), static_cast<std::uint8_t>(code & 0xFF)};
  }
}
constexpr CodeSplit SplitCode(EventCode code) { return SplitCode(Value(code)); }

// True when the main code belongs to one of the 49 zone families:
// 0x6000-0x6F00, 0x8000-0x8300, 0x9000-0x9B00, 0xA000-0xA600, 0xB000-0xB200
// and 0xB500-0xBB00. The sub-code does not matter.
constexpr bool IsZoneEvent(EventCode code) {
  const std::uint16_t m = SplitCode(code).Main;
  if ((m & 0xFF) != 0) return false;  // the five whole codes
  const std::uint8_t hi = static_cast<std::uint8_t>(m >> 8);
  return (hi >= 0x60 && hi <= 0x6F) || (hi >= 0x80 && hi <= 0x83) || (hi >= 0x90 && hi <= 0x9B) ||
         (hi >= 0xA0 && hi <= 0xA6) || (hi >= 0xB0 && hi <= 0xB2) || (hi >= 0xB5 && hi <= 0xBB);
}

// Doors 0x5000-0x5E00 and lifts 0x7000-0x7900 by main code.
constexpr bool IsDoorEvent(EventCode code) {
  const std::uint16_t m = SplitCode(code).Main;
  return (m & 0xFF) == 0 && m >= 0x5000 && m <= 0x5E00;
}
constexpr bool IsLiftEvent(EventCode code) {
  const std::uint16_t m = SplitCode(code).Main;
  return (m & 0xFF) == 0 && m >= 0x7000 && m <= 0x7900;
}

}  // namespace relvane::proto::command::event::data

template <>
struct fmt::formatter<relvane::proto::command::event::data::EventCode> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(relvane::proto::command::event::data::EventCode c, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(relvane::proto::command::event::data::String(c), ctx);
  }
};
