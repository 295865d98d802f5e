#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace relvane::proto::packet::device_type {

// Device model or module kind; the same numbers travel in the handshake and
// in the API. The enumeration is open: any 32-bit value may occur.
enum class Type : std::uint32_t {
  UNDEFINED = 0,
  ARVEN_A = 1,
  ARVEN_B = 2,
  MOLTA_A = 3,
  TOLVI = 4,
  TOLVI_B = 5,
  PELMAR_A = 6,
  DOOR_UNIT_A = 7,
  QUENTA_A = 8,
  QUENTA_B = 9,
  DRAVIN_A = 10,
  IO_DEVICE = 11,
  QUENTA_C = 12,
  ARVEN_C = 13,
  NERRA_A = 14,
  OUTPUT_MODULE = 15,
  INPUT_MODULE = 16,
  ARVEN_D = 17,
  MOLTA_B = 18,
  TOLVI_C = 19,
  TOLVI_D = 20,
  ARVEN_E = 21,
  TOLVI_E = 22,
  DOOR_UNIT_B = 23,
  TOLVI_E_KEYPAD = 24,
  MUREL = 25,
  TOLVI_C_KEYPAD = 26,
  DRAVIN_R8_FP = 29,
  DRAVIN_R8 = 30,
  KENDA_A_QR = 31,
  KENDA_A = 32,
  INPUT_UNIT_A = 33,
  KENDA_A_FP = 34,
  QUENTA_D = 35,
  QUENTA_E = 38,
  RS485_SLAVE = 128,
  UNKNOWN = 255,
};

// "VL2_" and the row name for the types the gateway itself knows by name,
// "Type(<n>)" for every other value (34, 35 and 38 included).
std::string String(Type t);

// Connection state of a device. The high byte tells the transport of a
// failure (256 TCP, 512 TLS), the low byte its kind.
enum class Status : std::int32_t {
  DISCONNECTED = 0,
  TCP_CONNECTED = 1,
  TLS_CONNECTED = 2,
  TCP_CANNOT_CONNECT = 256,
  TCP_NOT_ALLOWED = 257,
  TLS_CANNOT_CONNECT = 512,
  TLS_NOT_ALLOWED = 513,
};

// The status's name, or "Status(<n>)" for any other value.
std::string String(Status s);

}  // namespace relvane::proto::packet::device_type

template <>
struct fmt::formatter<relvane::proto::packet::device_type::Type> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(relvane::proto::packet::device_type::Type t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(relvane::proto::packet::device_type::String(t), ctx);
  }
};

template <>
struct fmt::formatter<relvane::proto::packet::device_type::Status> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(relvane::proto::packet::device_type::Status s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(relvane::proto::packet::device_type::String(s), ctx);
  }
};
