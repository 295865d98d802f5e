#pragma once

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "util/conv/value_format.h"
#include "proto/packet/device/type.h"
#include "util/conv/bytes.h"
#include "util/err/error.h"

namespace relvane::proto::packet {

// The handshake record both ends send when a link starts (68 bytes). It holds
// the session key, so it has no printed form with the key: the formatter
// leaves Key out.
struct VL2Handshake {
  static constexpr std::size_t kSize = 68;

  std::uint32_t MaxPacketSize = 0;
  std::array<std::uint8_t, 32> Key{};
  std::uint8_t DualIDSupported = 0;
  std::uint8_t UseAlphanumericID = 0;
  std::uint8_t CredentialKeySupported = 0;
  std::uint8_t CredentialKeyRequired = 0;
  std::uint8_t DiscoverySession = 0;
  std::uint8_t GDPRSupport = 0;
  std::array<std::uint8_t, 26> Reserved{};

  void EncodeTo(util::conv::ByteWriter& w) const;
  util::conv::Bytes Encode() const;
  static util::err::Result<VL2Handshake> Decode(util::conv::ByteReader& r);
  static util::err::Result<VL2Handshake> Decode(util::conv::ByteSpan in);

  bool operator==(const VL2Handshake&) const = default;
};

// The identity a device announced in its handshake reply.
struct SystemInfo {
  std::uint32_t ID = 0;
  device::Type Type = device::Type::UNDEFINED;

  bool operator==(const SystemInfo&) const = default;
};

}  // namespace relvane::proto::packet

template <>
struct fmt::formatter<relvane::proto::packet::VL2Handshake> : ::relvane::util::conv::ValueFormatter {
  template <typename Ctx>
  auto format(const relvane::proto::packet::VL2Handshake& h, Ctx& ctx) const {
    if (with_names) {
      return fmt::format_to(ctx.out(),
                            "{{MaxPacketSize:{} DualIDSupported:{} UseAlphanumericID:{} CredentialKeySupported:{} "
                            "CredentialKeyRequired:{} DiscoverySession:{} GDPRSupport:{}}}",
                            h.MaxPacketSize, h.DualIDSupported, h.UseAlphanumericID, h.CredentialKeySupported,
                            h.CredentialKeyRequired, h.DiscoverySession, h.GDPRSupport);
    }
    return fmt::format_to(ctx.out(), "{{{} {} {} {} {} {} {}}}", h.MaxPacketSize, h.DualIDSupported,
                          h.UseAlphanumericID, h.CredentialKeySupported, h.CredentialKeyRequired,
                          h.DiscoverySession, h.GDPRSupport);
  }
};

template <>
struct fmt::formatter<relvane::proto::packet::SystemInfo> : ::relvane::util::conv::ValueFormatter {
  template <typename Ctx>
  auto format(const relvane::proto::packet::SystemInfo& s, Ctx& ctx) const {
    if (with_names) return fmt::format_to(ctx.out(), "{{ID:{} Type:{}}}", s.ID, s.Type);
    return fmt::format_to(ctx.out(), "{{{} {}}}", s.ID, s.Type);
  }
};
