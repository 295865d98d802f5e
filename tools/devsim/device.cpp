/*
 * Turns a caller's requests into changes and reads of a core shared with the connection code.
 * Fields such as the session, handler table, faults and log are touched under the core's mutex,
 * while flags and counters are atomics. Packets to send are posted to the current session, so an
 * Ok means handed over, not yet written. Most sends need an answered handshake; SendPacket and
 * SendRaw need only a connection. The waits sleep on the core's condition variable and test their
 * condition again at each wake-up.
 */
#include "tools/devsim/device.h"

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "tools/devsim/session.h"

namespace relvane::tools::devsim {

using detail::DeviceCore;
using detail::UnixNow;

Device::Device(Options options) : Device(DefaultRuntime(), std::move(options)) {}
Device::Device(Runtime& runtime, Options options)
    : core_(std::make_shared<DeviceCore>(runtime, std::move(options))) {}

// The session and acceptor are moved out under the lock and closed after it is released, so
// closing never runs with the mutex held. The core itself may live on, since SharedState hands out
// pointers that own it.
Device::~Device() {
  std::shared_ptr<detail::Session> s;
  std::shared_ptr<tcp::acceptor> acc;
  {
    std::lock_guard lk(core_->mu);
    s = std::move(core_->session);
    acc = std::move(core_->acceptor);
  }
  if (s) s->Close();
  // An asio acceptor must not be used from two threads at once, so it is closed on its own
  // executor. The captured pointer keeps it alive until then.
  if (acc) asio::post(acc->get_executor(), [acc] {
      asio::error_code ec;
      acc->close(ec);
    });
}

std::uint32_t Device::ID() const { return core_->opts.id; }
const Options& Device::GetOptions() const { return core_->opts; }

void Device::Close() {
  if (auto s = core_->Current()) s->Close();
}

bool Device::Connected() const {
  std::lock_guard lk(core_->mu);
  return core_->session != nullptr;
}

bool Device::HandshakeDone() const {
  std::lock_guard lk(core_->mu);
  return core_->handshakeDone;
}

bool Device::WaitHandshake(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(core_->mu);
  return core_->cv.wait_for(lk, timeout, [&] { return core_->handshakeAnswered; });
}

bool Device::WaitDisconnected(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(core_->mu);
  return core_->cv.wait_for(lk, timeout, [&] { return core_->session == nullptr; });
}

bool Device::WaitSessions(std::uint64_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(core_->mu);
  // The count only grows, so a connection that has already ended still counts and a quick
  // reconnect is not missed.
  return core_->cv.wait_for(lk, timeout, [&] { return core_->sessionsMade >= n; });
}

HandshakeRecord Device::GatewayHandshake() const {
  std::lock_guard lk(core_->mu);
  return core_->gwRecord;
}

Bytes Device::HandshakeRequestBytes() const {
  std::lock_guard lk(core_->mu);
  return core_->hsBytes;
}

void Device::On(std::uint16_t command, Handler handler) {
  std::lock_guard lk(core_->mu);
  // The table is const once published: a change is made in a copy that then replaces it, and
  // anyone holding the old table sees no change. An empty handler removes the entry, after which
  // the command is answered with the default code.
  auto copy = std::make_shared<HandlerTable>(*core_->handlers);
  if (handler) {
    copy->handlers[command] = std::move(handler);
  } else {
    copy->handlers.erase(command);
  }
  core_->handlers = std::move(copy);
}

void Device::SetDefaultCode(std::uint16_t code) { core_->defaultCode = code; }

void Device::SetFault(Fault fault) {
  std::lock_guard lk(core_->mu);
  // Command codes are unsigned 16-bit values, so -1 cannot clash with one. TakeFault looks here
  // only when the command has no fault of its own.
  core_->faults[-1] = std::move(fault);
}

void Device::SetFault(std::uint16_t command, Fault fault) {
  std::lock_guard lk(core_->mu);
  core_->faults[command] = std::move(fault);
}

void Device::ClearFaults() {
  std::lock_guard lk(core_->mu);
  core_->faults.clear();
}

void Device::SetSilent(bool silent) { core_->silent = silent; }
void Device::PauseReading(bool pause) {
  core_->readPaused = pause;
  if (pause) return;
  // Clearing the flag does not restart a read loop that has stopped, so the session is also told
  // to resume. The flag changes first, so the posted call does not find the old pause.
  if (auto s = core_->Current()) s->Post([](detail::Session& session) { session.ResumeReading(); });
}
std::size_t Device::UnreadBytes() const {
  auto s = core_->Current();
  if (!s) return 0;
  // The promise is shared because the wait below may give up after 5 seconds while the posted
  // function is still queued; a promise on this stack would be gone when it runs.
  auto unread = std::make_shared<std::promise<std::size_t>>();
  auto got = unread->get_future();
  s->Post([unread](detail::Session& session) { unread->set_value(session.Unread()); });
  if (got.wait_for(5s) != std::future_status::ready) return 0;
  return got.get();
}
void Device::SetAnswerKeepAlive(bool answer) { core_->answerKeepAlive = answer; }

std::vector<Request> Device::Requests() const {
  std::lock_guard lk(core_->mu);
  return core_->log;
}

std::vector<Request> Device::Requests(std::uint16_t command) const {
  std::lock_guard lk(core_->mu);
  std::vector<Request> out;
  for (const auto& r : core_->log) {
    if (r.header.Command == command) out.push_back(r);
  }
  return out;
}

// The predicate runs with the core's mutex held, so it must not call Device methods that lock it,
// such as Requests, or it deadlocks. The deadline is fixed once, so wake-ups for other requests do
// not lengthen the wait.
std::optional<Request> Device::WaitFor(const std::function<bool(const Request&)>& pred,
                                       std::chrono::milliseconds timeout) const {
  std::unique_lock lk(core_->mu);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t scanned = 0;
  for (;;) {
    if (scanned > core_->log.size()) scanned = 0;  // the log was cleared
    for (; scanned < core_->log.size(); ++scanned) {
      if (pred(core_->log[scanned])) return core_->log[scanned];
    }
    if (core_->cv.wait_until(lk, deadline) == std::cv_status::timeout) {
      // A request can be logged just as the wait times out, so the entries not yet tested get one
      // last look before giving up.
      for (; scanned < core_->log.size(); ++scanned) {
        if (pred(core_->log[scanned])) return core_->log[scanned];
      }
      return std::nullopt;
    }
  }
}

std::optional<Request> Device::WaitForCommand(std::uint16_t command, std::chrono::milliseconds timeout) const {
  return WaitFor([command](const Request& r) { return r.header.Command == command; }, timeout);
}

bool Device::WaitForCount(const std::function<bool(const Request&)>& pred, std::size_t n,
                          std::chrono::milliseconds timeout) const {
  std::unique_lock lk(core_->mu);
  // Each wake-up counts the whole log afresh, so ClearLog during the wait starts the count again
  // from zero. With n = 0 it returns true at once.
  return core_->cv.wait_for(lk, timeout, [&] {
    std::size_t k = 0;
    for (const auto& r : core_->log) {
      if (pred(r)) ++k;
    }
    return k >= n;
  });
}

void Device::ClearLog() {
  std::lock_guard lk(core_->mu);
  core_->log.clear();
}

namespace {

util::err::Status NotReady() { return util::err::Fail("The simulated device has no finished handshake"); }

}  // namespace

util::err::Status Device::SendEvent(ByteSpan record, std::uint32_t param2, std::uint16_t code) {
  auto s = core_->Current();
  if (!s || !HandshakeDone()) return NotReady();
  // Events, requests and keep-alives draw on one 16-bit counter that starts at 0 and wraps from
  // 65535 to 0. It belongs to the core, so it carries on across reconnections.
  Header h = MakeHeader(core_->opts.id, cmd::kNotifyEvent, core_->ownSeq++);
  h.Code = code;
  h.Param2 = param2;
  // The record is copied because the caller's span may be gone by the time the session runs this.
  s->Post([h, payload = Bytes(record.begin(), record.end())](detail::Session& ss) mutable { ss.SendOwn(h, std::move(payload)); });
  ++core_->nEvents;
  return util::err::Ok();
}

bool Device::OfferEvents(std::uint32_t n) {
  auto s = core_->Current();
  if (!s || !HandshakeDone()) return false;
  s->OfferEvents(n);
  return true;
}

util::err::Result<std::uint16_t> Device::SendRequest(std::uint16_t command, std::uint32_t param1, std::uint32_t param2,
                                                     ByteSpan payload, std::uint16_t code) {
  auto s = core_->Current();
  if (!s || !HandshakeDone()) return std::unexpected(NotReady().error());
  Header h = MakeHeader(core_->opts.id, static_cast<cmd::Command>(command), core_->ownSeq++);
  h.Code = code;
  h.Param1 = param1;
  h.Param2 = param2;
  {
    std::lock_guard lk(core_->mu);
    // The command and sequence pair is registered before the packet is posted. Otherwise a fast
    // answer could arrive first, and Dispatch would take it for a new command and reply to it.
    core_->ownPending.insert({command, h.SequenceNO});
  }
  s->Post([h, p = Bytes(payload.begin(), payload.end())](detail::Session& ss) mutable { ss.SendOwn(h, std::move(p)); });
  ++core_->nEvents;
  return h.SequenceNO;
}

util::err::Status Device::SendKeepAlive() {
  auto s = core_->Current();
  if (!s || !HandshakeDone()) return NotReady();
  Header h = MakeHeader(core_->opts.id, cmd::kKeepAlive, core_->ownSeq++);
  h.Param1 = UnixNow();
  s->Post([h](detail::Session& ss) { ss.SendOwn(h, {}); });
  ++core_->nKeepAlivesSent;
  return util::err::Ok();
}

// The caller's header is used as given and nothing is registered as pending, so an answer that
// lacks the response flag is dispatched like any other command.
util::err::Status Device::SendPacket(const Header& header, ByteSpan payload) {
  auto s = core_->Current();
  if (!s) return NotReady();
  s->Post([h = header, p = Bytes(payload.begin(), payload.end())](detail::Session& ss) mutable { ss.SendOwn(h, std::move(p)); });
  return util::err::Ok();
}

util::err::Status Device::SendRaw(Bytes bytes) {
  auto s = core_->Current();
  if (!s) return NotReady();
  s->Post([b = std::move(bytes)](detail::Session& ss) mutable { ss.SendRawBytes(std::move(b)); });
  return util::err::Ok();
}

DeviceState& Device::State() { return core_->state; }
// The aliasing constructor gives a pointer to the state that shares ownership of the whole core,
// so the state stays valid after the Device is destroyed.
std::shared_ptr<DeviceState> Device::SharedState() { return std::shared_ptr<DeviceState>(core_, &core_->state); }

// Each counter is read on its own, without a common lock, so the figures may come from slightly
// different moments while traffic is running.
Stats Device::GetStats() const {
  Stats s;
  s.packets = core_->nPackets;
  s.replies = core_->nReplies;
  s.keepAlivesAnswered = core_->nKeepAlivesAnswered;
  s.keepAlivesSent = core_->nKeepAlivesSent;
  s.keepAliveResponses = core_->nKeepAliveResponses;
  s.events = core_->nEvents;
  s.eventsShed = core_->nEventsShed;
  s.sessions = core_->nSessions;
  s.handshakes = core_->nHandshakes;
  s.junkPackets = core_->nJunk;
  return s;
}

}  // namespace relvane::tools::devsim
