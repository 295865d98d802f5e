#pragma once

#include <array>
#include <cstdint>

#include "util/conv/bytes.h"

// The checksum of smart-card data: CRC-16 with the polynomial 0x1021 taken
// bit-reflected (0x8408), initial value 0xFFFF, no final XOR (the variant
// known as CRC-16/MCRF4XX). Its check value over "123456789" is 0x6F91.
namespace relvane::util::crc {

// The byte table of the reflected polynomial, one entry per byte value.
const std::array<std::uint16_t, 256>& CRC16Table();

std::uint16_t ComputeCRC16CCITT(conv::ByteSpan data);

}  // namespace relvane::util::crc
