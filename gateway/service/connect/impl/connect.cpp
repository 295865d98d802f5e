/*
 * Answers the connection service's calls by copying each request into the device manager's own
 * types, calling the manager or a command handler, and copying the result back. What can be judged
 * from the request alone is refused first as an invalid argument, so such a refusal leaves nothing
 * changed. Mode and TLS commands go through `devices`, which takes the handler's method and its
 * arguments. The status stream works the other way round: SubscribeStatus makes a source over one
 * queue, the stream pulls messages from it with Take, and Release has to end it.
 */
#include "gateway/service/connect/impl/connect.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "gateway/service/checked.h"
#include "gateway/service/connect/impl/convert.h"
#include "gateway/service/invalid.h"
#include "gateway/service/record_lock.h"
#include "proto/command/config/config.h"
#include "proto/command/conn/conn.h"
#include "proto/command/connectionless/connectionless.h"
#include "proto/crypto/cert/cert.h"
#include "proto/device/status_wait.h"
#include "util/log/log.h"

namespace relvane::gateway::service::connect::impl {

namespace {

namespace devp = proto::device;
namespace cfg = proto::command::config;
namespace conncmd = proto::command::conn;

// Seconds since 1970 in the API's 32 bits (enough until 2106).
std::uint32_t unixSeconds(std::chrono::system_clock::time_point t) {
  // The count is wider than 32 bits, so a time that does not fit, such as one second before 1970
  // (-1), is reported as 0 instead of wrapping to 4294967295.
  return Narrow<std::uint32_t>("time", std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count())
      .value_or(0);
}

// A port the dial can take whole: a wider number would be taken modulo
// 65536 and dial another port.
util::err::Status PortFits(std::int32_t port) { return Fits<std::uint16_t>("port", port); }

}  // namespace

ConnectImpl& GetConnectImpl() {
  static DefaultConnectImpl instance(devp::GetManager(), proto::command::connectionless::GetUDPCmdHandler(),
                                     proto::command::config::GetConfigHandler(),
                                     proto::command::conn::GetConnHandler());
  return instance;
}

// ---- one-shot and automatic connections ----

grpc::Status DefaultConnectImpl::Connect(const qnex::connect::ConnectRequest& req,
                                         qnex::connect::ConnectResponse* resp) {
  // Checked before the port is copied: 70000 would otherwise reach the dial as 70000 - 65536 =
  // 4464.
  if (auto st = PortFits(req.connectinfo().port()); !st) return DeviceCall::InvalidArgument(st.error());
  devp::ConnectInfo info;
  info.IPAddr = req.connectinfo().ipaddr();
  info.Port = req.connectinfo().port();
  info.UseSSL = req.connectinfo().usessl();
  auto id = devMgr.Connect(info);
  if (!id) return grpc::Status(grpc::StatusCode::UNAVAILABLE, id.error().Text());
  resp->set_deviceid(*id);
  return grpc::Status::OK;
}

grpc::Status DefaultConnectImpl::AddAsyncConnection(const qnex::connect::AddAsyncConnectionRequest& req,
                                                    qnex::connect::AddAsyncConnectionResponse*) {
  // Every entry is checked before any is kept; of two different entries for
  // one device only the last would be kept.
  for (const auto& c : req.connectinfos())
    if (auto st = PortFits(c.port()); !st) return DeviceCall::InvalidArgument(st.error());
  // The first lambda gives the key, the second says when two entries with one key are the same.
  // Device 7 listed twice with port 5000 passes as a plain repeat; listed with 5000 and then 5001
  // it is refused.
  if (auto st = NamedOnce(
          "Device", req.connectinfos(), [](const auto& c) { return c.deviceid(); },
          [](const auto& a, const auto& b) {
            return a.ipaddr() == b.ipaddr() && a.port() == b.port() && a.usessl() == b.usessl();
          });
      !st)
    return DeviceCall::InvalidArgument(st.error());
  std::vector<devp::AsyncConnectInfo> infos;
  infos.reserve(static_cast<std::size_t>(req.connectinfos_size()));
  for (const auto& c : req.connectinfos()) {
    devp::AsyncConnectInfo info;
    info.DeviceID = c.deviceid();
    info.IPAddr = c.ipaddr();
    info.Port = c.port();
    info.UseSSL = c.usessl();
    infos.push_back(std::move(info));
  }
  if (auto st = devMgr.AddAsyncConnection(infos); !st) {
    return grpc::Status(grpc::StatusCode::INTERNAL, st.error().Text());
  }
  return grpc::Status::OK;
}

grpc::Status DefaultConnectImpl::DeleteAsyncConnection(const qnex::connect::DeleteAsyncConnectionRequest& req,
                                                       qnex::connect::DeleteAsyncConnectionResponse*) {
  std::vector<std::uint32_t> ids(req.deviceids().begin(), req.deviceids().end());
  if (auto st = devMgr.DeleteAsyncConnection(ids); !st) {
    return grpc::Status(grpc::StatusCode::INTERNAL, st.error().Text());
  }
  return grpc::Status::OK;
}

// ---- accept filter and pending list ----

grpc::Status DefaultConnectImpl::SetAcceptFilter(const qnex::connect::SetAcceptFilterRequest& req,
                                                 qnex::connect::SetAcceptFilterResponse*) {
  // Built from the request alone: a list the client leaves out arrives empty here, and nothing is
  // merged in from the filter now in force.
  devp::AcceptFilter filter;
  const auto& f = req.filter();
  filter.AllowAll = f.allowall();
  filter.DeviceIDs.assign(f.deviceids().begin(), f.deviceids().end());
  filter.IPAddrs.assign(f.ipaddrs().begin(), f.ipaddrs().end());
  filter.SubnetMasks.assign(f.subnetmasks().begin(), f.subnetmasks().end());
  if (auto st = devMgr.SetAcceptFilter(filter); !st) {
    return grpc::Status(grpc::StatusCode::INTERNAL, st.error().Text());
  }
  return grpc::Status::OK;
}

grpc::Status DefaultConnectImpl::GetAcceptFilter(const qnex::connect::GetAcceptFilterRequest&,
                                                 qnex::connect::GetAcceptFilterResponse* resp) {
  auto filter = devMgr.GetAcceptFilter();
  auto* f = resp->mutable_filter();
  f->set_allowall(filter.AllowAll);
  for (auto id : filter.DeviceIDs) f->add_deviceids(id);
  for (auto& ip : filter.IPAddrs) f->add_ipaddrs(ip);
  for (auto& mask : filter.SubnetMasks) f->add_subnetmasks(mask);
  return grpc::Status::OK;
}

grpc::Status DefaultConnectImpl::GetPendingList(const qnex::connect::GetPendingListRequest&,
                                                qnex::connect::GetPendingListResponse* resp) {
  for (const auto& p : devMgr.GetPendingList()) {
    auto* info = resp->add_deviceinfos();
    info->set_deviceid(p.DeviceID);
    info->set_type(static_cast<qnex::device::Type>(p.Type));
    info->set_ipaddr(p.IPAddr);
    info->set_lasttry(unixSeconds(p.LastTryTime));
  }
  return grpc::Status::OK;
}

// ---- device list and disconnection ----

grpc::Status DefaultConnectImpl::GetDeviceList(const qnex::connect::GetDeviceListRequest&,
                                               qnex::connect::GetDeviceListResponse* resp) {
  for (const auto& d : devMgr.GetDeviceList()) {
    auto* info = resp->add_deviceinfos();
    info->set_deviceid(d.DeviceID);
    info->set_type(static_cast<qnex::device::Type>(d.Type));
    // Mode, type and status are passed on by number, without a table between the two sets of
    // enums, so both sides have to keep the same numbers.
    info->set_connectionmode(static_cast<qnex::connect::ConnectionMode>(d.ConnectionMode));
    info->set_ipaddr(d.IPAddr);
    info->set_port(d.Port);
    info->set_status(static_cast<qnex::connect::Status>(d.Status));
    info->set_autoreconnect(d.AutoReconnect);
    info->set_usessl(d.UseSSL);
  }
  return grpc::Status::OK;
}

grpc::Status DefaultConnectImpl::Disconnect(const qnex::connect::DisconnectRequest& req,
                                            qnex::connect::DisconnectResponse*) {
  // No result is taken back, so the client gets OK whether or not the listed devices were
  // connected.
  devMgr.Disconnect(std::vector<std::uint32_t>(req.deviceids().begin(), req.deviceids().end()));
  return grpc::Status::OK;
}

grpc::Status DefaultConnectImpl::DisconnectAll(const qnex::connect::DisconnectAllRequest&,
                                               qnex::connect::DisconnectAllResponse*) {
  devMgr.DisconnectAll();
  return grpc::Status::OK;
}

// ---- search ----

grpc::Status DefaultConnectImpl::SearchDevice(const qnex::connect::SearchDeviceRequest& req,
                                              qnex::connect::SearchDeviceResponse* resp) {
  auto found = udpCmdHandler.SearchDevice(req.timeout());
  if (!found) return grpc::Status(grpc::StatusCode::INTERNAL, found.error().Text());
  // A search that ran and found nobody is kept apart from one that failed: NOT_FOUND against
  // INTERNAL.
  if (found->empty()) return grpc::Status(grpc::StatusCode::NOT_FOUND, "No device found in the subnet");
  for (const auto& info : *found) *resp->add_deviceinfos() = convertSearchInfo(info);
  return grpc::Status::OK;
}

// ---- slave devices ----

grpc::Status DefaultConnectImpl::GetSlaveDevice(const qnex::connect::GetSlaveDeviceRequest&,
                                                qnex::connect::GetSlaveDeviceResponse* resp) {
  for (const auto& s : devMgr.GetAllSlave()) {
    auto* info = resp->add_slavedeviceinfos();
    info->set_deviceid(s.DeviceID);
    for (auto id : s.RS485SlaveIDs) info->add_rs485slavedeviceids(id);
    for (auto id : s.WiegandSlaveIDs) info->add_wiegandslavedeviceids(id);
  }
  return grpc::Status::OK;
}

grpc::Status DefaultConnectImpl::SetSlaveDevice(const qnex::connect::SetSlaveDeviceRequest& req,
                                                qnex::connect::SetSlaveDeviceResponse*) {
  // One entry per parent: of two different ones only the last would be kept.
  if (auto st = NamedOnce(
          "Parent device", req.slavedeviceinfos(), [](const auto& s) { return s.deviceid(); },
          [](const auto& a, const auto& b) {
            // The order of the slaves counts: for one parent, 1, 2 and then 2, 1 are different
            // entries and refused, while an exact repeat passes.
            return std::ranges::equal(a.rs485slavedeviceids(), b.rs485slavedeviceids()) &&
                   std::ranges::equal(a.wiegandslavedeviceids(), b.wiegandslavedeviceids());
          });
      !st)
    return DeviceCall::InvalidArgument(st.error());
  std::vector<devp::SlaveInfo> infos;
  for (const auto& s : req.slavedeviceinfos()) {
    devp::SlaveInfo info;
    info.DeviceID = s.deviceid();
    info.RS485SlaveIDs.assign(s.rs485slavedeviceids().begin(), s.rs485slavedeviceids().end());
    info.WiegandSlaveIDs.assign(s.wiegandslavedeviceids().begin(), s.wiegandslavedeviceids().end());
    infos.push_back(std::move(info));
  }
  // A slave has one parent: its writes travel on that parent's link.
  if (auto st = devp::OneParentEach(infos); !st) return DeviceCall::InvalidArgument(st.error());
  if (auto st = devMgr.ReplaceAllSlave(infos); !st) return SlaveHeld(st.error());
  return grpc::Status::OK;
}

// ---- connection mode and TLS ----

namespace {

// The mode as the device's byte holds it; for DEVICE_TO_SERVER also the
// gateway's address as the device is to get it, refused when the configured
// one does not fit the device's field (nothing is sent).
util::err::Result<std::uint8_t> ConnectionMode(qnex::connect::ConnectionMode requested) {
  // Narrowed before the comparison below: a requested 256 is refused here, where a plain cast
  // would make it 0 and ask for another mode.
  auto mode = Narrow<std::uint8_t>("connectionMode", requested);
  if (!mode) return mode;
  if (*mode == cfg::DEVICE_TO_SERVER) {
    // Only the success of the lookup matters; the address itself is dropped, since the command
    // that follows gets just the mode.
    if (auto addr = cfg::ConfiguredServerAddress(); !addr) return util::err::Fail(addr.error());
  }
  return mode;
}

}  // namespace

grpc::Status DefaultConnectImpl::SetConnectionMode(const qnex::connect::SetConnectionModeRequest& req,
                                                   qnex::connect::SetConnectionModeResponse*) {
  // Judged before the lock is asked for, so a bad request neither waits for other writers nor
  // holds them up.
  auto mode = ConnectionMode(req.connectionmode());
  if (!mode) return DeviceCall::InvalidArgument(mode.error());
  // The mode is changed in the IP records read back from the device: no
  // other write of them may land in between.
  auto held = GetRecordLocks().Lock(req.deviceid(), RecordKind::kIP);
  // The lock lives in `held` until the function returns, which is after Run has finished; a lock
  // taken and dropped inside this test would not cover the write.
  if (!held) return LockFailed(held.error());
  return devices.Run(req.deviceid(), configCmdHandler, &cfg::ConfigHandler::SetConnectionMode, *mode);
}

grpc::Status DefaultConnectImpl::SetConnectionModeMulti(const qnex::connect::SetConnectionModeMultiRequest& req,
                                                        qnex::connect::SetConnectionModeMultiResponse* resp) {
  auto mode = ConnectionMode(req.connectionmode());
  if (!mode) return DeviceCall::InvalidArgument(mode.error());
  // Needs a name: an unnamed object would be destroyed at the end of this line, before Multi sends
  // anything. As a local it lasts until Multi has returned.
  LockEach writes(GetRecordLocks(), {RecordKind::kIP});
  return devices.Multi(req, resp, configCmdHandler, &cfg::ConfigHandler::SetConnectionModeMulti, *mode);
}

grpc::Status DefaultConnectImpl::EnableSSL(const qnex::connect::EnableSSLRequest& req,
                                           qnex::connect::EnableSSLResponse*) {
  // TLS is turned on by giving the device the root certificate, which is asked for on each call;
  // the request only names the device.
  return devices.Run(req.deviceid(), connCmdHandler, &conncmd::ConnHandler::SetRootCA, proto::crypto::cert::GetRootCA());
}

grpc::Status DefaultConnectImpl::EnableSSLMulti(const qnex::connect::EnableSSLMultiRequest& req,
                                                qnex::connect::EnableSSLMultiResponse* resp) {
  return devices.Multi(req, resp, connCmdHandler, &conncmd::ConnHandler::SetRootCAMulti,
                       proto::crypto::cert::GetRootCA());
}

grpc::Status DefaultConnectImpl::DisableSSL(const qnex::connect::DisableSSLRequest& req,
                                            qnex::connect::DisableSSLResponse*) {
  return devices.Run(req.deviceid(), connCmdHandler, &conncmd::ConnHandler::DelRootCA);
}

grpc::Status DefaultConnectImpl::DisableSSLMulti(const qnex::connect::DisableSSLMultiRequest& req,
                                                 qnex::connect::DisableSSLMultiResponse* resp) {
  return devices.Multi(req, resp, connCmdHandler, &conncmd::ConnHandler::DelRootCAMulti);
}

// ---- status stream ----

namespace {

// One subscriber's queue of status changes. When the queue is empty the
// next change is handed to the stream on the publishing thread, which then
// wakes the stream (its next write starts on the streams' thread); every way
// out gives the queue back to the manager.
class statusSource final : public StatusSource {
 public:
  statusSource(devp::DeviceManager& devMgr, devp::StatusChan ch)
      : devMgr(devMgr), ch(std::move(ch)), handed(std::make_shared<Handed>()) {}

  // Looks in two places in order: first the change handed over while the stream waited, then the
  // queue. The handed change came before those queued after it, so this keeps the order of
  // publishing. With neither, a callback is left with TakeOrWait and kWait is returned; `wake`
  // then leads to a new Take, which finds the change in `handed`.
  Next Take(qnex::connect::StatusChange& msg, bool& more, std::function<void()> wake) override {
    devp::StatusChangePtr change;
    {
      // The publishing thread writes the same field, so taking the change and clearing it happen
      // under one lock; the slot has to be empty afterwards, or the next Take would send the same
      // change again.
      std::lock_guard lock(handed->mu);
      change = std::move(handed->change);
      handed->change = nullptr;
    }
    if (!change) {
      // The callback holds its own share of `handed` and does not capture `this`, so it touches no
      // freed memory if it runs after the source is destroyed.
      auto got = devp::TakeOrWait(ch, change, [handed = handed, wake = std::move(wake)](devp::StatusChangePtr c) {
        {
          std::lock_guard lock(handed->mu);
          handed->change = std::move(c);
        }
        // Called after the change is stored and the lock released: a Take woken earlier would find
        // nothing, and one started while the lock was held would have to wait for it.
        wake();
      });
      // By now the callback may already have run on another thread, so neither `msg` nor the
      // handed change is touched on this way out.
      if (got == devp::StatusTake::kWait) return Next::kWait;
    }
    msg.Clear();
    msg.set_deviceid(change->DeviceID);
    msg.set_status(static_cast<qnex::connect::Status>(change->Status));
    msg.set_timestamp(unixSeconds(change->Timestamp));
    // Read after the change was taken off, so it counts what is left: with two queued, the first
    // Take gives true and the second false, if nothing is published in between.
    more = ch->Size() > 0;
    return Next::kMessage;
  }
  grpc::Status Ended() override {
    util::log::Warn("Subscription is stopped");
    return grpc::Status::OK;
  }
  grpc::Status Cancelled() override {
    util::log::Info("The client has ended the status subscription");
    return grpc::Status(grpc::StatusCode::CANCELLED, "The client has cancelled the status subscription");
  }
  grpc::Status WriteFailed() override {
    auto e = util::err::Wrap("Cannot send the status change", util::err::Error("the stream is closed"));
    util::log::Error(e.Text());
    return grpc::Status(grpc::StatusCode::INTERNAL, e.Text());
  }
  void Release() override {
    // The wait is withdrawn before the queue goes back, since a callback still registered holds
    // the stream's `wake`. The class has no destructor that does this, so a source dropped without
    // Release would leave its subscription with the manager.
    devp::ForgetWait(ch);
    devMgr.Unsubscribe(ch);
  }

 private:
  // A change handed over while the stream waited, until the stream takes it.
  struct Handed {
    // Guards `change`, which the publishing thread writes and the stream's thread takes.
    std::mutex mu;
    devp::StatusChangePtr change;
  };
  devp::DeviceManager& devMgr;
  devp::StatusChan ch;
  // Shared with the callback left in TakeOrWait, which may outlive this object.
  std::shared_ptr<Handed> handed;
};

}  // namespace

grpc::Status DefaultConnectImpl::SubscribeStatus(const qnex::connect::SubscribeStatusRequest& req,
                                                 std::unique_ptr<StatusSource>* source) {
  // Subscribing comes first, so when it is refused `source` stays untouched and there is nothing
  // to release. After it succeeds, giving the queue back is the source's duty.
  auto ch = devMgr.Subscribe(req.queuesize());
  if (!ch) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, ch.error().Text());
  util::log::Info("Start status subscription");
  *source = std::make_unique<statusSource>(devMgr, std::move(*ch));
  return grpc::Status::OK;
}

}  // namespace relvane::gateway::service::connect::impl
