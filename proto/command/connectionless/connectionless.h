#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "proto/command/config/data/records.h"
#include "proto/command/exchange/datagram/datagram.h"
#include "util/conv/bytes.h"
#include "util/err/error.h"
#include "util/record/record.h"

// The commands that work without a device connection: search by broadcast,
// and reading or writing a device's IP configuration by its address.
namespace relvane::proto::command::connectionless {

// Devices listen on this port; the search goes to the broadcast address.
inline constexpr std::uint16_t kDevicePort = 51210;
inline constexpr const char* kBroadcastAddr = "255.255.255.255";

// A search reply, 32 bytes from the start of the reply's payload.
struct VL2UdpDeviceInfo {
  static constexpr std::size_t kSize = 32;
  std::uint32_t DeviceID = 0;
  std::uint16_t DeviceType = 0;
  std::uint8_t UseDhcp = 0;
  std::uint8_t ConnectionMode = 0;
  util::record::FixedText<16> DeviceAddr{};
  std::uint16_t DevicePort = 0;
  std::uint8_t Rs485Mode = 0;
  std::uint8_t Flag = 0;
  std::array<std::uint8_t, 4> ConnectedIP{};

  bool IsSSLSupported() const { return (Flag & 0x01) != 0; }
  bool IsSSLEnabled() const { return (Flag & 0x02) != 0; }
  bool IsDualIDSupported() const { return (Flag & 0x04) != 0; }
  bool UseAlphanumericID() const { return (Flag & 0x08) != 0; }

  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2UdpDeviceInfo;
    return FieldList{Field("DeviceID", &R::DeviceID),     Field("DeviceType", &R::DeviceType),
                      Field("UseDhcp", &R::UseDhcp),       Field("ConnectionMode", &R::ConnectionMode),
                      Field("DeviceAddr", &R::DeviceAddr), Field("DevicePort", &R::DevicePort),
                      Field("Rs485Mode", &R::Rs485Mode),   Field("Flag", &R::Flag),
                      Field("ConnectedIP", &R::ConnectedIP)};
  }
  bool operator==(const VL2UdpDeviceInfo&) const = default;
};

// Every record of this file, for the golden table and the fuzz target.
using UdpRecords = util::record::List<VL2UdpDeviceInfo>;

struct IPConfigs {
  config::data::VL2IPConfig IPConfig;
  config::data::VL2IPConfigExt IPConfigExt;
};

class UDPCmdHandler {
 public:
  virtual ~UDPCmdHandler() = default;
  virtual util::err::Result<IPConfigs> GetIPConfig(std::uint32_t deviceID, const std::string& ip) = 0;
  virtual util::err::Result<std::vector<VL2UdpDeviceInfo>> SearchDevice(std::int64_t timeoutMs) = 0;
  virtual util::err::Status SetIPConfig(std::uint32_t deviceID, const std::string& ip,
                                        const config::data::VL2IPConfig& ipConfig,
                                        const config::data::VL2IPConfigExt& ipConfigExt) = 0;
};

// Bounds of a search: anyone on the network may answer it, and a client's
// time-out is a 32-bit number of milliseconds.
struct SearchLimits {
  // A longer time-out is cut to this.
  std::int64_t MaxTimeoutMs = 60000;
  // The search ends early once it has this many records.
  std::size_t MaxRecords = 4096;
};

// Exchanges run side by side on the shared socket, each taking only its own
// replies: a search takes well-formed search replies (the search command with
// a whole record), a get or set only the reply from the addressed device's IP
// and port 51210 that carries its command and device id, so a stray or
// forged datagram never answers it, and IP set-up never waits for a search.
// Datagrams already waiting are dropped when an exchange opens while no
// other is running.
class DefaultUDPCmdHandler final : public UDPCmdHandler {
 public:
  explicit DefaultUDPCmdHandler(exchange::datagram::UDPCmdPacketHandler& packetHandler) : packetHandler_(packetHandler) {}

  util::err::Result<IPConfigs> GetIPConfig(std::uint32_t deviceID, const std::string& ip) override;
  util::err::Result<std::vector<VL2UdpDeviceInfo>> SearchDevice(std::int64_t timeoutMs) override;
  util::err::Status SetIPConfig(std::uint32_t deviceID, const std::string& ip,
                                const config::data::VL2IPConfig& ipConfig,
                                const config::data::VL2IPConfigExt& ipConfigExt) override;

  // Tests lower the bounds; set them before the first search.
  void SetSearchLimits(SearchLimits limits) { limits_ = limits; }

 private:
  // Sends the request to the device's port 51210 at ip and waits for its
  // reply: from there, with the request's command and device id.
  util::err::Result<packet::SimplePacket> AskDevice(std::uint32_t deviceID, const std::string& ip,
                                                          const packet::SimplePacket& request);

  exchange::datagram::UDPCmdPacketHandler& packetHandler_;
  SearchLimits limits_;
};

UDPCmdHandler& GetUDPCmdHandler();

// The request packets, exactly as they go out (payload area 988 bytes).
packet::SimplePacket MakeSearchPacket();
packet::SimplePacket MakeGetIPConfigPacket(std::uint32_t deviceID);
util::err::Result<packet::SimplePacket> MakeSetIPConfigPacket(std::uint32_t deviceID,
                                                              const config::data::VL2IPConfig& ipConfig,
                                                              const config::data::VL2IPConfigExt& ipConfigExt);
// The two records of a get reply payload: two blocks of main header, sub
// header and record, one after the other; the headers are not checked.
util::err::Result<IPConfigs> ParseIPConfigReply(util::conv::ByteSpan payload);

}  // namespace relvane::proto::command::connectionless
