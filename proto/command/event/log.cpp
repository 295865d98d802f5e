/*
 * Builds the request packets of the event domain, runs the plain log reads, clearing and
 * monitoring commands, and passes pushed events to the real-time channels. A command goes from a
 * request function through asyncHandler_ to the device, and the Multi variants fan the same
 * requests out over a table of connections. A pushed event takes the other way: the receiver set
 * by InstallEventReceiver gives the packet to the process-wide handler, which decodes it and
 * offers it to channels_. Only channels made through that handler see such events, because each
 * DefaultEventHandler has a registry of its own.
 */
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "proto/command/event/event.h"
#include "proto/command/multi/multi.h"
#include "proto/command/timeouts.h"
#include "proto/handler/receive/receive.h"
#include "proto/packet/cmd/cmd.h"
#include "proto/settings/settings.h"
#include "util/log/log.h"

namespace relvane::proto::command::event {

using packet::Payload;
using packet::SimplePacket;
using util::err::Result;
using util::err::Status;
namespace cmd = packet::cmd;

namespace {

// Log reads start after the record before the requested one.
std::uint32_t StartParam(std::uint32_t startID) { return startID == 0 ? 0 : startID - 1; }

}  // namespace

// ---------------------------------------------------------------- requests

namespace request {

// StartParam sends the id before the wanted one: 101 goes out as 100, while 0 and 1 both go out as
// 0, without wrapping below zero.
SimplePacket GetLog(std::uint32_t id, std::uint32_t startID, std::uint32_t maxNum) {
  return SimplePacket::New(id, 0, cmd::VL2_CMD_GET_LOG, StartParam(startID), maxNum);
}

// The filters travel as one payload, encoded back to back in the order given. Without filters the
// packet keeps a default Payload.
SimplePacket GetLogWithFilter(std::uint32_t id, std::uint32_t startID, std::uint32_t maxNum,
                              std::span<const data::VL2EventFilter> filters) {
  util::conv::ByteWriter w(filters.size() * data::VL2EventFilter::kSize);
  for (const auto& f : filters) {
    util::record::EncodeTo(w, f);
    // The size printed is the running total after this filter. The level check spares the
    // formatting when debug output is off.
    if (util::log::Enabled(util::log::Level::Debug)) {
      util::log::DebugLogger.Printf("Event filter: {:+} {}", f, w.Size());
    }
  }
  Payload payload;
  if (w.Size() > 0) payload = Payload(w.Take());
  return SimplePacket::New(id, 0, cmd::VL2_CMD_SEARCH_LOG, StartParam(startID), maxNum, std::move(payload));
}

SimplePacket ClearLog(std::uint32_t id) { return SimplePacket::New(id, 0, cmd::VL2_CMD_CLEAR_LOG, 0, 0); }
SimplePacket EnableMonitoring(std::uint32_t id) { return SimplePacket::New(id, 0, cmd::VL2_CMD_START_LOG_MON, 0, 1); }
SimplePacket DisableMonitoring(std::uint32_t id) { return SimplePacket::New(id, 0, cmd::VL2_CMD_STOP_LOG_MON, 0, 0); }

// Unlike the two requests above, start is sent unchanged: PageThrough has already stepped back
// from the start id, and later pages start at the last id received. Applying StartParam here would
// shift every page by one more record.
SimplePacket GetLogExt(std::uint32_t id, std::uint16_t kinds, std::uint32_t start, std::uint32_t count) {
  return SimplePacket::New(id, kinds, cmd::VL2_CMD_GET_LOG_EXT, start, count);
}

}  // namespace request

std::vector<data::VL2Event> DecodeEvents(util::conv::ByteSpan payload, std::uint32_t maxNum) {
  constexpr std::size_t kRec = data::VL2Event::kSize;
  // Whole records only: 100 bytes hold two records of 48 and the last 4 bytes are ignored. This
  // bound also keeps each Load below within the payload.
  std::size_t n = payload.size() / kRec;
  if (maxNum != 0) n = std::min<std::size_t>(n, maxNum);
  std::vector<data::VL2Event> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(util::record::Load<data::VL2Event>(payload.data() + i * kRec));
  return out;
}

// ---------------------------------------------------------------- log reading

Result<std::vector<data::VL2Event>> DefaultEventHandler::GetLog(const Conn& conn, std::uint32_t deviceID,
                                                                std::uint32_t startID, std::uint32_t maxNum) {
  // One exchange fetches the whole log, with no paging as in the extended reads. The maximum goes
  // to the device and is applied again in DecodeEvents, so a reply with more records than asked
  // for is cut.
  auto reply = asyncHandler_.HandleData(conn, request::GetLog(deviceID, startID, maxNum), LongCmdTimeout());
  if (!reply) {
    auto e = util::err::Wrap("Cannot get log", reply.error());
    conn->Log().Failure(e);
    return std::unexpected(e);
  }
  auto events = DecodeEvents(reply->Data, maxNum);
  util::log::TraceLogger.Printf("Event list: {}", events.size());
  return events;
}

Result<std::vector<data::VL2Event>> DefaultEventHandler::GetLogWithFilter(
    const Conn& conn, std::uint32_t deviceID, std::uint32_t startID, std::uint32_t maxNum,
    std::span<const data::VL2EventFilter> filters) {
  auto reply =
      asyncHandler_.HandleData(conn, request::GetLogWithFilter(deviceID, startID, maxNum, filters), LongCmdTimeout());
  if (!reply) {
    auto e = util::err::Wrap("Cannot get log with filter", reply.error());
    conn->Log().Failure(e);
    return std::unexpected(e);
  }
  auto events = DecodeEvents(reply->Data, maxNum);
  util::log::TraceLogger.Printf("Event list with filter: {}", events.size());
  return events;
}

// ---------------------------------------------------------------- clearing and monitoring

Status DefaultEventHandler::ClearLog(const Conn& conn, std::uint32_t deviceID) {
  return asyncHandler_.Run(conn, request::ClearLog(deviceID), CmdTimeout());
}

Status DefaultEventHandler::EnableMonitoring(const Conn& conn, std::uint32_t deviceID) {
  // The device may answer in several packets; only the outcome counts.
  auto reply = asyncHandler_.HandleData(conn, request::EnableMonitoring(deviceID), CmdTimeout());
  // The error is rewrapped because the reply and the Status are different expected types; on
  // success the collected data is dropped.
  if (!reply) return std::unexpected(reply.error());
  return util::err::Ok();
}

Status DefaultEventHandler::DisableMonitoring(const Conn& conn, std::uint32_t deviceID) {
  return asyncHandler_.Run(conn, request::DisableMonitoring(deviceID), CmdTimeout());
}

DeviceErrors DefaultEventHandler::ClearLogMulti(const ConnTable& conns) {
  // request::ClearLog is passed as a function and not called here, since each device needs a
  // packet with its own id.
  return multi::FanOut(conns, multi::Exchange(asyncHandler_, CmdTimeout(), request::ClearLog));
}

DeviceErrors DefaultEventHandler::DisableMonitoringMulti(const ConnTable& conns) {
  return multi::FanOut(conns, multi::Exchange(asyncHandler_, CmdTimeout(), request::DisableMonitoring));
}

DeviceErrors DefaultEventHandler::EnableMonitoringMulti(const ConnTable& conns) {
  // Every request is queued first; each device's reply packets are then
  // collected as EnableMonitoring does, as soon as they start to come.
  const auto timeout = CmdTimeout();
  return multi::FanOut(conns, [this, timeout](const Conn& conn, std::uint32_t deviceID) {
    // Begin only starts the exchange. The callback judges its outcome later and reduces it to a
    // Status as EnableMonitoring does, so it captures nothing from this scope.
    return multi::PendingCommand(asyncHandler_.Begin(conn, request::EnableMonitoring(deviceID), timeout),
                                 multi::PendingCommand::OnData([](Result<command::exchange::DataReply> r) -> Status {
                                   if (!r) return std::unexpected(r.error());
                                   return util::err::Ok();
                                 }));
  });
}

// ---------------------------------------------------------------- real-time channels

Status DefaultEventHandler::HandleNotifyEvent(const SimplePacket& packet) {
  auto ev = std::make_shared<data::VL2EventWithTemperature>();
  // Decoded before CountReceivedEvent, so a payload that is no valid record is logged and returned
  // as an error but neither counted nor offered to a channel.
  auto rec = util::record::Decode<data::VL2Event>(packet.Data());
  if (!rec) {
    auto e = util::err::Wrap("Invalid log record", rec.error());
    util::log::Error(e.Text());
    return std::unexpected(e);
  }
  ev->Event = *rec;
  // The temperature is not part of the record: it comes in the second parameter of the packet
  // header. Both fields must be set before SendRealtimeLog, which passes on this same shared
  // object.
  ev->Temperature = packet.Header.Param2;
  CountReceivedEvent();
  if (util::log::Enabled(util::log::Level::Trace)) util::log::WithEvent(*ev).Trace("Handle notify event");
  SendRealtimeLog(ev);
  return util::err::Ok();
}

Result<std::uint32_t> DefaultEventHandler::MakeLogChan(const std::vector<std::uint32_t>& deviceIDs,
                                                       const std::vector<std::uint32_t>& eventCodes,
                                                       std::int32_t queueSize) {
  // The id returned on success is what Start, Stop and Delete below take to find the channel.
  return channels_.Make(deviceIDs, eventCodes, queueSize);
}

void DefaultEventHandler::SendRealtimeLog(const EventPtr& event) { channels_.Send(event); }

Result<EventQueuePtr> DefaultEventHandler::StartRealtimeLog(std::uint32_t chanID) { return channels_.Start(chanID); }
Status DefaultEventHandler::StopRealtimeLog(std::uint32_t chanID) { return channels_.Stop(chanID); }
Status DefaultEventHandler::DeleteLogChan(std::uint32_t chanID) { return channels_.Delete(chanID); }

// ---------------------------------------------------------------- process-wide

EventHandler& GetEventHandler() {
  // Created on the first call, which C++ makes safe between threads, and never deleted, so the
  // handler and its channels stay valid for code that still runs while the process exits.
  static auto* h = new DefaultEventHandler(command::exchange::GetAsyncCmdHandler());
  return *h;
}

namespace {

// Offering an event to the channels never waits: each queue takes it at
// once or refuses it, under locks held for a few instructions.
class NotifyReceiver final : public handler::receive::EventReceiver {
 public:
  Status HandleNotifyEvent(const handler::receive::ConnPtr&, const SimplePacket& packet) override {
    return GetEventHandler().HandleNotifyEvent(packet);
  }
  // Holds only while HandleNotifyEvent does not block; a step added there that waits for a device
  // or a slow consumer would take away the ground for it.
  bool RunsInline() const override { return true; }
};

}  // namespace

// Does not create the handler itself: that happens at the first GetEventHandler() call, at the
// latest with the first notification.
void InstallEventReceiver() { handler::receive::SetEventReceiver(std::make_shared<NotifyReceiver>()); }

}  // namespace relvane::proto::command::event
