/*
 * Keeps the table of live device links and tells a listener when bound ones are removed. A link is
 * first added, with a packet cipher or without one, and only then can it be given its device,
 * handshake record, key and sequence number; those calls fail for a link that is not in the table.
 * The table lock covers membership and the index by device ID, while the per-link data sits in the
 * link itself under its own state lock, taken inside the table lock. Removal closes the link,
 * clears both indexes and posts an event to a bounded queue, which never makes the poster wait for
 * room.
 */
#include "proto/socket/connection/connection.h"

#include <algorithm>
#include <mutex>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "util/log/log.h"

namespace relvane::proto::socket::connection {

namespace {

using util::err::Error;
using util::err::Fail;
using util::err::Ok;
using util::err::Result;
using util::err::Status;

constexpr std::size_t kSessionKeySize = 32;

// Relies on OpenSSL's RAND_bytes returning 1 only on success; any other result becomes an error
// with OpenSSL's own text, so a partly filled key is never returned.
Result<util::conv::Bytes> RandomKey() {
  util::conv::Bytes key(kSessionKeySize);
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return Fail(Error(buf));
  }
  return key;
}

}  // namespace

bool IsR8(packet::SystemInfo const& info) {
  auto t = static_cast<std::uint32_t>(info.Type);
  return t == 29 || t == 30;
}

// ---- ConnectionEventQueue

bool ConnectionEventQueue::TryPush(ConnectionEvent event) {
  {
    // The inner scope ends the lock before the notify on the overflow path, so a woken consumer
    // need not wait for this thread to let go of it.
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (items_.size() >= capacity_) {
      // On overflow only the device ID survives, once per device, whatever the event's type. With
      // capacity 2 and two events waiting, two more events for device 7 leave a single 7 in lost_,
      // so a burst from one device cannot grow the backlog.
      if (lostIDs_.insert(event.DeviceID).second) lost_.push_back(event.DeviceID);
    } else {
      items_.push_back(event);
      cv_.notify_one();
      return true;
    }
  }
  cv_.notify_one();
  return false;
}

// Blocks until there is something to report. Queued events come first, then the devices whose
// events were dropped, each as a DISCONNECTED item flagged true so the consumer can tell it from a
// real event. Closing does not discard the backlog: nullopt comes only once the queue is closed
// and both lists are empty.
std::optional<ConnectionEventQueue::Item> ConnectionEventQueue::Next() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !items_.empty() || !lost_.empty(); });
  if (auto e = TakeLocked()) return Item{*e, false};
  if (!lost_.empty()) {
    auto id = lost_.front();
    lost_.pop_front();
    // Forgetting the ID here lets a later overflow for the same device be recorded again.
    lostIDs_.erase(id);
    return Item{ConnectionEvent{id, ConnectionEventType::DISCONNECTED}, true};
  }
  return std::nullopt;
}

std::optional<ConnectionEvent> ConnectionEventQueue::TryPop() {
  std::lock_guard lock(mu_);
  return TakeLocked();
}

// Empty result means the wait ran out or the queue was closed with nothing queued. Dropped devices
// do not end this wait and are not returned; only Next reports them.
std::optional<ConnectionEvent> ConnectionEventQueue::PopFor(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, wait, [&] { return closed_ || !items_.empty(); });
  return TakeLocked();
}

// The caller must hold mu_.
std::optional<ConnectionEvent> ConnectionEventQueue::TakeLocked() {
  if (items_.empty()) return std::nullopt;
  auto e = items_.front();
  items_.pop_front();
  return e;
}

void ConnectionEventQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // Wakes every waiter, since each has to see closed_ for itself; a single notify would leave the
  // others blocked.
  cv_.notify_all();
}

std::size_t ConnectionEventQueue::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

// Counts distinct devices still to be reported as lost, not dropped events; it shrinks as Next
// hands them out.
std::size_t ConnectionEventQueue::Overflowed() const {
  std::lock_guard lock(mu_);
  return lost_.size();
}

// ---- Connection table

std::string String(ConnectionEventType t) {
  switch (t) {
    case ConnectionEventType::DISCONNECTED: return "DISCONNECTED";
    case ConnectionEventType::TCP_CONNECTED: return "TCP_CONNECTED";
    case ConnectionEventType::TLS_CONNECTED: return "TLS_CONNECTED";
  }
  // Reached only by a value outside the named ones, which is printed as its number.
  return fmt::format("ConnectionEventType({})", static_cast<int>(t));
}

// The caller must hold mu_ exclusively. The duplicate check comes before the reset, so a second
// add cannot wipe the binding, counter or cipher of a link already in use.
Status DefaultConnectionHandler::Register(const ConnPtr& conn,
                                          std::shared_ptr<const util::crypto::VelorinCrypto> cipher) {
  if (conns_.contains(conn)) {
    Error e("Duplicate socket");
    conn->Log().Error(e.Text());
    return Fail(e);
  }
  conn->WithState([&](Conn::TableState& s) {
    // Starts from a blank state, so a link that was in the table before carries over no device,
    // handshake or sequence number.
    s = Conn::TableState{};
    s.registered = true;
    s.cipher = std::move(cipher);
  });
  conns_.insert(conn);
  return Ok();
}

Status DefaultConnectionHandler::Add(const ConnPtr& conn) {
  std::unique_lock lock(mu_);
  conn->Log().Debug("Add TLS socket");
  return Register(conn, nullptr);
}

// Returns the same fresh key the link's cipher was built from, so the caller can pass it on.
// Nothing is registered until both key and cipher exist, so a failure leaves the table as it was.
Result<util::conv::Bytes> DefaultConnectionHandler::AddNotSecured(const ConnPtr& conn) {
  std::unique_lock lock(mu_);
  conn->Log().Debug("Add TCP socket");
  // Checked ahead of Register's own check so that no key is generated for a link that will be
  // refused.
  if (conns_.contains(conn)) {
    Error e("Duplicate socket");
    conn->Log().Error(e.Text());
    return Fail(e);
  }
  auto key = RandomKey();
  if (!key) {
    Error e = util::err::Wrap("Cannot get packet key", key.error());
    conn->Log().Error(e.Text());
    return Fail(e);
  }
  auto cipher = util::crypto::NewVelorinCrypto(*key);
  if (!cipher) {
    conn->Log().Error(cipher.error().Text());
    return Fail(cipher.error());
  }
  if (auto st = Register(conn, std::move(*cipher)); !st) return Fail(st.error());
  return key;
}

// Needs mu_ held exclusively and a link that is in the table. The result is the device ID if the
// link was bound, which tells the caller to post the event; an unbound link goes silently. Pass a
// copy of the pointer, not a reference to an element of conns_ or byID_: it is still used after
// those elements are erased.
std::optional<std::uint32_t> DefaultConnectionHandler::RemoveLocked(const ConnPtr& conn) {
  // The entry's state lock is only ever held for a few field reads and
  // writes, never across a send or a write, so taking it here cannot stall
  // the table; closing happens outside it.
  auto bound = conn->WithState([&](Conn::TableState& s) {
    // Cleared before the close, so new sends are refused as not in the table. sysInfo stays, as it
    // is needed below to find the index entry.
    s.registered = false;
    return s.sysInfo;
  });
  conn->Close();
  conns_.erase(conn);
  if (bound) {
    // Several links can be bound to one device ID, so the entry is matched by link; erasing by key
    // would also drop the others from the index.
    auto range = byID_.equal_range(bound->ID);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second == conn) {
        byID_.erase(it);
        break;
      }
    }
    return bound->ID;
  }
  return std::nullopt;
}

void DefaultConnectionHandler::Delete(const ConnPtr& conn) {
  std::unique_lock lock(mu_);
  conn->Log().Debug("Delete socket");
  if (!conns_.contains(conn)) {
    conn->Log().Error("Cannot delete the non-existing connection");
    return;
  }
  if (auto id = RemoveLocked(conn)) NotifyConnectionEvent({*id, ConnectionEventType::DISCONNECTED});
}

// Removes only links bound to a device; those still without one stay open and in the table.
void DefaultConnectionHandler::DeleteAll() {
  std::unique_lock lock(mu_);
  // Collected first because RemoveLocked erases from conns_, which would invalidate the iterator
  // of a loop running over it.
  std::vector<ConnPtr> bound;
  for (const auto& c : conns_) {
    if (c->WithState([](const Conn::TableState& s) { return s.sysInfo.has_value(); })) bound.push_back(c);
  }
  for (const auto& c : bound) {
    if (auto id = RemoveLocked(c)) NotifyConnectionEvent({*id, ConnectionEventType::DISCONNECTED});
  }
  util::log::Trace("Delete all");
}

void DefaultConnectionHandler::DeleteByID(std::uint32_t deviceID) {
  std::unique_lock lock(mu_);
  util::log::WithField("devID", deviceID).Debug("Trying to delete socket");
  // Copied out first, since RemoveLocked erases the very index entries this range walks. Each link
  // bound to the device gets its own event.
  std::vector<ConnPtr> found;
  auto range = byID_.equal_range(deviceID);
  for (auto it = range.first; it != range.second; ++it) found.push_back(it->second);
  for (const auto& c : found) {
    c->Log().Debug("Delete socket");
    if (auto id = RemoveLocked(c)) NotifyConnectionEvent({*id, ConnectionEventType::DISCONNECTED});
  }
}

// The caller must hold mu_, shared or exclusive. Gives null for an unknown device, and just one of
// the links when several are bound to the ID.
ConnPtr DefaultConnectionHandler::FindLocked(std::uint32_t deviceID) const {
  auto it = byID_.find(deviceID);
  return it == byID_.end() ? nullptr : it->second;
}

Result<ConnPtr> DefaultConnectionHandler::GetConn(std::uint32_t deviceID) {
  std::shared_lock lock(mu_);
  if (auto c = FindLocked(deviceID)) return c;
  Error e("Cannot get connection");
  util::log::WithField("devID", deviceID).Error(e.Text());
  return Fail(e);
}

// Never fails as a whole: unknown IDs are listed in NotFound. An ID given twice puts its link in
// Conns twice but in ConnToID once.
ConnsResult DefaultConnectionHandler::GetConns(const std::vector<std::uint32_t>& deviceIDs) {
  std::shared_lock lock(mu_);
  ConnsResult r;
  for (auto id : deviceIDs) {
    if (auto c = FindLocked(id)) {
      r.Conns.push_back(c);
      r.ConnToID[c] = id;
    } else {
      r.NotFound.push_back(id);
    }
  }
  return r;
}

// Success can still carry a null pointer, as for a link registered through Add that has had no
// SetKey. The returned cipher is shared, so it stays usable after SetKey replaces it in the table.
Result<std::shared_ptr<const util::crypto::VelorinCrypto>> DefaultConnectionHandler::GetCryptor(const ConnPtr& conn) {
  std::shared_lock lock(mu_);
  if (!conns_.contains(conn)) {
    Error e("Cannot get cryptor: No connection");
    conn->Log().Error(e.Text());
    return Fail(e);
  }
  return conn->WithState([](const Conn::TableState& s) { return s.cipher; });
}

// An empty optional means the link is in the table but not yet bound to a device; an error means
// it is not in the table.
Result<std::optional<SystemInfo>> DefaultConnectionHandler::GetDeviceInfo(const ConnPtr& conn) {
  std::shared_lock lock(mu_);
  if (!conns_.contains(conn)) {
    Error e("Cannot get device info: No connection");
    conn->Log().Error(e.Text());
    return Fail(e);
  }
  return conn->WithState([](const Conn::TableState& s) { return s.sysInfo; });
}

// Gives 0 for an unbound link. Must be called without mu_, because GetDeviceInfo locks it itself.
Result<std::uint32_t> DefaultConnectionHandler::GetDeviceID(const ConnPtr& conn) {
  auto info = GetDeviceInfo(conn);
  if (!info) {
    Error e = util::err::Wrap("Cannot get device ID", info.error());
    conn->Log().Error(e.Text());
    return Fail(e);
  }
  return *info ? (*info)->ID : 0u;
}

// One entry per link, not per device: two unbound links and one bound to device 5 give 0, 0, 5.
std::vector<std::uint32_t> DefaultConnectionHandler::GetDeviceIDList() {
  std::shared_lock lock(mu_);
  std::vector<std::uint32_t> ids;
  ids.reserve(conns_.size());
  for (const auto& c : conns_) {
    ids.push_back(c->WithState([](const Conn::TableState& s) { return s.sysInfo ? s.sysInfo->ID : 0u; }));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The first list holds the R8 devices, the second everything else, including IDs with no link.
// Both keep the order of the input.
std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>> DefaultConnectionHandler::GetR8(
    const std::vector<std::uint32_t>& deviceIDs) {
  std::shared_lock lock(mu_);
  std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>> r;
  for (auto id : deviceIDs) {
    auto c = FindLocked(id);
    bool r8 = c && c->WithState([](const Conn::TableState& s) { return s.sysInfo && IsR8(*s.sysInfo); });
    (r8 ? r.first : r.second).push_back(id);
  }
  return r;
}

Result<ConnInfo> DefaultConnectionHandler::GetInfo(std::uint32_t deviceID) {
  std::shared_lock lock(mu_);
  if (auto c = FindLocked(deviceID)) {
    // Dereferencing sysInfo is sound because SetDeviceInfo stores it before adding the index entry
    // through which the link was found.
    return c->WithState([](const Conn::TableState& s) { return ConnInfo{*s.sysInfo, s.handshake}; });
  }
  Error e("Cannot find info");
  util::log::WithField("devID", deviceID).Error(e.Text());
  return Fail(e);
}

std::size_t DefaultConnectionHandler::GetNumOfConn() {
  std::shared_lock lock(mu_);
  return conns_.size();
}

Result<std::uint16_t> DefaultConnectionHandler::GetSeqNO(const ConnPtr& conn) {
  std::shared_lock lock(mu_);
  if (!conns_.contains(conn)) {
    Error e("Cannot get sequence NO: No connection");
    conn->Log().Error(e.Text());
    return Fail(e);
  }
  return conn->WithState([](const Conn::TableState& s) { return s.seqNO; });
}

// Also runs while the callers hold mu_, so it must not wait for the consumer; a full or closed
// queue only leads to a warning here.
void DefaultConnectionHandler::NotifyConnectionEvent(ConnectionEvent event) {
  util::log::WithEvent(event).Trace("Notify connection");
  std::shared_ptr<ConnectionEventQueue> l;
  {
    std::lock_guard lock(listenerMu_);
    // Takes a share of the queue under the lock and pushes after it, so a listener removed
    // meanwhile stays alive until the push is done.
    l = listener_;
  }
  if (!l) return;
  if (!l->TryPush(event)) util::log::WithEvent(event).Warn("Cannot send the connection event");
}

void DefaultConnectionHandler::RemoveConnectionListener() {
  std::lock_guard lock(listenerMu_);
  listener_.reset();
}

void DefaultConnectionHandler::SetConnectionListener(std::shared_ptr<ConnectionEventQueue> listener) {
  std::lock_guard lock(listenerMu_);
  listener_ = std::move(listener);
}

// Binds a link once. A second call fails even with the same ID, and the first binding stays; a
// device that changes ID needs a new link.
Status DefaultConnectionHandler::SetDeviceInfo(const ConnPtr& conn, SystemInfo info) {
  std::unique_lock lock(mu_);
  if (!conns_.contains(conn)) {
    Error e("Cannot set device info: No connection");
    conn->Log().Error(e.Text());
    return Fail(e);
  }
  auto bound = conn->WithState([&](Conn::TableState& s) -> std::optional<std::uint32_t> {
    if (s.sysInfo) return s.sysInfo->ID;
    s.sysInfo = info;
    return std::nullopt;
  });
  if (bound) {
    Error e = util::err::Errorf("Cannot set device info: Socket already assigned to {}", *bound);
    conn->Log().Error(e.Text());
    return Fail(e);
  }
  byID_.emplace(info.ID, conn);
  return Ok();
}

Status DefaultConnectionHandler::SetHandshake(const ConnPtr& conn, const VL2Handshake& handshake) {
  std::unique_lock lock(mu_);
  if (!conns_.contains(conn)) {
    Error e("Cannot set handshake: No connection");
    conn->Log().Error(e.Text());
    return Fail(e);
  }
  conn->WithState([&](Conn::TableState& s) { s.handshake = handshake; });
  // The record's formatter leaves the session key out.
  conn->Log().Debug(fmt::format("Set handshake: {:+}", handshake));
  return Ok();
}

Status DefaultConnectionHandler::SetKey(const ConnPtr& conn, util::conv::ByteSpan key) {
  std::unique_lock lock(mu_);
  if (!conns_.contains(conn)) {
    Error e("Cannot set encryption key: No connection");
    conn->Log().Error(e.Text());
    return Fail(e);
  }
  // Built before the state is touched, so a key that is refused leaves the current cipher in
  // place.
  auto cipher = util::crypto::NewVelorinCrypto(key);
  if (!cipher) {
    conn->Log().Error(cipher.error().Text());
    return Fail(cipher.error());
  }
  conn->WithState([&](Conn::TableState& s) { s.cipher = std::move(*cipher); });
  conn->Log().Trace("Set the encryption key");
  return Ok();
}

// Refuses only the number the link already has: with 5 stored, 5 fails while 4 and 6 are accepted.
// As a new link starts at 0, setting 0 before anything else has moved the counter fails too.
Status DefaultConnectionHandler::SetSeqNO(const ConnPtr& conn, std::uint16_t seqNO) {
  std::unique_lock lock(mu_);
  if (!conns_.contains(conn)) {
    Error e("Cannot set sequence NO: No connection");
    conn->Log().Error(e.Text());
    return Fail(e);
  }
  bool dup = conn->WithState([&](Conn::TableState& s) {
    if (s.seqNO == seqNO) return true;
    s.seqNO = seqNO;
    return false;
  });
  if (dup) {
    Error e = util::err::Errorf("Seq NO {} is duplicate", seqNO);
    conn->Log().Error(e.Text());
    return Fail(e);
  }
  conn->Log().Trace(fmt::format("Set sequence NO: {}", seqNO));
  return Ok();
}

ConnectionHandler& GetConnectionHandler() {
  // Created on first use, which C++ makes thread-safe, and never destroyed, so threads still
  // running at process exit can go on using it.
  static auto* handler = new DefaultConnectionHandler();  // lives for the process
  return *handler;
}

}  // namespace relvane::proto::socket::connection
