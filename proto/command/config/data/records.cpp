/*
 * Converts configuration records to and from their wire bytes and to log text. The IP record
 * passes through the codec as one ordered member list, while the RS-485 accessors work on single
 * channels of a stored image through a shared pair of templates, given the first channel's offset
 * and the entry size. The WLAN text joins the bytes before and after the key range, so the key
 * stays out of it.
 */
#include "proto/command/config/data/records.h"

#include <fmt/format.h>

#include "proto/command/config/data/codec.h"

namespace relvane::proto::command::config::data {

using codec::ReadRecord;
using codec::WriteAll;
using util::err::Status;

std::string ImageText(const std::uint8_t* data, std::size_t n) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += fmt::format("{}", data[i]);
  }
  s += ']';
  return s;
}

void VL2IPConfig::Encode(ByteWriter& w) const {
  WriteAll(w, ConnectionMode, UseDHCP, UseDNS, Reserved1, IPAddr, Gateway, SubnetMask, ServerAddr, Port, ServerPort,
           MTUSize, Baseband, Reserved2, SSLServerPort, Reserved3);
}
Status VL2IPConfig::Decode(ByteReader& r) {
  return ReadRecord(r, kSize, ConnectionMode, UseDHCP, UseDNS, Reserved1, IPAddr, Gateway, SubnetMask, ServerAddr,
                    Port, ServerPort, MTUSize, Baseband, Reserved2, SSLServerPort, Reserved3);
}

namespace {

// Channel layout shared by both RS-485 records: NumOfDevice at 6, then 32
// slave entries from 8 of `entry` bytes each (DeviceID u32, Type u16, ...).
template <typename Image>
VL2RS485Channel ReadChannel(const Image& img, std::size_t base, std::size_t entry) {
  VL2RS485Channel ch;
  // The reads below are dereferenced without a test, so the image must hold at least base + 8 + 32
  // * entry bytes.
  ByteReader r(util::conv::ByteSpan(img.data(), img.size()).subspan(base));
  (void)r.Skip(6);
  ch.NumOfDevice = *r.U8();
  (void)r.Skip(1);
  for (auto& d : ch.SlaveDevices) {
    d.DeviceID = *r.U32();
    d.Type = *r.U16();
    (void)r.Skip(entry - 6);
  }
  return ch;
}

// Changes only the device count and the DeviceID and Type of each entry. The first six channel
// bytes and the rest of each entry keep what the image held, which matters because ReadChannel
// does not return them.
template <typename Image>
void WriteChannel(Image& img, std::size_t base, std::size_t entry, const VL2RS485Channel& ch) {
  img[base + 6] = ch.NumOfDevice;
  for (std::size_t i = 0; i < ch.SlaveDevices.size(); ++i) {
    std::size_t off = base + 8 + i * entry;
    const auto& d = ch.SlaveDevices[i];
    for (std::size_t k = 0; k < 4; ++k) img[off + k] = static_cast<std::uint8_t>(d.DeviceID >> (8 * k));
    img[off + 4] = static_cast<std::uint8_t>(d.Type);
    img[off + 5] = static_cast<std::uint8_t>(d.Type >> 8);
  }
}

}  // namespace

VL2RS485Channel VL2RS485Config::Channel(std::size_t i) const {
  if (i >= kMaxChannels) return {};
  return ReadChannel(Image, 36 + i * VL2RS485Channel::kSize, 8);
}
void VL2RS485Config::SetChannel(std::size_t i, const VL2RS485Channel& ch) {
  if (i < kMaxChannels) WriteChannel(Image, 36 + i * VL2RS485Channel::kSize, 8, ch);
}
VL2RS485Channel VL2RS485ConfigEx::Channel(std::size_t i) const {
  if (i >= kMaxChannels) return {};
  // 392 is one channel: 8 leading bytes plus 32 entries of 12, so channel 1 starts at 436.
  return ReadChannel(Image, 44 + i * 392, 12);
}
void VL2RS485ConfigEx::SetChannel(std::size_t i, const VL2RS485Channel& ch) {
  if (i < kMaxChannels) WriteChannel(Image, 44 + i * 392, 12, ch);
}

std::string VL2WLANConfig::LogText() const {
  return "{Head:" + ImageText(Image.data(), kAuthKeyOffset) +
         " Tail:" + ImageText(Image.data() + kAuthKeyOffset + kAuthKeySize, kSize - kAuthKeyOffset - kAuthKeySize) +
         "}";
}

}  // namespace relvane::proto::command::config::data
