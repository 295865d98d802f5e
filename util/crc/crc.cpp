#include "util/crc/crc.h"

namespace relvane::util::crc {

namespace {

// Built by the compiler, so the table is a constant of the program: nothing
// fills it at run time and every thread only reads it.
constexpr std::array<std::uint16_t, 256> MakeTable() {
  std::array<std::uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t v = static_cast<std::uint16_t>(i);
    for (int bit = 0; bit < 8; ++bit) v = static_cast<std::uint16_t>((v & 1) ? (v >> 1) ^ 0x8408 : v >> 1);
    t[i] = v;
  }
  return t;
}

constexpr std::array<std::uint16_t, 256> kTable = MakeTable();
static_assert(kTable[1] == 0x1189 && kTable[128] == 0x8408 && kTable[255] == 0x0F78);

}  // namespace

const std::array<std::uint16_t, 256>& CRC16Table() { return kTable; }

std::uint16_t ComputeCRC16CCITT(conv::ByteSpan data) {
  std::uint16_t v = 0xFFFF;
  for (std::uint8_t b : data) v = static_cast<std::uint16_t>((v >> 8) ^ kTable[(v ^ b) & 0xFF]);
  return v;
}

}  // namespace relvane::util::crc
