/*
 * Declares the facade through which device configuration is read and written, for one device or
 * across a map of connections. A macro table holds one row per single-record kind, and each row
 * expands to the same three methods in the interface and in its implementation, so the two stay in
 * step. Kinds that span two records, the get-only factory record, the Wiegand device record and
 * the connection-mode switch are written out by hand. The implementation keeps one shared pointer
 * per record family; a row names the pointer and the operations that serve it. The setters swap
 * those pointers without a lock.
 */
#pragma once

#include <cstdint>
#include <memory>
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

// Connection mode of a device: who opens the link.
enum ConnectionMode : std::uint8_t {
  SERVER_TO_DEVICE = 0,  // the gateway connects to the device
  DEVICE_TO_SERVER = 1,  // the device connects to the gateway
};

// The operations of one record with a get, a set and a multi-device set, and
// the family handler's operations they forward to:
// X(get, set, multi, record, kind row, handler member, handler's get, set, multi)
#define RELVANE_CONFIG_ONE_RECORD_KINDS(X)                                                                        \
  X(GetActionConfig, SetActionConfig, SetActionConfigMulti, data::VL2TriggerActionConfig, kAction, action_,     \
    GetConfig, SetConfig, SetConfigMulti)                                                                       \
  X(GetAuthConfig, SetAuthConfig, SetAuthConfigMulti, data::VL2AuthConfig, kAuth, auth_, GetConfig, SetConfig,  \
    SetConfigMulti)                                                                                             \
  X(GetAuthConfigEx, SetAuthConfigEx, SetAuthConfigExMulti, data::VL2AuthConfigEx, kAuthEx, auth_, GetConfigEx, \
    SetConfigEx, SetConfigExMulti)                                                                              \
  X(GetBarcodeConfig, SetBarcodeConfig, SetBarcodeConfigMulti, data::VL2BarcodeConfig, kBarcode, barcode_,      \
    GetConfig, SetConfig, SetConfigMulti)                                                                       \
  X(GetCard1xConfig, SetCard1xConfig, SetCard1xConfigMulti, data::VL1CardConfig, kCard1x, card_, Get1xConfig,   \
    Set1xConfig, Set1xConfigMulti)                                                                              \
  X(GetDSTConfig, SetDSTConfig, SetDSTConfigMulti, data::VL2DSTConfig, kDST, dst_, GetConfig, SetConfig,        \
    SetConfigMulti)                                                                                             \
  X(GetDisplayConfig, SetDisplayConfig, SetDisplayConfigMulti, data::VL2DisplayConfig, kDisplay, display_,      \
    GetConfig, SetConfig, SetConfigMulti)                                                                       \
  X(GetEventConfig, SetEventConfig, SetEventConfigMulti, data::VL2EventConfig, kEvent, event_, GetConfig,       \
    SetConfig, SetConfigMulti)                                                                                  \
  X(GetFaceConfig, SetFaceConfig, SetFaceConfigMulti, data::VL2FaceConfig, kFace, face_, GetConfig, SetConfig,  \
    SetConfigMulti)                                                                                             \
  X(GetFingerConfig, SetFingerConfig, SetFingerConfigMulti, data::VL2FingerprintConfig, kFinger, finger_,       \
    GetConfig, SetConfig, SetConfigMulti)                                                                       \
  X(GetInputConfig, SetInputConfig, SetInputConfigMulti, data::VL2InputConfig, kInput, input_, GetConfig,       \
    SetConfig, SetConfigMulti)                                                                                  \
  X(GetRtspConfig, SetRtspConfig, SetRtspConfigMulti, data::VL2RtspConfig, kRtsp, rtsp_, GetConfig, SetConfig,  \
    SetConfigMulti)                                                                                             \
  X(GetStatusConfig, SetStatusConfig, SetStatusConfigMulti, data::VL2StatusConfig, kStatus, status_, GetConfig, \
    SetConfig, SetConfigMulti)                                                                                  \
  X(GetSystemConfig, SetSystemConfig, SetSystemConfigMulti, data::VL2SystemConfig, kSystem, system_, GetConfig, \
    SetConfig, SetConfigMulti)                                                                                  \
  X(GetTNAConfig, SetTNAConfig, SetTNAConfigMulti, data::VL2TNAConfig, kTNA, tna_, GetConfig, SetConfig,        \
    SetConfigMulti)                                                                                             \
  X(GetVoipConfig, SetVoipConfig, SetVoipConfigMulti, data::VL2VoipConfig, kVoip, voip_, GetConfig, SetConfig,  \
    SetConfigMulti)                                                                                             \
  X(GetVoipConfigEx, SetVoipConfigEx, SetVoipConfigExMulti, data::VL2VoipConfigExt, kVoipEx, voip_,             \
    GetConfigEx, SetConfigEx, SetConfigExMulti)                                                                 \
  X(GetWLANConfig, SetWLANConfig, SetWLANConfigMulti, data::VL2WLANConfig, kWLAN, wlan_, GetConfig, SetConfig,  \
    SetConfigMulti)

using CardConfigs = ConfigPair<data::VL2CardConfig, data::VL2CardConfigEx>;             // SEOS may be none
using IPConfigs = ConfigPair<data::VL2IPConfig, data::VL2IPConfigExt>;                  // both always
using RS485Configs = ConfigPair<data::VL2RS485Config, data::VL2RS485ConfigEx>;          // either may be none
using ThermalConfigs = ConfigPair<data::VL2FaceConfigExt, data::VL2ThermalCameraConfig>;  // both always
using WiegandConfigs = ConfigPair<data::VL2WiegandConfig, data::VL2WiegandMultiConfig>;  // both always

// Callers depend on this abstract type alone, so another implementation can stand in for the
// default one. Writes take whole records: to change a single field, read the record first, edit
// the copy and send it back. A freshly built record would carry its default values in the other
// fields too.
class ConfigHandler {
 public:
  // Virtual so that deleting an implementation through a ConfigHandler pointer runs the derived
  // destructor, which releases the family handlers it holds.
  virtual ~ConfigHandler() = default;

// Takes the first six of a row's nine arguments by name and lets the ellipsis swallow the last
// three, the handler's operation names. K and F go unused, since a declaration needs only the
// method names and the record type. The Card1x row, for example, yields GetCard1xConfig returning
// Result<data::VL1CardConfig>, then SetCard1xConfig and SetCard1xConfigMulti, which take that
// record by const reference.
#define RELVANE_DECLARE(G, S, M, R, K, F, ...)                                                            \
  virtual util::err::Result<R> G(const ConnPtr& conn, std::uint32_t deviceID) = 0;                      \
  virtual util::err::Status S(const ConnPtr& conn, std::uint32_t deviceID, const R& config) = 0;        \
  virtual DeviceErrors M(const ConnMap& conns, const R& config) = 0;
  // The 18 rows become 54 pure virtual methods here. A new row therefore obliges each concrete
  // implementation to define three more methods. The helper macro is undefined right after,
  // because the class below defines the same name again with override in place of the pure
  // specifier.
  RELVANE_CONFIG_ONE_RECORD_KINDS(RELVANE_DECLARE)
#undef RELVANE_DECLARE

  virtual util::err::Result<data::VL2FactoryConfig> GetFactoryConfig(const ConnPtr& conn, std::uint32_t deviceID) = 0;

  // The Wiegand device's own id goes into the header; conn is its controller's.
  virtual util::err::Result<data::VL2WiegandDeviceConfig> GetWiegandDeviceConfig(const ConnPtr& conn,
                                                                                 std::uint32_t deviceID) = 0;
  // This record has no multi-device form, so writing several Wiegand devices takes one call per
  // device, each with that device's own id.
  virtual util::err::Status SetWiegandDeviceConfig(const ConnPtr& conn, std::uint32_t deviceID,
                                                   const data::VL2WiegandDeviceConfig& config) = 0;

  // Returns both card records in one pair. The second half can be none, so check it before use;
  // the first is the base card record.
  virtual util::err::Result<CardConfigs> GetCardConfig(const ConnPtr& conn, std::uint32_t deviceID) = 0;
  // card is a reference and must exist, while seos is a pointer, so the signature can express a
  // missing SEOS record. That matches what GetCardConfig may hand back: a pair with a base record
  // and no SEOS half.
  virtual util::err::Status SetCardConfig(const ConnPtr& conn, std::uint32_t deviceID,
                                          const data::VL2CardConfig& card, const data::VL2CardConfigEx* seos) = 0;
  // Takes no device id: the targets come from conns, and the same card and seos records apply to
  // all of them. The result is a DeviceErrors rather than a single Status, so one device's failure
  // can be told from another's.
  virtual DeviceErrors SetCardConfigMulti(const ConnMap& conns, const data::VL2CardConfig& card,
                                          const data::VL2CardConfigEx* seos) = 0;

  // Both halves are present in a successful result, so it can be edited and passed back to
  // SetIPConfig without a check for a missing record.
  virtual util::err::Result<IPConfigs> GetIPConfig(const ConnPtr& conn, std::uint32_t deviceID) = 0;
  // Both records are references, so a caller that wants to change only one still has to supply the
  // other, normally from a preceding GetIPConfig.
  virtual util::err::Status SetIPConfig(const ConnPtr& conn, std::uint32_t deviceID, const data::VL2IPConfig& ip,
                                        const data::VL2IPConfigExt& ext) = 0;
  // One ip and one ext serve the whole map. A value that must differ per device, such as a fixed
  // address, cannot be expressed in this call and needs SetIPConfig for each device.
  virtual DeviceErrors SetIPConfigMulti(const ConnMap& conns, const data::VL2IPConfig& ip,
                                        const data::VL2IPConfigExt& ext) = 0;

  // Either half may be none, so neither can be read without a check. This is the loosest of the
  // pairs: the card pair can lack only its second record, and the other three have both.
  virtual util::err::Result<RS485Configs> GetRS485Config(const ConnPtr& conn, std::uint32_t deviceID) = 0;
  // Both records are pointers because a read may give either one alone. A caller writing back what
  // it read passes null for the half that was none.
  virtual util::err::Status SetRS485Config(const ConnPtr& conn, std::uint32_t deviceID,
                                           const data::VL2RS485Config* legacy, const data::VL2RS485ConfigEx* ex) = 0;
  // The same pair of pointers goes to the whole map, so choose records that suit all of its
  // devices; devices that differ in which record they use belong in separate calls.
  virtual DeviceErrors SetRS485ConfigMulti(const ConnMap& conns, const data::VL2RS485Config* legacy,
                                           const data::VL2RS485ConfigEx* ex) = 0;

  // Pairs the extended face record with the camera record. The plain face record is a kind of its
  // own, read through GetFaceConfig.
  virtual util::err::Result<ThermalConfigs> GetThermalConfig(const ConnPtr& conn, std::uint32_t deviceID) = 0;
  // Takes both records by reference, so a caller changing only the camera settings must still pass
  // a face record, and whatever that record holds is part of the write.
  virtual util::err::Status SetThermalConfig(const ConnPtr& conn, std::uint32_t deviceID,
                                             const data::VL2FaceConfigExt& face,
                                             const data::VL2ThermalCameraConfig& camera) = 0;
  // Sends one face record and one camera record to the whole map, with no way to leave either out.
  virtual DeviceErrors SetThermalConfigMulti(const ConnMap& conns, const data::VL2FaceConfigExt& face,
                                             const data::VL2ThermalCameraConfig& camera) = 0;

  // A successful read holds both records, although the matching write lets the second be left out.
  virtual util::err::Result<WiegandConfigs> GetWiegandConfig(const ConnPtr& conn, std::uint32_t deviceID) = 0;
  // multi is a pointer while wiegand is a reference: the signature allows a write without the
  // multi record, unlike the IP and thermal writes, which demand both halves.
  virtual util::err::Status SetWiegandConfig(const ConnPtr& conn, std::uint32_t deviceID,
                                             const data::VL2WiegandConfig& wiegand,
                                             const data::VL2WiegandMultiConfig* multi) = 0;
  // The choice to pass or omit multi is made once for the whole map, not per device.
  virtual DeviceErrors SetWiegandConfigMulti(const ConnMap& conns, const data::VL2WiegandConfig& wiegand,
                                             const data::VL2WiegandMultiConfig* multi) = 0;

  // Reads the IP records, and writes them back with the new mode (and, for
  // DEVICE_TO_SERVER, the gateway's device-server address and ports) unless
  // the device already has it.
  virtual util::err::Status SetConnectionMode(const ConnPtr& conn, std::uint32_t deviceID, std::uint8_t mode) = 0;
  // Applies one mode to the whole map. mode is a plain std::uint8_t, here and in the single-device
  // call, so the type admits values outside ConnectionMode, such as 2; only 0 and 1 have a name in
  // the enum.
  virtual DeviceErrors SetConnectionModeMulti(const ConnMap& conns, std::uint8_t mode) = 0;
};

// final closes the class to further derivation, so behaviour is varied by replacing a family
// handler, not by overriding a facade method. State is limited to those handler pointers; records
// and connections pass through as arguments.
class DefaultConfigHandler final : public ConfigHandler {
 public:
  // Takes the common handler by non-const reference, so no ownership passes and the caller stays
  // responsible for its lifetime. explicit stops a CommonHandler from turning silently into a
  // facade.
  explicit DefaultConfigHandler(common::CommonHandler& common);

// Same parameter list as the macro in the interface, but with override, so a signature that
// differs from its pure virtual fails to compile instead of adding a new method.
#define RELVANE_DECLARE(G, S, M, R, K, F, ...)                                                            \
  util::err::Result<R> G(const ConnPtr& conn, std::uint32_t deviceID) override;                         \
  util::err::Status S(const ConnPtr& conn, std::uint32_t deviceID, const R& config) override;           \
  DeviceErrors M(const ConnMap& conns, const R& config) override;
  // Only declarations come from the table. A row for a new family also needs its pointer added by
  // hand to the private fields, under the name given in the row.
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
  // The remaining public methods below are absent from ConfigHandler, so they are reachable only
  // by code that holds a DefaultConfigHandler itself, not through the reference GetConfigHandler
  // returns.
  DeviceErrors SetConnectionModeMulti(const ConnMap& conns, std::uint8_t mode) override;

 // Replace one family's handler (tests); not part of ConfigHandler. Call
  // them before the handler is in use.
  void SetIPHandler(std::shared_ptr<IPHandler> h) { ip_ = std::move(h); }
  // Like the other setters, takes the pointer by value and moves it in: the caller may keep its
  // own copy to inspect later, and the previous handler loses this owner. Null is stored
  // unchecked.
  void SetRS485Handler(std::shared_ptr<RS485Handler> h) { rs485_ = std::move(h); }
  void SetSystemHandler(std::shared_ptr<SystemHandler> h) { system_ = std::move(h); }
  void SetFingerHandler(std::shared_ptr<FingerHandler> h) { finger_ = std::move(h); }
  void SetFaceHandler(std::shared_ptr<FaceHandler> h) { face_ = std::move(h); }
  // The Card1x row forwards to this same pointer, so a replacement has to answer Get1xConfig,
  // Set1xConfig and Set1xConfigMulti as well.
  void SetCardHandler(std::shared_ptr<CardHandler> h) { card_ = std::move(h); }
  void SetTNAHandler(std::shared_ptr<TNAHandler> h) { tna_ = std::move(h); }
  void SetActionHandler(std::shared_ptr<ActionHandler> h) { action_ = std::move(h); }
  void SetWiegandHandler(std::shared_ptr<WiegandHandler> h) { wiegand_ = std::move(h); }
  // Serves two rows, Auth and AuthEx, so a replacement changes both record kinds at once.
  void SetAuthHandler(std::shared_ptr<AuthHandler> h) { auth_ = std::move(h); }
  void SetFactoryHandler(std::shared_ptr<FactoryHandler> h) { factory_ = std::move(h); }
  void SetStatusHandler(std::shared_ptr<StatusHandler> h) { status_ = std::move(h); }
  void SetDisplayHandler(std::shared_ptr<DisplayHandler> h) { display_ = std::move(h); }
  void SetInputHandler(std::shared_ptr<InputHandler> h) { input_ = std::move(h); }
  void SetWLANHandler(std::shared_ptr<WLANHandler> h) { wlan_ = std::move(h); }
  void SetDSTHandler(std::shared_ptr<DSTHandler> h) { dst_ = std::move(h); }
  void SetEventHandler(std::shared_ptr<EventHandler> h) { event_ = std::move(h); }
  void SetThermalHandler(std::shared_ptr<ThermalHandler> h) { thermal_ = std::move(h); }
  void SetVoipHandler(std::shared_ptr<VoipHandler> h) { voip_ = std::move(h); }
  void SetBarcodeHandler(std::shared_ptr<BarcodeHandler> h) { barcode_ = std::move(h); }
  void SetRtspHandler(std::shared_ptr<RtspHandler> h) { rtsp_ = std::move(h); }

 private:
  // Fields are constructed in this order, whatever order a constructor's initializer list uses,
  // and destroyed in reverse. Shared ownership lets a test hold on to a handler it has installed.
  std::shared_ptr<IPHandler> ip_;
  std::shared_ptr<RS485Handler> rs485_;
  std::shared_ptr<SystemHandler> system_;
  std::shared_ptr<FingerHandler> finger_;
  // Backs only the plain face row; the extended face record travels with the camera record in the
  // thermal pair.
  std::shared_ptr<FaceHandler> face_;
  std::shared_ptr<CardHandler> card_;
  std::shared_ptr<TNAHandler> tna_;
  std::shared_ptr<ActionHandler> action_;
  std::shared_ptr<WiegandHandler> wiegand_;
  std::shared_ptr<AuthHandler> auth_;
  std::shared_ptr<FactoryHandler> factory_;
  std::shared_ptr<StatusHandler> status_;
  std::shared_ptr<DisplayHandler> display_;
  std::shared_ptr<InputHandler> input_;
  std::shared_ptr<WLANHandler> wlan_;
  std::shared_ptr<DSTHandler> dst_;
  std::shared_ptr<EventHandler> event_;
  std::shared_ptr<ThermalHandler> thermal_;
  std::shared_ptr<VoipHandler> voip_;
  std::shared_ptr<BarcodeHandler> barcode_;
  // A family added to the table needs a field here, and a setter above if tests are to replace it.
  std::shared_ptr<RtspHandler> rtsp_;
};

// The process-wide facade.
ConfigHandler& GetConfigHandler();

// The connection-mode switch on one device, through the IP handler.
util::err::Status SetConnectionModeOn(IPHandler& ip, const ConnPtr& conn, std::uint32_t deviceID, std::uint8_t mode);

// device_server.ip as a device's 16-byte server address field holds it
// (trimmed, whole; empty when none is set, and the switch then gives the
// host's outbound address). An address the field cannot hold would send the
// device elsewhere: it is refused, never cut, "device_server.ip is too long
// <ip>: <bytes> > 16" or "device_server.ip holds a zero byte: <ip>".
util::err::Result<std::string> ConfiguredServerAddress();

}  // namespace relvane::proto::command::config
