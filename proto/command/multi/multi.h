#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "proto/command/packet/packet.h"
#include "proto/command/queue/queue.h"
#include "proto/err/err.h"
#include "proto/socket/connection/conn.h"
#include "util/err/error.h"

// Running one single-device command on many links at once. The fan-out
// first starts the command on every device (for a plain request/reply
// command that means queueing its request) and only then waits for each, so
// the whole call takes about the slowest device's time and needs no thread
// per device. The caller sleeps once until every queued exchange has its
// answer, not once per device.
namespace relvane::proto::command::multi {

using socket::connection::ConnPtr;
// Device id → link, as the device manager's GetConns gives it.
using ConnMap = std::map<std::uint32_t, ConnPtr>;
// The extra arguments a multi-device method passes to its converter, in order.
using Args = std::vector<std::any>;

// A started single-device command; Wait gives its result (once).
class PendingCommand {
 public:
  using OnReply = std::move_only_function<util::err::Status(util::err::Result<proto::packet::SimplePacket>)>;

  PendingCommand() = default;
  explicit PendingCommand(std::move_only_function<util::err::Status()> finish) : finish_(std::move(finish)) {}
  // A queued one-request exchange; onReply maps its result.
  PendingCommand(packet::PendingReply reply, OnReply onReply)
      : reply_(std::move(reply)), onReply_(std::move(onReply)) {}
  // A command that ended before it needed the device.
  static PendingCommand Ready(util::err::Status st);

  // True when the command waits on one queued exchange.
  bool HasExchange() const { return reply_.has_value(); }
  // See packet::PendingReply::ReportTo; only when HasExchange.
  std::chrono::steady_clock::time_point ReportTo(const queue::CompletionPtr& c) { return reply_->ReportTo(c); }

  util::err::Status Wait();

 private:
  std::move_only_function<util::err::Status()> finish_;
  std::optional<packet::PendingReply> reply_;
  OnReply onReply_;
};

// One single-device command (a converter around a command handler's
// single-device method).
class SingleCommandHandler {
 public:
  virtual ~SingleCommandHandler() = default;
  // Runs the command on one device and waits for it.
  virtual util::err::Status Handle(const ConnPtr& conn, std::uint32_t deviceID, const Args& args) = 0;
  // Starts the command without waiting for the device. The default runs
  // Handle as a task of a shared worker pool (right for commands that make
  // several exchanges in turn); a one-exchange converter overrides it to
  // queue its request and wait in PendingCommand::Wait (see StartExchange).
  virtual PendingCommand Start(const ConnPtr& conn, std::uint32_t deviceID, const Args& args);
};

class MultiCommandHandler {
 public:
  virtual ~MultiCommandHandler() = default;
  // One entry per failed device, empty when every device succeeded.
  virtual std::vector<err::DeviceError> Handle(const ConnMap& conns, const Args& args) = 0;
};

class DefaultMultiCommandHandler final : public MultiCommandHandler {
 public:
  explicit DefaultMultiCommandHandler(std::shared_ptr<SingleCommandHandler> single)
      : singleHandler_(std::move(single)) {}
  std::vector<err::DeviceError> Handle(const ConnMap& conns, const Args& args) override;

  template <typename... A>
  std::vector<err::DeviceError> Run(const ConnMap& conns, A&&... args) {
    return Handle(conns, Args{std::any(std::forward<A>(args))...});
  }

 private:
  std::shared_ptr<SingleCommandHandler> singleHandler_;
};

// Starts a one-request command: queues the request and returns what waits
// for its reply (with the time-out counted from the end of the send) and
// hands the result to finish, which maps it to the command's own result.
PendingCommand StartExchange(packet::AsyncCmdHandler& handler, const ConnPtr& conn,
                             const proto::packet::SimplePacket& request, std::int64_t timeoutMs,
                             PendingCommand::OnReply finish);

}  // namespace relvane::proto::command::multi
