#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "proto/packet/handshake.h"
#include "proto/socket/connection/conn.h"
#include "util/conv/bytes.h"
#include "util/conv/value_format.h"
#include "util/crypto/crypto.h"
#include "util/err/error.h"

namespace relvane::proto::socket::connection {

using packet::SystemInfo;
using packet::VL2Handshake;

enum class ConnectionEventType : int { DISCONNECTED = 0, TCP_CONNECTED = 1, TLS_CONNECTED = 2 };
std::string String(ConnectionEventType t);

struct ConnectionEvent {
  std::uint32_t DeviceID = 0;
  ConnectionEventType Type = ConnectionEventType::DISCONNECTED;
  bool operator==(const ConnectionEvent&) const = default;
};

// The one queue that receives connection events. The table offers events
// without waiting. A full queue cannot take the event itself, but it keeps the
// device's id (once per id, whatever the number of lost events), so the end of
// a link always reaches the reader: it is then told to look at the table for
// that device instead of being told what happened.
class ConnectionEventQueue {
 public:
  explicit ConnectionEventQueue(std::size_t capacity) : capacity_(capacity) {}
  ConnectionEventQueue(const ConnectionEventQueue&) = delete;
  ConnectionEventQueue& operator=(const ConnectionEventQueue&) = delete;

  // Queues the event; never waits. False when the queue is full (or closed):
  // the event is lost, and its device id is kept for the reader.
  bool TryPush(ConnectionEvent event);

  // What the reader takes next: a queued event, or the id of a device whose
  // event was lost (Resync set, only the id is meaningful).
  struct Item {
    ConnectionEvent Event;
    bool Resync = false;
  };
  // Waits for the next item; none once the queue is closed and drained.
  std::optional<Item> Next();

  // Queued events only, for readers that never let the queue fill.
  std::optional<ConnectionEvent> TryPop();
  std::optional<ConnectionEvent> PopFor(std::chrono::milliseconds wait);

  void Close();
  std::size_t Size() const;
  // Ids kept for the reader because their events were lost.
  std::size_t Overflowed() const;
  std::size_t Capacity() const { return capacity_; }

 private:
  std::optional<ConnectionEvent> TakeLocked();

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ConnectionEvent> items_;
  std::deque<std::uint32_t> lost_;
  std::unordered_set<std::uint32_t> lostIDs_;
  bool closed_ = false;
};
inline constexpr std::size_t kConnectionEventQueueSize = 2048;

// Result of GetConns: the links found (in input order, repeated ids repeat
// their link), each link's id, and the ids without a link.
struct ConnsResult {
  std::vector<ConnPtr> Conns;
  std::map<ConnPtr, std::uint32_t> ConnToID;
  std::vector<std::uint32_t> NotFound;
};

// Identity and handshake record of a bound link.
struct ConnInfo {
  SystemInfo Info;
  std::optional<VL2Handshake> Handshake;
};

// Whether the identity is that of an R8 face terminal (type 29 or 30).
bool IsR8(const SystemInfo& info);

// The register of live device links. A link is registered (Add for TLS,
// AddNotSecured for plain TCP, which keys its packet cipher), bound to a
// device (SetDeviceInfo), gets the device's handshake record (SetHandshake;
// from then on sends are divided and, on plain TCP, encrypted) and leaves the
// table only together with the closing of its socket (Delete, DeleteByID,
// DeleteAll). Removing a bound link publishes DISCONNECTED.
//
// Sends do not go through the table: Conn::Send numbers and queues a packet
// under the link's own lock (the table's LockConn/UnlockConn pair), so the
// table lock is never held while anything is written.
class ConnectionHandler {
 public:
  virtual ~ConnectionHandler() = default;

  // Registers a TLS link. "Duplicate socket" when it is registered.
  virtual util::err::Status Add(const ConnPtr& conn) = 0;
  // Registers a plain link with a cipher keyed from 32 fresh random bytes,
  // which it returns (they go into the handshake record's Key).
  virtual util::err::Result<util::conv::Bytes> AddNotSecured(const ConnPtr& conn) = 0;
  // Closes and removes the link; DISCONNECTED when it was bound.
  virtual void Delete(const ConnPtr& conn) = 0;
  // Closes and removes every bound link; unbound ones stay.
  virtual void DeleteAll() = 0;
  // Closes and removes every link bound to the id.
  virtual void DeleteByID(std::uint32_t deviceID) = 0;
  // A link bound to the id. "Cannot get connection".
  virtual util::err::Result<ConnPtr> GetConn(std::uint32_t deviceID) = 0;
  virtual ConnsResult GetConns(const std::vector<std::uint32_t>& deviceIDs) = 0;
  // The link's packet cipher; null on TLS. "Cannot get cryptor: No connection".
  virtual util::err::Result<std::shared_ptr<const util::crypto::VelorinCrypto>> GetCryptor(const ConnPtr& conn) = 0;
  // The bound id, 0 when unbound.
  virtual util::err::Result<std::uint32_t> GetDeviceID(const ConnPtr& conn) = 0;
  // One id per registered link (0 when unbound), sorted ascending.
  virtual std::vector<std::uint32_t> GetDeviceIDList() = 0;
  // The binding, none when unbound.
  virtual util::err::Result<std::optional<SystemInfo>> GetDeviceInfo(const ConnPtr& conn) = 0;
  // Ids bound to an R8 device (type 29 or 30), and all other ids.
  virtual std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>> GetR8(
      const std::vector<std::uint32_t>& deviceIDs) = 0;
  // Binding and handshake record of a link bound to the id. "Cannot find info".
  virtual util::err::Result<ConnInfo> GetInfo(std::uint32_t deviceID) = 0;
  virtual std::size_t GetNumOfConn() = 0;
  // The sequence number of the next send.
  virtual util::err::Result<std::uint16_t> GetSeqNO(const ConnPtr& conn) = 0;
  // Offers the event to the listener without waiting.
  virtual void NotifyConnectionEvent(ConnectionEvent event) = 0;
  virtual void RemoveConnectionListener() = 0;
  virtual void SetConnectionListener(std::shared_ptr<ConnectionEventQueue> listener) = 0;
  virtual util::err::Status SetDeviceInfo(const ConnPtr& conn, SystemInfo info) = 0;
  virtual util::err::Status SetHandshake(const ConnPtr& conn, const VL2Handshake& handshake) = 0;
  virtual util::err::Status SetKey(const ConnPtr& conn, util::conv::ByteSpan key) = 0;
  virtual util::err::Status SetSeqNO(const ConnPtr& conn, std::uint16_t seqNO) = 0;
};

class DefaultConnectionHandler final : public ConnectionHandler {
 public:
  util::err::Status Add(const ConnPtr& conn) override;
  util::err::Result<util::conv::Bytes> AddNotSecured(const ConnPtr& conn) override;
  void Delete(const ConnPtr& conn) override;
  void DeleteAll() override;
  void DeleteByID(std::uint32_t deviceID) override;
  util::err::Result<ConnPtr> GetConn(std::uint32_t deviceID) override;
  ConnsResult GetConns(const std::vector<std::uint32_t>& deviceIDs) override;
  util::err::Result<std::shared_ptr<const util::crypto::VelorinCrypto>> GetCryptor(const ConnPtr& conn) override;
  util::err::Result<std::uint32_t> GetDeviceID(const ConnPtr& conn) override;
  std::vector<std::uint32_t> GetDeviceIDList() override;
  util::err::Result<std::optional<SystemInfo>> GetDeviceInfo(const ConnPtr& conn) override;
  std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>> GetR8(
      const std::vector<std::uint32_t>& deviceIDs) override;
  util::err::Result<ConnInfo> GetInfo(std::uint32_t deviceID) override;
  std::size_t GetNumOfConn() override;
  util::err::Result<std::uint16_t> GetSeqNO(const ConnPtr& conn) override;
  void NotifyConnectionEvent(ConnectionEvent event) override;
  void RemoveConnectionListener() override;
  void SetConnectionListener(std::shared_ptr<ConnectionEventQueue> listener) override;
  util::err::Status SetDeviceInfo(const ConnPtr& conn, SystemInfo info) override;
  util::err::Status SetHandshake(const ConnPtr& conn, const VL2Handshake& handshake) override;
  util::err::Status SetKey(const ConnPtr& conn, util::conv::ByteSpan key) override;
  util::err::Status SetSeqNO(const ConnPtr& conn, std::uint16_t seqNO) override;

 private:
  util::err::Status Register(const ConnPtr& conn, std::shared_ptr<const util::crypto::VelorinCrypto> cipher);
  // Closes and removes one entry; the write lock is held. Returns the bound
  // id, if any.
  std::optional<std::uint32_t> RemoveLocked(const ConnPtr& conn);
  ConnPtr FindLocked(std::uint32_t deviceID) const;

  mutable std::shared_mutex mu_;
  std::unordered_set<ConnPtr> conns_;
  // Bound links by device id, for lookups by id.
  std::unordered_multimap<std::uint32_t, ConnPtr> byID_;
  std::shared_ptr<ConnectionEventQueue> listener_;
  std::mutex listenerMu_;
};

// The process-wide connection table.
ConnectionHandler& GetConnectionHandler();

}  // namespace relvane::proto::socket::connection

template <>
struct fmt::formatter<relvane::proto::socket::connection::ConnectionEventType> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(relvane::proto::socket::connection::ConnectionEventType t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(relvane::proto::socket::connection::String(t), ctx);
  }
};

// "%v" prints {id type}, "%+v" each value after its field name.
template <>
struct fmt::formatter<relvane::proto::socket::connection::ConnectionEvent> : ::relvane::util::conv::ValueFormatter {
  template <typename Ctx>
  auto format(const relvane::proto::socket::connection::ConnectionEvent& e, Ctx& ctx) const {
    if (with_names) return fmt::format_to(ctx.out(), "{{DeviceID:{} Type:{}}}", e.DeviceID, e.Type);
    return fmt::format_to(ctx.out(), "{{{} {}}}", e.DeviceID, e.Type);
  }
};
