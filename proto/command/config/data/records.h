#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "proto/command/config/data/credential.h"
#include "proto/command/config/data/settings.h"
#include "proto/command/config/data/status.h"
#include "proto/command/config/data/trigger_action.h"
#include "proto/command/config/data/voip.h"
#include "proto/command/config/data/wiegand.h"
#include "proto/command/event/data/event.h"
#include "proto/command/event/data/thermal.h"
#include "proto/command/event/data/tna.h"
#include "util/record/record.h"

// Configuration records, one per kind, packed little-endian. A record whose
// fields the gateway reads or writes has them described; the others are kept
// whole as their wire image until a service needs their fields.
namespace relvane::proto::command::config::data {

// A record kept as its wire image: {Image:[1 2 3]} when printed.
template <std::size_t N>
struct ByteImage {
  static constexpr std::size_t kSize = N;
  std::array<std::uint8_t, N> Image{};
  static constexpr auto Fields() { return util::record::FieldList{util::record::Field("Image", &ByteImage::Image)}; }
  bool operator==(const ByteImage&) const = default;
};

// ---- normal mask space ----

// A version as major.minor.ext.
struct VL2Version {
  static constexpr std::size_t kSize = 4;
  std::uint8_t Major = 0;
  std::uint8_t Minor = 0;
  std::uint8_t Ext = 0;
  std::uint8_t Reserved = 0;
  static constexpr auto Fields() {
    using namespace util::record;
    return FieldList{Field("Major", &VL2Version::Major), Field("Minor", &VL2Version::Minor),
                      Field("Ext", &VL2Version::Ext), ReservedField("Reserved", &VL2Version::Reserved)};
  }
  bool operator==(const VL2Version&) const = default;
};

// What the device was built as; read only.
struct VL2FactoryConfig {
  static constexpr std::size_t kSize = 188;
  std::uint32_t DeviceID = 0;
  std::array<std::uint8_t, 6> MACAddr{};
  std::array<std::uint8_t, 2> Reserved{};
  util::record::FixedText<32> ModelName{};
  VL2Version BoardVer;
  VL2Version KernelVer;
  VL2Version VLCoreVer;
  VL2Version FirmwareVer;
  util::record::FixedText<32> KernelRev{};
  util::record::FixedText<32> VLCoreRev{};
  util::record::FixedText<32> FirmwareRev{};
  std::array<std::uint8_t, 32> Reserved2{};
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2FactoryConfig;
    return FieldList{Field("DeviceID", &R::DeviceID),       Field("MACAddr", &R::MACAddr),
                      ReservedField("Reserved", &R::Reserved), Field("ModelName", &R::ModelName),
                      Field("BoardVer", &R::BoardVer),       Field("KernelVer", &R::KernelVer),
                      Field("VLCoreVer", &R::VLCoreVer),     Field("FirmwareVer", &R::FirmwareVer),
                      Field("KernelRev", &R::KernelRev),     Field("VLCoreRev", &R::VLCoreRev),
                      Field("FirmwareRev", &R::FirmwareRev), ReservedField("Reserved2", &R::Reserved2)};
  }
  bool operator==(const VL2FactoryConfig&) const = default;
};


// The IP record, field by field: the connection-mode switch writes into it.
struct VL2IPConfig {
  static constexpr std::size_t kSize = 108;
  std::uint8_t ConnectionMode = 0;  // 0 the gateway connects, 1 the device connects
  std::uint8_t UseDHCP = 0;
  std::uint8_t UseDNS = 0;
  std::uint8_t Reserved1 = 0;
  util::record::FixedText<16> IPAddr{};
  util::record::FixedText<16> Gateway{};
  util::record::FixedText<16> SubnetMask{};
  util::record::FixedText<16> ServerAddr{};
  std::uint16_t Port = 0;
  std::uint16_t ServerPort = 0;
  std::uint16_t MTUSize = 0;
  std::uint8_t Baseband = 0;
  std::uint8_t Reserved2 = 0;
  std::uint16_t SSLServerPort = 0;
  std::array<std::uint8_t, 30> Reserved3{};
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2IPConfig;
    return FieldList{Field("ConnectionMode", &R::ConnectionMode),
                      Field("UseDHCP", &R::UseDHCP),
                      Field("UseDNS", &R::UseDNS),
                      ReservedField("Reserved1", &R::Reserved1),
                      Field("IPAddr", &R::IPAddr),
                      Field("Gateway", &R::Gateway),
                      Field("SubnetMask", &R::SubnetMask),
                      Field("ServerAddr", &R::ServerAddr),
                      Field("Port", &R::Port),
                      Field("ServerPort", &R::ServerPort),
                      Field("MTUSize", &R::MTUSize),
                      Field("Baseband", &R::Baseband),
                      ReservedField("Reserved2", &R::Reserved2),
                      Field("SSLServerPort", &R::SSLServerPort),
                      ReservedField("Reserved3", &R::Reserved3)};
  }
  bool operator==(const VL2IPConfig&) const = default;
};
// The IP extension record: the DNS server and the server's name.
struct VL2IPConfigExt {
  static constexpr std::size_t kSize = 304;
  util::record::FixedText<16> DNSAddr{};
  util::record::FixedText<256> ServerURL{};
  std::array<std::uint8_t, 32> Reserved{};
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2IPConfigExt;
    return FieldList{Field("DNSAddr", &R::DNSAddr), Field("ServerURL", &R::ServerURL),
                      ReservedField("Reserved", &R::Reserved)};
  }
  bool operator==(const VL2IPConfigExt&) const = default;
};

// ---- RS-485 ----

struct VL2RS485SlaveDevice {
  static constexpr std::size_t kSize = 8;
  std::uint32_t DeviceID = 0;
  std::uint16_t Type = 0;  // device type number
  std::uint8_t EnableOSDP = 0;
  std::uint8_t Connected = 0;
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2RS485SlaveDevice;
    return FieldList{Field("DeviceID", &R::DeviceID), Field("Type", &R::Type), Field("EnableOSDP", &R::EnableOSDP),
                      Field("Connected", &R::Connected)};
  }
  bool operator==(const VL2RS485SlaveDevice&) const = default;
};

struct VL2RS485SlaveDeviceEx {
  static constexpr std::size_t kSize = 12;
  std::uint32_t DeviceID = 0;
  std::uint16_t Type = 0;  // device type number
  std::uint8_t EnableOSDP = 0;
  std::uint8_t Connected = 0;
  std::uint8_t ChannelInfo = 0;
  std::array<std::uint8_t, 3> Reserved{};
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2RS485SlaveDeviceEx;
    return FieldList{Field("DeviceID", &R::DeviceID),     Field("Type", &R::Type),
                      Field("EnableOSDP", &R::EnableOSDP), Field("Connected", &R::Connected),
                      Field("ChannelInfo", &R::ChannelInfo), ReservedField("Reserved", &R::Reserved)};
  }
  bool operator==(const VL2RS485SlaveDeviceEx&) const = default;
};

// One channel of either RS-485 record; NumOfDevice counts the used entries
// of SlaveDevices (walk them with util::record::Used).
template <typename Slave, std::size_t N>
struct VL2RS485ChannelOf {
  static constexpr std::size_t kSize = N;
  static constexpr std::size_t kMaxDevices = 32;
  std::uint32_t BaudRate = 0;
  std::uint8_t ChannelIndex = 0;
  std::uint8_t UseResistance = 0;
  std::uint8_t NumOfDevice = 0;
  std::uint8_t Reserved = 0;
  std::array<Slave, kMaxDevices> SlaveDevices{};
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2RS485ChannelOf;
    return FieldList{Field("BaudRate", &R::BaudRate),        Field("ChannelIndex", &R::ChannelIndex),
                      Field("UseResistance", &R::UseResistance), Field("NumOfDevice", &R::NumOfDevice),
                      ReservedField("Reserved", &R::Reserved),  Field("SlaveDevices", &R::SlaveDevices)};
  }
  bool operator==(const VL2RS485ChannelOf&) const = default;
};
struct VL2RS485Channel : VL2RS485ChannelOf<VL2RS485SlaveDevice, 264> {};
struct VL2RS485ChannelEx : VL2RS485ChannelOf<VL2RS485SlaveDeviceEx, 392> {};

struct VL2IntelligentPDInfo {
  static constexpr std::size_t kSize = 16;
  std::uint8_t SupportConfig = 0;
  std::uint8_t UseExceptionCode = 0;
  std::array<std::uint8_t, 8> ExceptionCode{};
  std::uint8_t OutputFormat = 0;
  std::uint8_t OSDPID = 0;
  std::array<std::uint8_t, 4> Reserved{};
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2IntelligentPDInfo;
    return FieldList{Field("SupportConfig", &R::SupportConfig), Field("UseExceptionCode", &R::UseExceptionCode),
                      Field("ExceptionCode", &R::ExceptionCode), Field("OutputFormat", &R::OutputFormat),
                      Field("OSDPID", &R::OSDPID),               ReservedField("Reserved", &R::Reserved)};
  }
  bool operator==(const VL2IntelligentPDInfo&) const = default;
};

// The legacy RS-485 record: one mode for the port, up to 4 channels.
struct VL2RS485Config {
  static constexpr std::size_t kSize = 1092;
  static constexpr std::size_t kMaxChannels = 4;
  std::uint8_t Mode = 0;  // RS485Mode
  std::uint8_t NumOfChannels = 0;
  std::array<std::uint8_t, 2> Reserved{};
  VL2IntelligentPDInfo IntelligentInfo;
  std::array<std::uint8_t, 16> Reserved1{};
  std::array<VL2RS485Channel, kMaxChannels> Channels{};
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2RS485Config;
    return FieldList{Field("Mode", &R::Mode),
                      Field("NumOfChannels", &R::NumOfChannels),
                      ReservedField("Reserved", &R::Reserved),
                      Field("IntelligentInfo", &R::IntelligentInfo),
                      ReservedField("Reserved1", &R::Reserved1),
                      Field("Channels", &R::Channels)};
  }
  bool operator==(const VL2RS485Config&) const = default;
};

// The extended RS-485 record: a mode per channel slot, up to 8 channels.
struct VL2RS485ConfigEx {
  static constexpr std::size_t kSize = 3180;
  static constexpr std::size_t kMaxChannels = 8;
  std::array<std::uint8_t, kMaxChannels> Mode{};  // RS485Mode of each channel slot
  std::uint16_t NumOfChannels = 0;
  std::array<std::uint8_t, 2> Reserved{};
  std::array<std::uint8_t, 32> Reserved1{};
  std::array<VL2RS485ChannelEx, kMaxChannels> Channels{};
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2RS485ConfigEx;
    return FieldList{Field("Mode", &R::Mode), Field("NumOfChannels", &R::NumOfChannels),
                      ReservedField("Reserved", &R::Reserved), ReservedField("Reserved1", &R::Reserved1),
                      Field("Channels", &R::Channels)};
  }
  bool operator==(const VL2RS485ConfigEx&) const = default;
};

// ---- the rest of the normal space ----

// The network key never reaches a printed form.
struct VL2WLANConfig {
  static constexpr std::size_t kSize = 132;
  std::uint8_t Enabled = 0;
  std::uint8_t OperationMode = 0;   // WLANOperationMode
  std::uint8_t AuthType = 0;        // WLANAuthType
  std::uint8_t EncryptionType = 0;  // WLANEncryptionType
  util::record::FixedText<32> ESSID{};
  util::record::FixedText<64> AuthKey{};
  std::array<std::uint8_t, 32> Reserved{};
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2WLANConfig;
    return FieldList{Field("Enabled", &R::Enabled),     Field("OperationMode", &R::OperationMode),
                      Field("AuthType", &R::AuthType),   Field("EncryptionType", &R::EncryptionType),
                      Field("ESSID", &R::ESSID),         SecretField("AuthKey", &R::AuthKey),
                      ReservedField("Reserved", &R::Reserved)};
  }
  bool operator==(const VL2WLANConfig&) const = default;
};
struct VL2InputConfig : ByteImage<196> {};
// Attendance and event settings: described field by field with their domain.
using VL2TNAConfig = event::data::VL2TNAConfig;
using VL2EventConfig = event::data::VL2EventConfig;

// ---- extended mask space ----
// Thermal camera settings: described field by field with their domain.
using VL2FaceConfigExt = event::data::VL2FaceConfigExt;
using VL2ThermalCameraConfig = event::data::VL2ThermalCameraConfig;
// The RTSP video settings; the password is never printed.
struct VL2RtspConfig {
  static constexpr std::size_t kSize = 356;
  util::record::FixedText<32> ID{};
  util::record::FixedText<32> Password{};
  util::record::FixedText<256> Address{};
  std::uint16_t Port = 0;
  std::uint8_t Enabled = 0;
  std::uint8_t Reserved = 0;
  std::array<std::uint8_t, 32> Reserved2{};
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2RtspConfig;
    return FieldList{Field("ID", &R::ID),           SecretField("Password", &R::Password),
                      Field("Address", &R::Address), Field("Port", &R::Port),
                      Field("Enabled", &R::Enabled), ReservedField("Reserved", &R::Reserved),
                      ReservedField("Reserved2", &R::Reserved2)};
  }
  bool operator==(const VL2RtspConfig&) const = default;
};

// Every record of this file, for the golden table and the fuzz target (the
// records taken from the events domain are in its lists; the auth, display,
// system and daylight-saving records are in the device settings' list, the
// card, fingerprint and face records in the credential list, the status-signal,
// Wiegand and VoIP records in their own).
using ConfigRecords =
    util::record::List<VL2Version, VL2FactoryConfig, VL2IPConfig, VL2IPConfigExt, VL2RS485SlaveDevice,
                       VL2RS485SlaveDeviceEx, VL2RS485Channel, VL2RS485ChannelEx, VL2IntelligentPDInfo,
                       VL2RS485Config, VL2RS485ConfigEx, VL2WLANConfig, VL2InputConfig,
                       VL2RtspConfig>;

}  // namespace relvane::proto::command::config::data
