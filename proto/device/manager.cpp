#include "proto/device/manager.h"

#include <algorithm>
#include <atomic>
#include <unordered_set>

#include <fmt/format.h>

#include "proto/command/maintenance/handler.h"
#include "proto/device/status_wait.h"
#include "util/log/log.h"
#include "util/thread/call.h"
#include "util/thread/call_watch.h"
#include "util/thread/name.h"
#include "util/thread/start.h"

namespace relvane::proto::device {

using util::err::Error;
using util::err::Fail;
using util::err::Ok;
using util::err::Result;
using util::err::Status;
namespace log = util::log;

namespace {

log::Entry DevLog(std::uint32_t id) { return log::WithField("devID", id); }

// The manager whose table lock this thread holds exclusively, and whether a
// change it published meanwhile still has to wake the publisher.
thread_local DefaultDeviceManager* t_tableHeld = nullptr;
thread_local bool t_wakeDeferred = false;

// A failure that is the end of the asking call (also wrapped in a command's
// context), not the device's.
bool EndedCall(const Error& e) {
  return e.GetCode() == util::err::Code::kCancelled || e.GetCode() == util::err::Code::kDeadlineExceeded;
}

// A failure that is the device's own answer (an error result code, or a
// reply that holds no record), not a reply that never came.
bool AnsweredByDevice(const Error& e) { return e.GetCode() == util::err::Code::kDeviceError; }

bool Contains(const std::vector<std::uint32_t>& ids, std::uint32_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

DefaultDeviceManager::DefaultDeviceManager(ConnectionHandler& connHandler, ConnectHandler& connectHandler,
                                           command::maintenance::DeviceHandler& deviceHandler)
    : connHandler_(connHandler),
      connectHandler_(connectHandler),
      deviceHandler_(deviceHandler),
      connEventCh_(std::make_shared<ConnEventQueue>(kConnEventQueueSize)) {
  publisher_ = util::thread::StartOrExit(
      [this] {
        util::thread::SetName("status-publish");
        PublishQueued();
      },
      "status publisher");
}

DefaultDeviceManager::~DefaultDeviceManager() { Stop(); }

void DefaultDeviceManager::Stop() {
  if (reconnectThread_.joinable()) {
    reconnectStop_.request_stop();
    notifyCv_.notify_all();
    reconnectThread_.join();
  }
  {
    // Running attempts end by their deadlines at the latest.
    std::unique_lock lock(attemptMu_);
    attemptCv_.wait(lock, [&] { return attempting_.empty(); });
  }
  connEventCh_->Close();
  if (eventThread_.joinable()) {
    eventThread_.join();
    connHandler_.RemoveConnectionListener();
  }
  StopPublisher();
}

// ---------------------------------------------------------------- accept filter

Status DefaultDeviceManager::SetAcceptFilter(const AcceptFilter& filter) {
  std::unique_lock lock(filterMu_);
  acceptFilter_ = filter;
  return Ok();
}

AcceptFilter DefaultDeviceManager::GetAcceptFilter() {
  std::shared_lock lock(filterMu_);
  return acceptFilter_;
}

bool DefaultDeviceManager::IsAllowed(std::uint32_t deviceID, const std::string& ipAddr) {
  std::shared_lock lock(filterMu_);
  if (acceptFilter_.AllowAll) return true;
  if (Contains(acceptFilter_.DeviceIDs, deviceID)) return true;
  return std::find(acceptFilter_.IPAddrs.begin(), acceptFilter_.IPAddrs.end(), ipAddr) != acceptFilter_.IPAddrs.end();
}

// ---------------------------------------------------------------- pending list

void DefaultDeviceManager::AddPending(std::uint32_t deviceID, data::Type type, const std::string& ipAddr) {
  PendingDeviceInfo info{deviceID, type, ipAddr, std::chrono::system_clock::now()};
  {
    std::unique_lock lock(pendingMu_);
    if (auto it = pendingMap_.find(deviceID); it != pendingMap_.end()) {
      it->second.info = info;
      pendingAge_.splice(pendingAge_.end(), pendingAge_, it->second.age);
    } else {
      if (pendingMap_.size() >= kMaxPendingDevices) {
        pendingMap_.erase(pendingAge_.front());
        pendingAge_.pop_front();
      }
      pendingMap_.emplace(deviceID, PendingEntry{info, pendingAge_.insert(pendingAge_.end(), deviceID)});
    }
  }
  if (log::Enabled(log::Level::Trace)) DevLog(deviceID).Trace(fmt::format("Pending: {:+}", info));
}

std::vector<PendingDeviceInfo> DefaultDeviceManager::GetPendingList() {
  std::shared_lock lock(pendingMu_);
  std::vector<PendingDeviceInfo> out;
  out.reserve(pendingMap_.size());
  for (const auto& [id, entry] : pendingMap_) out.push_back(entry.info);
  return out;
}

void DefaultDeviceManager::DeletePending(const std::vector<std::uint32_t>& deviceIDs) {
  std::unique_lock lock(pendingMu_);
  for (auto id : deviceIDs) {
    if (auto it = pendingMap_.find(id); it != pendingMap_.end()) {
      pendingAge_.erase(it->second.age);
      pendingMap_.erase(it);
    }
  }
}

void DefaultDeviceManager::DeleteAllPending() {
  std::unique_lock lock(pendingMu_);
  pendingMap_.clear();
  pendingAge_.clear();
}

// ---------------------------------------------------------------- slave map

namespace {

// Each slave of an entry once, in the entry's order (a parent may name a
// slave in both its lists).
std::vector<std::uint32_t> SlavesOf(const SlaveInfo& info) {
  std::vector<std::uint32_t> out;
  out.reserve(info.RS485SlaveIDs.size() + info.WiegandSlaveIDs.size());
  std::unordered_set<std::uint32_t> seen;
  for (const auto* list : {&info.RS485SlaveIDs, &info.WiegandSlaveIDs})
    for (auto id : *list)
      if (seen.insert(id).second) out.push_back(id);
  return out;
}

Error HeldBy(std::uint32_t slaveID, std::uint32_t parentID) {
  return util::err::Errorf("Slave device {} is held by device {}", slaveID, parentID);
}

// The warning of a list taken from a device: the slaves it names that stay
// with the parents that hold them. One line, whatever the list's length.
void WarnKept(std::uint32_t parentID, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& kept) {
  if (kept.empty()) return;
  constexpr std::size_t kShown = 8;
  std::string text;
  for (std::size_t i = 0; i < kept.size() && i < kShown; ++i)
    text += fmt::format("{}{} (device {})", i ? ", " : "", kept[i].first, kept[i].second);
  if (kept.size() > kShown) text += fmt::format(", ... ({} in all)", kept.size());
  DevLog(parentID).Warnf("Slave devices that another parent holds stay with it: {}", text);
}

}  // namespace

SlaveClaim& SlaveClaim::operator=(SlaveClaim&& other) noexcept {
  if (this != &other) {
    if (mgr_) mgr_->ReleaseSlaves(parentID_, ids_);
    mgr_ = std::exchange(other.mgr_, nullptr);
    parentID_ = other.parentID_;
    ids_ = std::move(other.ids_);
  }
  return *this;
}

SlaveClaim::~SlaveClaim() {
  if (mgr_) mgr_->ReleaseSlaves(parentID_, ids_);
}

Status OneParentEach(const std::vector<SlaveInfo>& infos) {
  std::unordered_map<std::uint32_t, std::uint32_t> parentOf;
  for (const auto& info : infos) {
    for (auto id : SlavesOf(info)) {
      auto [it, added] = parentOf.emplace(id, info.DeviceID);
      if (!added && it->second != info.DeviceID)
        return Fail(util::err::Errorf("Slave device {} is given under device {} and device {}", id, it->second,
                                      info.DeviceID));
    }
  }
  return Ok();
}

std::optional<std::uint32_t> DefaultDeviceManager::OtherHolderLocked(std::uint32_t slaveID,
                                                                     std::uint32_t parentID) const {
  if (auto it = parentOf_.find(slaveID); it != parentOf_.end() && it->second != parentID) return it->second;
  if (auto it = claims_.find(slaveID); it != claims_.end() && it->second.parentID != parentID)
    return it->second.parentID;
  return std::nullopt;
}

void DefaultDeviceManager::PutSlaveLocked(std::uint32_t parentID, std::optional<SlaveInfo> info) {
  if (auto it = slaveMap_.find(parentID); it != slaveMap_.end()) {
    for (auto id : SlavesOf(it->second)) parentOf_.erase(id);
    slaveMap_.erase(it);
  }
  if (!info) return;
  info->DeviceID = parentID;
  for (auto id : SlavesOf(*info)) parentOf_[id] = parentID;
  slaveMap_.emplace(parentID, std::move(*info));
}

Status DefaultDeviceManager::AddSlave(const std::vector<SlaveInfo>& infos) {
  if (auto st = OneParentEach(infos); !st) return st;
  // A parent whose entry the list replaces lets go of its slaves.
  std::unordered_set<std::uint32_t> replaced;
  for (const auto& info : infos) replaced.insert(info.DeviceID);
  std::unique_lock lock(slaveMu_);
  for (const auto& info : infos) {
    for (auto id : SlavesOf(info)) {
      if (auto it = parentOf_.find(id); it != parentOf_.end() && !replaced.contains(it->second) &&
                                          it->second != info.DeviceID)
        return Fail(HeldBy(id, it->second));
      if (auto it = claims_.find(id); it != claims_.end() && it->second.parentID != info.DeviceID)
        return Fail(HeldBy(id, it->second.parentID));
    }
  }
  for (const auto& info : infos) PutSlaveLocked(info.DeviceID, info);
  return Ok();
}

void DefaultDeviceManager::DeleteSlave(const std::vector<std::uint32_t>& parentIDs) {
  std::unique_lock lock(slaveMu_);
  for (auto id : parentIDs) PutSlaveLocked(id, std::nullopt);
}

void DefaultDeviceManager::DeleteAllSlave() {
  std::unique_lock lock(slaveMu_);
  slaveMap_.clear();
  parentOf_.clear();
}

Status DefaultDeviceManager::ReplaceAllSlave(const std::vector<SlaveInfo>& infos) {
  // Checked and built before the lock is taken, and the old registry freed
  // after it is released: under it only the changes on their way are
  // looked at (the slaves the registry lists now all make way).
  if (auto st = OneParentEach(infos); !st) return st;
  std::map<std::uint32_t, SlaveInfo> next;
  std::unordered_map<std::uint32_t, std::uint32_t> parentOf;
  for (const auto& info : infos) next[info.DeviceID] = info;
  for (const auto& [parent, info] : next)
    for (auto id : SlavesOf(info)) parentOf[id] = parent;
  std::unique_lock lock(slaveMu_);
  // The lowest slave id that another parent's change has claimed, if any.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> held;
  for (const auto& [id, claim] : claims_) {
    auto it = parentOf.find(id);
    if (it != parentOf.end() && it->second != claim.parentID && (!held || id < held->first))
      held.emplace(id, claim.parentID);
  }
  if (held) return Fail(HeldBy(held->first, held->second));
  slaveMap_.swap(next);
  parentOf_.swap(parentOf);
  return Ok();
}

std::vector<SlaveInfo> DefaultDeviceManager::GetSlave(const std::vector<std::uint32_t>& parentIDs) {
  std::shared_lock lock(slaveMu_);
  std::vector<SlaveInfo> out;
  for (auto id : parentIDs) {
    if (auto it = slaveMap_.find(id); it != slaveMap_.end()) out.push_back(it->second);
  }
  return out;
}

void DefaultDeviceManager::UpdateSlave(std::uint32_t parentID, const SlaveUpdate& update) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> kept;
  {
    std::unique_lock lock(slaveMu_);
    auto it = slaveMap_.find(parentID);
    auto next = update(it == slaveMap_.end() ? nullptr : &it->second);
    if (!next) return;
    for (auto* list : {&next->RS485SlaveIDs, &next->WiegandSlaveIDs}) {
      std::erase_if(*list, [&](std::uint32_t id) {
        auto holder = OtherHolderLocked(id, parentID);
        if (holder) kept.emplace_back(id, *holder);
        return holder.has_value();
      });
    }
    PutSlaveLocked(parentID, std::move(*next));
  }
  WarnKept(parentID, kept);
}

Result<SlaveClaim> DefaultDeviceManager::ClaimSlaves(std::uint32_t parentID, const std::vector<std::uint32_t>& ids) {
  std::unique_lock lock(slaveMu_);
  for (auto id : ids)
    if (auto holder = OtherHolderLocked(id, parentID)) return Fail(HeldBy(id, *holder));
  for (auto id : ids) {
    auto& claim = claims_[id];
    claim.parentID = parentID;
    ++claim.count;
  }
  return SlaveClaim(*this, parentID, ids);
}

void DefaultDeviceManager::ReleaseSlaves(std::uint32_t parentID, const std::vector<std::uint32_t>& ids) {
  std::unique_lock lock(slaveMu_);
  for (auto id : ids) {
    auto it = claims_.find(id);
    if (it == claims_.end() || it->second.parentID != parentID) continue;
    if (--it->second.count == 0) claims_.erase(it);
  }
}

void ReplaceSlaves(DeviceManager& mgr, std::uint32_t parentID, SlaveKind kind, std::vector<std::uint32_t> ids) {
  mgr.UpdateSlave(parentID, [&](const SlaveInfo* current) -> std::optional<SlaveInfo> {
    if (!current && ids.empty()) return std::nullopt;
    std::optional<SlaveInfo> next(std::in_place);
    if (current) *next = *current;
    (kind == SlaveKind::RS485 ? next->RS485SlaveIDs : next->WiegandSlaveIDs) = std::move(ids);
    return next;
  });
}

std::vector<SlaveInfo> DefaultDeviceManager::GetAllSlave() {
  std::shared_lock lock(slaveMu_);
  std::vector<SlaveInfo> out;
  out.reserve(slaveMap_.size());
  for (const auto& [id, info] : slaveMap_) out.push_back(info);
  return out;
}

std::optional<std::uint32_t> DefaultDeviceManager::GetParentID(std::uint32_t deviceID) {
  std::shared_lock lock(slaveMu_);
  if (auto it = parentOf_.find(deviceID); it != parentOf_.end()) return it->second;
  return std::nullopt;
}

// ---------------------------------------------------------------- connections by id

Result<Conn> DefaultDeviceManager::GetConn(std::uint32_t deviceID) {
  auto conn = connHandler_.GetConn(deviceID);
  if (conn) return conn;
  // The slave lock is taken only after the connection table has answered.
  if (auto parent = GetParentID(deviceID)) return connHandler_.GetConn(*parent);
  return conn;
}

std::pair<ConnTable, std::vector<std::uint32_t>> DefaultDeviceManager::GetConns(
    const std::vector<std::uint32_t>& deviceIDs) {
  std::pair<ConnTable, std::vector<std::uint32_t>> out;
  std::vector<std::uint32_t> unique;
  unique.reserve(deviceIDs.size());
  {
    // An id named twice is one device: one connection, or one missing entry.
    std::unordered_set<std::uint32_t> seen;
    for (auto id : deviceIDs)
      if (seen.insert(id).second) unique.push_back(id);
  }
  auto direct = connHandler_.GetConns(unique);
  for (const auto& [conn, id] : direct.ConnToID) out.first[id] = conn;
  for (auto id : direct.NotFound) {
    // A slave goes through its parent's link.
    if (auto parent = GetParentID(id)) {
      if (auto viaParent = connHandler_.GetConns({*parent}).Conns; !viaParent.empty()) {
        out.first[id] = viaParent.front();
        continue;
      }
    }
    out.second.push_back(id);
  }
  // One line for the call, however many of its devices are unknown.
  if (!out.second.empty()) log::WithDevices(out.second).Error("Cannot get connection");
  return out;
}

Result<ConnInfo> DefaultDeviceManager::GetInfo(const Conn& conn) {
  auto info = conn->WithState([](const socket::connection::Conn::TableState& s) -> std::optional<ConnInfo> {
    if (!s.sysInfo) return std::nullopt;
    return ConnInfo{*s.sysInfo, s.handshake};
  });
  if (!info) return Fail("Cannot find info");
  return *info;
}

bool DefaultDeviceManager::IsR8(const Conn& conn, std::uint32_t deviceID) {
  auto info = GetInfo(conn);
  return info && info->Info.ID == deviceID && socket::connection::IsR8(info->Info);
}

// ---------------------------------------------------------------- capabilities

Result<data::VL2DeviceCapabilities> DefaultDeviceManager::GetCapability(const Conn& conn, std::uint32_t deviceID) {
  for (;;) {
    std::shared_ptr<CapabilityQuery> query;
    bool asker = false;
    {
      std::lock_guard lock(capabilityMu_);
      if (auto it = capabilityMap_.find(deviceID); it != capabilityMap_.end() && it->second.link.lock() == conn)
        return it->second.caps;
      auto& q = capabilityQueries_[conn.get()];
      if (!q) {
        q = std::make_shared<CapabilityQuery>();
        asker = true;
      }
      query = q;
    }
    if (!asker) {
      auto shared = AwaitCapability(query, deviceID);
      // The asker's call ended before the device answered: its end is not
      // this call's, which asks again itself.
      if (!shared && EndedCall(shared.error()) && util::thread::CurrentCallEnd() == util::thread::CallEnd::kNone)
        continue;
      return shared;
    }

    // The device is asked without the cache lock, so a slow device never
    // holds up the capability questions of the others.
    auto result = deviceHandler_.GetCapability(conn, deviceID);
    {
      std::lock_guard lock(capabilityMu_);
      // Only a record is kept, and only a live link's: one that has ended
      // has no more calls to answer. An answer without a record (a busy
      // device, one that cannot answer now, a reply too short to read) says
      // nothing of what the device will answer next, so the next call asks
      // again, as after a question that got no answer.
      if (result && !conn->IsClosed()) capabilityMap_[deviceID] = LinkCapabilities{conn, *result};
      capabilityQueries_.erase(conn.get());
    }
    {
      std::lock_guard lock(query->mu);
      query->result = result;
      query->done = true;
    }
    query->cv.notify_all();
    return result;
  }
}

Result<data::VL2DeviceCapabilities> DefaultDeviceManager::AwaitCapability(
    const std::shared_ptr<CapabilityQuery>& query, std::uint32_t deviceID) {
  auto woken = std::make_shared<std::atomic<bool>>(false);
  // Declared before the lock, so the waker is removed with the lock
  // released: the waker takes the query's lock.
  const util::thread::CallEndWait watch(util::thread::CurrentCall(), [query, woken] {
    {
      std::lock_guard lock(query->mu);
      woken->store(true);
    }
    query->cv.notify_all();
  });
  std::unique_lock lock(query->mu);
  for (;;) {
    if (query->done) return *query->result;
    woken->store(false);
    if (const auto end = util::thread::CurrentCallEnd(); end != util::thread::CallEnd::kNone)
      return Fail(util::thread::CallEndedError(end, deviceID));
    const auto again = [&] { return query->done || woken->load(); };
    if (const auto until = watch.Until(); until == util::thread::CallClock::time_point::max())
      query->cv.wait(lock, again);
    else
      query->cv.wait_until(lock, until, again);
  }
}

void DefaultDeviceManager::ForgetEndedCapability(std::uint32_t deviceID) {
  std::lock_guard lock(capabilityMu_);
  auto it = capabilityMap_.find(deviceID);
  if (it == capabilityMap_.end()) return;
  auto link = it->second.link.lock();
  if (!link || link->IsClosed()) capabilityMap_.erase(it);
}

Result<DeviceManager::FeatureAnswer> DefaultDeviceManager::TestFeature(const Conn& conn, std::uint32_t deviceID,
                                                                       Feature feature) {
  // A slave's requests travel on its parent's link, which says nothing of
  // the slave: it has no record of its own.
  auto info = GetInfo(conn);
  if (!info || info->Info.ID != deviceID) return FeatureAnswer::kNo;
  auto caps = GetCapability(conn, deviceID);
  if (!caps && AnsweredByDevice(caps.error())) {
    DevLog(deviceID).Error("Not found");
    return FeatureAnswer::kNoRecord;
  }
  if (!caps) return Fail(caps.error());
  return ((*caps).*feature)() ? FeatureAnswer::kYes : FeatureAnswer::kNo;
}

// ---------------------------------------------------------------- device table

DefaultDeviceManager::TableLock::TableLock(DefaultDeviceManager& mgr)
    : mgr_(mgr), lock_(mgr.mapMu_), outer_(t_tableHeld) {
  t_tableHeld = &mgr;
}

DefaultDeviceManager::TableLock::~TableLock() {
  lock_.unlock();
  t_tableHeld = outer_;
  if (t_wakeDeferred && outer_ != &mgr_) {
    t_wakeDeferred = false;
    mgr_.pubCv_.notify_one();
  }
}

Status DefaultDeviceManager::AddDevice(const DeviceInfo& info) {
  TableLock lock(*this);
  return AddDeviceLocked(info);
}

Status DefaultDeviceManager::AddLinkedDevice(const DeviceInfo& info, const Conn& conn) {
  std::unique_lock lock(mapMu_);
  const auto live = connHandler_.GetConns({info.DeviceID}).Conns;
  if (std::find(live.begin(), live.end(), conn) == live.end()) {
    DevLog(info.DeviceID).Warn("The connection ended before the device was recorded");
    return Ok();
  }
  return AddDeviceLocked(info);
}

Status DefaultDeviceManager::AddDeviceLocked(const DeviceInfo& info) {
  std::optional<data::Status> old;
  if (auto it = deviceMap_.find(info.DeviceID); it != deviceMap_.end()) {
    old = it->second.Status;
    if (log::Enabled(log::Level::Trace))
      DevLog(info.DeviceID).Trace(fmt::format("Update the existing device {}", info));
  }
  deviceMap_[info.DeviceID] = info;
  if (log::Enabled(log::Level::Trace)) DevLog(info.DeviceID).Trace(fmt::format("Add device: {}", info));
  if (!old || *old != info.Status) {
    if (old) {
      DevLog(info.DeviceID).Info(fmt::format("Update device from {} to {}", *old, info.Status));
    } else {
      DevLog(info.DeviceID).Info(fmt::format("Adding device to {}", info.Status));
    }
    Publish(info.DeviceID, info.Status);
  }
  DeletePending({info.DeviceID});
  return Ok();
}

Result<DeviceInfo> DefaultDeviceManager::GetDevice(std::uint32_t deviceID) {
  std::shared_lock lock(mapMu_);
  if (auto it = deviceMap_.find(deviceID); it != deviceMap_.end()) return it->second;
  DevLog(deviceID).Error("Not found");
  return Fail("Not found");
}

std::vector<DeviceInfo> DefaultDeviceManager::GetDeviceList() {
  std::shared_lock lock(mapMu_);
  std::vector<DeviceInfo> out;
  out.reserve(deviceMap_.size());
  for (const auto& [id, info] : deviceMap_) out.push_back(info);
  return out;
}

Status DefaultDeviceManager::SetDeviceStatus(std::uint32_t deviceID, data::Status status) {
  TableLock lock(*this);
  return SetDeviceStatusLocked(deviceID, status);
}

Status DefaultDeviceManager::SetDeviceStatusLocked(std::uint32_t deviceID, data::Status status) {
  auto it = deviceMap_.find(deviceID);
  if (it == deviceMap_.end()) {
    auto err = util::err::Errorf("Cannot set status to {}", status);
    // A new link's connected event can reach the table before the link's
    // device is entered (entering it sets the status anyway): expected, so
    // only worth a debug line. An unknown device's end of link is a fault.
    if (status == data::Status::TCP_CONNECTED || status == data::Status::TLS_CONNECTED) {
      DevLog(deviceID).Debug(err.Text());
    } else {
      DevLog(deviceID).Error(err.Text());
    }
    // Subscribers still learn of every identified link that ends.
    if (status == data::Status::DISCONNECTED) Publish(deviceID, status);
    return Fail(err);
  }
  if (it->second.Status != status) {
    DevLog(deviceID).Info(fmt::format("Set device status from {} to {}", it->second.Status, status));
    it->second.Status = status;
    Publish(deviceID, status);
    if (status == data::Status::DISCONNECTED && !it->second.IsAsyncConnection()) deviceMap_.erase(it);
  }
  return Ok();
}

// The entries are forgotten first and the links closed afterwards, without
// the table lock: the connection-event task needs that lock to apply the ends
// of the links, and must never sit behind a mass disconnection. A link that a
// device opens in between gets an entry of its own and is closed with it.
void DefaultDeviceManager::Disconnect(const std::vector<std::uint32_t>& deviceIDs) {
  std::vector<std::uint32_t> known;
  std::vector<std::uint32_t> unknown;
  {
    std::unique_lock lock(mapMu_);
    for (auto id : deviceIDs) {
      auto it = deviceMap_.find(id);
      if (it == deviceMap_.end()) {
        unknown.push_back(id);
        continue;
      }
      known.push_back(id);
      // An automatic entry stays; the reconnection worker dials it again.
      if (!it->second.IsAsyncConnection()) deviceMap_.erase(it);
    }
  }
  if (!unknown.empty()) log::WithDevices(unknown).Warn("Cannot disconnect unregistered device");
  for (auto id : known) connHandler_.DeleteByID(id);
}

void DefaultDeviceManager::DisconnectAll() {
  {
    std::unique_lock lock(mapMu_);
    std::erase_if(deviceMap_, [](const auto& kv) { return !kv.second.IsAsyncConnection(); });
  }
  connHandler_.DeleteAll();
}

Result<std::uint32_t> DefaultDeviceManager::Connect(const ConnectInfo& info) {
  const std::string addr = fmt::format("{}:{}", info.IPAddr, info.Port);
  auto sys = info.UseSSL ? connectHandler_.ConnectSSL(addr) : connectHandler_.Connect(addr);
  if (!sys) return Fail(sys.error());
  DeviceInfo dev;
  dev.DeviceID = sys->ID;
  dev.Type = sys->Type;
  dev.ConnectionMode = kServerToDevice;
  dev.IPAddr = info.IPAddr;
  dev.Port = info.Port;
  dev.Status = info.UseSSL ? data::Status::TLS_CONNECTED : data::Status::TCP_CONNECTED;
  dev.AutoReconnect = false;
  dev.UseSSL = info.UseSSL;
  TableLock lock(*this);
  // A link that ended before it could be recorded has had its DISCONNECTED
  // published already; recording it now would leave a stale entry.
  if (!HasLiveConn(dev.DeviceID)) {
    DevLog(dev.DeviceID).Warn("The connection ended before the device was recorded");
    return sys->ID;
  }
  (void)AddDeviceLocked(dev);
  return sys->ID;
}

// ---------------------------------------------------------------- status subscriptions

namespace {

// The changes that full queues missed, past the few lines of drop warnings
// the process writes in an interval: one line with the sum.
const util::log::DropKind kChangeDrops{
    +[](std::uint64_t subscribers) {
      return subscribers == 1 ? std::string("Cannot notify change to 1 subscriber")
                              : fmt::format("Cannot notify change to {} subscribers", subscribers);
    },
    "changes dropped"};

}  // namespace

// The publisher counts the drops and writes the lines due; what is still
// untold when the drops stop is written by the warnings' thread once the
// subscriber's interval is over, and what is left when the subscription ends
// is written then. So the numbers a subscriber is told add up to what it
// missed. Each line names the last change dropped.
class DefaultDeviceManager::StatusDrops final : public util::log::DropWarnings::Source,
                                                public std::enable_shared_from_this<StatusDrops> {
 public:
  using Clock = util::log::DropWarnings::Clock;

  explicit StatusDrops(std::shared_ptr<util::log::DropWarnings> warnings)
      : log_(util::log::kDropLogInterval, &kChangeDrops, warnings), warnings_(std::move(warnings)) {}

  // The publisher: `change` did not fit the subscriber's queue.
  void Drop(const StatusChangePtr& change) {
    std::lock_guard lock(mu_);
    if (ended_) return;  // offered from a list taken before the end
    last_ = change;
    const auto now = Clock::now();
    if (auto n = log_.Drop(now)) {
      Write(n);
      return;
    }
    if (log_.Untold() > 0 && !scheduled_) {
      scheduled_ = true;
      warnings_->CallAt(shared_from_this(), now + log_.Interval());
    }
  }

  // The subscription has ended: the rest is told now.
  void End() {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    if (auto n = log_.Rest()) Write(n);
  }

  void Due(Clock::time_point now) override {
    std::lock_guard lock(mu_);
    scheduled_ = false;
    if (ended_) return;
    if (auto n = log_.Rest(now)) Write(n);
  }

 private:
  void Write(std::uint64_t n) {
    DevLog(last_->DeviceID)
        .Warn(util::log::DropText(fmt::format("Cannot notify change: {}", *last_), n, "changes dropped"));
  }

  std::mutex mu_;
  util::log::DropLog log_;
  const std::shared_ptr<util::log::DropWarnings> warnings_;
  StatusChangePtr last_;
  bool scheduled_ = false;
  bool ended_ = false;
};

Result<StatusChan> DefaultDeviceManager::Subscribe(std::int32_t queueSize) {
  if (queueSize < 0) return Fail(util::err::Errorf("Invalid queue size: {}", queueSize));
  if (queueSize > kMaxStatusQueueSize)
    return Fail(util::err::Errorf("Queue size {} is over the limit of {}", queueSize, kMaxStatusQueueSize));
  auto ch = std::make_shared<StatusQueue>(static_cast<std::size_t>(queueSize));
  std::uint64_t from = 0;
  {
    std::lock_guard lock(pubMu_);
    from = pubQueued_;
    ++pubSubscribers_;
  }
  std::unique_lock lock(chMu_);
  chList_.push_back(Subscriber{ch, from, std::make_shared<StatusDrops>(util::log::ProcessDropWarnings())});
  return ch;
}

void DefaultDeviceManager::Unsubscribe(const StatusChan& ch) {
  std::vector<std::shared_ptr<StatusDrops>> ended;
  {
    std::unique_lock lock(chMu_);
    std::erase_if(chList_, [&](const Subscriber& s) {
      if (s.ch != ch) return false;
      ended.push_back(s.drops);
      return true;
    });
  }
  for (const auto& d : ended) d->End();
  std::lock_guard lock(pubMu_);
  pubSubscribers_ -= ended.size();
}

std::size_t DefaultDeviceManager::SubscriberCount() {
  std::shared_lock lock(chMu_);
  return chList_.size();
}

// Queues the change; the publisher offers it. The caller may hold the device
// table's lock, which keeps the queue in the order the table changed; it
// holds it for the push only, and a publisher that waits is woken once the
// table's lock is released (TableLock).
void DefaultDeviceManager::NotifyChange(StatusChangePtr change) {
  bool wake = false;
  {
    std::unique_lock lock(pubMu_);
    if (pubSubscribers_ == 0) return;
    if (pubQueue_.size() >= kMaxStatusBacklog) {
      // A wake-up left for later must not keep the room from being made.
      pubCv_.notify_one();
      pubRoom_.wait(lock, [&] { return pubStop_ || pubQueue_.size() < kMaxStatusBacklog; });
    }
    if (pubStop_) return;
    pubQueue_.push_back(std::move(change));
    ++pubQueued_;
    wake = pubIdle_;
    pubIdle_ = false;
  }
  if (!wake) return;
  if (t_tableHeld == this) {
    t_wakeDeferred = true;
  } else {
    pubCv_.notify_one();
  }
}

void DefaultDeviceManager::PublishQueued() {
  std::deque<StatusChangePtr> batch;
  std::vector<Subscriber> subs;
  for (;;) {
    std::uint64_t seq = 0;  // the number of the batch's first change
    {
      std::unique_lock lock(pubMu_);
      while (!pubStop_ && pubQueue_.empty()) {
        pubIdle_ = true;
        pubCv_.wait(lock);
      }
      pubIdle_ = false;
      if (pubQueue_.empty()) return;
      batch.swap(pubQueue_);
      seq = pubQueued_ - batch.size();
    }
    pubRoom_.notify_all();
    {
      std::shared_lock lock(chMu_);
      subs = chList_;
    }
    for (const auto& change : batch) {
      if (log::Enabled(log::Level::Trace)) {
        std::string list = "[";
        for (const auto& s : subs) {
          if (list.size() > 1) list += ' ';
          list += fmt::format("{}", static_cast<const void*>(s.ch.get()));
        }
        list += ']';
        log::Trace(fmt::format("Notify device change: {} {}", *change, list));
      }
      for (const auto& s : subs) {
        if (s.from > seq) continue;
        if (!OfferStatus(s.ch, change)) s.drops->Drop(change);
      }
      ++seq;
    }
    const auto offered = batch.size();
    batch.clear();
    subs.clear();
    {
      std::lock_guard lock(pubMu_);
      pubOffered_ += offered;
    }
    pubRoom_.notify_all();
  }
}

void DefaultDeviceManager::WaitPublished() {
  std::unique_lock lock(pubMu_);
  const auto target = pubQueued_;
  pubRoom_.wait(lock, [&] { return pubOffered_ >= target; });
}

void DefaultDeviceManager::StopPublisher() {
  {
    std::lock_guard lock(pubMu_);
    pubStop_ = true;
  }
  pubCv_.notify_all();
  pubRoom_.notify_all();
  if (publisher_.joinable()) publisher_.join();
}

void DefaultDeviceManager::Publish(std::uint32_t deviceID, data::Status status) {
  NotifyChange(std::make_shared<const StatusChange>(StatusChange{deviceID, status, std::chrono::system_clock::now()}));
}

// ---------------------------------------------------------------- process-wide instance

namespace {
std::atomic<DeviceManager*> g_override{nullptr};
}

DeviceManager& GetManager() {
  if (auto* m = g_override.load()) return *m;
  // Created once and never destroyed: its worker threads run for the life of
  // the process.
  static DefaultDeviceManager* instance = [] {
    auto* m = new DefaultDeviceManager(GetConnectionHandler(), GetConnectHandler(),
                                       command::maintenance::GetDeviceHandler());
    m->StartReconnect();
    return m;
  }();
  return *instance;
}

void SetManager(DeviceManager* manager) { g_override.store(manager); }

}  // namespace relvane::proto::device
