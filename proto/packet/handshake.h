#pragma once

#include <array>
#include <cstdint>

#include "proto/packet/device_type/type.h"
#include "util/record/record.h"

namespace relvane::proto::packet {

// The handshake record both ends send when a link starts (68 bytes). It holds
// the session key, which no printed form shows; the reserved bytes are not
// printed either.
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

  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2Handshake;
    return FieldList{Field("MaxPacketSize", &R::MaxPacketSize),
                      SecretField("Key", &R::Key),
                      Field("DualIDSupported", &R::DualIDSupported),
                      Field("UseAlphanumericID", &R::UseAlphanumericID),
                      Field("CredentialKeySupported", &R::CredentialKeySupported),
                      Field("CredentialKeyRequired", &R::CredentialKeyRequired),
                      Field("DiscoverySession", &R::DiscoverySession),
                      Field("GDPRSupport", &R::GDPRSupport),
                      ReservedField("Reserved", &R::Reserved)};
  }
  bool operator==(const VL2Handshake&) const = default;
};

// The identity a device announced in its handshake reply (from the reply's
// header, not a record of its own: described for its printed forms only).
struct SystemInfo {
  std::uint32_t ID = 0;
  device_type::Type Type = device_type::Type::UNDEFINED;

  static constexpr auto Fields() {
    using namespace util::record;
    return FieldList{Field("ID", &SystemInfo::ID), Field("Type", &SystemInfo::Type)};
  }
  bool operator==(const SystemInfo&) const = default;
};

// Every record of this file, for the golden table and the fuzz target.
using HandshakeRecords = util::record::List<VL2Handshake>;

}  // namespace relvane::proto::packet
