#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "proto/config/config.h"
#include "proto/device/manager.h"
#include "util/log/log.h"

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
    reconnectThread_ = std::jthread([this](std::stop_token stop) { ReconnectHandler(stop); });
  });
}

void DefaultDeviceManager::ReconnectHandler(std::stop_token stop) {
  while (!stop.stop_requested()) {
    const auto interval = std::max(config::GetServerConfig().ReconnectInterval.load(), kMinReconnectIntervalMs);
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

    std::shared_lock lock(mapMu_);
    for (const auto& [id, dev] : deviceMap_) {
      if (!dev.IsAsyncConnection() || dev.IsConnected()) continue;
      {
        // An attempt still running for this entry is not doubled.
        std::lock_guard alock(attemptMu_);
        if (!attempting_.insert(id).second) continue;
      }
      std::string addr = fmt::format("{}:{}", dev.IPAddr, dev.Port);
      bool useSSL = dev.UseSSL;
      std::uint32_t devID = id;
      if (!attemptPool_.Submit([this, devID, addr, useSSL] { ReconnectDevice(devID, addr, useSSL); })) {
        std::lock_guard alock(attemptMu_);
        attempting_.erase(devID);
      }
    }
  }
}

void DefaultDeviceManager::ReconnectDevice(std::uint32_t deviceID, const std::string& addr, bool useSSL) {
  if (log::Enabled(log::Level::Trace))
    DevLog(deviceID).Trace(fmt::format("Trying to reconnect to {} {}", addr, useSSL));
  auto linked = useSSL ? connectHandler_.ConnectSSL(addr) : connectHandler_.Connect(addr);
  if (linked && linked->ID != deviceID) {
    // Another device answers at this address: that is no reconnection of
    // this entry. Its link is dropped and the attempt counts as failed.
    auto e = util::err::Errorf("Cannot reconnect: device at {} announced ID {}", addr, linked->ID);
    DevLog(deviceID).Error(e.Text());
    for (const auto& conn : connHandler_.GetConns({linked->ID}).Conns) {
      if (conn->RemoteAddress() == addr) connHandler_.Delete(conn);
    }
    linked = util::err::Fail(e);
  }

  {
    std::unique_lock lock(mapMu_);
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
  std::lock_guard alock(attemptMu_);
  attempting_.erase(deviceID);
}

bool DefaultDeviceManager::HasLiveConn(std::uint32_t deviceID) {
  return !connHandler_.GetConns({deviceID}).Conns.empty();
}

void DefaultDeviceManager::StartConnEventTask() {
  std::call_once(eventOnce_, [this] {
    // Registered before the task runs, so no link that ends meanwhile is missed.
    connHandler_.SetConnectionListener(connEventCh_);
    eventThread_ = std::thread([this] { HandleConnChangeEvent(); });
  });
}

void DefaultDeviceManager::HandleConnChangeEvent() {
  log::Info("Start handling connection event");
  connHandler_.SetConnectionListener(connEventCh_);
  while (auto ev = connEventCh_->Pop()) {
    if (log::Enabled(log::Level::Trace)) log::Trace(fmt::format("Change event: {}", *ev));
    data::Status status = data::Status::DISCONNECTED;
    switch (ev->Type) {
      case ConnectionEventType::TCP_CONNECTED: status = data::Status::TCP_CONNECTED; break;
      case ConnectionEventType::TLS_CONNECTED: status = data::Status::TLS_CONNECTED; break;
      default: status = data::Status::DISCONNECTED; break;
    }
    std::unique_lock lock(mapMu_);
    // The end of an older link says nothing about a newer one that is bound
    // to the same id: the device stays connected.
    if (status == data::Status::DISCONNECTED && HasLiveConn(ev->DeviceID)) {
      DevLog(ev->DeviceID).Debug("Another connection of the device is still up");
      continue;
    }
    (void)SetDeviceStatusLocked(ev->DeviceID, status);
  }
}

}  // namespace relvane::proto::device
