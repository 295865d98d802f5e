/*
 * Routes the master's connection commands: those with a row go to the connect implementation,
 * while a status subscription is carried out here. It takes a queue from the device manager,
 * builds a relay that turns queued changes into messages for the master, ties the relay to the
 * session the command came on, and then starts it. The reply gives the channel identifier that
 * each message carries too. An exit between subscribing and starting has to give the queue back.
 */
#include "gateway/master/command/domains.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "gateway/master/command/relay.h"
#include "gateway/master/command/session.h"
#include "gateway/master/response/response.h"
#include "gateway/service/connect/impl/connect_impl.h"
#include "proto/device/manager.h"
#include "service/connect/connect.impl.pb.h"
#include "util/log/log.h"

namespace relvane::gateway::master::command::connect {

namespace {

namespace dev = proto::device;
namespace log = util::log;

// SubscribeStatus has no row because it has a route of its own, which Init looks for before it
// looks at the rows.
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
constexpr char kStatusChanMethod[] = "/qnex.master.Master/InitDeviceStatusChan";

qnex::connect::StatusChange convert(const dev::StatusChange& c) {
  qnex::connect::StatusChange out;
  out.set_deviceid(c.DeviceID);
  // The status is carried over by number, so the two enums must keep the same values.
  out.set_status(static_cast<qnex::connect::Status>(static_cast<int>(c.Status)));
  // Fractions of a second are dropped: a change 1700000000.9 s after the clock's epoch is sent as
  // 1700000000.
  out.set_timestamp(static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(c.Timestamp.time_since_epoch()).count()));
  return out;
}

using StatusRelay = Relay<qnex::master::DeviceStatus, qnex::master::InitDeviceStatusChanResponse>;

CommandResponse subscribeStatus(const CommandRequest& cmd) {
  qnex::connect::SubscribeStatusRequest req;
  auto reply = GetCommandResponse(cmd, &req);
  // A response that is already set is the final answer, so nothing is subscribed.
  if (reply.has_response()) return reply;
  auto& devMgr = dev::GetManager();
  // The relay takes changes when it looks, never waiting for one, so a
  // queue of 0 (which takes a change only while its reader waits) gets the
  // one place a waiting reader gave it.
  auto queue = devMgr.Subscribe(req.queuesize() == 0 ? 1 : req.queuesize());
  if (!queue) {
    *reply.mutable_response() = GetErrorResponse(kCodeInternal, kStreamText, queue.error().Text());
    return reply;
  }
  // The session the command came on: once it has ended, nothing opens.
  auto session = SessionScope::Current();
  auto channel = session ? session->Channel() : nullptr;
  if (!channel) {
    // From here on the device manager knows the queue, so an early return has to unsubscribe it.
    devMgr.Unsubscribe(*queue);
    *reply.mutable_response() = GetErrorResponse(kCodeInternal, kStreamText, "no session with the master");
    return reply;
  }
  auto chanID = NewChanID();
  // The relay's callbacks are made before the session has given an identifier, so they share this
  // slot, which is filled later. It stays empty if OnEnd fails, and then there is nothing to
  // forget.
  auto slot = std::make_shared<std::optional<std::uint64_t>>();
  auto relay = StatusRelay::Make({
      .take =
          [q = *queue, chanID](bool& closed) -> std::optional<qnex::master::DeviceStatus> {
            auto change = q->TryPop();
            if (!change) {
              // Closed is reported only when the queue is empty as well, so changes queued before
              // the close are still sent.
              closed = q->Closed() && q->Size() == 0;
              return std::nullopt;
            }
            qnex::master::DeviceStatus msg;
            msg.set_masterchanid(chanID);
            *msg.mutable_status() = convert(**change);
            return msg;
          },
      .ended =
          [q = *queue, &devMgr, chanID](RelayEnd why) {
            auto entry = log::WithField("statusChanID", chanID);
            if (why == RelayEnd::kWriteFailed) {
              entry.Error("Cannot send the status via gateway");
            } else if (why == RelayEnd::kMasterEnded) {
              // The master's choice, not a failure.
              entry.Info("The master has ended the status relay");
            } else {
              entry.Warn("Status monitoring is stopped by server");
            }
            devMgr.Unsubscribe(q);
            q->Close();
          },
      .gone =
          [session, slot] {
            if (*slot) session->Forget(**slot);
          },
  });
  // The relay's gone callback holds the session, so the session's callbacks hold the relay weakly;
  // strong pointers both ways would keep the two alive through each other.
  std::weak_ptr<StatusRelay> weak = relay;
  auto id = session->OnEnd(
      [q = *queue, &devMgr, weak] {
        devMgr.Unsubscribe(q);
        q->Close();
        if (auto r = weak.lock()) r->Stop();
      },
      [weak] {
        if (auto r = weak.lock()) r->Pump();
      });
  // The session can end after its channel was fetched above. The relay has not been started then,
  // so it is abandoned and the queue given back.
  if (!id) {
    devMgr.Unsubscribe(*queue);
    relay->Abandon();
    *reply.mutable_response() = GetErrorResponse(kCodeInternal, kStreamText, id.error().Text());
    return reply;
  }
  *slot = *id;
  log::WithField("statusChanID", chanID).Info("Start handling device status");
  // Started last, once the session has the callbacks that stop and pump the relay.
  relay->Start(channel, kStatusChanMethod);
  qnex::connect::SubscribeStatusResponse out;
  // The same identifier is set in each status message, which lets the master match the stream to
  // this reply.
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
