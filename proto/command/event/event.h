#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "proto/command/event/data/event.h"
#include "proto/command/event/ext.h"
#include "proto/command/event/monitor.h"
#include "proto/command/exchange/exchange.h"
#include "proto/err/err.h"
#include "proto/packet/packet.h"
#include "proto/socket/connection/conn.h"
#include "util/err/error.h"

// The device commands of the event domain: reading a device's event log
// (whole or filtered), clearing it, switching its real-time monitoring on and
// off, reading the extended logs (images, job codes, attendance keys,
// temperatures) page by page, and the registry of real-time log channels that
// pushed events are offered to.
namespace relvane::proto::command::event {

using Conn = socket::connection::ConnPtr;
using ConnTable = std::map<std::uint32_t, Conn>;
using DeviceErrors = std::vector<err::DeviceError>;

class EventHandler {
 public:
  virtual ~EventHandler() = default;

  virtual util::err::Status ClearLog(const Conn& conn, std::uint32_t deviceID) = 0;
  virtual DeviceErrors ClearLogMulti(const ConnTable& conns) = 0;
  virtual util::err::Status DeleteLogChan(std::uint32_t chanID) = 0;
  virtual util::err::Status DisableMonitoring(const Conn& conn, std::uint32_t deviceID) = 0;
  virtual DeviceErrors DisableMonitoringMulti(const ConnTable& conns) = 0;
  virtual util::err::Status EnableMonitoring(const Conn& conn, std::uint32_t deviceID) = 0;
  virtual DeviceErrors EnableMonitoringMulti(const ConnTable& conns) = 0;
  // Start ids and maxima of the log reads: a start id of 0 or 1 reads from
  // the beginning; a maximum of 0 sets no maximum.
  virtual util::err::Result<std::vector<data::VL2ImageEvent>> GetImageLog(const Conn& conn, std::uint32_t deviceID,
                                                                          std::uint32_t startID,
                                                                          std::uint32_t maxNum) = 0;
  virtual util::err::Result<Page<data::VL2ImageEvent>> GetImageLogInt(const Conn& conn, std::uint32_t deviceID,
                                                                      std::uint32_t start, std::uint32_t count) = 0;
  virtual util::err::Result<std::vector<data::VL2JobCodeEvent>> GetJobCodeLog(const Conn& conn,
                                                                              std::uint32_t deviceID,
                                                                              std::uint32_t startID,
                                                                              std::uint32_t maxNum) = 0;
  virtual util::err::Result<Page<data::VL2JobCodeEvent>> GetJobCodeLogInt(const Conn& conn, std::uint32_t deviceID,
                                                                          std::uint32_t start,
                                                                          std::uint32_t count) = 0;
  virtual util::err::Result<std::vector<data::VL2Event>> GetLog(const Conn& conn, std::uint32_t deviceID,
                                                                std::uint32_t startID, std::uint32_t maxNum) = 0;
  virtual util::err::Result<std::vector<data::VL2Event>> GetLogWithFilter(
      const Conn& conn, std::uint32_t deviceID, std::uint32_t startID, std::uint32_t maxNum,
      std::span<const data::VL2EventFilter> filters) = 0;
  virtual util::err::Result<std::vector<data::VL2TNAEvent>> GetTNALog(const Conn& conn, std::uint32_t deviceID,
                                                                      std::uint32_t startID,
                                                                      std::uint32_t maxNum) = 0;
  // GetTNALog keeping only the entries `keep` accepts: the maximum counts
  // the entries kept, so the pages go on until that many are found.
  using TNAFilter = std::function<bool(const data::VL2TNAEvent&)>;
  virtual util::err::Result<std::vector<data::VL2TNAEvent>> GetTNALogWhere(const Conn& conn, std::uint32_t deviceID,
                                                                           std::uint32_t startID, std::uint32_t maxNum,
                                                                           const TNAFilter& keep) = 0;
  virtual util::err::Result<Page<data::VL2TNAEvent>> GetTNALogInt(const Conn& conn, std::uint32_t deviceID,
                                                                  std::uint32_t start, std::uint32_t count) = 0;
  virtual util::err::Result<std::vector<data::VL2TemperatureEvent>> GetTemperatureLog(const Conn& conn,
                                                                                      std::uint32_t deviceID,
                                                                                      std::uint32_t startID,
                                                                                      std::uint32_t maxNum) = 0;
  virtual util::err::Result<Page<data::VL2TemperatureEvent>> GetTemperatureLogInt(const Conn& conn,
                                                                                  std::uint32_t deviceID,
                                                                                  std::uint32_t start,
                                                                                  std::uint32_t count) = 0;
  // A pushed event notification (0x2000): decoded and offered to every
  // channel. Never answered.
  virtual util::err::Status HandleNotifyEvent(const packet::SimplePacket& packet) = 0;
  virtual util::err::Result<std::uint32_t> MakeLogChan(const std::vector<std::uint32_t>& deviceIDs,
                                                       const std::vector<std::uint32_t>& eventCodes,
                                                       std::int32_t queueSize) = 0;
  virtual void SendRealtimeLog(const EventPtr& event) = 0;
  virtual util::err::Result<EventQueuePtr> StartRealtimeLog(std::uint32_t chanID) = 0;
  virtual util::err::Status StopRealtimeLog(std::uint32_t chanID) = 0;
};

// The request packets.
namespace request {
packet::SimplePacket GetLog(std::uint32_t deviceID, std::uint32_t startID, std::uint32_t maxNum);
packet::SimplePacket GetLogWithFilter(std::uint32_t deviceID, std::uint32_t startID, std::uint32_t maxNum,
                                      std::span<const data::VL2EventFilter> filters);
packet::SimplePacket ClearLog(std::uint32_t deviceID);
packet::SimplePacket EnableMonitoring(std::uint32_t deviceID);
packet::SimplePacket DisableMonitoring(std::uint32_t deviceID);
// One page of an extended log: the kinds asked for in Code.
packet::SimplePacket GetLogExt(std::uint32_t deviceID, std::uint16_t kinds, std::uint32_t start,
                               std::uint32_t count);
}  // namespace request

// The records of a log reply: as many whole 48-byte records as it holds, at
// most maxNum of them when maxNum is not 0. A remainder shorter than a record
// carries none.
std::vector<data::VL2Event> DecodeEvents(util::conv::ByteSpan payload, std::uint32_t maxNum);

class DefaultEventHandler final : public EventHandler {
 public:
  explicit DefaultEventHandler(command::exchange::AsyncCmdHandler& asyncHandler) : asyncHandler_(asyncHandler) {}

  util::err::Status ClearLog(const Conn& conn, std::uint32_t deviceID) override;
  DeviceErrors ClearLogMulti(const ConnTable& conns) override;
  util::err::Status DeleteLogChan(std::uint32_t chanID) override;
  util::err::Status DisableMonitoring(const Conn& conn, std::uint32_t deviceID) override;
  DeviceErrors DisableMonitoringMulti(const ConnTable& conns) override;
  util::err::Status EnableMonitoring(const Conn& conn, std::uint32_t deviceID) override;
  DeviceErrors EnableMonitoringMulti(const ConnTable& conns) override;
  util::err::Result<std::vector<data::VL2ImageEvent>> GetImageLog(const Conn& conn, std::uint32_t deviceID,
                                                                  std::uint32_t startID, std::uint32_t maxNum) override;
  util::err::Result<Page<data::VL2ImageEvent>> GetImageLogInt(const Conn& conn, std::uint32_t deviceID,
                                                              std::uint32_t start, std::uint32_t count) override;
  util::err::Result<std::vector<data::VL2JobCodeEvent>> GetJobCodeLog(const Conn& conn, std::uint32_t deviceID,
                                                                      std::uint32_t startID,
                                                                      std::uint32_t maxNum) override;
  util::err::Result<Page<data::VL2JobCodeEvent>> GetJobCodeLogInt(const Conn& conn, std::uint32_t deviceID,
                                                                  std::uint32_t start, std::uint32_t count) override;
  util::err::Result<std::vector<data::VL2Event>> GetLog(const Conn& conn, std::uint32_t deviceID,
                                                        std::uint32_t startID, std::uint32_t maxNum) override;
  util::err::Result<std::vector<data::VL2Event>> GetLogWithFilter(
      const Conn& conn, std::uint32_t deviceID, std::uint32_t startID, std::uint32_t maxNum,
      std::span<const data::VL2EventFilter> filters) override;
  util::err::Result<std::vector<data::VL2TNAEvent>> GetTNALog(const Conn& conn, std::uint32_t deviceID,
                                                              std::uint32_t startID, std::uint32_t maxNum) override;
  util::err::Result<std::vector<data::VL2TNAEvent>> GetTNALogWhere(const Conn& conn, std::uint32_t deviceID,
                                                                   std::uint32_t startID, std::uint32_t maxNum,
                                                                   const TNAFilter& keep) override;
  util::err::Result<Page<data::VL2TNAEvent>> GetTNALogInt(const Conn& conn, std::uint32_t deviceID,
                                                          std::uint32_t start, std::uint32_t count) override;
  util::err::Result<std::vector<data::VL2TemperatureEvent>> GetTemperatureLog(const Conn& conn,
                                                                              std::uint32_t deviceID,
                                                                              std::uint32_t startID,
                                                                              std::uint32_t maxNum) override;
  util::err::Result<Page<data::VL2TemperatureEvent>> GetTemperatureLogInt(const Conn& conn, std::uint32_t deviceID,
                                                                          std::uint32_t start,
                                                                          std::uint32_t count) override;
  util::err::Status HandleNotifyEvent(const packet::SimplePacket& packet) override;
  util::err::Result<std::uint32_t> MakeLogChan(const std::vector<std::uint32_t>& deviceIDs,
                                               const std::vector<std::uint32_t>& eventCodes,
                                               std::int32_t queueSize) override;
  void SendRealtimeLog(const EventPtr& event) override;
  util::err::Result<EventQueuePtr> StartRealtimeLog(std::uint32_t chanID) override;
  util::err::Status StopRealtimeLog(std::uint32_t chanID) override;

  // The registry behind the channel operations.
  LogChannels& Channels() { return channels_; }

 private:
  // One page of the kind's log, and the paging loop over such pages.
  template <typename Kind>
  util::err::Result<Page<typename Kind::Record>> ReadPage(const Conn& conn, std::uint32_t deviceID,
                                                          std::uint32_t start, std::uint32_t count);
  template <typename Kind>
  util::err::Result<std::vector<typename Kind::Record>> ReadLog(
      const Conn& conn, std::uint32_t deviceID, std::uint32_t startID, std::uint32_t maxNum,
      const std::function<bool(const typename Kind::Record&)>& keep = {});

  command::exchange::AsyncCmdHandler& asyncHandler_;
  // The gateway's registry: its warnings of drops are among the process's.
  LogChannels channels_{util::log::kDropLogInterval, QueuedEventBudget(), util::log::ProcessDropWarnings()};
};

// The process-wide handler, wired to the process-wide exchange; it also holds
// the process-wide registry of log channels.
EventHandler& GetEventHandler();

// Hands the receive loop's pushed event notifications to GetEventHandler():
// call once at start-up, before devices are admitted.
void InstallEventReceiver();

}  // namespace relvane::proto::command::event
