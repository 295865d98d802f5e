/*
 * Reads and writes configuration records on a device by joining the payload framing to the
 * asynchronous exchange. The normal and extended entry points differ in one flag, which picks the
 * command and the error prefix. A get waits for the reply and hands it to the parser; a set frames
 * its packet first, so blocks that cannot be framed never reach the exchange. Sets on many devices
 * go through the Start methods, which queue a request and hand back a pending command.
 */
#include "proto/command/config/common/common.h"

#include "proto/settings/settings.h"
#include "util/log/log.h"

namespace relvane::proto::command::config::common {

namespace log = util::log;
using packet::SimplePacket;
using util::err::Result;
using util::err::Status;

util::log::Entry ConnLog(const ConnPtr& conn) { return conn ? conn->Log() : util::log::Entry(); }

namespace {

// Two headers give [h1 h2] and an empty config gives []. Block bytes are left out, so the log line
// shows no record contents.
std::string HeadersText(const ConfigData& data) {
  std::string s = "[";
  for (std::size_t i = 0; i < data.Headers.size(); ++i) {
    if (i) s += ' ';
    s += fmt::format("{:+}", data.Headers[i]);
  }
  return s + "]";
}

}  // namespace

Result<ConfigData> DefaultCommonHandler::Get(const ConnPtr& conn, std::uint32_t deviceID, std::uint32_t mask,
                                             bool extended) {
  auto reply = asyncHandler_.Handle(conn, MakeGetConfigPacket(deviceID, mask, extended),
                                    settings::GetTimeoutConfig().CmdTimeout);
  if (!reply) {
    auto e = util::err::Wrap(extended ? "Cannot get config ex" : "Cannot get config", reply.error());
    ConnLog(conn).WithField("mask", mask).Failure(e);
    return std::unexpected(e);
  }
  // Parse failures come back as the parser worded and logged them, without the prefix that a
  // failed exchange gets above.
  return GetConfigData(*reply);
}

Result<SimplePacket> DefaultCommonHandler::BuildSet(const ConnPtr& conn, std::uint32_t deviceID,
                                                    const ConfigData& data, bool extended) {
  auto p = MakeSetConfigPacket(deviceID, data, extended);
  if (!p) {
    auto e = util::err::Wrap(extended ? "Cannot set config ex" : "Cannot set config", p.error());
    ConnLog(conn).WithField("configHdr", HeadersText(data)).Error(e.Text());
    return std::unexpected(e);
  }
  return p;
}

Status DefaultCommonHandler::Set(const ConnPtr& conn, std::uint32_t deviceID, const ConfigData& data, bool extended) {
  auto p = BuildSet(conn, deviceID, data, extended);
  if (!p) return std::unexpected(p.error());
  return asyncHandler_.Run(conn, *p, settings::GetTimeoutConfig().CmdTimeout);
}

Result<ConfigData> DefaultCommonHandler::GetConfig(const ConnPtr& conn, std::uint32_t deviceID, std::uint32_t mask) {
  return Get(conn, deviceID, mask, false);
}
Result<ConfigData> DefaultCommonHandler::GetConfigEx(const ConnPtr& conn, std::uint32_t deviceID,
                                                     std::uint32_t mask) {
  return Get(conn, deviceID, mask, true);
}
Status DefaultCommonHandler::SetConfig(const ConnPtr& conn, std::uint32_t deviceID, const ConfigData& data) {
  return Set(conn, deviceID, data, false);
}
Status DefaultCommonHandler::SetConfigEx(const ConnPtr& conn, std::uint32_t deviceID, const ConfigData& data) {
  return Set(conn, deviceID, data, true);
}

multi::PendingCommand DefaultCommonHandler::StartSetConfig(const ConnPtr& conn, std::uint32_t deviceID,
                                                           const ConfigData& data, bool extended) {
  auto p = BuildSet(conn, deviceID, data, extended);
  // The failure travels as an already finished command, so the fan-out takes this device's result
  // like that of a queued one.
  if (!p) return multi::PendingCommand::Ready(std::unexpected(p.error()));
  return multi::StartExchange(asyncHandler_, conn, *p, settings::GetTimeoutConfig().CmdTimeout, exchange::ReplyOk);
}

multi::PendingCommand DefaultCommonHandler::StartSetConfigShared(const ConnPtr& conn, std::uint32_t deviceID,
                                                                 const ConfigData& data, bool extended,
                                                                 SharedSet& shared) {
  // Only the first caller's data and extended are framed, so all devices sharing this state must
  // pass the same ones. A failed build returns normally, which still uses up the flag, and request
  // stays empty for the devices that follow.
  std::call_once(shared.built, [&] {
    if (auto p = MakeSetConfigPacket(deviceID, data, extended)) shared.request = std::move(*p);
  });
  // Blocks that cannot be framed fail each device as its own set does.
  if (!shared.request) return StartSetConfig(conn, deviceID, data, extended);
  // The id is set on a copy because shared.request serves the other devices too; writing to it
  // would change what they copy.
  packet::SimplePacket p = *shared.request;
  p.SetDeviceID(deviceID);
  return multi::StartExchange(asyncHandler_, conn, p, settings::GetTimeoutConfig().CmdTimeout, exchange::ReplyOk);
}

std::vector<err::DeviceError> DefaultCommonHandler::SetConfigMulti(const ConnMap& conns, const ConfigData& data) {
  // The explicit reference return type selects the shared branch of SetConfigConverter. Without it
  // the lambda would return a ConfigData by value, and each device's request would be framed anew.
  return multi::FanOut(conns, SetConfigConverter(*this, false, [&data](std::uint32_t) -> const ConfigData& {
                         return data;
                       }));
}

std::vector<err::DeviceError> DefaultCommonHandler::SetConfigExMulti(const ConnMap& conns, const ConfigData& data) {
  return multi::FanOut(conns, SetConfigConverter(*this, true, [&data](std::uint32_t) -> const ConfigData& {
                         return data;
                       }));
}

CommonHandler& GetCommonHandler() {
  static DefaultCommonHandler handler(exchange::GetAsyncCmdHandler());
  return handler;
}

}  // namespace relvane::proto::command::config::common
