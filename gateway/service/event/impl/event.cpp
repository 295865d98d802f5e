/*
 * Answers the event service's calls by turning each request into device records, running a command
 * handler through DeviceCall, and turning the result back into messages. Unary calls name the
 * handler method to run: Run and Get serve one device, Multi serves a list and reports in the
 * response. Requests that carry filters are converted completely before a device is addressed, so
 * a bad filter never leads to a partial command. The real-time subscription works differently: it
 * opens a log channel and hands it to a logSource, which the stream then drains with Take and must
 * finally give back with Release.
 */
#include "gateway/service/event/impl/event.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "gateway/service/checked.h"
#include "gateway/service/event/impl/convert.h"
#include "gateway/service/invalid.h"
#include "proto/command/config/config.h"
#include "util/log/log.h"

namespace relvane::gateway::service::event::impl {

namespace ev = proto::command::event;
using proto::command::event::EventHandler;
using Conn = DeviceCall::Conn;
using ConnTable = DeviceCall::ConnTable;

// A function-local static is built once, on the first call, even when several threads arrive
// together. It holds references to the manager and the handlers, which must stay alive as long as
// it is used.
EventImpl& GetEventImpl() {
  static DefaultEventImpl instance(proto::device::GetManager(), ev::GetEventHandler(),
                                   proto::command::config::GetConfigHandler());
  return instance;
}

// ---- monitoring switches and clearing ----

grpc::Status DefaultEventImpl::EnableMonitoring(const qnex::event::EnableMonitoringRequest& req,
                                                qnex::event::EnableMonitoringResponse*) {
  return devices.Run(req.deviceid(), cmdHandler, &EventHandler::EnableMonitoring);
}

grpc::Status DefaultEventImpl::EnableMonitoringMulti(const qnex::event::EnableMonitoringMultiRequest& req,
                                                     qnex::event::EnableMonitoringMultiResponse* resp) {
  return devices.Multi(req, resp, cmdHandler, &EventHandler::EnableMonitoringMulti);
}

grpc::Status DefaultEventImpl::DisableMonitoring(const qnex::event::DisableMonitoringRequest& req,
                                                 qnex::event::DisableMonitoringResponse*) {
  return devices.Run(req.deviceid(), cmdHandler, &EventHandler::DisableMonitoring);
}

grpc::Status DefaultEventImpl::DisableMonitoringMulti(const qnex::event::DisableMonitoringMultiRequest& req,
                                                      qnex::event::DisableMonitoringMultiResponse* resp) {
  return devices.Multi(req, resp, cmdHandler, &EventHandler::DisableMonitoringMulti);
}

grpc::Status DefaultEventImpl::ClearLog(const qnex::event::ClearLogRequest& req, qnex::event::ClearLogResponse*) {
  return devices.Run(req.deviceid(), cmdHandler, &EventHandler::ClearLog);
}

grpc::Status DefaultEventImpl::ClearLogMulti(const qnex::event::ClearLogMultiRequest& req,
                                             qnex::event::ClearLogMultiResponse* resp) {
  return devices.Multi(req, resp, cmdHandler, &EventHandler::ClearLogMulti);
}

// ---- log reading ----

grpc::Status DefaultEventImpl::GetLog(const qnex::event::GetLogRequest& req, qnex::event::GetLogResponse* resp) {
  auto events = devices.Get(req.deviceid(), cmdHandler, &EventHandler::GetLog, req.starteventid(), req.maxnumoflog());
  if (!events) return events.error();
  // Reserve takes an int and is only a hint: if the count does not fit, 0 is reserved and the loop
  // below still adds every event.
  resp->mutable_events()->Reserve(Narrow<int>("events", events->size()).value_or(0));
  for (const auto& e : *events) FillEventLog(e, 0, resp->add_events());
  return grpc::Status::OK;
}

grpc::Status DefaultEventImpl::GetLogWithFilter(const qnex::event::GetLogWithFilterRequest& req,
                                                qnex::event::GetLogWithFilterResponse* resp) {
  std::vector<ev::data::VL2EventFilter> filters;
  filters.reserve(static_cast<std::size_t>(req.filters_size()));
  // Filters are converted one by one, and the first that fails ends the call with
  // INVALID_ARGUMENT, before any connection is looked up. An empty list is passed on as an empty
  // vector.
  for (const auto& f : req.filters()) {
    auto filter = ConvertToVL2EventFilter(f);
    if (!filter) return DeviceCall::InvalidArgument(filter.error());
    filters.push_back(*filter);
  }
  // A lambda takes the place of the method pointer used in GetLog; it receives the connection from
  // Get and supplies the device ID itself. It captures the request and the filters by reference,
  // which works because the result is needed before this method goes on.
  auto events = devices.Get(req.deviceid(), [&](const Conn& conn) {
    return cmdHandler.GetLogWithFilter(conn, req.deviceid(), req.starteventid(), req.maxnumoflog(), filters);
  });
  if (!events) return events.error();
  resp->mutable_events()->Reserve(Narrow<int>("events", events->size()).value_or(0));
  for (const auto& e : *events) FillEventLog(e, 0, resp->add_events());
  return grpc::Status::OK;
}

grpc::Status DefaultEventImpl::GetImageLog(const qnex::event::GetImageLogRequest& req,
                                           qnex::event::GetImageLogResponse* resp) {
  auto events =
      devices.Get(req.deviceid(), cmdHandler, &EventHandler::GetImageLog, req.starteventid(), req.maxnumoflog());
  if (!events) return events.error();
  for (const auto& e : *events) *resp->add_imageevents() = convertToImageEvent(e);
  return grpc::Status::OK;
}

// ---- image filters ----

grpc::Status DefaultEventImpl::GetImageFilter(const qnex::event::GetImageFilterRequest& req,
                                              qnex::event::GetImageFilterResponse* resp) {
  // The filters are part of the device's event configuration, so the whole configuration is read
  // and only its filters are returned.
  auto config = devices.Get(req.deviceid(), configHandler, &proto::command::config::ConfigHandler::GetEventConfig);
  if (!config) return config.error();
  ConvertToImageFilters(*config, resp->mutable_filters());
  return grpc::Status::OK;
}

grpc::Status DefaultEventImpl::SetImageFilter(const qnex::event::SetImageFilterRequest& req,
                                              qnex::event::SetImageFilterResponse*) {
  // The count is checked first so that too many filters are answered with that exact text.
  // ConvertToVL2EventConfig then checks the event codes.
  if (auto st = validateImageFilter(req.filters()); !st) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, st.error().Text());
  }
  auto config = ConvertToVL2EventConfig(req.filters());
  if (!config) return DeviceCall::InvalidArgument(config.error());
  // The configuration sent is built from this request alone. Filters set earlier are not merged
  // in, so a client that wants to keep them must send them again; an empty list sends a
  // configuration with no filters.
  return devices.Run(req.deviceid(), configHandler, &proto::command::config::ConfigHandler::SetEventConfig, *config);
}

grpc::Status DefaultEventImpl::SetImageFilterMulti(const qnex::event::SetImageFilterMultiRequest& req,
                                                   qnex::event::SetImageFilterMultiResponse* resp) {
  if (auto st = validateImageFilter(req.filters()); !st) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, st.error().Text());
  }
  // One record is built and shared by all devices of the request, so a bad event code refuses the
  // call for every one of them.
  auto config = ConvertToVL2EventConfig(req.filters());
  if (!config) return DeviceCall::InvalidArgument(config.error());
  return devices.Multi(req, resp, configHandler, &proto::command::config::ConfigHandler::SetEventConfigMulti, *config);
}

// ---- the real-time stream ----

namespace {

// One log channel. Events are taken from its queue in batches and written
// back to back, the transport told when more follow at once so that it can
// send them together; the queue calls the stream back when events arrive.
// Every way out deletes the channel.
class logSource final : public LogSource {
 public:
  logSource(EventHandler& cmdHandler, std::uint32_t chanID, ev::EventQueuePtr queue)
      : cmdHandler(cmdHandler), chanID(chanID), queue(std::move(queue)), log(util::log::WithField("chanID", chanID)) {}

  // Hands over one event per call. While the batch still has events the queue is not touched and
  // `wake` is dropped unused, so after kMessage the reader has to call again by itself. Only when
  // the batch is used up is `wake` given to the queue, and kWait then means that it will be called
  // once there is something to take.
  Next Take(qnex::event::EventLog& msg, bool& more, std::function<void()> wake) override {
    // A small batch: what a reader took and has not yet sent is held beside
    // the log, for every open stream. Whether the queue holds more after it
    // tells the transport to keep gathering messages across batches.
    constexpr std::size_t kBatch = 16;
    // The batch is emptied before the queue is asked, so after kWait `next` and the size are both
    // 0 and the next call comes through here again.
    if (next == batch.size()) {
      batch.clear();
      next = 0;
      switch (queue->TakeOrNotify(batch, kBatch, std::move(wake), &queued)) {
        case ev::EventQueue::Wait::kTimeout: return Next::kWait;
        case ev::EventQueue::Wait::kClosed: return Next::kEnd;
        // With kValue the batch must hold at least one event, since batch[next] is read right
        // below with next at 0.
        case ev::EventQueue::Wait::kValue: break;
      }
    }
    // Each event is filled in anew: no field of the one before stays.
    msg.Clear();
    FillEventLog(batch[next]->Event, batch[next]->Temperature, &msg);
    // Gives up this stream's hold on the event as soon as it is copied, instead of keeping it
    // until the whole batch has been sent.
    batch[next].reset();
    ++next;
    // What the transport gathers unsent is bounded: every kGather messages
    // it sends what it holds.
    constexpr std::size_t kGather = 128;
    // `queued` matters for the last event of a batch, where the batch itself has nothing left. The
    // counter rises only when more events follow: after 127 messages held back it reaches 128 on
    // the next one, `more` becomes false, the transport sends, and counting restarts at 0.
    more = (next < batch.size() || queued) && ++gathered < kGather;
    if (!more) gathered = 0;
    return Next::kMessage;
  }
  grpc::Status Ended() override {
    const char* text = "Cannot receive an event. Close the log channel";
    log.Error(text);
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, text);
  }
  grpc::Status Cancelled() override {
    log.Info("The client has ended the realtime monitoring");
    return grpc::Status(grpc::StatusCode::CANCELLED, "The client has cancelled the subscription");
  }
  // Unlike Cancelled, this is logged as an error and ends with ABORTED, so a failed write can be
  // told from a client that left on purpose.
  grpc::Status WriteFailed() override {
    auto e =
        util::err::Wrap("Cannot send the event. Close the log channel", util::err::Error("the stream is closed"));
    log.Error(e.Text());
    return grpc::Status(grpc::StatusCode::ABORTED, e.Text());
  }
  // A channel deleted elsewhere makes both calls fail, which changes nothing.
  // Nobody reads what is left in the queue: its bytes go back now.
  void Release() override {
    // The callback is withdrawn first, so that the queue no longer calls into a stream that is
    // ending. Discard comes last, after the channel is stopped and deleted, and so also covers
    // events that arrived in between.
    queue->ForgetNotify();
    (void)cmdHandler.StopRealtimeLog(chanID);
    (void)cmdHandler.DeleteLogChan(chanID);
    queue->Discard();
  }

 private:
  // Held by reference: the handler must outlive every open stream, because Release still calls it.
  EventHandler& cmdHandler;
  const std::uint32_t chanID;
  ev::EventQueuePtr queue;
  util::log::Entry log;
  std::vector<ev::EventPtr> batch;
  // Index of the next event to send. Entries before it have been reset; next == batch.size() means
  // the batch is used up.
  std::size_t next = 0;
  bool queued = false;       // the queue held more after the last take
  std::size_t gathered = 0;  // messages held back by the transport since it last sent
};

}  // namespace

grpc::Status DefaultEventImpl::SubscribeRealtimeLog(const qnex::event::SubscribeRealtimeLogRequest& req,
                                                    std::unique_ptr<LogSource>* source) {
  std::vector<std::uint32_t> deviceIDs(req.deviceids().begin(), req.deviceids().end());
  std::vector<std::uint32_t> eventCodes(req.eventcodes().begin(), req.eventcodes().end());
  // Checked before a channel exists, so this way out has nothing to undo.
  if (auto st = ev::CheckFilterCodes(eventCodes); !st) {
    util::log::Error(st.error().Text());
    return Invalid(st.error());
  }
  auto chanID = cmdHandler.MakeLogChan(deviceIDs, eventCodes, req.queuesize());
  if (!chanID) {
    auto e = util::err::Wrap("Cannot make log channel", chanID.error());
    util::log::Error(e.Text());
    return grpc::Status(grpc::StatusCode::INTERNAL, e.Text());
  }
  const auto log = util::log::WithField("chanID", *chanID);
  // From here on a channel is registered. If it cannot be started it is deleted at once; if it
  // can, the logSource takes over the duty to delete it, and `source` is set only in that case.
  auto queue = cmdHandler.StartRealtimeLog(*chanID);
  if (!queue) {
    (void)cmdHandler.DeleteLogChan(*chanID);
    auto e = util::err::Wrap("Cannot start realtime monitoring", queue.error());
    log.Error(e.Text());
    return grpc::Status(grpc::StatusCode::INTERNAL, e.Text());
  }
  log.Info("Start realtime monitoring");
  *source = std::make_unique<logSource>(cmdHandler, *chanID, std::move(*queue));
  return grpc::Status::OK;
}

}  // namespace relvane::gateway::service::event::impl
