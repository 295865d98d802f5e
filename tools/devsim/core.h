#pragma once

// What every part of a simulated device shares: its options, state, request
// log, faults and counters, and the current session. The device's own
// sources include this; users of devsim go through device.h.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "tools/devsim/device.h"
#include "tools/devsim/handlers.h"

namespace relvane::tools::devsim {

using asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace detail {

inline std::uint32_t UnixNow() { return static_cast<std::uint32_t>(std::time(nullptr)); }

class Session;

struct DeviceCore : std::enable_shared_from_this<DeviceCore> {
  DeviceCore(Runtime& r, Options o)
      : rt(r), ctx(r.Context()), opts(std::move(o)), state(opts.id, opts.type), defaultCode(opts.defaultCode),
        answerKeepAlive(opts.answerKeepAlive) {
    handlers = opts.builtinHandlers ? BuiltinHandlers() : std::make_shared<const HandlerTable>();
  }

  Runtime& rt;
  asio::io_context& ctx;
  const Options opts;
  DeviceState state;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::shared_ptr<Session> session;
  bool handshakeDone = false;
  // The handshake was answered on the latest connection; unlike
  // handshakeDone it survives the end of that connection, so a wait cannot
  // miss a handshake the gateway answers by closing at once (a refusal).
  bool handshakeAnswered = false;
  std::uint64_t sessionsMade = 0;
  HandshakeRecord gwRecord;
  Bytes hsBytes;
  std::shared_ptr<const HandlerTable> handlers;
  std::map<int, Fault> faults;  // -1: every command
  std::vector<Request> log;
  std::set<std::pair<std::uint16_t, std::uint16_t>> ownPending;
  std::shared_ptr<tcp::acceptor> acceptor;

  std::atomic<std::uint16_t> defaultCode;
  std::atomic<bool> silent{false};
  std::atomic<bool> readPaused{false};
  std::atomic<bool> answerKeepAlive;
  std::atomic<std::uint16_t> ownSeq{0};

  std::atomic<std::uint64_t> nPackets{0}, nReplies{0}, nKeepAlivesAnswered{0}, nKeepAlivesSent{0}, nEvents{0},
      nSessions{0}, nHandshakes{0}, nJunk{0}, nKeepAliveResponses{0}, nEventsShed{0};
  // The id of the last event made by OfferEvents, on whichever connection.
  std::atomic<std::uint32_t> lastEventID{0};

  void Record(const Request& r) {
    if (!opts.keepLog) return;
    {
      std::lock_guard lk(mu);
      log.push_back(r);
    }
    cv.notify_all();
  }

  std::optional<Fault> TakeFault(std::uint16_t command, bool allowAny) {
    std::lock_guard lk(mu);
    auto it = faults.find(command);
    if (it == faults.end() && allowAny) it = faults.find(-1);
    if (it == faults.end()) return std::nullopt;
    Fault f = it->second;
    if (it->second.times > 0 && --it->second.times == 0) faults.erase(it);
    return f;
  }

  Handler FindHandler(std::uint16_t command) {
    std::lock_guard lk(mu);
    auto it = handlers->handlers.find(command);
    if (it == handlers->handlers.end()) return {};
    return it->second;
  }

  bool TakeOwnPending(std::uint16_t command, std::uint16_t seq) {
    std::lock_guard lk(mu);
    return ownPending.erase({command, seq}) > 0;
  }

  void Adopt(const std::shared_ptr<Session>& s);
  void SessionEnded(const Session* s);
  void HandshakeAnswered(const Session* s, const HandshakeRecord& rec, Bytes raw);
  void OnConnected(Strand strand, tcp::socket sock, std::function<void(util::err::Status)> done,
                   std::chrono::milliseconds tlsTimeout);
  void AcceptNext(const std::shared_ptr<tcp::acceptor>& acc);
  std::shared_ptr<Session> Current() const {
    std::lock_guard lk(mu);
    return session;
  }
};

}  // namespace detail

}  // namespace relvane::tools::devsim
