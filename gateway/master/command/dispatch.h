#pragma once

// What the gateway does with a command it has received, short of the RPC
// transport: the dispatch by request type, the reply head of INIT_CHAN, and
// the route table of wrapped commands. It needs the message code alone (no
// RPC stubs), so the fuzz build can run it on arbitrary commands.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <grpcpp/support/status.h>

#include "gateway/master/command/route.h"
#include "service/master/master.pb.h"
#include "util/err/error.h"

namespace relvane::gateway::master::command {

// RPCs of routed services that the master may not invoke through this
// gateway. Services without a domain (administration, certificates, server
// matching) have no route at all.
inline constexpr std::string_view kUnrouted[] = {
    "qnex.event.Event.ClearLog",
    "qnex.event.Event.ClearLogMulti",
    "qnex.user.User.GetPINHash",
    "qnex.user.User.GetPINHashWithKey",
    "qnex.device.Device.DeleteRootCA",
};

// The operations a master's command may invoke that need neither a device
// nor an address outside the gateway: answered from the gateway's own lists
// and settings, at once, never behind commands that wait (a Connect, a
// search).
inline constexpr std::string_view kAnsweredAtOnce[] = {
    "qnex.connect.Connect.GetDeviceList",
    "qnex.connect.Connect.GetAcceptFilter",
    "qnex.connect.Connect.SetAcceptFilter",
    "qnex.connect.Connect.GetPendingList",
    "qnex.connect.Connect.GetSlaveDevice",
    "qnex.connect.Connect.SetSlaveDevice",
    "qnex.connect.Connect.AddAsyncConnection",
    "qnex.connect.Connect.DeleteAsyncConnection",
    "qnex.connect.Connect.Disconnect",
    "qnex.connect.Connect.DisconnectAll",
    "qnex.card.Card.WriteQRCode",
};

// A handler of one kind of command: the command in, the reply out.
class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  virtual CommandResponse HandleCommand(const CommandRequest& cmd) = 0;
  // The devices the command acts on, as far as the handler can tell before
  // running it; none for a command that names no device.
  virtual std::vector<std::uint32_t> Devices(const CommandRequest&) const { return {}; }
  // The operation of a command for several devices, which can run in parts
  // (split.h); none for any other command.
  virtual std::shared_ptr<const RowOperation> MultiOperation(const CommandRequest&) const { return nullptr; }
  // Whether the reply needs neither a device nor an outside address (it is
  // made from the gateway's own tables, or says the command is not known).
  virtual bool AnswersAtOnce(const CommandRequest&) const { return false; }
};

// INIT_CHAN: the reply head and nothing else.
class DefaultInitCommandHandler final : public CommandHandler {
 public:
  CommandResponse HandleCommand(const CommandRequest& cmd) override;
};

// CMD_WRAPPER: routes by the full name of the wrapped request.
class DefaultWrapperCommandHandler final : public CommandHandler {
 public:
  // Builds the table from the domains, replacing any earlier one. Every
  // method of a domain's service gets a route (its row, or its own route)
  // unless it is listed in kUnrouted; a method without either, a row or own
  // route naming no method, a key seen twice or an operation the
  // implementation lacks fails the build.
  util::err::Status Init(std::span<const Domain> domains);

  // The route's reply, or the not-supported reply (code 3) for a name
  // without a route.
  CommandResponse HandleCommand(const CommandRequest& cmd) override;

  // The command's device list for a multi-device operation (none when it
  // lists more ids than the gateway takes: the operation refuses it before
  // anything is done for them); the request's `deviceID` (field 1) for a
  // method whose request has one, read from the wrapped bytes without
  // decoding the rest (the last value wins, as when decoding; none when the
  // bytes do not get that far); none otherwise, and none for a name without
  // a route. Ids appear once each, in order.
  std::vector<std::uint32_t> Devices(const CommandRequest& cmd) const override;
  // The row operation of a multi-device route.
  std::shared_ptr<const RowOperation> MultiOperation(const CommandRequest& cmd) const override;
  // A route listed in kAnsweredAtOnce, or a name without a route.
  bool AnswersAtOnce(const CommandRequest& cmd) const override;

  std::size_t Size() const { return routes_.size(); }
  bool HasRoute(const std::string& key) const { return routes_.contains(key); }
  std::vector<std::string> Keys() const;

 private:
  // How a route's command names its devices.
  enum class Named { kNone, kDeviceID, kList };
  struct Entry {
    Route route;
    Named named = Named::kNone;
    std::shared_ptr<const RowOperation> multi;  // a row of a multi-device operation
    bool atOnce = false;                        // listed in kAnsweredAtOnce
  };
  std::unordered_map<std::string, Entry> routes_;
};

// One session's command stream: sends are serialised by the stream's own
// lock, and nothing is sent once the gateway has half-closed it.
class CommandStream {
 public:
  virtual ~CommandStream() = default;
  // False once the stream has ended or been half-closed.
  virtual bool Read(CommandRequest* cmd) = 0;
  virtual util::err::Status Send(const CommandResponse& reply) = 0;
  // Half-closes the gateway's side; later sends fail. Returns how the
  // stream ended.
  virtual grpc::Status Close() = 0;
  // True once the stream is known to have ended, though Read has not yet
  // come to its end (a reader that does not read finds out here).
  virtual bool Ended() const { return false; }
  // Starts receiving the next command while the reader deals with the one
  // it has (whose cost the budget holds already): at most one command is
  // held that the budget does not count.
  virtual void ReadAhead() {}
};

// Dispatches a command by its request type and sends the reply.
class ClientCommandHandler {
 public:
  virtual ~ClientCommandHandler() = default;
  // Sends nothing when the command's call has been cancelled by the time
  // its reply is ready (its session has ended): an error then.
  virtual util::err::Status HandleCommand(const CommandRequest& cmd, CommandStream& stream) = 0;
  // The devices the command acts on (CommandHandler::Devices).
  virtual std::vector<std::uint32_t> Devices(const CommandRequest&) const { return {}; }
  // CommandHandler::MultiOperation.
  virtual std::shared_ptr<const RowOperation> MultiOperation(const CommandRequest&) const { return nullptr; }
  // CommandHandler::AnswersAtOnce, for every request type.
  virtual bool AnswersAtOnce(const CommandRequest&) const { return false; }
  // Whether a command for the device may wait for it: it (or the parent it
  // is reached through) is connected. One that is not is answered at once.
  virtual bool Connected(std::uint32_t) const { return true; }
};

// Sends the command's reply, unless the command's call has been cancelled
// by then (its session has ended: an error, nothing sent).
util::err::Status SendReply(const CommandRequest& cmd, const CommandResponse& reply, CommandStream& stream);

class DefaultClientCommandHandler final : public ClientCommandHandler {
 public:
  // `connected` tells whether a device is connected (none: every device
  // counts as connected).
  DefaultClientCommandHandler(CommandHandler& initHandler, CommandHandler& wrapperHandler,
                              std::function<bool(std::uint32_t)> connected = {})
      : initHandler(initHandler), wrapperHandler(wrapperHandler), connected_(std::move(connected)) {}
  util::err::Status HandleCommand(const CommandRequest& cmd, CommandStream& stream) override;
  std::vector<std::uint32_t> Devices(const CommandRequest& cmd) const override;
  std::shared_ptr<const RowOperation> MultiOperation(const CommandRequest& cmd) const override;
  // INIT_CHAN, a request type the gateway does not know, and the wrapped
  // commands the route table answers at once.
  bool AnswersAtOnce(const CommandRequest& cmd) const override;
  bool Connected(std::uint32_t deviceID) const override { return !connected_ || connected_(deviceID); }

  // The reply to a command of a request type the gateway does not know: an
  // error reply with code 3, and the session goes on.
  static CommandResponse UnknownTypeReply(const CommandRequest& cmd);

 private:
  CommandHandler& initHandler;
  CommandHandler& wrapperHandler;
  const std::function<bool(std::uint32_t)> connected_;
};

}  // namespace relvane::gateway::master::command
