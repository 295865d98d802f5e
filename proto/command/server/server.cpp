/*
 * Carries device requests to one subscriber and its answers back. A packet is decoded, rebuilt as
 * a request record and offered to the current RequestQueue; when the reader takes it, the queue
 * notes it in the Outstanding table. The Respond methods build and send an answer without
 * consulting that table, so a caller that wants one answer per request calls TakeOutstanding first
 * and ReturnOutstanding if the send fails. Three separate mutexes guard the current subscription,
 * each queue and the table. The table belongs to the handler and is shared by successive
 * subscriptions, so a request handed out earlier can still be answered after a new Subscribe.
 */
#include "proto/command/server/server.h"

#include <fmt/format.h>

#include "proto/handler/receive/receive.h"
#include "proto/packet/cmd/cmd.h"
#include "util/log/log.h"

namespace relvane::proto::command::server {

namespace cmd = packet::cmd;
using packet::PacketHeader;
using packet::Payload;
using util::err::Status;

namespace {

util::log::Entry RequestLog(std::uint32_t deviceID, std::uint32_t seqNO) {
  return util::log::WithField("devID", deviceID).WithField("seqNO", seqNO);
}

std::string_view KindName(RequestType type) {
  switch (type) {
    case RequestType::Verify:
      return "verify";
    case RequestType::Identify:
      return "identify";
    case RequestType::APB:
      return "APB";
    case RequestType::UserPhrase:
      return "user phrase";
    case RequestType::None:
      break;
  }
  return "unknown";
}

SimplePacket Answer(cmd::Command command, std::uint32_t deviceID, std::uint16_t seqNO, std::uint16_t code,
                    std::uint32_t param1, Payload payload) {
  // Read before the payload is moved in the next statement; inside that one expression the order
  // of the size read and the move would not be fixed.
  auto size = static_cast<std::uint32_t>(payload.size());
  return SimplePacket(PacketHeader::Make(deviceID, packet::kFlagResponse, seqNO, 0, 1, size, code, command, param1, 0),
                      std::move(payload));
}

// Param1 tells the device whether a user entry follows: 1 with the entry as payload, 0 with an
// empty payload when userEntry is null.
SimplePacket UserAnswer(cmd::Command command, std::uint32_t deviceID, std::uint16_t seqNO, std::uint16_t code,
                        const Payload* userEntry) {
  return userEntry ? Answer(command, deviceID, seqNO, code, 1, *userEntry)
                   : Answer(command, deviceID, seqNO, code, 0, {});
}

void TraceAnswer(std::string_view what, const SimplePacket& p) {
  // The level is tested first so that the header is not formatted when tracing is off.
  if (util::log::Enabled(util::log::Level::Trace)) util::log::Trace(fmt::format("{} response: {}", what, p.Header));
}

// Stateless bridge from the receive side to the process-wide handler. The connection is ignored
// here because answers are given theirs when they are sent.
class Receiver final : public handler::receive::ServerMatchReceiver {
 public:
  Status HandleRequest(const Conn&, const SimplePacket& packet) override {
    return GetServerHandler().HandleRequest(packet);
  }
};

}  // namespace

std::string_view NoChannelText(RequestType type) {
  switch (type) {
    case RequestType::Verify:
      return "No server channel to verify";
    case RequestType::Identify:
      return "No server channel to identify";
    case RequestType::APB:
      return "No server channel to check APB";
    case RequestType::UserPhrase:
      return "No server channel to get user phrase";
    case RequestType::None:
      break;
  }
  return "No server channel";
}

// --- queue of one subscription ---

RequestQueue::RequestQueue(std::size_t capacity, std::size_t maxPending, std::shared_ptr<Outstanding> outstanding)
    : capacity_(capacity), maxPending_(maxPending), outstanding_(std::move(outstanding)) {}

// Appends without waiting for room. With capacity 2 and maxPending 1, the first two requests are
// kQueued, the third kPending and the fourth kFull; with capacity 0 an accepted request is
// kPending.
RequestQueue::Push RequestQueue::Offer(VL2ServerRequest r) {
  Push result;
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Push::kClosed;
    if (items_.size() >= capacity_ + maxPending_) return Push::kFull;
    result = items_.size() < capacity_ ? Push::kQueued : Push::kPending;
    items_.push_back(std::move(r));
    // Swapping empties wake_, so one registered callback runs for one offer at most; the reader
    // has to register again.
    wake.swap(wake_);
  }
  cv_.notify_one();
  // Called after mu_ is released, because the callback may call TakeOrNotify, which locks the same
  // non-recursive mutex.
  if (wake) wake();
  return result;
}

RequestQueue::Wait RequestQueue::TakeOrNotify(VL2ServerRequest& out, std::function<void()> wake) {
  {
    std::lock_guard lock(mu_);
    // A callback from an earlier call is dropped even when this call finds a request.
    wake_ = nullptr;
    if (items_.empty()) {
      if (closed_) return Wait::kClosed;
      // Stored under the same lock as the emptiness test, so an Offer cannot slip in between and
      // leave the reader without a wake-up.
      wake_ = std::move(wake);
      return Wait::kTimeout;
    }
    out = std::move(items_.front());
    items_.pop_front();
  }
  // Recorded after mu_ is released, so the queue and table locks do not nest, and before
  // returning, so the reader can answer as soon as it has the request.
  if (outstanding_) outstanding_->Add(out.ReqType, out.DeviceID, out.SeqNO);
  return Wait::kValue;
}

void RequestQueue::ForgetNotify() {
  // Declared before the lock, so it is destroyed after the unlock; whatever the callback captured
  // is then released outside mu_.
  std::function<void()> old;
  std::lock_guard lock(mu_);
  old.swap(wake_);
}

RequestQueue::Wait RequestQueue::PopFor(std::chrono::milliseconds timeout, VL2ServerRequest& out) {
  {
    std::unique_lock lock(mu_);
    // The predicate covers spurious wake-ups and a request or close that came before the wait
    // began.
    cv_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
    // Emptiness is tested before closed_, so requests left in a closed queue are still delivered
    // before kClosed.
    if (items_.empty()) return closed_ ? Wait::kClosed : Wait::kTimeout;
    out = std::move(items_.front());
    items_.pop_front();
  }
  if (outstanding_) outstanding_->Add(out.ReqType, out.DeviceID, out.SeqNO);
  return Wait::kValue;
}

std::vector<VL2ServerRequest> RequestQueue::Close() {
  std::vector<VL2ServerRequest> dropped;
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Takes the newest first until capacity_ remain. With capacity 2 and requests 1 to 5, it
    // removes 5, 4 and 3, keeping 1 and 2 for the reader.
    while (items_.size() > capacity_) {
      dropped.push_back(std::move(items_.back()));
      items_.pop_back();
    }
    wake.swap(wake_);
  }
  cv_.notify_all();
  if (wake) wake();
  // Reversed to give the dropped requests in arrival order, 3, 4, 5 in that example. A second
  // Close returns an empty list, since nothing is added once closed_ is set.
  return {std::make_move_iterator(dropped.rbegin()), std::make_move_iterator(dropped.rend())};
}

bool RequestQueue::Closed() const {
  std::lock_guard lock(mu_);
  // True does not mean empty: the reader may still have requests to take.
  return closed_;
}

// --- requests handed out and not answered ---

void Outstanding::Add(RequestType type, std::uint32_t deviceID, std::uint32_t seqNO) {
  std::lock_guard lock(mu_);
  AddLocked(type, deviceID, seqNO);
}

// The caller holds mu_. The map finds a request by key and the list keeps the age order; every key
// is in both, and each entry's list iterator stays valid while other nodes are erased.
void Outstanding::AddLocked(RequestType type, std::uint32_t deviceID, std::uint32_t seqNO) {
  Key key{deviceID, seqNO};
  if (auto it = entries_.find(key); it != entries_.end()) {
    // The device reuses a number: the newer request replaces the older.
    order_.erase(it->second.age);
    entries_.erase(it);
  }
  // Needed before the loop: with a limit of 0 its condition would hold even for an empty table,
  // and front() would be called on an empty list.
  if (max_ == 0) return;
  // Makes room before inserting. With a limit of 2, adding A, B and then C forgets A.
  while (entries_.size() >= max_) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(key);
  entries_.emplace(key, Entry{type, std::prev(order_.end())});
}

bool Outstanding::Take(RequestType type, std::uint32_t deviceID, std::uint32_t seqNO) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(Key{deviceID, seqNO});
  // A kind that does not match leaves the entry in place, so the right answer can still claim it.
  if (it == entries_.end() || it->second.type != type) return false;
  // The list node goes first, because its iterator is stored in the map entry erased next. Test
  // and removal share one lock, so of two answers to the same request only one succeeds.
  order_.erase(it->second.age);
  entries_.erase(it);
  return true;
}

void Outstanding::Return(RequestType type, std::uint32_t deviceID, std::uint32_t seqNO) {
  std::lock_guard lock(mu_);
  // AddLocked would replace an existing entry, so the test keeps a newer request that the device
  // made under the same number.
  if (!entries_.contains(Key{deviceID, seqNO})) AddLocked(type, deviceID, seqNO);
}

std::size_t Outstanding::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// --- handler ---

Status DefaultServerHandler::HandleRequest(const SimplePacket& p) {
  auto r = data::DecodeRequest(p);
  if (!r) {
    RequestLog(p.Header.DeviceID, p.Header.SequenceNO).Error(r.error().Text());
    return std::unexpected(r.error());
  }
  // The Request methods take a 16-bit number, while the decoded record widens it to 32.
  const auto seq = p.Header.SequenceNO;
  switch (r->ReqType) {
    case RequestType::Verify:
      // Dereferencing the optional relies on DecodeRequest setting the record that belongs to
      // ReqType; a new kind must keep that pairing.
      return RequestVerify(r->DeviceID, seq, std::move(*r->VerifyReq));
    case RequestType::Identify:
      return RequestIdentify(r->DeviceID, seq, std::move(*r->IdentifyReq));
    case RequestType::APB:
      return RequestAPB(r->DeviceID, seq, std::move(*r->APBReq));
    case RequestType::UserPhrase:
      return RequestUserPhrase(r->DeviceID, seq, std::move(*r->UserPhraseReq));
    case RequestType::None:
      break;
  }
  return util::err::Fail("Unknown server request");
}

Status DefaultServerHandler::RequestAPB(std::uint32_t deviceID, std::uint16_t seqNO, VL2APBRequest req) {
  return Queue(VL2ServerRequest{
      .ReqType = RequestType::APB, .DeviceID = deviceID, .SeqNO = seqNO, .APBReq = std::move(req)});
}

Status DefaultServerHandler::RequestIdentify(std::uint32_t deviceID, std::uint16_t seqNO, VL2IdentifyRequest req) {
  return Queue(VL2ServerRequest{
      .ReqType = RequestType::Identify, .DeviceID = deviceID, .SeqNO = seqNO, .IdentifyReq = std::move(req)});
}

Status DefaultServerHandler::RequestUserPhrase(std::uint32_t deviceID, std::uint16_t seqNO, VL2UserPhraseRequest req) {
  return Queue(VL2ServerRequest{
      .ReqType = RequestType::UserPhrase, .DeviceID = deviceID, .SeqNO = seqNO, .UserPhraseReq = std::move(req)});
}

Status DefaultServerHandler::RequestVerify(std::uint32_t deviceID, std::uint16_t seqNO, VL2VerifyRequest req) {
  return Queue(VL2ServerRequest{
      .ReqType = RequestType::Verify, .DeviceID = deviceID, .SeqNO = seqNO, .VerifyReq = std::move(req)});
}

Status DefaultServerHandler::Queue(VL2ServerRequest r) {
  QueuePtr ch;
  {
    // The lock covers just the pointer copy. The copy keeps the queue alive if Unsubscribe runs
    // meanwhile, and Offer then reports kClosed, which ends in the same failure as having no
    // subscriber.
    std::lock_guard lock(chanMu_);
    ch = serverCh_;
  }
  // Kind and log fields are taken before r is moved into Offer, since the messages below need
  // them.
  const auto type = r.ReqType;
  const auto log = RequestLog(r.DeviceID, r.SeqNO);
  auto pushed = ch ? ch->Offer(std::move(r)) : RequestQueue::Push::kClosed;
  switch (pushed) {
    // A request waiting for room counts as accepted; the caller cannot tell it from a queued one.
    case RequestQueue::Push::kQueued:
    case RequestQueue::Push::kPending:
      if (util::log::Enabled(util::log::Level::Debug)) log.Debug("Queue the server request");
      return util::err::Ok();
    case RequestQueue::Push::kFull: {
      constexpr std::string_view text = "Too many pending server requests. Drop the request";
      log.Warn(text);
      return util::err::Fail(std::string(text));
    }
    case RequestQueue::Push::kClosed:
      break;
  }
  log.Warn(NoChannelText(type));
  return util::err::Fail(std::string(NoChannelText(type)));
}

SimplePacket makeRespondVerifyPacket(std::uint32_t deviceID, std::uint16_t seqNO, std::uint16_t code,
                                     const Payload* userEntry) {
  auto p = UserAnswer(cmd::VL2_CMD_SERVER_VERIFY, deviceID, seqNO, code, userEntry);
  TraceAnswer("Verify", p);
  return p;
}

SimplePacket makeRespondIdentifyPacket(std::uint32_t deviceID, std::uint16_t seqNO, std::uint16_t code,
                                       const Payload* userEntry) {
  auto p = UserAnswer(cmd::VL2_CMD_SERVER_IDENTIFY, deviceID, seqNO, code, userEntry);
  TraceAnswer("Identify", p);
  return p;
}

// The zone id travels in Param1 and the payload is empty.
SimplePacket makeRespondAPBPacket(std::uint32_t deviceID, std::uint16_t seqNO, std::uint16_t code,
                                  std::uint32_t zoneID) {
  auto p = Answer(cmd::VL2_CMD_CHECK_APB_VIOLATION, deviceID, seqNO, code, zoneID, {});
  TraceAnswer("APB", p);
  return p;
}

// The phrase bytes are the whole payload, with no terminator added; the header's size gives their
// length.
SimplePacket makeRespondUserPhrasePacket(std::uint32_t deviceID, std::uint16_t seqNO, std::uint16_t code,
                                         std::string_view phrase) {
  auto p = Answer(cmd::VL2_CMD_QUERY_USER_PHRASE, deviceID, seqNO, code, 0, Payload(util::conv::Bytes(phrase.begin(), phrase.end())));
  TraceAnswer("UserPhrase", p);
  return p;
}

util::err::Result<std::uint16_t> AnswerCode(std::int32_t errCode) {
  if (errCode > 0xFFFF) return util::err::Fail(util::err::Errorf("Too large errCode: {} > {}", errCode, 0xFFFF));
  if (errCode < -0x8000) return util::err::Fail(util::err::Errorf("Too small errCode: {} < {}", errCode, -0x8000));
  // Keeps the low 16 bits: -1 becomes 65535 and -32768 becomes 32768. So -1 and 65535 look the
  // same to the device.
  return static_cast<std::uint16_t>(errCode & 0xFFFF);
}

Payload UserEntry(const user::data::VL2UserInfo& u) {
  // The same per-user layout as one user of an enrolment.
  util::conv::ByteWriter sections;
  // Marshall fills the sections and returns the main header, which must come first in the output;
  // hence two writers, joined below.
  auto main = u.Marshall(sections);
  util::conv::ByteWriter out;
  user::data::WriteHeader(out, main);
  out.Raw(sections.Data());
  return Payload(out.Take());
}

Status DefaultServerHandler::RespondAPB(const Conn& conn, std::uint32_t deviceID, std::uint16_t seqNO,
                                        std::int32_t errCode, std::uint32_t zoneID) {
  // Checked before a packet is built, so a refused code sends nothing.
  auto code = AnswerCode(errCode);
  if (!code) return util::err::Fail(code.error());
  return packetHandler_.SendRespPacket(conn, makeRespondAPBPacket(deviceID, seqNO, *code, zoneID));
}

Status DefaultServerHandler::RespondIdentify(const Conn& conn, std::uint32_t deviceID, std::uint16_t seqNO,
                                             std::int32_t errCode, const user::data::VL2UserInfo* user) {
  auto code = AnswerCode(errCode);
  if (!code) return util::err::Fail(code.error());
  // Declared at this scope so that the pointer passed below stays valid through the call. A null
  // user leaves it empty and gives an answer without an entry.
  std::optional<Payload> entry;
  if (user) entry = UserEntry(*user);
  return packetHandler_.SendRespPacket(conn,
                                       makeRespondIdentifyPacket(deviceID, seqNO, *code, entry ? &*entry : nullptr));
}

Status DefaultServerHandler::RespondUserPhrase(const Conn& conn, std::uint32_t deviceID, std::uint16_t seqNO,
                                               std::int32_t errCode, std::string_view phrase) {
  auto code = AnswerCode(errCode);
  if (!code) return util::err::Fail(code.error());
  return packetHandler_.SendRespPacket(conn, makeRespondUserPhrasePacket(deviceID, seqNO, *code, phrase));
}

Status DefaultServerHandler::RespondVerify(const Conn& conn, std::uint32_t deviceID, std::uint16_t seqNO,
                                           std::int32_t errCode, const user::data::VL2UserInfo* user) {
  auto code = AnswerCode(errCode);
  if (!code) return util::err::Fail(code.error());
  std::optional<Payload> entry;
  if (user) entry = UserEntry(*user);
  return packetHandler_.SendRespPacket(conn,
                                       makeRespondVerifyPacket(deviceID, seqNO, *code, entry ? &*entry : nullptr));
}

util::err::Result<QueuePtr> DefaultServerHandler::Subscribe(std::int32_t queueSize) {
  // Held to the end, so two concurrent calls cannot both find no subscription and each create one.
  std::lock_guard lock(chanMu_);
  if (serverCh_) {
    util::err::Error e("Server channel is already subscribed. Unsubscribe it first");
    util::log::Error(e.Text());
    return std::unexpected(e);
  }
  // Both bounds are inclusive: 0 and 65536 are accepted, -1 and 65537 refused.
  if (queueSize < 0) return util::err::Fail(fmt::format("Invalid queue size: {}", queueSize));
  if (queueSize > kMaxQueueSize)
    return util::err::Fail(fmt::format("Queue size {} is over the limit of {}", queueSize, kMaxQueueSize));
  serverCh_ = std::make_shared<RequestQueue>(static_cast<std::size_t>(queueSize), maxPending_, outstanding_);
  util::log::Info("Create the server channel");
  return serverCh_;
}

void DefaultServerHandler::Unsubscribe() { Unsubscribe(nullptr); }

void DefaultServerHandler::Unsubscribe(const QueuePtr& queue) {
  std::vector<VL2ServerRequest> dropped;
  {
    std::lock_guard lock(chanMu_);
    // A null queue ends whatever is current. A subscriber passing its own queue cannot end a later
    // subscription, because the pointers then differ.
    if (!serverCh_ || (queue && queue != serverCh_)) return;
    util::log::Info("Close the server channel");
    dropped = serverCh_->Close();
    // Drops just the handler's reference; a reader holding its QueuePtr can still drain what Close
    // kept.
    serverCh_.reset();
  }
  // Logged after chanMu_ is released, so new requests and subscriptions do not wait for the log.
  for (const auto& r : dropped) RequestLog(r.DeviceID, r.SeqNO).Warn(NoChannelText(r.ReqType));
}

Status DefaultServerHandler::TakeOutstanding(RequestType type, std::uint32_t deviceID, std::uint32_t seqNO) {
  if (outstanding_->Take(type, deviceID, seqNO)) return util::err::Ok();
  return util::err::Fail(
      fmt::format("No outstanding {} request of device {} with sequence number {}", KindName(type), deviceID, seqNO));
}

void DefaultServerHandler::ReturnOutstanding(RequestType type, std::uint32_t deviceID, std::uint32_t seqNO) {
  outstanding_->Return(type, deviceID, seqNO);
}

DefaultServerHandler& GetServerHandler() {
  // Built once on first use, which the language makes thread-safe, and not deleted, so the
  // reference stays valid during process exit.
  static auto* h = new DefaultServerHandler(exchange::GetCmdPacketHandler());
  return *h;
}

// Installing does not build the handler; Receiver looks it up when a request arrives.
void InstallServerReceiver() { handler::receive::SetServerMatchReceiver(std::make_shared<Receiver>()); }

}  // namespace relvane::proto::command::server
