#pragma once

#include <condition_variable>
#include <functional>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "proto/command/maintenance/data/capability.h"
#include "proto/device/link.h"
#include "proto/device/task_pool.h"
#include "proto/device/types.h"
#include "proto/packet/handshake.h"
#include "util/err/error.h"
#include "util/log/drops.h"

namespace relvane::proto::command::maintenance {
class DeviceHandler;
}

namespace relvane::proto::device {

// The connections of several devices by id, as multi-device commands take them.
using ConnTable = std::map<std::uint32_t, Conn>;

// A change of one parent's slave entry: given the stored entry (null when the
// parent has none), the entry to store, or none to leave the registry as it is.
using SlaveUpdate = std::function<std::optional<SlaveInfo>(const SlaveInfo* current)>;

class DeviceManager;

// A parent's hold on the slave ids it is about to take (DeviceManager::
// ClaimSlaves): while it lasts no other parent can list or claim them, so a
// change of one parent's list that is still on its way to the device never
// meets the same slave taken by another parent. It ends when destroyed.
class SlaveClaim {
 public:
  SlaveClaim() = default;
  SlaveClaim(DeviceManager& mgr, std::uint32_t parentID, std::vector<std::uint32_t> ids)
      : mgr_(&mgr), parentID_(parentID), ids_(std::move(ids)) {}
  SlaveClaim(SlaveClaim&& other) noexcept
      : mgr_(std::exchange(other.mgr_, nullptr)), parentID_(other.parentID_), ids_(std::move(other.ids_)) {}
  SlaveClaim& operator=(SlaveClaim&& other) noexcept;
  SlaveClaim(const SlaveClaim&) = delete;
  SlaveClaim& operator=(const SlaveClaim&) = delete;
  ~SlaveClaim();

 private:
  DeviceManager* mgr_ = nullptr;
  std::uint32_t parentID_ = 0;
  std::vector<std::uint32_t> ids_;
};

// A slave belongs to one parent: its writes travel on that parent's link.
// A list of parents' entries that names one slave under two parents is
// refused, "Slave device <id> is given under device <a> and device <b>"
// (the parents in list order). A parent may name a slave in both its lists.
util::err::Status OneParentEach(const std::vector<SlaveInfo>& infos);

// The gateway's register of devices: the device table, the accept filter and
// pending list, the slave map, the capability cache and the status
// subscribers; it also keeps automatic connections up and turns connection
// events into device statuses.
class DeviceManager {
 public:
  virtual ~DeviceManager() = default;

  virtual util::err::Status AddAsyncConnection(const std::vector<AsyncConnectInfo>& infos) = 0;
  virtual util::err::Status AddDevice(const DeviceInfo& info) = 0;
  // Enters the device of a link that has just been admitted, only while that
  // link is still among the live ones: a link that ended before it could be
  // recorded (closed by a mass disconnection, say) has had its end applied
  // already, and recording it would list a device that has no link.
  virtual util::err::Status AddLinkedDevice(const DeviceInfo& info, const Conn& conn) = 0;
  virtual void AddPending(std::uint32_t deviceID, data::Type type, const std::string& ipAddr) = 0;
  // Stores each entry under its parent, replacing that parent's entry. A
  // slave that another parent holds (listed, or claimed by a change on its
  // way) is refused, "Slave device <id> is held by device <parent>", and so
  // is a list that names one slave under two parents (OneParentEach);
  // nothing is stored then.
  virtual util::err::Status AddSlave(const std::vector<SlaveInfo>& infos) = 0;
  virtual util::err::Result<std::uint32_t> Connect(const ConnectInfo& info) = 0;
  virtual void DeleteAllPending() = 0;
  virtual void DeleteAllSlave() = 0;
  // Replaces the whole registry in one step: no look-up or other update sees
  // it empty or half written. Refused as AddSlave, with nothing changed,
  // when the list names a slave under two parents or a slave that another
  // parent's change on its way has claimed.
  virtual util::err::Status ReplaceAllSlave(const std::vector<SlaveInfo>& infos) = 0;
  virtual util::err::Status DeleteAsyncConnection(const std::vector<std::uint32_t>& deviceIDs) = 0;
  virtual void DeletePending(const std::vector<std::uint32_t>& deviceIDs) = 0;
  virtual void DeleteSlave(const std::vector<std::uint32_t>& parentIDs) = 0;
  virtual void Disconnect(const std::vector<std::uint32_t>& deviceIDs) = 0;
  virtual void DisconnectAll() = 0;
  virtual AcceptFilter GetAcceptFilter() = 0;
  virtual std::vector<SlaveInfo> GetAllSlave() = 0;
  // The link a call for the device goes to (its parent's for a slave). A
  // call looks its device up once and takes every step on that link, also
  // the questions below: a newer link of the same id is not the call's.
  virtual util::err::Result<Conn> GetConn(std::uint32_t deviceID) = 0;
  // The connected devices by id, and the ids not found in request order
  // (an id given twice is one device, listed once).
  virtual std::pair<ConnTable, std::vector<std::uint32_t>> GetConns(const std::vector<std::uint32_t>& deviceIDs) = 0;
  virtual util::err::Result<DeviceInfo> GetDevice(std::uint32_t deviceID) = 0;
  virtual std::vector<DeviceInfo> GetDeviceList() = 0;
  // The binding and handshake record of a link, also after it has ended
  // (its device's, or a slave's parent's). "Cannot find info" when unbound.
  virtual util::err::Result<ConnInfo> GetInfo(const Conn& conn) = 0;
  // Whether the link is the device's own (not its parent's) and its type an
  // R8 face terminal.
  virtual bool IsR8(const Conn& conn, std::uint32_t deviceID) = 0;
  virtual std::optional<std::uint32_t> GetParentID(std::uint32_t deviceID) = 0;
  virtual std::vector<PendingDeviceInfo> GetPendingList() = 0;
  virtual std::vector<SlaveInfo> GetSlave(const std::vector<std::uint32_t>& parentIDs) = 0;
  // Reads and replaces the entry of one parent in one step under the
  // registry's write lock, so two services updating the same parent never
  // lose each other's change. A slave that another parent holds (listed or
  // claimed) stays with that parent: it is left out of the new entry and a
  // warning names it.
  virtual void UpdateSlave(std::uint32_t parentID, const SlaveUpdate& update) = 0;
  // Claims the ids for `parentID` until the claim ends, before a change of
  // the parent's lists goes to the device: refused, "Slave device <id> is
  // held by device <parent>", when another parent lists or claims one of
  // them. A parent's own slaves and claims never stand in its way.
  virtual util::err::Result<SlaveClaim> ClaimSlaves(std::uint32_t parentID,
                                                    const std::vector<std::uint32_t>& ids) = 0;
  // Ends a claim (called by SlaveClaim).
  virtual void ReleaseSlaves(std::uint32_t parentID, const std::vector<std::uint32_t>& ids) = 0;
  // The capability record of the device on this link. What is learnt of a
  // device belongs to its link: once the device answers with its record,
  // the record is kept while that link lives, and a newer link of the id is
  // asked again. Callers that ask at once share one question and its
  // answer. Only a record is kept: an answer without one (an error code,
  // busy included, or a reply that holds no record that can be read) is the
  // error of the calls that asked, code kDeviceError, and the next call asks
  // again. A wait for another caller's question ends with the call's own
  // end. Other errors are no answer: the capability command's (a time-out, a
  // link that ends before it answers, a send that fails), or the call's end.
  virtual util::err::Result<data::VL2DeviceCapabilities> GetCapability(const Conn& conn, std::uint32_t deviceID) = 0;

  // A feature of the capability record (FaceExSupported,
  // ExtendedAuthSupported, VoipExSupported, ...).
  using Feature = bool (data::VL2DeviceCapabilities::*)() const;
  // What the device on a call's link tells of a feature.
  enum class FeatureAnswer : std::uint8_t {
    kYes,  // its record has it
    // Its record lacks it; or the device is reached through its parent's
    // link (a slave), which says nothing of it: it has no record of its own,
    // takes the plain forms, and is not asked.
    kNo,
    // It answered the question without a record: the plain forms for this
    // call ("Not found" is logged), and the next call asks again.
    kNoRecord,
  };
  // A question that got no answer (a time-out, a link that ended or was
  // replaced, a send that failed, the call's end) is the error, never an
  // answer.
  virtual util::err::Result<FeatureAnswer> TestFeature(const Conn& conn, std::uint32_t deviceID, Feature feature) = 0;
  // Whether the device takes the forms of a feature: only when its record
  // has it; without a record, the plain forms.
  util::err::Result<bool> Supports(const Conn& conn, std::uint32_t deviceID, Feature feature) {
    auto answer = TestFeature(conn, deviceID, feature);
    if (!answer) return util::err::Fail(answer.error());
    return *answer == FeatureAnswer::kYes;
  }
  // The connection-event task's body; returns only when the manager stops.
  virtual void HandleConnChangeEvent() = 0;
  virtual bool IsAllowed(std::uint32_t deviceID, const std::string& ipAddr) = 0;
  // Publishes a change to every subscription made before the call. The
  // change is queued and offered to the subscribers by a thread of the
  // manager's own, in the order of the calls, so that the caller (which may
  // hold the device table's lock) never waits for a subscriber.
  virtual void NotifyChange(StatusChangePtr change) = 0;
  virtual util::err::Status SetAcceptFilter(const AcceptFilter& filter) = 0;
  virtual util::err::Status SetDeviceStatus(std::uint32_t deviceID, data::Status status) = 0;
  // A new subscription with a queue of the given size (0: no buffer). A
  // negative size is refused, and so is one above kMaxStatusQueueSize, as the
  // event and matching streams refuse theirs: "Queue size <n> is over the
  // limit of 65536".
  virtual util::err::Result<StatusChan> Subscribe(std::int32_t queueSize) = 0;
  virtual void Unsubscribe(const StatusChan& ch) = 0;
};

// The largest pending list: a refused peer names any id it likes, so beyond
// this the entry of the oldest attempt makes room. The whole list stays far
// below a client's default receive limit.
inline constexpr std::size_t kMaxPendingDevices = 4096;

// The most status changes queued for publication and not yet offered to the
// subscribers. Publishing past it waits for room: the publisher takes no lock
// of the tables and never waits for a subscriber, so the wait is short, and
// nothing published is lost on the way.
inline constexpr std::size_t kMaxStatusBacklog = 65536;

// The floor of the reconnection interval, so that 0 or a negative setting
// cannot make the worker spin.
inline constexpr std::int32_t kMinReconnectIntervalMs = 1000;

class DefaultDeviceManager : public DeviceManager {
 public:
  // The connection table, the connect handler and the device command handler
  // are the process-wide ones unless a test hands its own.
  DefaultDeviceManager(ConnectionHandler& connHandler, ConnectHandler& connectHandler,
                       command::maintenance::DeviceHandler& deviceHandler);
  ~DefaultDeviceManager() override;

  // Starts the reconnection worker (once).
  void StartReconnect();
  // Starts the connection-event task on a thread of its own (once).
  void StartConnEventTask();
  // Ends the background tasks and waits for them and for running attempts;
  // the status changes queued by then are published first.
  void Stop();

  util::err::Status AddAsyncConnection(const std::vector<AsyncConnectInfo>& infos) override;
  util::err::Status AddDevice(const DeviceInfo& info) override;
  util::err::Status AddLinkedDevice(const DeviceInfo& info, const Conn& conn) override;
  void AddPending(std::uint32_t deviceID, data::Type type, const std::string& ipAddr) override;
  util::err::Status AddSlave(const std::vector<SlaveInfo>& infos) override;
  util::err::Result<std::uint32_t> Connect(const ConnectInfo& info) override;
  void DeleteAllPending() override;
  void DeleteAllSlave() override;
  util::err::Status ReplaceAllSlave(const std::vector<SlaveInfo>& infos) override;
  util::err::Status DeleteAsyncConnection(const std::vector<std::uint32_t>& deviceIDs) override;
  void DeletePending(const std::vector<std::uint32_t>& deviceIDs) override;
  void DeleteSlave(const std::vector<std::uint32_t>& parentIDs) override;
  void Disconnect(const std::vector<std::uint32_t>& deviceIDs) override;
  void DisconnectAll() override;
  AcceptFilter GetAcceptFilter() override;
  std::vector<SlaveInfo> GetAllSlave() override;
  util::err::Result<Conn> GetConn(std::uint32_t deviceID) override;
  std::pair<ConnTable, std::vector<std::uint32_t>> GetConns(const std::vector<std::uint32_t>& deviceIDs) override;
  util::err::Result<DeviceInfo> GetDevice(std::uint32_t deviceID) override;
  std::vector<DeviceInfo> GetDeviceList() override;
  util::err::Result<ConnInfo> GetInfo(const Conn& conn) override;
  bool IsR8(const Conn& conn, std::uint32_t deviceID) override;
  std::optional<std::uint32_t> GetParentID(std::uint32_t deviceID) override;
  std::vector<PendingDeviceInfo> GetPendingList() override;
  std::vector<SlaveInfo> GetSlave(const std::vector<std::uint32_t>& parentIDs) override;
  void UpdateSlave(std::uint32_t parentID, const SlaveUpdate& update) override;
  util::err::Result<SlaveClaim> ClaimSlaves(std::uint32_t parentID, const std::vector<std::uint32_t>& ids) override;
  void ReleaseSlaves(std::uint32_t parentID, const std::vector<std::uint32_t>& ids) override;
  util::err::Result<data::VL2DeviceCapabilities> GetCapability(const Conn& conn, std::uint32_t deviceID) override;
  util::err::Result<FeatureAnswer> TestFeature(const Conn& conn, std::uint32_t deviceID, Feature feature) override;
  void HandleConnChangeEvent() override;
  bool IsAllowed(std::uint32_t deviceID, const std::string& ipAddr) override;
  void NotifyChange(StatusChangePtr change) override;
  util::err::Status SetAcceptFilter(const AcceptFilter& filter) override;
  util::err::Status SetDeviceStatus(std::uint32_t deviceID, data::Status status) override;
  util::err::Result<StatusChan> Subscribe(std::int32_t queueSize) override;
  void Unsubscribe(const StatusChan& ch) override;

  // The number of subscriptions (for tests and diagnostics).
  std::size_t SubscriberCount();
  // Waits until every change published before the call has been offered to
  // the subscribers (for tests and diagnostics).
  void WaitPublished();

 private:
  // A capability question to one link that other callers may wait for. Its
  // own lock, so a waiter's wake-up never needs the cache's.
  struct CapabilityQuery {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<util::err::Result<data::VL2DeviceCapabilities>> result;
  };
  // A record and the link it was read from.
  struct LinkCapabilities {
    std::weak_ptr<socket::connection::Conn> link;
    data::VL2DeviceCapabilities caps;
  };
  // Waits for another caller's question to the link, or the call's end.
  util::err::Result<data::VL2DeviceCapabilities> AwaitCapability(const std::shared_ptr<CapabilityQuery>& query,
                                                                   std::uint32_t deviceID);
  // Forgets the record of the id when the link it came from has ended.
  void ForgetEndedCapability(std::uint32_t deviceID);

  // The device table's lock, held exclusively by a step that may publish: a
  // change queued meanwhile wakes the publisher only once the lock is
  // released, so the lock is never held across a wake-up.
  class TableLock {
   public:
    explicit TableLock(DefaultDeviceManager& mgr);
    ~TableLock();
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;

   private:
    DefaultDeviceManager& mgr_;
    std::unique_lock<std::shared_mutex> lock_;
    DefaultDeviceManager* outer_;
  };

  void Publish(std::uint32_t deviceID, data::Status status);
  // The publisher's body: offers the queued changes in order.
  void PublishQueued();
  void StopPublisher();
  void ReconnectHandler(std::stop_token stop);
  // Starts one attempt; its end is recorded by FinishAttempt.
  void ReconnectDevice(std::uint32_t deviceID, const std::string& addr, bool useSSL);
  void FinishAttempt(std::uint32_t deviceID, const std::string& addr, bool useSSL,
                     util::err::Result<connect::Linked> linked);
  util::err::Status AddDeviceLocked(const DeviceInfo& info);
  util::err::Status SetDeviceStatusLocked(std::uint32_t deviceID, data::Status status);
  // Whether a live connection is bound to the id (no error logged).
  bool HasLiveConn(std::uint32_t deviceID);
  // The status a live connection bound to the id gives it; none without one.
  std::optional<data::Status> LiveStatus(std::uint32_t deviceID);
  void WakeReconnect();

  ConnectionHandler& connHandler_;
  ConnectHandler& connectHandler_;
  command::maintenance::DeviceHandler& deviceHandler_;

  std::unordered_map<std::uint32_t, DeviceInfo> deviceMap_;
  std::shared_mutex mapMu_;

  // Reconnection worker: a wake-up flag that holds at most one pending
  // wake-up, and the ids whose attempt is still running (attempts hold no
  // thread; Stop waits for them to end).
  std::mutex notifyMu_;
  std::condition_variable_any notifyCv_;
  bool notifyPending_ = false;
  std::stop_source reconnectStop_;
  std::thread reconnectThread_;
  std::once_flag reconnectOnce_;
  std::mutex attemptMu_;
  std::condition_variable attemptCv_;
  std::set<std::uint32_t> attempting_;

  // The records by id, each with its link, and the questions on their way by
  // link (the asker holds the link, so its address names it meanwhile). Held
  // for map steps only, never while a device is asked or waited for.
  std::mutex capabilityMu_;
  std::unordered_map<std::uint32_t, LinkCapabilities> capabilityMap_;
  std::unordered_map<const socket::connection::Conn*, std::shared_ptr<CapabilityQuery>> capabilityQueries_;

  // The changes one subscriber's full queue missed, told a few lines at a
  // time (defined with the publisher).
  class StatusDrops;

  // A subscription and the number of the first change it gets: a change
  // queued before the subscription is not offered to it.
  struct Subscriber {
    StatusChan ch;
    std::uint64_t from = 0;
    std::shared_ptr<StatusDrops> drops;
  };
  std::vector<Subscriber> chList_;
  std::shared_mutex chMu_;

  // Changes queued for publication, in the order they were made, and the
  // publisher that offers them to the subscribers without any lock of the
  // tables held. The changes are numbered in queue order.
  std::mutex pubMu_;
  std::condition_variable pubCv_;    // changes to offer, or the end
  std::condition_variable pubRoom_;  // room in the backlog, or changes offered
  std::deque<StatusChangePtr> pubQueue_;
  std::uint64_t pubQueued_ = 0;     // changes queued so far
  std::uint64_t pubOffered_ = 0;    // changes offered so far
  std::size_t pubSubscribers_ = 0;  // without any, nothing is queued
  bool pubIdle_ = false;            // the publisher waits for a change
  bool pubStop_ = false;
  std::thread publisher_;

  std::shared_ptr<ConnEventQueue> connEventCh_;
  std::once_flag eventOnce_;
  std::thread eventThread_;

  AcceptFilter acceptFilter_;
  std::shared_mutex filterMu_;

  // The pending list, and its ids from the oldest attempt to the latest.
  struct PendingEntry {
    PendingDeviceInfo info;
    std::list<std::uint32_t>::iterator age;
  };
  std::unordered_map<std::uint32_t, PendingEntry> pendingMap_;
  std::list<std::uint32_t> pendingAge_;
  std::shared_mutex pendingMu_;

  // The parent that holds a slave, other than `parentID`: the one that lists
  // it, or one whose change on its way claims it (slaveMu_ held).
  std::optional<std::uint32_t> OtherHolderLocked(std::uint32_t slaveID, std::uint32_t parentID) const;
  // Stores a parent's entry (none: removes it) and its slaves' index entries.
  void PutSlaveLocked(std::uint32_t parentID, std::optional<SlaveInfo> info);

  // The registry by parent, each slave's parent, and the slaves claimed by
  // changes on their way: the parent and how many changes of it claim it.
  struct Claim {
    std::uint32_t parentID = 0;
    std::size_t count = 0;
  };
  std::map<std::uint32_t, SlaveInfo> slaveMap_;
  std::unordered_map<std::uint32_t, std::uint32_t> parentOf_;
  std::unordered_map<std::uint32_t, Claim> claims_;
  mutable std::shared_mutex slaveMu_;
};

// The two lists of a slave entry.
enum class SlaveKind { RS485, Wiegand };

// Replaces one list of a parent's slave entry and keeps the other; a parent
// without an entry gets one only when the new list is not empty.
void ReplaceSlaves(DeviceManager& mgr, std::uint32_t parentID, SlaveKind kind, std::vector<std::uint32_t> ids);

// The process-wide device manager. The first call creates it and starts its
// reconnection worker.
DeviceManager& GetManager();

// Replaces the process-wide instance (tests); the caller keeps ownership.
void SetManager(DeviceManager* manager);

}  // namespace relvane::proto::device
