#include "gateway/master/command/domains.h"

#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "gateway/master/command/session.h"
#include "gateway/master/response/response.h"
#include "gateway/service/event/impl/convert.h"
#include "gateway/service/event/impl/event.h"
#include "proto/command/event/event.h"
#include "service/event/event.svc.pb.h"
#include "util/log/log.h"

namespace relvane::gateway::master::command::event {

namespace {

namespace ev = proto::command::event;
namespace log = util::log;

constexpr Row kRows[] = {
    {"GetLog", "Cannot get log"},
    {"GetLogWithFilter", "Cannot get log with filter"},
    {"EnableMonitoring", "Cannot enable monitoring"},
    {"EnableMonitoringMulti", "Cannot enable monitoring"},
    {"DisableMonitoring", "Cannot disable monitoring"},
    {"DisableMonitoringMulti", "Cannot disenable monitoring"},
    {"GetImageFilter", "Cannot get image filter"},
    {"SetImageFilter", "Cannot set image filter"},
    {"SetImageFilterMulti", "Cannot set image filter multi"},
    {"GetImageLog", "Cannot get image log"},
};

void closeChan(std::uint32_t chanID) {
  auto& h = ev::GetEventHandler();
  (void)h.StopRealtimeLog(chanID);
  (void)h.DeleteLogChan(chanID);
}

// Forwards the events of one log channel to the master until a send fails or
// the channel's queue is closed (by the session's end among others).
void handleEventLog(std::shared_ptr<RelayStream<qnex::master::RealtimeEvent>> stream, ev::EventQueuePtr queue, std::uint32_t chanID, std::string logChanID,
                    std::shared_ptr<MasterSession> session, std::uint64_t stopID) {
  auto entry = log::WithField("chanID", chanID).WithField("logChanID", logChanID);
  entry.Info("Start handling event log");
  std::vector<ev::EventPtr> events;
  bool running = true;
  while (running) {
    events.clear();
    auto got = queue->PopFor(std::chrono::seconds(1), events);
    for (const auto& e : events) {
      qnex::master::RealtimeEvent msg;
      msg.set_masterchanid(logChanID);
      *msg.mutable_event() = service::event::impl::ConvertToEventLogWithTemperature(*e);
      if (!stream->Write(msg)) {
        entry.Error("Cannot send the event log via gateway. Close the log channel");
        running = false;
        break;
      }
    }
    if (running && got == ev::EventQueue::Wait::kClosed) {
      entry.Warn("Cannot receive an event. Close the log channel");
      running = false;
    }
  }
  closeChan(chanID);
  session->Forget(stopID);
}

CommandResponse subscribeRealtimeLog(const CommandRequest& cmd) {
  qnex::event::SubscribeRealtimeLogRequest req;
  auto reply = GetCommandResponse(cmd, &req);
  if (reply.has_response()) return reply;
  auto& h = ev::GetEventHandler();
  auto chanID = h.MakeLogChan({req.deviceids().begin(), req.deviceids().end()},
                              {req.eventcodes().begin(), req.eventcodes().end()}, req.queuesize());
  if (!chanID) {
    *reply.mutable_response() = GetErrorResponse(kCodeInternal, "Cannot make the log channel", chanID.error().Text());
    return reply;
  }
  auto queue = h.StartRealtimeLog(*chanID);
  if (!queue) {
    (void)h.DeleteLogChan(*chanID);
    *reply.mutable_response() = GetErrorResponse(kCodeInternal, "Cannot start realtime log", queue.error().Text());
    return reply;
  }
  auto session = GetMasterClient();
  auto stub = session ? session->Stub() : nullptr;
  auto stopID = stub ? session->OnEnd([id = *chanID] { closeChan(id); }) : std::nullopt;
  if (!stopID) {
    closeChan(*chanID);
    *reply.mutable_response() = GetErrorResponse(kCodeInternal, "Cannot get log stream", "no session with the master");
    return reply;
  }
  auto logChanID = NewChanID();
  auto stream =
      RelayStream<qnex::master::RealtimeEvent>::Open(stub, &qnex::master::Master::StubInterface::InitLogChan);
  std::thread(handleEventLog, stream, *queue, *chanID, logChanID, session, *stopID).detach();
  qnex::event::SubscribeRealtimeLogResponse out;
  out.set_logchanid(logChanID);
  *reply.mutable_response() = GetResponse(&out);
  return reply;
}

}  // namespace

Domain GetDomain() {
  return MakeDomain<qnex::event::EventCalls>(service::event::impl::GetEventImpl(), {kRows},
                                             {{"SubscribeRealtimeLog", subscribeRealtimeLog}});
}

}  // namespace relvane::gateway::master::command::event
