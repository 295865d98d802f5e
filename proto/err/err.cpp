/*
 * Turns a reply header's 16-bit code into a signed device result, whose sign alone then decides
 * between no error and a device error quoting the header.
 */
#include "proto/err/err.h"

#include <fmt/format.h>

namespace relvane::proto::err {

using packet::error::VLCoreError;

VLCoreError ResultCode(std::uint16_t code) {
  switch (code) {
    case 0:
    case 1: return packet::error::VL_SUCCESS;
    case 2: return packet::error::VL_SDK_ERROR_DEVICE_BUSY;
    case 256: return packet::error::VL_ERR_NOT_SUPPORTED;
    case 257: return packet::error::VL_ERR_INVALID_PARAM;
    case 258: return packet::error::VL_ERR_INVALID_PACKET;
    case 259: return packet::error::VL_ERR_DUPLICATE_ID;
    case 260: return packet::error::VL_ERR_USER_FULL;
    case 261: return packet::error::VL_ERR_INVALID_SLOT_DATA;
    case 262: return packet::error::VL_ERR_CANNOT_FIND_USER;
    case 263: return packet::error::VL_ERR_INVALID_LOG_FILE;
    case 264: return packet::error::VL_ERR_SSL_EXIST;
    case 265: return packet::error::VL_ERR_SSL_INVALID_CERT;
    // Subtracting 65536 makes every code that lands here negative: 65535 becomes -1, and 3 becomes
    // -65533.
    default: return static_cast<VLCoreError>(static_cast<std::int32_t>(code) - 65536);
  }
}

std::optional<util::err::Error> GetPacketError(const packet::PacketHeader& header) {
  VLCoreError r = ResultCode(header.Code);
  // Tests the mapped result, not the raw code, so a Code of 0 passes only if VL_SUCCESS is above
  // zero.
  if (static_cast<std::int32_t>(r) > 0) return std::nullopt;
  return util::err::Error(fmt::format("Packet error: {} {:+}", r, header), util::err::Code::kDeviceError);
}

}  // namespace relvane::proto::err
