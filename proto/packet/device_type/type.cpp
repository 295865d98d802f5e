/*
 * Turns device types and connection states into the text that their fmt formatters in the header
 * print, so a name changed here changes wherever a value is formatted through them. Both functions
 * accept numbers that match no enumerator and then print the number.
 */
#include "proto/packet/device_type/type.h"

#include <string_view>

namespace relvane::proto::packet::device_type {

std::string String(Type t) {
  // Stays empty for a type that is to print by number, whether its case sets no name or no case
  // matches it.
  std::string_view name;
  switch (t) {
    case Type::UNDEFINED: name = "UNDEFINED"; break;
    case Type::ARVEN_A: name = "ARVEN_A"; break;
    case Type::ARVEN_B: name = "ARVEN_B"; break;
    case Type::MOLTA_A: name = "MOLTA_A"; break;
    case Type::TOLVI: name = "TOLVI"; break;
    case Type::TOLVI_B: name = "TOLVI_B"; break;
    case Type::PELMAR_A: name = "PELMAR_A"; break;
    case Type::DOOR_UNIT_A: name = "DOOR_UNIT_A"; break;
    case Type::QUENTA_A: name = "QUENTA_A"; break;
    case Type::QUENTA_B: name = "QUENTA_B"; break;
    case Type::DRAVIN_A: name = "DRAVIN_A"; break;
    case Type::IO_DEVICE: name = "IO_DEVICE"; break;
    case Type::QUENTA_C: name = "QUENTA_C"; break;
    case Type::ARVEN_C: name = "ARVEN_C"; break;
    case Type::NERRA_A: name = "NERRA_A"; break;
    case Type::OUTPUT_MODULE: name = "OUTPUT_MODULE"; break;
    case Type::INPUT_MODULE: name = "INPUT_MODULE"; break;
    case Type::ARVEN_D: name = "ARVEN_D"; break;
    case Type::MOLTA_B: name = "MOLTA_B"; break;
    case Type::TOLVI_C: name = "TOLVI_C"; break;
    case Type::TOLVI_D: name = "TOLVI_D"; break;
    case Type::ARVEN_E: name = "ARVEN_E"; break;
    case Type::TOLVI_E: name = "TOLVI_E"; break;
    case Type::DOOR_UNIT_B: name = "DOOR_UNIT_B"; break;
    case Type::TOLVI_E_KEYPAD: name = "TOLVI_E_KEYPAD"; break;
    case Type::MUREL: name = "MUREL"; break;
    case Type::TOLVI_C_KEYPAD: name = "TOLVI_C_KEYPAD"; break;
    case Type::DRAVIN_R8_FP: name = "DRAVIN_R8_FP"; break;
    case Type::DRAVIN_R8: name = "DRAVIN_R8"; break;
    case Type::KENDA_A_QR: name = "KENDA_A_QR"; break;
    case Type::KENDA_A: name = "KENDA_A"; break;
    case Type::INPUT_UNIT_A: name = "INPUT_UNIT_A"; break;
    case Type::RS485_SLAVE: name = "RS485_SLAVE"; break;
    case Type::UNKNOWN: name = "UNKNOWN"; break;
    // Known to the API only; inside the gateway they print by number.
    case Type::KENDA_A_FP:
    // Listed although they set nothing, so that the switch covers each enumerator and a compiler
    // that checks this can point out a newly added one.
    case Type::QUENTA_D:
    case Type::QUENTA_E:
      break;
  }
  // TOLVI gives "VL2_TOLVI"; 27, which has no enumerator, and 34, which has one without a name
  // here, give "Type(27)" and "Type(34)".
  if (name.empty()) return fmt::format("Type({})", static_cast<std::uint32_t>(t));
  return fmt::format("VL2_{}", name);
}

std::string String(Status s) {
  switch (s) {
    case Status::DISCONNECTED: return "DISCONNECTED";
    case Status::TCP_CONNECTED: return "TCP_CONNECTED";
    case Status::TLS_CONNECTED: return "TLS_CONNECTED";
    case Status::TCP_CANNOT_CONNECT: return "TCP_CANNOT_CONNECT";
    case Status::TCP_NOT_ALLOWED: return "TCP_NOT_ALLOWED";
    case Status::TLS_CANNOT_CONNECT: return "TLS_CANNOT_CONNECT";
    case Status::TLS_NOT_ALLOWED: return "TLS_NOT_ALLOWED";
  }
  // Reached only by a value outside the enumeration: 258 gives "Status(258)". The cast is signed
  // like the underlying type, so -1 prints as -1.
  return fmt::format("Status({})", static_cast<std::int32_t>(s));
}

}  // namespace relvane::proto::packet::device_type
