/*
 * Routes each configuration get, set and multi-device set to the handler of its kind, with all
 * handlers built over one CommonHandler. Most facade methods only forward: records taken by
 * reference become pointers, and optional records stay pointers that may be null. The record hooks
 * fill in or log single record types. Changing the connection mode has logic of its own: it reads
 * both IP records, edits the first and writes the pair back, in that order for each device.
 */
#include "proto/command/config/config.h"

#include <algorithm>
#include <string_view>

#include "proto/settings/settings.h"
#include "proto/socket/address.h"
#include "util/conv/text.h"
#include "util/log/log.h"

namespace relvane::proto::command::config {

namespace log = util::log;
using util::err::Result;
using util::err::Status;

// ---- record hooks ----

void RecordTraits<data::VL2TriggerActionConfig>::Prepare(data::VL2TriggerActionConfig& rec, std::uint32_t deviceID) {
  // The record has room for 128 items; a larger count is cut to it so the
  // device never reads past its slots.
  if (rec.NumItems > data::VL2TriggerActionConfig::kMaxItems)
    rec.NumItems = static_cast<std::uint8_t>(data::VL2TriggerActionConfig::kMaxItems);
  // The record is changed in place, so each device needs a fresh copy: once device 42 has put its
  // id in place of the zeros, a second device would find 42 there and keep it. Slots past NumItems
  // are left alone.
  for (std::size_t i = 0; i < rec.NumItems; ++i) {
    auto& item = rec.Items[i];
    // An id of 0 stands for the device being set; other ids are kept. For device 42, an item with
    // action id 0 and trigger id 7 goes out with 42 and 7.
    if (item.Action.DeviceID == 0) item.Action.DeviceID = deviceID;
    if (item.Trigger.DeviceID == 0) item.Trigger.DeviceID = deviceID;
  }
}

void RecordTraits<data::VL2DSTConfig>::LogGet(const ConnPtr& conn, const data::VL2DSTConfig& rec) {
  // The level is tested before formatting, so the record's text is not built when debug output is
  // off.
  if (log::Enabled(log::Level::Debug)) common::ConnLog(conn).Debug(fmt::format("Get DST config: {:+}", rec));
}
void RecordTraits<data::VL2DSTConfig>::LogSet(const ConnPtr& conn, const data::VL2DSTConfig& rec,
                                              const packet::PayloadHeader& hdr) {
  if (log::Enabled(log::Level::Debug))
    common::ConnLog(conn).Debug(fmt::format("Set DST config: {:+} {:+}", rec, hdr));
}

void RecordTraits<data::VL2WLANConfig>::LogGet(const ConnPtr& conn, const data::VL2WLANConfig& rec) {
  if (log::Enabled(log::Level::Debug)) common::ConnLog(conn).Debug(fmt::format("Get WLAN config: {:+}", rec));
}
void RecordTraits<data::VL2WLANConfig>::LogSet(const ConnPtr& conn, const data::VL2WLANConfig& rec,
                                               const packet::PayloadHeader& hdr) {
  if (log::Enabled(log::Level::Debug))
    common::ConnLog(conn).Debug(fmt::format("Set WLAN config: {:+} {:+}", rec, hdr));
}

// ---- the facade ----

DefaultConfigHandler::DefaultConfigHandler(common::CommonHandler& common)
    : ip_(std::make_shared<PairKind<data::VL2IPConfig, data::VL2IPConfigExt>>(kinds::kIP, common)),
      rs485_(std::make_shared<PairKind<data::VL2RS485Config, data::VL2RS485ConfigEx>>(kinds::kRS485, common)),
      system_(std::make_shared<RecordKind<data::VL2SystemConfig>>(kinds::kSystem, common)),
      finger_(std::make_shared<RecordKind<data::VL2FingerprintConfig>>(kinds::kFinger, common)),
      face_(std::make_shared<RecordKind<data::VL2FaceConfig>>(kinds::kFace, common)),
      card_(std::make_shared<DefaultCardHandler>(common)),
      tna_(std::make_shared<RecordKind<data::VL2TNAConfig>>(kinds::kTNA, common)),
      action_(std::make_shared<RecordKind<data::VL2TriggerActionConfig>>(kinds::kAction, common)),
      wiegand_(std::make_shared<DefaultWiegandHandler>(common)),
      auth_(std::make_shared<DefaultSpacesHandler<data::VL2AuthConfig, data::VL2AuthConfigEx>>(
          kinds::kAuth, kinds::kAuthEx, common)),
      factory_(std::make_shared<RecordKind<data::VL2FactoryConfig>>(kinds::kFactory, common)),
      status_(std::make_shared<RecordKind<data::VL2StatusConfig>>(kinds::kStatus, common)),
      display_(std::make_shared<RecordKind<data::VL2DisplayConfig>>(kinds::kDisplay, common)),
      input_(std::make_shared<RecordKind<data::VL2InputConfig>>(kinds::kInput, common)),
      wlan_(std::make_shared<RecordKind<data::VL2WLANConfig>>(kinds::kWLAN, common)),
      dst_(std::make_shared<RecordKind<data::VL2DSTConfig>>(kinds::kDST, common)),
      event_(std::make_shared<RecordKind<data::VL2EventConfig>>(kinds::kEvent, common)),
      thermal_(std::make_shared<PairKind<data::VL2FaceConfigExt, data::VL2ThermalCameraConfig>>(kinds::kThermal,
                                                                                              common)),
      voip_(std::make_shared<DefaultSpacesHandler<data::VL2VoipConfig, data::VL2VoipConfigExt>>(
          kinds::kVoip, kinds::kVoipEx, common)),
      barcode_(std::make_shared<RecordKind<data::VL2BarcodeConfig>>(kinds::kBarcode, common)),
      rtsp_(std::make_shared<RecordKind<data::VL2RtspConfig>>(kinds::kRtsp, common)) {}

// Defines a get, a set and a multi-device set from one row: G, S and M are the facade's method
// names, R the record, F the member holding the handler, and HG, HS and HM the handler's own
// methods. Naming those per row lets two rows share one handler and still reach different methods.
// K plays no part in these definitions.
#define RELVANE_DEFINE(G, S, M, R, K, F, HG, HS, HM)                                              \
  Result<R> DefaultConfigHandler::G(const ConnPtr& conn, std::uint32_t deviceID) {                 \
    return F->HG(conn, deviceID);                                                                  \
  }                                                                                                \
  Status DefaultConfigHandler::S(const ConnPtr& conn, std::uint32_t deviceID, const R& config) {   \
    return F->HS(conn, deviceID, config);                                                          \
  }                                                                                                \
  DeviceErrors DefaultConfigHandler::M(const ConnMap& conns, const R& config) {                    \
    return F->HM(conns, config);                                                                   \
  }
// A row naming a method that the class does not declare fails to compile here, so a new row needs
// its declarations too.
RELVANE_CONFIG_ONE_RECORD_KINDS(RELVANE_DEFINE)
#undef RELVANE_DEFINE

Result<data::VL2FactoryConfig> DefaultConfigHandler::GetFactoryConfig(const ConnPtr& conn, std::uint32_t deviceID) {
  // Written by hand because a macro row would also define a set and a multi-device set, and
  // factory settings have only a get here.
  return factory_->GetConfig(conn, deviceID);
}
Result<data::VL2WiegandDeviceConfig> DefaultConfigHandler::GetWiegandDeviceConfig(const ConnPtr& conn,
                                                                                  std::uint32_t deviceID) {
  // Uses the same handler as the other Wiegand records, but through methods of its own.
  return wiegand_->GetDeviceConfig(conn, deviceID);
}
Status DefaultConfigHandler::SetWiegandDeviceConfig(const ConnPtr& conn, std::uint32_t deviceID,
                                                    const data::VL2WiegandDeviceConfig& config) {
  return wiegand_->SetDeviceConfig(conn, deviceID, config);
}

Result<CardConfigs> DefaultConfigHandler::GetCardConfig(const ConnPtr& conn, std::uint32_t deviceID) {
  return card_->GetConfig(conn, deviceID);
}
Status DefaultConfigHandler::SetCardConfig(const ConnPtr& conn, std::uint32_t deviceID,
                                           const data::VL2CardConfig& card, const data::VL2CardConfigEx* seos) {
  // card came by reference, so its pointer is not null; seos may be null and is passed on for the
  // card handler to interpret.
  return card_->SetConfig(conn, deviceID, &card, seos);
}
DeviceErrors DefaultConfigHandler::SetCardConfigMulti(const ConnMap& conns, const data::VL2CardConfig& card,
                                                      const data::VL2CardConfigEx* seos) {
  return card_->SetConfigMulti(conns, &card, seos);
}

Result<IPConfigs> DefaultConfigHandler::GetIPConfig(const ConnPtr& conn, std::uint32_t deviceID) {
  return ip_->GetConfig(conn, deviceID);
}
Status DefaultConfigHandler::SetIPConfig(const ConnPtr& conn, std::uint32_t deviceID, const data::VL2IPConfig& ip,
                                         const data::VL2IPConfigExt& ext) {
  // Both records are required by the signature, so neither pointer is null. Their order follows
  // the type arguments of ip_: the IP record, then its extension.
  return ip_->SetConfig(conn, deviceID, &ip, &ext);
}
DeviceErrors DefaultConfigHandler::SetIPConfigMulti(const ConnMap& conns, const data::VL2IPConfig& ip,
                                                    const data::VL2IPConfigExt& ext) {
  return ip_->SetConfigMulti(conns, &ip, &ext);
}

Result<RS485Configs> DefaultConfigHandler::GetRS485Config(const ConnPtr& conn, std::uint32_t deviceID) {
  return rs485_->GetConfig(conn, deviceID);
}
Status DefaultConfigHandler::SetRS485Config(const ConnPtr& conn, std::uint32_t deviceID,
                                            const data::VL2RS485Config* legacy, const data::VL2RS485ConfigEx* ex) {
  // Unlike the IP pair, either pointer may be null here, and both are passed on unchanged.
  return rs485_->SetConfig(conn, deviceID, legacy, ex);
}
DeviceErrors DefaultConfigHandler::SetRS485ConfigMulti(const ConnMap& conns, const data::VL2RS485Config* legacy,
                                                       const data::VL2RS485ConfigEx* ex) {
  return rs485_->SetConfigMulti(conns, legacy, ex);
}

Result<ThermalConfigs> DefaultConfigHandler::GetThermalConfig(const ConnPtr& conn, std::uint32_t deviceID) {
  return thermal_->GetConfig(conn, deviceID);
}
Status DefaultConfigHandler::SetThermalConfig(const ConnPtr& conn, std::uint32_t deviceID,
                                              const data::VL2FaceConfigExt& face,
                                              const data::VL2ThermalCameraConfig& camera) {
  // The face extension is the first record of this pair and the camera the second, as in the type
  // arguments of thermal_.
  return thermal_->SetConfig(conn, deviceID, &face, &camera);
}
DeviceErrors DefaultConfigHandler::SetThermalConfigMulti(const ConnMap& conns, const data::VL2FaceConfigExt& face,
                                                         const data::VL2ThermalCameraConfig& camera) {
  return thermal_->SetConfigMulti(conns, &face, &camera);
}

Result<WiegandConfigs> DefaultConfigHandler::GetWiegandConfig(const ConnPtr& conn, std::uint32_t deviceID) {
  return wiegand_->GetConfig(conn, deviceID);
}
Status DefaultConfigHandler::SetWiegandConfig(const ConnPtr& conn, std::uint32_t deviceID,
                                              const data::VL2WiegandConfig& wiegand,
                                              const data::VL2WiegandMultiConfig* multi) {
  // wiegand is required, while multi may be null and is passed on as it is.
  return wiegand_->SetConfig(conn, deviceID, &wiegand, multi);
}
DeviceErrors DefaultConfigHandler::SetWiegandConfigMulti(const ConnMap& conns, const data::VL2WiegandConfig& wiegand,
                                                         const data::VL2WiegandMultiConfig* multi) {
  return wiegand_->SetConfigMulti(conns, &wiegand, multi);
}

// ---- connection mode ----

namespace {

// A configured port into a device's 16-bit field: whole or refused (the
// start-up refuses such a port already), never its low bits.
util::err::Result<std::uint16_t> ConfiguredPort(std::string_view key, std::int32_t port) {
  // Cast to 16 bits, 70000 would become 4464, which looks like a valid port, so the range is
  // checked before the cast. 0 is refused as well. key names the setting at fault in the message.
  if (port < 1 || port > 0xFFFF)
    return util::err::Fail(util::err::Errorf("{} {} is out of range: it must be from 1 to 65535", key, port));
  return static_cast<std::uint16_t>(port);
}

}  // namespace

// Reads the IP pair, changes the first record and sends both. The checks on the settings all come
// before the one write, so a refused address or port leaves the device as it was. The IP handler
// is a parameter, and the single and the multi-device set both run through here.
Status SetConnectionModeOn(IPHandler& ip, const ConnPtr& conn, std::uint32_t deviceID, std::uint8_t mode) {
  auto fail = [&](util::err::Error cause) {
    auto e = util::err::Wrap("Cannot set connection mode", std::move(cause));
    log::WithField("devID", deviceID).Failure(e);
    return util::err::Fail(std::move(e));
  };
  auto configs = ip.GetConfig(conn, deviceID);
  if (!configs) return fail(configs.error());
  // rec is a copy to edit, while ext refers into configs, which must therefore stay alive until
  // the write at the end.
  auto rec = *configs->First;
  const auto& ext = *configs->Second;

  // Nothing is written when the mode is already set, so a device in DEVICE_TO_SERVER keeps its
  // stored server address and ports even if the configured ones have changed since.
  if (rec.ConnectionMode == mode) {
    log::WithField("devID", deviceID).Warn(fmt::format("Same connection mode: {}", mode));
    return util::err::Ok();
  }
  rec.ConnectionMode = mode;
  // Other modes skip this block, and the server address and ports go back to the device as they
  // were read.
  if (mode == DEVICE_TO_SERVER) {
    const auto& server = settings::GetServerConfig();
    auto configured = ConfiguredServerAddress();
    if (!configured) return fail(configured.error());
    std::string addr = *configured;
    // With no address configured, the gateway's outbound address is looked up afresh for each
    // device.
    if (addr.empty()) addr = proto::socket::GetOutboundIP();  // an IPv4 text: it fits
    // Without an address the device could never reach the gateway.
    if (addr.empty()) return fail(util::err::Error("Cannot find the server address"));
    rec.ServerAddr.Assign(addr);
    auto port = ConfiguredPort("device_server.port", server.Port);
    if (!port) return fail(port.error());
    auto sslPort = ConfiguredPort("device_server.ssl_port", server.SSLPort);
    if (!sslPort) return fail(sslPort.error());
    rec.ServerPort = *port;
    rec.SSLServerPort = *sslPort;
  }
  // ext goes back unchanged because the set takes the pair. An error from this write is returned
  // as it is, without the prefix and log line that fail adds.
  return ip.SetConfig(conn, deviceID, &rec, &ext);
}

util::err::Result<std::string> ConfiguredServerAddress() {
  // The limit is taken from the record's own field, so it follows when that field is resized. An
  // empty address is not replaced here; SetConnectionModeOn does that.
  auto held = util::conv::FieldText("device_server.ip", settings::GetServerConfig().IP,
                                    sizeof(data::VL2IPConfig::ServerAddr), util::conv::FieldKind::kName);
  if (!held) return util::err::Fail(held.error());
  return std::string(*held);
}

Status DefaultConfigHandler::SetConnectionMode(const ConnPtr& conn, std::uint32_t deviceID, std::uint8_t mode) {
  return SetConnectionModeOn(*ip_, conn, deviceID, mode);
}

DeviceErrors DefaultConfigHandler::SetConnectionModeMulti(const ConnMap& conns, std::uint8_t mode) {
  // Each device reads its IP records before writing them back: a sequence
  // of two exchanges, run as a task of its own per device.
  return multi::FanOut(conns, multi::Sequence([this, mode](const ConnPtr& conn, std::uint32_t deviceID) {
                         // mode is copied into the closure but this is only a pointer, so the
                         // handler must outlive the tasks. A device already in the mode returns
                         // Ok, so repeating the call writes only to devices that still differ.
                         return SetConnectionModeOn(*ip_, conn, deviceID, mode);
                       }));
}

ConfigHandler& GetConfigHandler() {
  // Built on the first call, and the language makes that initialization run once even with several
  // threads calling. GetCommonHandler runs before it, since the kind handlers are constructed with
  // that object.
  static DefaultConfigHandler handler(common::GetCommonHandler());
  return handler;
}

}  // namespace relvane::proto::command::config
