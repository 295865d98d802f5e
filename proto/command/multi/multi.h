#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "proto/command/exchange/exchange.h"
#include "proto/command/lock/record_lock.h"
#include "proto/command/multi/lanes.h"
#include "proto/err/err.h"
#include "proto/socket/connection/conn.h"
#include "proto/socket/queue/queue.h"
#include "util/err/error.h"

// Running one single-device command on many links at once. The fan-out
// first starts the command on every device (for a plain request/reply
// command that means queueing its request) and only then waits for each, so
// the whole call takes about the slowest device's time and needs no thread
// per device. The caller sleeps once until every queued exchange has its
// answer, not once per device.
//
// A multi-device command is "start this single-device command on each
// device": its converter is a typed callable that captures the command's
// arguments and, given one device's link and id, starts the command there:
//
//   DeviceErrors DefaultDeviceHandler::RebootMulti(const ConnTable& conns) {
//     return multi::FanOut(conns, multi::Exchange(asyncHandler_, CmdTimeout(), request::Reboot));
//   }
//
// multi::Exchange makes the converter of a one-request command, multi::Sequence
// that of a command of several exchanges in turn (it runs on a lane of the
// call, see lanes.h); a hand-written converter returns a PendingCommand of
// its own (see StartExchange and PendingCommand::Ready).
namespace relvane::proto::command::multi {

using socket::connection::ConnPtr;
// Device id → link, as the device manager's GetConns gives it.
using ConnMap = std::map<std::uint32_t, ConnPtr>;
using DeviceErrors = std::vector<err::DeviceError>;

// A started single-device command; Wait gives its result (once).
class PendingCommand {
 public:
  using OnReply = std::move_only_function<util::err::Status(util::err::Result<packet::SimplePacket>)>;

  PendingCommand() = default;
  explicit PendingCommand(std::move_only_function<util::err::Status()> finish) : finish_(std::move(finish)) {}
  using OnData = std::move_only_function<util::err::Status(util::err::Result<exchange::DataReply>)>;
  // A queued one-request exchange; onReply maps its result.
  PendingCommand(exchange::PendingReply reply, OnReply onReply)
      : reply_(std::move(reply)), onReply_(std::move(onReply)) {}
  // The same for a request answered in fragments (collected as HandleData
  // does); its end is reported as its first fragment arrives.
  PendingCommand(exchange::PendingReply reply, OnData onData)
      : reply_(std::move(reply)), onData_(std::move(onData)) {}
  // A sequence on a lane of its call.
  explicit PendingCommand(TaskPtr task) : task_(std::move(task)) {}
  // A command that ended before it needed the device.
  static PendingCommand Ready(util::err::Status st);

  // True when the command waits on one queued exchange.
  bool HasExchange() const { return reply_.has_value(); }
  // True for a sequence on a lane.
  bool IsTask() const { return task_ != nullptr; }
  // True for work given as a plain function (not a ready result): nothing
  // tells when it is done but running it.
  bool IsPlain() const { return static_cast<bool>(finish_) && !ready_; }
  // Moves plain work onto a lane of its call, so that its end is reported
  // as it comes; anything else stays as it is.
  void RunOn(Lanes& lanes, std::uint32_t deviceID);
  // For a waiter whose call has ended: a sequence that no lane has taken yet
  // ends without running, with the call's end as its result (true); false
  // for anything already under way.
  bool Abandon(util::thread::CallEnd end) { return task_ && task_->Abandon(end); }
  // Reports the end of the command to c, once: an exchange's first answer, a
  // sequence's end, at once for anything else (its Wait then does the rest).
  // Gives the earliest time at which the wait can end by time-out (the
  // largest time point when the command has no time-out of its own).
  std::chrono::steady_clock::time_point ReportTo(const socket::queue::CompletionPtr& c);
  // For a queued exchange: when its wait ends by time-out, once its request
  // is written (nothing while the send goes on). The largest time point for
  // anything else.
  std::optional<std::chrono::steady_clock::time_point> Expiry() const;

  util::err::Status Wait();

 private:
  std::move_only_function<util::err::Status()> finish_;
  bool ready_ = false;
  std::optional<exchange::PendingReply> reply_;
  OnReply onReply_;
  OnData onData_;
  TaskPtr task_;
};

// A converter: one single-device command with its arguments bound, started
// on one device by (link, device id). It is called on the fan-out's thread,
// once per device, and must not wait for the device itself.
template <typename F>
concept SingleCommandHandler = std::is_invocable_r_v<PendingCommand, F&, const ConnPtr&, std::uint32_t>;

// Waits for commands started on several devices; one entry per failed device.
DeviceErrors WaitAll(std::vector<std::pair<std::uint32_t, PendingCommand>>& started);

// While one lives, the fan-outs that its thread starts write records of
// these kinds: each device's command starts only once that device's locks
// of the kinds are held (taken without waiting, so a device whose record is
// busy holds up only itself), and they are released the moment its command
// ends. A multi-device call that writes a record under a lock declares it
// once, around its fan-outs:
//
//   multi::LockEach writes(locks, {lock::RecordKind::kSystem});
//   return configCmdHandler.SetSystemConfigMulti(conns, record);
class LockEach {
 public:
  // Devices whose records a device's command changes too (a parent's
  // reset clears its slaves' records): their locks of the kinds are taken
  // with the device's own.
  using Companions = std::function<std::vector<std::uint32_t>(std::uint32_t deviceID)>;

  LockEach(lock::RecordLocks& table, std::initializer_list<lock::RecordKind> kinds, Companions companions = {});
  LockEach(lock::RecordLocks& table, lock::Kinds kinds, Companions companions = {});
  ~LockEach();
  LockEach(const LockEach&) = delete;
  LockEach& operator=(const LockEach&) = delete;

  // The declaration in force on this thread, or none.
  static const LockEach* Current();
  // The locks a device's command needs.
  std::vector<lock::Key> KeysFor(std::uint32_t deviceID) const;
  lock::RecordLocks& Table() const { return table_; }

 private:
  lock::RecordLocks& table_;
  std::vector<lock::RecordKind> kinds_;
  Companions companions_;
  const LockEach* outer_;
};

// The fan-out under LockEach: starts each device's command once its locks
// are held and ends it (result, release) as soon as it has its answer.
using StartOne = std::function<PendingCommand(const ConnPtr&, std::uint32_t)>;
DeviceErrors FanOutLocked(const ConnMap& conns, const LockEach& locks, const StartOne& start);

// While one lives, the fan-outs that its thread runs tell it of each
// device's end as soon as that device's command has its result, not only
// once every device has: a caller that holds something for each device (a
// place in the device's line) gives it back then, while the fan-out still
// waits for slower devices.
class EachEnd {
 public:
  explicit EachEnd(std::function<void(std::uint32_t deviceID)> ended);
  ~EachEnd();
  EachEnd(const EachEnd&) = delete;
  EachEnd& operator=(const EachEnd&) = delete;

  static const EachEnd* Current();
  void Ended(std::uint32_t deviceID) const { ended_(deviceID); }

 private:
  std::function<void(std::uint32_t)> ended_;
  const EachEnd* outer_;
};

// While one lives, the fan-outs that its thread runs start nothing: each
// device they are given is noted and reported as failed with a placeholder
// error. A caller learns so, without writing to any device, which devices a
// call would write (and where their entries stand in its answer), and runs
// them later.
class Deferring {
 public:
  Deferring();
  ~Deferring();
  Deferring(const Deferring&) = delete;
  Deferring& operator=(const Deferring&) = delete;

  static Deferring* Current();
  // Notes the devices; one placeholder entry each, in the table's order.
  DeviceErrors Defer(const ConnMap& conns);
  // The devices noted, in the order the fan-outs were given them.
  const std::vector<std::uint32_t>& Devices() const { return devices_; }

 private:
  std::vector<std::uint32_t> devices_;
  Deferring* outer_;
};

// The fan-out around one call's converter: Handle starts the command on every
// device of the table and then waits for all of them. The result has one
// entry per failed device and is empty when every device succeeded.
template <SingleCommandHandler F>
class DefaultMultiCommandHandler {
 public:
  explicit DefaultMultiCommandHandler(F single) : singleHandler_(std::move(single)) {}

  DeviceErrors Handle(const ConnMap& conns) {
    if (Deferring* deferring = Deferring::Current()) return deferring->Defer(conns);
    if (const LockEach* locked = LockEach::Current()) {
      return FanOutLocked(conns, *locked, [this](const ConnPtr& conn, std::uint32_t id) {
        return std::invoke(singleHandler_, conn, id);
      });
    }
    std::vector<std::pair<std::uint32_t, PendingCommand>> started;
    started.reserve(conns.size());
    for (const auto& [id, conn] : conns) started.emplace_back(id, std::invoke(singleHandler_, conn, id));
    return WaitAll(started);
  }

 private:
  F singleHandler_;
};

// Runs the single-device command on every device of the table.
template <SingleCommandHandler F>
DeviceErrors FanOut(const ConnMap& conns, F&& single) {
  return DefaultMultiCommandHandler<std::decay_t<F>>(std::forward<F>(single)).Handle(conns);
}

// Starts a one-request command: queues the request and returns what waits
// for its reply (with the time-out counted from the end of the send) and
// hands the result to finish, which maps it to the command's own result.
PendingCommand StartExchange(exchange::AsyncCmdHandler& handler, const ConnPtr& conn,
                             const packet::SimplePacket& request, std::int64_t timeoutMs,
                             PendingCommand::OnReply finish);


// The converter of a one-request command: build(deviceID) makes the device's
// request, onReply maps the reply (by default exchange::ReplyOk, as the single
// form's AsyncCmdHandler::Run does).
template <typename Build, typename OnReply = decltype(&exchange::ReplyOk)>
  requires std::is_invocable_r_v<packet::SimplePacket, const Build&, std::uint32_t>
auto Exchange(exchange::AsyncCmdHandler& handler, std::int64_t timeoutMs, Build build,
              OnReply onReply = &exchange::ReplyOk) {
  return [&handler, timeoutMs, build = std::move(build), onReply = std::move(onReply)](const ConnPtr& conn,
                                                                                      std::uint32_t deviceID) {
    return StartExchange(handler, conn, build(deviceID), timeoutMs, onReply);
  };
}

// The converter of a one-request command whose request is the same for every
// device but for its id: the request is built once, and each device's copy
// carries that device's id and shares the payload bytes.
inline auto SharedExchange(exchange::AsyncCmdHandler& handler, std::int64_t timeoutMs,
                           packet::SimplePacket request) {
  return Exchange(handler, timeoutMs, [request = std::move(request)](std::uint32_t deviceID) {
    packet::SimplePacket p = request;
    p.SetDeviceID(deviceID);
    return p;
  });
}

// The converter of a command of several exchanges: single(conn, deviceID)
// runs the whole single-device command and returns its status.
template <typename Single>
  requires std::is_invocable_r_v<util::err::Status, const Single&, const ConnPtr&, std::uint32_t>
auto Sequence(Single single) {
  // The devices' tasks share the one converter and the arguments it holds,
  // and run on lanes of this call (see lanes.h).
  return [single = std::make_shared<const Single>(std::move(single)), lanes = Lanes::Make()](const ConnPtr& conn,
                                                                                          std::uint32_t deviceID) {
    return PendingCommand(lanes->Start(deviceID, [single, conn, deviceID] { return (*single)(conn, deviceID); }));
  };
}

}  // namespace relvane::proto::command::multi
