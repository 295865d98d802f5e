/*
 * Binds the event commands to the event service and handles the realtime log subscription itself,
 * since that one opens a lasting stream beside its reply. A subscription checks the event codes,
 * makes a log channel, starts its queue, ties both to the current master session and lets a relay
 * carry queued events to the master. Two IDs run through it: chanID names the channel in the event
 * handler, logChanID the stream as the master knows it. Each failure on the way undoes what was
 * opened before it.
 */
#include "gateway/master/command/domains.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "gateway/master/command/relay.h"
#include "gateway/master/command/session.h"
#include "gateway/master/response/response.h"
#include "gateway/service/event/impl/convert.h"
#include "gateway/service/event/impl/event_impl.h"
#include "proto/command/event/event.h"
#include "service/event/event.impl.pb.h"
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

// Both results are dropped because the channel may be gone already: the session's end and the
// relay's end each call this for the same ID.
void closeChan(std::uint32_t chanID) {
  auto& h = ev::GetEventHandler();
  (void)h.StopRealtimeLog(chanID);
  (void)h.DeleteLogChan(chanID);
}

// Full RPC name in the form /package.Service/Method. It is passed as plain text, so a rename in
// the proto has to be repeated here by hand.
constexpr char kLogChanMethod[] = "/qnex.master.Master/InitLogChan";

using EventRelay = Relay<qnex::master::RealtimeEvent, qnex::master::InitLogChanResponse>;

CommandResponse subscribeRealtimeLog(const CommandRequest& cmd) {
  qnex::event::SubscribeRealtimeLogRequest req;
  auto reply = GetCommandResponse(cmd, &req);
  // A response already set here is a refusal of the request, and it goes back as it is.
  if (reply.has_response()) return reply;
  auto& h = ev::GetEventHandler();
  const std::vector<std::uint32_t> codes(req.eventcodes().begin(), req.eventcodes().end());
  // Checked before a channel exists, so bad codes are answered as an invalid argument with nothing
  // to undo; a failure of MakeLogChan below carries the same text but the internal code.
  if (auto st = ev::CheckFilterCodes(codes); !st) {
    *reply.mutable_response() = GetErrorResponse(kCodeInvalidArgument, "Cannot make the log channel", st.error().Text());
    return reply;
  }
  auto chanID = h.MakeLogChan({req.deviceids().begin(), req.deviceids().end()}, codes, req.queuesize());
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
  // The session the command came on: once it has ended, nothing opens.
  auto session = SessionScope::Current();
  // No session and a session without a channel end in the same refusal, which has to close the log
  // channel already started.
  auto channel = session ? session->Channel() : nullptr;
  if (!channel) {
    closeChan(*chanID);
    *reply.mutable_response() = GetErrorResponse(kCodeInternal, "Cannot get log stream", "no session with the master");
    return reply;
  }
  auto logChanID = NewChanID();
  // Filled only after OnEnd returns the ID, while the relay's gone callback, made earlier, needs
  // it. As long as it is empty, gone has nothing to forget.
  auto slot = std::make_shared<std::optional<std::uint64_t>>();
  auto relay = EventRelay::Make({
      .take =
          [q = *queue, logChanID](bool& closed) -> std::optional<qnex::master::RealtimeEvent> {
            std::vector<ev::EventPtr> one;
            // A zero wait keeps take from blocking. An empty queue returns nothing with closed
            // false; a closed one returns nothing with closed true.
            auto got = q->PopFor(std::chrono::milliseconds(0), one, 1);
            if (got != ev::EventQueue::Wait::kValue) {
              closed = got == ev::EventQueue::Wait::kClosed;
              return std::nullopt;
            }
            qnex::master::RealtimeEvent msg;
            msg.set_masterchanid(logChanID);
            *msg.mutable_event() = service::event::impl::ConvertToEventLogWithTemperature(*one.front());
            return msg;
          },
      .ended =
          [id = *chanID, logChanID](RelayEnd why) {
            auto entry = log::WithField("chanID", id).WithField("logChanID", logChanID);
            if (why == RelayEnd::kWriteFailed) {
              entry.Error("Cannot send the event log via gateway. Close the log channel");
            } else if (why == RelayEnd::kMasterEnded) {
              // The master's choice, not a failure.
              entry.Info("The master has ended the event log relay. Close the log channel");
            } else {
              entry.Warn("Cannot receive an event. Close the log channel");
            }
            closeChan(id);
          },
      .gone =
          [session, slot] {
            if (*slot) session->Forget(**slot);
          },
  });
  // Weak, since the relay's gone callback holds the session: a strong pointer in the session's
  // callbacks would keep both alive in a circle.
  std::weak_ptr<EventRelay> weak = relay;
  auto stopID = session->OnEnd(
      [id = *chanID, weak] {
        closeChan(id);
        if (auto r = weak.lock()) r->Stop();
      },
      [weak] {
        if (auto r = weak.lock()) r->Pump();
      });
  // The relay has not started yet, so it is abandoned rather than stopped, and the channel is
  // closed here.
  if (!stopID) {
    closeChan(*chanID);
    relay->Abandon();
    *reply.mutable_response() = GetErrorResponse(kCodeInternal, "Cannot get log stream", stopID.error().Text());
    return reply;
  }
  *slot = *stopID;
  log::WithField("chanID", *chanID).WithField("logChanID", logChanID).Info("Start handling event log");
  relay->Start(channel, kLogChanMethod);
  qnex::event::SubscribeRealtimeLogResponse out;
  out.set_logchanid(logChanID);
  *reply.mutable_response() = GetResponse(&out);
  return reply;
}

}  // namespace

Domain GetDomain() {
  // SubscribeRealtimeLog has no row in kRows; it is given its own function instead.
  return MakeDomain<qnex::event::EventCalls>(service::event::impl::GetEventImpl(), {kRows},
                                             {{"SubscribeRealtimeLog", subscribeRealtimeLog}});
}

}  // namespace relvane::gateway::master::command::event
