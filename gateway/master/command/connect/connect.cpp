#include "gateway/master/command/domains.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "gateway/master/command/session.h"
#include "gateway/master/response/response.h"
#include "gateway/service/connect/impl/connect.h"
#include "proto/device/manager.h"
#include "service/connect/connect.svc.pb.h"
#include "util/log/log.h"

namespace relvane::gateway::master::command::connect {

namespace {

namespace dev = proto::device;
namespace log = util::log;

constexpr Row kRows[] = {
    {"GetDeviceList", "Cannot get device list"},
    {"Connect", "Cannot connect"},
    {"Disconnect", "Cannot disconnect"},
    {"DisconnectAll", "Cannot disconnect all"},
    {"AddAsyncConnection", "Cannot add async connection"},
    {"DeleteAsyncConnection", "Cannot delete async connection"},
    {"SetAcceptFilter", "Cannot set accept filter"},
    {"GetAcceptFilter", "Cannot get accept filter"},
    {"GetPendingList", "Cannot get pending list"},
    {"SearchDevice", "Cannot search device list"},
    {"GetSlaveDevice", "Cannot get slave device"},
    {"SetSlaveDevice", "Cannot set slave device"},
    {"SetConnectionMode", "Cannot set connection mode"},
    {"SetConnectionModeMulti", "Cannot set connection mode multi"},
    {"EnableSSL", "Cannot enable SSL"},
    {"EnableSSLMulti", "Cannot enable SSL multi"},
    {"DisableSSL", "Cannot disable SSL"},
    {"DisableSSLMulti", "Cannot disable SSL multi"},
};

constexpr char kStreamText[] = "Cannot get device status stream";

qnex::connect::StatusChange convert(const dev::StatusChange& c) {
  qnex::connect::StatusChange out;
  out.set_deviceid(c.DeviceID);
  out.set_status(static_cast<qnex::connect::Status>(static_cast<int>(c.Status)));
  out.set_timestamp(static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(c.Timestamp.time_since_epoch()).count()));
  return out;
}

// Forwards the status changes of one subscription to the master until a
// send fails or the queue is closed (by the session's end among others).
void handleDeviceStatus(std::shared_ptr<RelayStream<qnex::master::DeviceStatus>> stream, dev::StatusChan queue, std::string chanID, std::shared_ptr<MasterSession> session,
                        std::uint64_t stopID) {
  auto entry = log::WithField("statusChanID", chanID);
  entry.Info("Start handling device status");
  while (true) {
    dev::StatusChangePtr change;
    auto got = queue->PopFor(std::chrono::seconds(1), change);
    if (got == dev::StatusQueue::Wait::kTimeout) continue;
    if (got == dev::StatusQueue::Wait::kClosed) {
      entry.Warn("Status monitoring is stopped by server");
      break;
    }
    qnex::master::DeviceStatus msg;
    msg.set_masterchanid(chanID);
    *msg.mutable_status() = convert(*change);
    if (!stream->Write(msg)) {
      entry.Error("Cannot send the status via gateway");
      dev::GetManager().Unsubscribe(queue);
      break;
    }
  }
  session->Forget(stopID);
}

CommandResponse subscribeStatus(const CommandRequest& cmd) {
  qnex::connect::SubscribeStatusRequest req;
  auto reply = GetCommandResponse(cmd, &req);
  if (reply.has_response()) return reply;
  auto& devMgr = dev::GetManager();
  auto queue = devMgr.Subscribe(req.queuesize());
  if (!queue) {
    *reply.mutable_response() = GetErrorResponse(kCodeInternal, kStreamText, queue.error().Text());
    return reply;
  }
  auto session = GetMasterClient();
  auto stub = session ? session->Stub() : nullptr;
  auto stopID = stub ? session->OnEnd([q = *queue, &devMgr] {
    devMgr.Unsubscribe(q);
    q->Close();
  })
                     : std::nullopt;
  if (!stopID) {
    devMgr.Unsubscribe(*queue);
    *reply.mutable_response() = GetErrorResponse(kCodeInternal, kStreamText, "no session with the master");
    return reply;
  }
  auto chanID = NewChanID();
  auto stream = RelayStream<qnex::master::DeviceStatus>::Open(
      stub, &qnex::master::Master::StubInterface::InitDeviceStatusChan);
  std::thread(handleDeviceStatus, stream, *queue, chanID, session, *stopID).detach();
  qnex::connect::SubscribeStatusResponse out;
  out.set_statuschanid(chanID);
  *reply.mutable_response() = GetResponse(&out);
  return reply;
}

}  // namespace

Domain GetDomain() {
  return MakeDomain<qnex::connect::ConnectCalls>(service::connect::impl::GetConnectImpl(), {kRows},
                                                 {{"SubscribeStatus", subscribeStatus}});
}

}  // namespace relvane::gateway::master::command::connect
