#include "gateway/service/event/impl/event.h"

#include <chrono>
#include <thread>
#include <vector>

#include "gateway/service/checked.h"
#include "gateway/service/event/impl/convert.h"
#include "proto/command/config/config.h"
#include "util/log/log.h"

namespace relvane::gateway::service::event::impl {

namespace ev = proto::command::event;
using proto::command::event::EventHandler;
using Conn = DeviceCall::Conn;
using ConnTable = DeviceCall::ConnTable;

DefaultEventImpl& GetEventImpl() {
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
  resp->mutable_events()->Reserve(Narrow<int>("events", events->size()).value_or(0));
  for (const auto& e : *events) FillEventLog(e, 0, resp->add_events());
  return grpc::Status::OK;
}

grpc::Status DefaultEventImpl::GetLogWithFilter(const qnex::event::GetLogWithFilterRequest& req,
                                                qnex::event::GetLogWithFilterResponse* resp) {
  std::vector<ev::data::VL2EventFilter> filters;
  filters.reserve(static_cast<std::size_t>(req.filters_size()));
  for (const auto& f : req.filters()) {
    auto filter = ConvertToVL2EventFilter(f);
    if (!filter) return DeviceCall::InvalidArgument(filter.error());
    filters.push_back(*filter);
  }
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
  auto config = devices.Get(req.deviceid(), configHandler, &proto::command::config::ConfigHandler::GetEventConfig);
  if (!config) return config.error();
  ConvertToImageFilters(*config, resp->mutable_filters());
  return grpc::Status::OK;
}

grpc::Status DefaultEventImpl::SetImageFilter(const qnex::event::SetImageFilterRequest& req,
                                              qnex::event::SetImageFilterResponse*) {
  if (auto st = validateImageFilter(req.filters()); !st) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, st.error().Text());
  }
  auto config = ConvertToVL2EventConfig(req.filters());
  if (!config) return DeviceCall::InvalidArgument(config.error());
  return devices.Run(req.deviceid(), configHandler, &proto::command::config::ConfigHandler::SetEventConfig, *config);
}

grpc::Status DefaultEventImpl::SetImageFilterMulti(const qnex::event::SetImageFilterMultiRequest& req,
                                                   qnex::event::SetImageFilterMultiResponse* resp) {
  if (auto st = validateImageFilter(req.filters()); !st) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, st.error().Text());
  }
  auto config = ConvertToVL2EventConfig(req.filters());
  if (!config) return DeviceCall::InvalidArgument(config.error());
  return devices.Multi(req, resp, configHandler, &proto::command::config::ConfigHandler::SetEventConfigMulti, *config);
}

// ---- the real-time stream ----

grpc::Status DefaultEventImpl::SubscribeRealtimeLog(const qnex::event::SubscribeRealtimeLogRequest& req,
                                                    LogStream* stream) {
  std::vector<std::uint32_t> deviceIDs(req.deviceids().begin(), req.deviceids().end());
  std::vector<std::uint32_t> eventCodes(req.eventcodes().begin(), req.eventcodes().end());
  auto chanID = cmdHandler.MakeLogChan(deviceIDs, eventCodes, req.queuesize());
  if (!chanID) {
    auto e = util::err::Wrap("Cannot make log channel", chanID.error());
    util::log::Error(e.Text());
    return grpc::Status(grpc::StatusCode::INTERNAL, e.Text());
  }
  const auto log = util::log::WithField("chanID", *chanID);
  // Every way out leaves no channel behind; a channel deleted elsewhere
  // makes both calls fail, which changes nothing.
  auto release = [&] {
    (void)cmdHandler.StopRealtimeLog(*chanID);
    (void)cmdHandler.DeleteLogChan(*chanID);
  };
  auto queue = cmdHandler.StartRealtimeLog(*chanID);
  if (!queue) {
    (void)cmdHandler.DeleteLogChan(*chanID);
    auto e = util::err::Wrap("Cannot start realtime monitoring", queue.error());
    log.Error(e.Text());
    return grpc::Status(grpc::StatusCode::INTERNAL, e.Text());
  }
  log.Info("Start realtime monitoring");
  stream->Started();

  // Events are taken in batches and written back to back; the wait is cut
  // short now and then to see whether the client has gone, so a quiet
  // subscription does not outlive its client. Under a steady flow a short
  // pause after a batch lets the next events gather, so they go out together
  // instead of waking this thread and the transport for each one.
  constexpr auto kPoll = std::chrono::milliseconds(200);
  constexpr auto kLinger = std::chrono::milliseconds(1);
  constexpr std::size_t kBatch = 256;
  std::vector<ev::EventPtr> batch;
  batch.reserve(kBatch);
  qnex::event::EventLog msg;
  for (;;) {
    batch.clear();
    switch ((*queue)->PopFor(kPoll, batch, kBatch)) {
      case ev::EventQueue::Wait::kClosed: {
        const char* text = "Cannot receive an event. Close the log channel";
        log.Error(text);
        release();
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, text);
      }
      case ev::EventQueue::Wait::kTimeout:
        if (stream->Cancelled()) {
          log.Info("The client has ended the realtime monitoring");
          release();
          return grpc::Status(grpc::StatusCode::CANCELLED, "The client has cancelled the subscription");
        }
        continue;
      case ev::EventQueue::Wait::kValue:
        break;
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      FillEventLog(batch[i]->Event, batch[i]->Temperature, &msg);
      if (!stream->Write(msg, i + 1 < batch.size())) {
        auto e = util::err::Wrap("Cannot send the event. Close the log channel",
                                 util::err::Error("the stream is closed"));
        log.Error(e.Text());
        release();
        return grpc::Status(grpc::StatusCode::ABORTED, e.Text());
      }
    }
    if (batch.size() < kBatch) std::this_thread::sleep_for(kLinger);
  }
}

}  // namespace relvane::gateway::service::event::impl
