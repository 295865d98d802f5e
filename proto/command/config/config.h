#pragma once

#include <cstdint>
#include <vector>

#include "proto/command/config/common/common.h"
#include "proto/command/config/data/records.h"
#include "proto/command/config/kind_handler.h"
#include "proto/command/config/kinds.h"
#include "proto/err/err.h"
#include "util/err/error.h"

// The one interface through which the services read and write device
// configuration records.
namespace relvane::proto::command::config {

using DeviceErrors = std::vector<err::DeviceError>;

// Connection mode of a device: who opens the link.
enum ConnectionMode : std::uint8_t {
  SERVER_TO_DEVICE = 0,  // the gateway connects to the device
  DEVICE_TO_SERVER = 1,  // the device connects to the gateway
};

// One-record kinds with a get, a set and a multi-device set:
// X(get name, set name, multi name, record, kind row, handler member)
#define RELVANE_CONFIG_ONE_RECORD_KINDS(X)                                                                        \
  X(GetActionConfig, SetActionConfig, SetActionConfigMulti, data::VL2TriggerActionConfig, kAction, action_)      \
  X(GetAuthConfig, SetAuthConfig, SetAuthConfigMulti, data::VL2AuthConfig, kAuth, auth_)                         \
  X(GetAuthConfigEx, SetAuthConfigEx, SetAuthConfigExMulti, data::VL2AuthConfigEx, kAuthEx, authEx_)             \
  X(GetBarcodeConfig, SetBarcodeConfig, SetBarcodeConfigMulti, data::VL2BarcodeConfig, kBarcode, barcode_)       \
  X(GetCard1xConfig, SetCard1xConfig, SetCard1xConfigMulti, data::VL1CardConfig, kCard1x, card1x_)               \
  X(GetDSTConfig, SetDSTConfig, SetDSTConfigMulti, data::VL2DSTConfig, kDST, dst_)                               \
  X(GetDisplayConfig, SetDisplayConfig, SetDisplayConfigMulti, data::VL2DisplayConfig, kDisplay, display_)       \
  X(GetEventConfig, SetEventConfig, SetEventConfigMulti, data::VL2EventConfig, kEvent, event_)                   \
  X(GetFaceConfig, SetFaceConfig, SetFaceConfigMulti, data::VL2FaceConfig, kFace, face_)                         \
  X(GetFingerConfig, SetFingerConfig, SetFingerConfigMulti, data::VL2FingerprintConfig, kFinger, finger_)        \
  X(GetInputConfig, SetInputConfig, SetInputConfigMulti, data::VL2InputConfig, kInput, input_)                   \
  X(GetRtspConfig, SetRtspConfig, SetRtspConfigMulti, data::VL2RtspConfig, kRtsp, rtsp_)                         \
  X(GetStatusConfig, SetStatusConfig, SetStatusConfigMulti, data::VL2StatusConfig, kStatus, status_)             \
  X(GetSystemConfig, SetSystemConfig, SetSystemConfigMulti, data::VL2SystemConfig, kSystem, system_)             \
  X(GetTNAConfig, SetTNAConfig, SetTNAConfigMulti, data::VL2TNAConfig, kTNA, tna_)                               \
  X(GetVoipConfig, SetVoipConfig, SetVoipConfigMulti, data::VL2VoipConfig, kVoip, voip_)                         \
  X(GetVoipConfigEx, SetVoipConfigEx, SetVoipConfigExMulti, data::VL2VoipConfigExt, kVoipEx, voipEx_)            \
  X(GetWLANConfig, SetWLANConfig, SetWLANConfigMulti, data::VL2WLANConfig, kWLAN, wlan_)

using CardConfigs = ConfigPair<data::VL2CardConfig, data::VL2CardConfigEx>;             // SEOS may be none
using IPConfigs = ConfigPair<data::VL2IPConfig, data::VL2IPConfigExt>;                  // both always
using RS485Configs = ConfigPair<data::VL2RS485Config, data::VL2RS485ConfigEx>;          // either may be none
using ThermalConfigs = ConfigPair<data::VL2FaceConfigExt, data::VL2ThermalCameraConfig>;  // both always
using WiegandConfigs = ConfigPair<data::VL2WiegandConfig, data::VL2WiegandMultiConfig>;  // both always

class ConfigHandler {
 public:
  virtual ~ConfigHandler() = default;

#define RELVANE_DECLARE(G, S, M, R, K, F)                                                              \
  virtual util::err::Result<R> G(const ConnPtr& conn, std::uint32_t deviceID) = 0;                      \
  virtual util::err::Status S(const ConnPtr& conn, std::uint32_t deviceID, const R& config) = 0;        \
  virtual DeviceErrors M(const ConnMap& conns, const R& config) = 0;
  RELVANE_CONFIG_ONE_RECORD_KINDS(RELVANE_DECLARE)
#undef RELVANE_DECLARE

  virtual util::err::Result<data::VL2FactoryConfig> GetFactoryConfig(const ConnPtr& conn, std::uint32_t deviceID) = 0;

  // The Wiegand device's own id goes into the header; conn is its controller's.
  virtual util::err::Result<data::VL2WiegandDeviceConfig> GetWiegandDeviceConfig(const ConnPtr& conn,
                                                                                 std::uint32_t deviceID) = 0;
  virtual util::err::Status SetWiegandDeviceConfig(const ConnPtr& conn, std::uint32_t deviceID,
                                                   const data::VL2WiegandDeviceConfig& config) = 0;

  virtual util::err::Result<CardConfigs> GetCardConfig(const ConnPtr& conn, std::uint32_t deviceID) = 0;
  virtual util::err::Status SetCardConfig(const ConnPtr& conn, std::uint32_t deviceID,
                                          const data::VL2CardConfig& card, const data::VL2CardConfigEx* seos) = 0;
  virtual DeviceErrors SetCardConfigMulti(const ConnMap& conns, const data::VL2CardConfig& card,
                                          const data::VL2CardConfigEx* seos) = 0;

  virtual util::err::Result<IPConfigs> GetIPConfig(const ConnPtr& conn, std::uint32_t deviceID) = 0;
  virtual util::err::Status SetIPConfig(const ConnPtr& conn, std::uint32_t deviceID, const data::VL2IPConfig& ip,
                                        const data::VL2IPConfigExt& ext) = 0;
  virtual DeviceErrors SetIPConfigMulti(const ConnMap& conns, const data::VL2IPConfig& ip,
                                        const data::VL2IPConfigExt& ext) = 0;

  virtual util::err::Result<RS485Configs> GetRS485Config(const ConnPtr& conn, std::uint32_t deviceID) = 0;
  virtual util::err::Status SetRS485Config(const ConnPtr& conn, std::uint32_t deviceID,
                                           const data::VL2RS485Config* legacy, const data::VL2RS485ConfigEx* ex) = 0;
  virtual DeviceErrors SetRS485ConfigMulti(const ConnMap& conns, const data::VL2RS485Config* legacy,
                                           const data::VL2RS485ConfigEx* ex) = 0;

  virtual util::err::Result<ThermalConfigs> GetThermalConfig(const ConnPtr& conn, std::uint32_t deviceID) = 0;
  virtual util::err::Status SetThermalConfig(const ConnPtr& conn, std::uint32_t deviceID,
                                             const data::VL2FaceConfigExt& face,
                                             const data::VL2ThermalCameraConfig& camera) = 0;
  virtual DeviceErrors SetThermalConfigMulti(const ConnMap& conns, const data::VL2FaceConfigExt& face,
                                             const data::VL2ThermalCameraConfig& camera) = 0;

  virtual util::err::Result<WiegandConfigs> GetWiegandConfig(const ConnPtr& conn, std::uint32_t deviceID) = 0;
  virtual util::err::Status SetWiegandConfig(const ConnPtr& conn, std::uint32_t deviceID,
                                             const data::VL2WiegandConfig& wiegand,
                                             const data::VL2WiegandMultiConfig* multi) = 0;
  virtual DeviceErrors SetWiegandConfigMulti(const ConnMap& conns, const data::VL2WiegandConfig& wiegand,
                                             const data::VL2WiegandMultiConfig* multi) = 0;

  // Reads the IP records, and writes them back with the new mode (and, for
  // DEVICE_TO_SERVER, the gateway's device-server address and ports) unless
  // the device already has it.
  virtual util::err::Status SetConnectionMode(const ConnPtr& conn, std::uint32_t deviceID, std::uint8_t mode) = 0;
  virtual DeviceErrors SetConnectionModeMulti(const ConnMap& conns, std::uint8_t mode) = 0;
};

class DefaultConfigHandler final : public ConfigHandler {
 public:
  explicit DefaultConfigHandler(common::CommonHandler& common);

#define RELVANE_DECLARE(G, S, M, R, K, F)                                                              \
  util::err::Result<R> G(const ConnPtr& conn, std::uint32_t deviceID) override;                         \
  util::err::Status S(const ConnPtr& conn, std::uint32_t deviceID, const R& config) override;           \
  DeviceErrors M(const ConnMap& conns, const R& config) override;
  RELVANE_CONFIG_ONE_RECORD_KINDS(RELVANE_DECLARE)
#undef RELVANE_DECLARE

  util::err::Result<data::VL2FactoryConfig> GetFactoryConfig(const ConnPtr& conn, std::uint32_t deviceID) override;
  util::err::Result<data::VL2WiegandDeviceConfig> GetWiegandDeviceConfig(const ConnPtr& conn,
                                                                         std::uint32_t deviceID) override;
  util::err::Status SetWiegandDeviceConfig(const ConnPtr& conn, std::uint32_t deviceID,
                                           const data::VL2WiegandDeviceConfig& config) override;
  util::err::Result<CardConfigs> GetCardConfig(const ConnPtr& conn, std::uint32_t deviceID) override;
  util::err::Status SetCardConfig(const ConnPtr& conn, std::uint32_t deviceID, const data::VL2CardConfig& card,
                                  const data::VL2CardConfigEx* seos) override;
  DeviceErrors SetCardConfigMulti(const ConnMap& conns, const data::VL2CardConfig& card,
                                  const data::VL2CardConfigEx* seos) override;
  util::err::Result<IPConfigs> GetIPConfig(const ConnPtr& conn, std::uint32_t deviceID) override;
  util::err::Status SetIPConfig(const ConnPtr& conn, std::uint32_t deviceID, const data::VL2IPConfig& ip,
                                const data::VL2IPConfigExt& ext) override;
  DeviceErrors SetIPConfigMulti(const ConnMap& conns, const data::VL2IPConfig& ip,
                                const data::VL2IPConfigExt& ext) override;
  util::err::Result<RS485Configs> GetRS485Config(const ConnPtr& conn, std::uint32_t deviceID) override;
  util::err::Status SetRS485Config(const ConnPtr& conn, std::uint32_t deviceID, const data::VL2RS485Config* legacy,
                                   const data::VL2RS485ConfigEx* ex) override;
  DeviceErrors SetRS485ConfigMulti(const ConnMap& conns, const data::VL2RS485Config* legacy,
                                   const data::VL2RS485ConfigEx* ex) override;
  util::err::Result<ThermalConfigs> GetThermalConfig(const ConnPtr& conn, std::uint32_t deviceID) override;
  util::err::Status SetThermalConfig(const ConnPtr& conn, std::uint32_t deviceID, const data::VL2FaceConfigExt& face,
                                     const data::VL2ThermalCameraConfig& camera) override;
  DeviceErrors SetThermalConfigMulti(const ConnMap& conns, const data::VL2FaceConfigExt& face,
                                     const data::VL2ThermalCameraConfig& camera) override;
  util::err::Result<WiegandConfigs> GetWiegandConfig(const ConnPtr& conn, std::uint32_t deviceID) override;
  util::err::Status SetWiegandConfig(const ConnPtr& conn, std::uint32_t deviceID,
                                     const data::VL2WiegandConfig& wiegand,
                                     const data::VL2WiegandMultiConfig* multi) override;
  DeviceErrors SetWiegandConfigMulti(const ConnMap& conns, const data::VL2WiegandConfig& wiegand,
                                     const data::VL2WiegandMultiConfig* multi) override;
  util::err::Status SetConnectionMode(const ConnPtr& conn, std::uint32_t deviceID, std::uint8_t mode) override;
  DeviceErrors SetConnectionModeMulti(const ConnMap& conns, std::uint8_t mode) override;

 private:
#define RELVANE_MEMBER(G, S, M, R, K, F) RecordKind<R> F;
  RELVANE_CONFIG_ONE_RECORD_KINDS(RELVANE_MEMBER)
#undef RELVANE_MEMBER
  RecordKind<data::VL2FactoryConfig> factory_;
  RecordKind<data::VL2WiegandDeviceConfig> wiegandDevice_;
  PairKind<data::VL2CardConfig, data::VL2CardConfigEx> card_;
  PairKind<data::VL2IPConfig, data::VL2IPConfigExt> ip_;
  PairKind<data::VL2RS485Config, data::VL2RS485ConfigEx> rs485_;
  PairKind<data::VL2FaceConfigExt, data::VL2ThermalCameraConfig> thermal_;
  PairKind<data::VL2WiegandConfig, data::VL2WiegandMultiConfig> wiegand_;
};

// The process-wide facade.
ConfigHandler& GetConfigHandler();

// The connection-mode switch on one device, through the IP kind.
util::err::Status SetConnectionModeOn(const PairKind<data::VL2IPConfig, data::VL2IPConfigExt>& ip,
                                      const ConnPtr& conn, std::uint32_t deviceID, std::uint8_t mode);

}  // namespace relvane::proto::command::config
