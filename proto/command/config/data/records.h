#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "proto/command/config/data/credential.h"
#include "proto/command/config/data/settings.h"
#include "proto/command/config/data/trigger_action.h"
#include "proto/command/event/data/event.h"
#include "proto/command/event/data/thermal.h"
#include "proto/command/event/data/tna.h"
#include "util/conv/bytes.h"
#include "util/err/error.h"

// Configuration records, one per kind. Each is a packed little-endian byte
// image of a fixed size. The records whose fields the link layer itself
// touches have those fields typed; the others are kept as whole images and
// their fields are read by the services that convert them.
namespace relvane::proto::command::config::data {

using util::conv::ByteReader;
using util::conv::ByteWriter;

// A record kept as its wire image.
template <std::size_t N>
struct ByteImage {
  static constexpr std::size_t kSize = N;
  std::array<std::uint8_t, N> Image{};

  void Encode(ByteWriter& w) const { w.Array(Image); }
  util::err::Status Decode(ByteReader& r) { return r.Array(Image); }
  // The image as Go-like text: {Image:[1 2 3]}.
  std::string String() const;
  bool operator==(const ByteImage&) const = default;

 protected:
  std::uint8_t U8At(std::size_t off) const { return Image[off]; }
  std::uint16_t U16At(std::size_t off) const {
    return static_cast<std::uint16_t>(Image[off] | (Image[off + 1] << 8));
  }
  std::uint32_t U32At(std::size_t off) const {
    return static_cast<std::uint32_t>(Image[off]) | (static_cast<std::uint32_t>(Image[off + 1]) << 8) |
           (static_cast<std::uint32_t>(Image[off + 2]) << 16) | (static_cast<std::uint32_t>(Image[off + 3]) << 24);
  }
  void PutU8At(std::size_t off, std::uint8_t v) { Image[off] = v; }
  void PutU16At(std::size_t off, std::uint16_t v) {
    Image[off] = static_cast<std::uint8_t>(v);
    Image[off + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  void PutU32At(std::size_t off, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) Image[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
};

std::string ImageText(const std::uint8_t* data, std::size_t n);

template <std::size_t N>
std::string ByteImage<N>::String() const {
  return "{Image:" + ImageText(Image.data(), N) + "}";
}

// ---- normal mask space ----
struct VL2FactoryConfig : ByteImage<188> {};

// The IP record, field by field: the connection-mode switch writes into it.
struct VL2IPConfig {
  static constexpr std::size_t kSize = 108;
  std::uint8_t ConnectionMode = 0;  // 0 the gateway connects, 1 the device connects
  std::uint8_t UseDHCP = 0;
  std::uint8_t UseDNS = 0;
  std::uint8_t Reserved1 = 0;
  std::array<std::uint8_t, 16> IPAddr{};
  std::array<std::uint8_t, 16> Gateway{};
  std::array<std::uint8_t, 16> SubnetMask{};
  std::array<std::uint8_t, 16> ServerAddr{};
  std::uint16_t Port = 0;
  std::uint16_t ServerPort = 0;
  std::uint16_t MTUSize = 0;
  std::uint8_t Baseband = 0;
  std::uint8_t Reserved2 = 0;
  std::uint16_t SSLServerPort = 0;
  std::array<std::uint8_t, 30> Reserved3{};

  void Encode(ByteWriter& w) const;
  util::err::Status Decode(ByteReader& r);
  bool operator==(const VL2IPConfig&) const = default;
};
struct VL2IPConfigExt : ByteImage<304> {};

// RS-485: the fields the device service reads to list slave devices.
struct VL2RS485SlaveDevice {
  std::uint32_t DeviceID = 0;
  std::uint16_t Type = 0;
};
struct VL2RS485Channel {
  static constexpr std::size_t kSize = 264;
  static constexpr std::size_t kMaxDevices = 32;
  std::uint8_t NumOfDevice = 0;
  std::array<VL2RS485SlaveDevice, kMaxDevices> SlaveDevices{};
};
struct VL2RS485Config : ByteImage<1092> {
  static constexpr std::size_t kMaxChannels = 4;
  std::uint8_t NumOfChannels() const { return U8At(1); }
  void SetNumOfChannels(std::uint8_t n) { PutU8At(1, n); }
  VL2RS485Channel Channel(std::size_t i) const;
  void SetChannel(std::size_t i, const VL2RS485Channel& ch);
};
struct VL2RS485ConfigEx : ByteImage<3180> {
  static constexpr std::size_t kMaxChannels = 8;
  std::uint16_t NumOfChannels() const { return U16At(8); }
  void SetNumOfChannels(std::uint16_t n) { PutU16At(8, n); }
  // Extended channels (392 bytes) hold 12-byte slave entries.
  VL2RS485Channel Channel(std::size_t i) const;
  void SetChannel(std::size_t i, const VL2RS485Channel& ch);
};

// The network key sits at bytes 36..99; it is never printed.
struct VL2WLANConfig : ByteImage<132> {
  static constexpr std::size_t kAuthKeyOffset = 36;
  static constexpr std::size_t kAuthKeySize = 64;
  // The record as text with the network key left out.
  std::string LogText() const;
};
struct VL2StatusConfig : ByteImage<724> {};
struct VL2WiegandConfig : ByteImage<312> {};
struct VL2WiegandMultiConfig : ByteImage<4592> {};
struct VL2VoipConfig : ByteImage<7020> {};
struct VL2InputConfig : ByteImage<196> {};
struct VL2WiegandDeviceConfig : ByteImage<208> {};
// Attendance and event settings: described field by field with their domain.
using VL2TNAConfig = event::data::VL2TNAConfig;
using VL2EventConfig = event::data::VL2EventConfig;

// ---- extended mask space ----
// Thermal camera settings: described field by field with their domain.
using VL2FaceConfigExt = event::data::VL2FaceConfigExt;
using VL2ThermalCameraConfig = event::data::VL2ThermalCameraConfig;
struct VL2RtspConfig : ByteImage<356> {};
struct VL2VoipConfigExt : ByteImage<27280> {};

}  // namespace relvane::proto::command::config::data
