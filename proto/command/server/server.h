#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/command/exchange/exchange.h"
#include "proto/command/server/data/request.h"
#include "proto/command/user/data/user.h"
#include "proto/packet/packet.h"
#include "proto/socket/connection/conn.h"
#include "util/err/error.h"

// Server-side matching on the device link: the requests devices send (verify
// a card or user identifier, identify a fingerprint, check a global
// anti-passback rule, give a user's phrase) go into the queue of the one
// subscriber; its answers go back to the device as response packets under
// the request's sequence number with the client's error code.
namespace relvane::proto::command::server {

using Conn = socket::connection::ConnPtr;
using data::RequestType;
using data::VL2APBRequest;
using data::VL2IdentifyRequest;
using data::VL2ServerRequest;
using data::VL2UserPhraseRequest;
using data::VL2VerifyRequest;
using packet::SimplePacket;

// A subscription's queue can hold this many requests at most.
inline constexpr std::int32_t kMaxQueueSize = 65536;
// Requests that arrive while the queue is full wait for room, as data: at
// most this many; a request beyond them is dropped with a warning. No thread
// waits for a pending request.
inline constexpr std::size_t kMaxPendingRequests = 1024;
// Requests handed to the subscriber and not yet answered that are kept
// (device id and sequence number); beyond it the oldest is forgotten.
inline constexpr std::size_t kMaxOutstanding = 4096;

// The no-subscriber text of a request kind.
std::string_view NoChannelText(RequestType type);

class Outstanding;

// The queue of one subscription. Requests are appended without waiting; the
// first `capacity` are in the queue, the ones after them wait for room (a
// capacity of 0: each waits until the reader takes it). The one reader takes
// them in order. Closing keeps what is in the queue for the reader and drops
// the waiting ones.
class RequestQueue {
 public:
  enum class Push { kQueued, kPending, kFull, kClosed };
  enum class Wait { kValue, kTimeout, kClosed };

  RequestQueue(std::size_t capacity, std::size_t maxPending, std::shared_ptr<Outstanding> outstanding);
  RequestQueue(const RequestQueue&) = delete;
  RequestQueue& operator=(const RequestQueue&) = delete;

  Push Offer(VL2ServerRequest r);
  // Waits at most `timeout` for the next request. A request taken counts as
  // handed to the client: it is outstanding until answered.
  Wait PopFor(std::chrono::milliseconds timeout, VL2ServerRequest& out);
  // The reader that does not wait in a thread: takes the next request at
  // once (kValue, outstanding from then on), or, when there is none, keeps
  // `wake` and calls it once, on the offering or closing thread and outside
  // the queue's lock, when there may be one (kTimeout); kClosed once closed
  // and empty. A later call replaces a `wake` not yet called.
  Wait TakeOrNotify(VL2ServerRequest& out, std::function<void()> wake);
  // Drops a `wake` not yet called; one already on its way may still run.
  void ForgetNotify();
  // Returns the requests that were still waiting for room.
  std::vector<VL2ServerRequest> Close();
  bool Closed() const;
  std::size_t Capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  const std::size_t maxPending_;
  std::shared_ptr<Outstanding> outstanding_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<VL2ServerRequest> items_;
  std::function<void()> wake_;
  bool closed_ = false;
};

using QueuePtr = std::shared_ptr<RequestQueue>;

// The requests handed to a client and not yet answered, keyed by device id
// and sequence number. Bounded: the oldest goes first.
class Outstanding {
 public:
  explicit Outstanding(std::size_t max) : max_(max) {}
  void Add(RequestType type, std::uint32_t deviceID, std::uint32_t seqNO);
  // Removes the request when it is outstanding with that kind; false otherwise.
  bool Take(RequestType type, std::uint32_t deviceID, std::uint32_t seqNO);
  // Puts a taken request back, as the newest, when its answer could not be
  // sent; a request the device has made since under the same number wins.
  void Return(RequestType type, std::uint32_t deviceID, std::uint32_t seqNO);
  std::size_t Size() const;

 private:
  void AddLocked(RequestType type, std::uint32_t deviceID, std::uint32_t seqNO);

  using Key = std::pair<std::uint32_t, std::uint32_t>;
  struct Entry {
    RequestType type;
    std::list<Key>::iterator age;
  };
  const std::size_t max_;
  mutable std::mutex mu_;
  std::map<Key, Entry> entries_;
  std::list<Key> order_;  // oldest first
};

class ServerHandler {
 public:
  virtual ~ServerHandler() = default;

  // Decodes a request packet and queues it; never waits.
  virtual util::err::Status HandleRequest(const SimplePacket& p) = 0;
  virtual util::err::Status RequestAPB(std::uint32_t deviceID, std::uint16_t seqNO, VL2APBRequest req) = 0;
  virtual util::err::Status RequestIdentify(std::uint32_t deviceID, std::uint16_t seqNO, VL2IdentifyRequest req) = 0;
  virtual util::err::Status RequestUserPhrase(std::uint32_t deviceID, std::uint16_t seqNO,
                                              VL2UserPhraseRequest req) = 0;
  virtual util::err::Status RequestVerify(std::uint32_t deviceID, std::uint16_t seqNO, VL2VerifyRequest req) = 0;
  // The answers; the send's error as it is. An error code that AnswerCode
  // refuses fails the answer, and nothing is sent.
  virtual util::err::Status RespondAPB(const Conn& conn, std::uint32_t deviceID, std::uint16_t seqNO,
                                       std::int32_t errCode, std::uint32_t zoneID) = 0;
  virtual util::err::Status RespondIdentify(const Conn& conn, std::uint32_t deviceID, std::uint16_t seqNO,
                                            std::int32_t errCode, const user::data::VL2UserInfo* user) = 0;
  virtual util::err::Status RespondUserPhrase(const Conn& conn, std::uint32_t deviceID, std::uint16_t seqNO,
                                              std::int32_t errCode, std::string_view phrase) = 0;
  virtual util::err::Status RespondVerify(const Conn& conn, std::uint32_t deviceID, std::uint16_t seqNO,
                                          std::int32_t errCode, const user::data::VL2UserInfo* user) = 0;
  // Opens the one subscription with a queue of queueSize requests.
  virtual util::err::Result<QueuePtr> Subscribe(std::int32_t queueSize) = 0;
  // Ends whatever subscription is current.
  virtual void Unsubscribe() = 0;
  // Ends the subscription only while `queue` is still the current one.
  virtual void Unsubscribe(const QueuePtr& queue) = 0;
  // Accepts an answer: true when the request of that kind, device id and
  // sequence number was handed to the client and not answered yet (it is
  // then answered). Fails with "No outstanding <kind> request of device <id>
  // with sequence number <n>".
  virtual util::err::Status TakeOutstanding(RequestType type, std::uint32_t deviceID, std::uint32_t seqNO) = 0;
  // An answer taken with TakeOutstanding that could not be sent: the request
  // is outstanding again, for another answer, until it expires.
  virtual void ReturnOutstanding(RequestType type, std::uint32_t deviceID, std::uint32_t seqNO) = 0;
};

class DefaultServerHandler final : public ServerHandler {
 public:
  explicit DefaultServerHandler(exchange::CmdPacketHandler& packetHandler, std::size_t maxPending = kMaxPendingRequests,
                                std::size_t maxOutstanding = kMaxOutstanding)
      : packetHandler_(packetHandler),
        maxPending_(maxPending),
        outstanding_(std::make_shared<Outstanding>(maxOutstanding)) {}

  util::err::Status HandleRequest(const SimplePacket& p) override;
  util::err::Status RequestAPB(std::uint32_t deviceID, std::uint16_t seqNO, VL2APBRequest req) override;
  util::err::Status RequestIdentify(std::uint32_t deviceID, std::uint16_t seqNO, VL2IdentifyRequest req) override;
  util::err::Status RequestUserPhrase(std::uint32_t deviceID, std::uint16_t seqNO, VL2UserPhraseRequest req) override;
  util::err::Status RequestVerify(std::uint32_t deviceID, std::uint16_t seqNO, VL2VerifyRequest req) override;
  util::err::Status RespondAPB(const Conn& conn, std::uint32_t deviceID, std::uint16_t seqNO, std::int32_t errCode,
                               std::uint32_t zoneID) override;
  util::err::Status RespondIdentify(const Conn& conn, std::uint32_t deviceID, std::uint16_t seqNO,
                                    std::int32_t errCode, const user::data::VL2UserInfo* user) override;
  util::err::Status RespondUserPhrase(const Conn& conn, std::uint32_t deviceID, std::uint16_t seqNO,
                                      std::int32_t errCode, std::string_view phrase) override;
  util::err::Status RespondVerify(const Conn& conn, std::uint32_t deviceID, std::uint16_t seqNO, std::int32_t errCode,
                                  const user::data::VL2UserInfo* user) override;
  util::err::Result<QueuePtr> Subscribe(std::int32_t queueSize) override;
  void Unsubscribe() override;
  void Unsubscribe(const QueuePtr& queue) override;
  util::err::Status TakeOutstanding(RequestType type, std::uint32_t deviceID, std::uint32_t seqNO) override;
  void ReturnOutstanding(RequestType type, std::uint32_t deviceID, std::uint32_t seqNO) override;

 private:
  util::err::Status Queue(VL2ServerRequest r);
  void CloseLocked();

  exchange::CmdPacketHandler& packetHandler_;
  const std::size_t maxPending_;
  std::shared_ptr<Outstanding> outstanding_;
  std::mutex chanMu_;
  QueuePtr serverCh_;
};

// The header code of an answer with the client's error code: the device
// reads it from 16 bits, a negative code c as 65536 + c. A code outside
// -32768..65535 would reach the device as another one (65536 as 0, success),
// so it is refused: "Too large errCode: <code> > 65535", "Too small errCode:
// <code> < -32768".
util::err::Result<std::uint16_t> AnswerCode(std::int32_t errCode);

// The answer packets, built as the device expects them, with the header code
// AnswerCode gave.
SimplePacket makeRespondVerifyPacket(std::uint32_t deviceID, std::uint16_t seqNO, std::uint16_t code,
                                     const packet::Payload* userEntry);
SimplePacket makeRespondIdentifyPacket(std::uint32_t deviceID, std::uint16_t seqNO, std::uint16_t code,
                                       const packet::Payload* userEntry);
SimplePacket makeRespondAPBPacket(std::uint32_t deviceID, std::uint16_t seqNO, std::uint16_t code,
                                  std::uint32_t zoneID);
SimplePacket makeRespondUserPhrasePacket(std::uint32_t deviceID, std::uint16_t seqNO, std::uint16_t code,
                                         std::string_view phrase);
// One user as a verify or identify answer carries it: its main header, then
// its sections.
packet::Payload UserEntry(const user::data::VL2UserInfo& user);

// The process-wide handler, and the receiver that hands it the request
// packets of every device link.
DefaultServerHandler& GetServerHandler();
void InstallServerReceiver();

}  // namespace relvane::proto::command::server
