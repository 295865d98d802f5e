#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "proto/device/manager.h"
#include "proto/settings/settings.h"
#include "util/conv/quote.h"
#include "util/log/log.h"
#include "util/thread/name.h"
#include "util/thread/start.h"

namespace relvane::proto::device {

using util::err::Ok;
using util::err::Status;
namespace log = util::log;

namespace {
log::Entry DevLog(std::uint32_t id) { return log::WithField("devID", id); }
}  // namespace

Status DefaultDeviceManager::AddAsyncConnection(const std::vector<AsyncConnectInfo>& infos) {
  {
    std::unique_lock lock(mapMu_);
    for (const auto& item : infos) {
      DeviceInfo dev;
      dev.DeviceID = item.DeviceID;
      dev.Type = data::Type::UNDEFINED;
      dev.ConnectionMode = kServerToDevice;
      dev.IPAddr = item.IPAddr;
      dev.Port = item.Port;
      dev.Status = data::Status::DISCONNECTED;
      dev.AutoReconnect = true;
      dev.UseSSL = item.UseSSL;
      if (log::Enabled(log::Level::Trace)) DevLog(dev.DeviceID).Trace(fmt::format("Add async connection: {:+}", dev));
      if (deviceMap_.contains(dev.DeviceID)) {
        if (log::Enabled(log::Level::Trace))
          DevLog(dev.DeviceID).Trace(fmt::format("Delete the existing connection first {:+}", dev));
        connHandler_.DeleteByID(dev.DeviceID);
      }
      deviceMap_[dev.DeviceID] = dev;
    }
    WakeReconnect();
  }
  return Ok();
}

Status DefaultDeviceManager::DeleteAsyncConnection(const std::vector<std::uint32_t>& deviceIDs) {
  std::unique_lock lock(mapMu_);
  for (auto id : deviceIDs) {
    auto it = deviceMap_.find(id);
    if (it == deviceMap_.end() || !it->second.IsAsyncConnection()) continue;
    connHandler_.DeleteByID(id);
    deviceMap_.erase(it);
  }
  return Ok();
}

void DefaultDeviceManager::WakeReconnect() {
  {
    std::lock_guard lock(notifyMu_);
    notifyPending_ = true;
  }
  notifyCv_.notify_all();
}

void DefaultDeviceManager::StartReconnect() {
  std::call_once(reconnectOnce_, [this] {
    reconnectThread_ = util::thread::StartOrExit(
        [this, stop = reconnectStop_.get_token()] {
          util::thread::SetName("reconnect");
          ReconnectHandler(stop);
        },
        "reconnect");
  });
}

void DefaultDeviceManager::ReconnectHandler(std::stop_token stop) {
  while (!stop.stop_requested()) {
    const auto interval = std::max(settings::GetServerConfig().ReconnectInterval.load(), kMinReconnectIntervalMs);
    bool woken = false;
    {
      std::unique_lock lock(notifyMu_);
      woken = notifyCv_.wait_for(lock, stop, std::chrono::milliseconds(interval), [&] { return notifyPending_; });
      if (stop.stop_requested()) return;
      notifyPending_ = false;
    }
    if (woken) {
      log::Trace("Reconnection is started manually");
    } else {
      log::Trace(fmt::format("Reconnection is started automatically in {} msec", interval));
    }

    // The targets are collected under the read lock and dialled without it:
    // a dial only starts there, and every attempt ends on its own.
    struct Target {
      std::uint32_t id;
      std::string addr;
      bool useSSL;
    };
    std::vector<Target> targets;
    {
      std::shared_lock lock(mapMu_);
      std::lock_guard alock(attemptMu_);
      for (const auto& [id, dev] : deviceMap_) {
        if (!dev.IsAsyncConnection() || dev.IsConnected()) continue;
        // An attempt still running for this entry is not doubled.
        if (!attempting_.insert(id).second) continue;
        targets.push_back({id, fmt::format("{}:{}", dev.IPAddr, dev.Port), dev.UseSSL});
      }
    }
    for (const auto& t : targets) ReconnectDevice(t.id, t.addr, t.useSSL);
  }
}

void DefaultDeviceManager::ReconnectDevice(std::uint32_t deviceID, const std::string& addr, bool useSSL) {
  if (log::Enabled(log::Level::Trace))
    DevLog(deviceID).Trace(fmt::format("Trying to reconnect to {} {}", util::conv::QuoteAddress(addr), useSSL));
  connectHandler_.Start({addr, useSSL, deviceID}, [this, deviceID, addr, useSSL](util::err::Result<connect::Linked> r) {
    FinishAttempt(deviceID, addr, useSSL, std::move(r));
  });
}

void DefaultDeviceManager::FinishAttempt(std::uint32_t deviceID, const std::string& addr, bool useSSL,
                                         util::err::Result<connect::Linked> linked) {
  if (linked && linked->Info.ID != deviceID) {
    // Another device answers at this address: that is no reconnection of
    // this entry. Exactly its link is dropped and the attempt counts as
    // failed.
    auto e = util::err::Errorf("Cannot reconnect: device at {} announced ID {}", util::conv::QuoteAddress(addr),
                               linked->Info.ID);
    DevLog(deviceID).Error(e.Text());
    if (linked->Conn) connHandler_.Delete(linked->Conn);
    linked = util::err::Fail(e);
  }

  {
    TableLock lock(*this);
    data::Status status;
    if (!linked) {
      status = useSSL ? data::Status::TLS_CANNOT_CONNECT : data::Status::TCP_CANNOT_CONNECT;
    } else if (!HasLiveConn(deviceID)) {
      // The link ended again before its success was recorded; leave the entry
      // disconnected so that the next pass dials it again.
      status = data::Status::DISCONNECTED;
    } else {
      status = useSSL ? data::Status::TLS_CONNECTED : data::Status::TCP_CONNECTED;
    }
    (void)SetDeviceStatusLocked(deviceID, status);
  }
  {
    std::lock_guard alock(attemptMu_);
    attempting_.erase(deviceID);
  }
  attemptCv_.notify_all();
}

bool DefaultDeviceManager::HasLiveConn(std::uint32_t deviceID) {
  return !connHandler_.GetConns({deviceID}).Conns.empty();
}

void DefaultDeviceManager::StartConnEventTask() {
  std::call_once(eventOnce_, [this] {
    // Registered before the task runs, so no link that ends meanwhile is missed.
    connHandler_.SetConnectionListener(connEventCh_);
    eventThread_ = util::thread::StartOrExit(
        [this] {
          util::thread::SetName("conn-events");
          HandleConnChangeEvent();
        },
        "connection event");
  });
}

std::optional<data::Status> DefaultDeviceManager::LiveStatus(std::uint32_t deviceID) {
  auto found = connHandler_.GetConns({deviceID}).Conns;
  if (found.empty()) return std::nullopt;
  return found.front()->IsTLS() ? data::Status::TLS_CONNECTED : data::Status::TCP_CONNECTED;
}

void DefaultDeviceManager::HandleConnChangeEvent() {
  log::Info("Start handling connection event");
  connHandler_.SetConnectionListener(connEventCh_);
  while (auto item = connEventCh_->Next()) {
    const auto id = item->Event.DeviceID;
    // A record read from a link that has ended is no longer anyone's.
    if (item->Resync || item->Event.Type == ConnectionEventType::DISCONNECTED) ForgetEndedCapability(id);
    TableLock lock(*this);
    // Every event is checked against the table of links, so events applied
    // late or out of order cannot leave a status the links contradict.
    const auto live = LiveStatus(id);
    if (item->Resync) {
      // This device's event was lost to a full queue: its status is taken
      // from the links it has now.
      DevLog(id).Debug("Connection event lost. Status taken from the connection table");
      (void)SetDeviceStatusLocked(id, live.value_or(data::Status::DISCONNECTED));
      continue;
    }
    const auto& ev = item->Event;
    if (log::Enabled(log::Level::Trace)) log::Trace(fmt::format("Change event: {}", ev));
    data::Status status = data::Status::DISCONNECTED;
    switch (ev.Type) {
      case ConnectionEventType::TCP_CONNECTED: status = data::Status::TCP_CONNECTED; break;
      case ConnectionEventType::TLS_CONNECTED: status = data::Status::TLS_CONNECTED; break;
      default: status = data::Status::DISCONNECTED; break;
    }
    // The end of an older link says nothing about a newer one that is bound
    // to the same id: the device stays connected.
    if (status == data::Status::DISCONNECTED && live) {
      DevLog(id).Debug("Another connection of the device is still up");
      continue;
    }
    // A link that has ended already: its own DISCONNECTED follows.
    if (status != data::Status::DISCONNECTED && !live) {
      DevLog(id).Debug("The connection has ended already");
      continue;
    }
    (void)SetDeviceStatusLocked(id, status);
  }
}

}  // namespace relvane::proto::device
