/*
 * Builds the request packets for a device's record table and runs its delete commands on one
 * device or many. Each form is made through List, and All alone changes a header field afterwards.
 * Single-device deletes pass a finished packet to Run, while the multi-device ones give FanOut a
 * builder called with a device id.
 */
#include "proto/command/table/table.h"

#include "proto/settings/settings.h"

namespace relvane::proto::command::table {

SimplePacket List(std::uint32_t deviceID, Command cmd, std::uint16_t code, std::uint32_t param1, Payload payload) {
  return SimplePacket::New(deviceID, code, cmd, param1, 0, std::move(payload));
}

SimplePacket Add(std::uint32_t deviceID, Command cmd, std::size_t count, Payload records) {
  return List(deviceID, cmd, 0, static_cast<std::uint32_t>(count), std::move(records));
}

SimplePacket Get(std::uint32_t deviceID, Command cmd) { return List(deviceID, cmd, 1, 0); }

// Param1 comes from count, not from the payload, so the two must agree: three ids mean count 3 and
// 12 payload bytes.
SimplePacket Delete(std::uint32_t deviceID, Command cmd, std::size_t count, Payload ids) {
  return List(deviceID, cmd, 0, static_cast<std::uint32_t>(count), std::move(ids));
}

SimplePacket All(std::uint32_t deviceID, Command cmd) {
  auto p = List(deviceID, cmd, 1, 0);
  // Without this the packet would keep the TotalNo of 1 that a get carries.
  p.Header.TotalNo = 0;
  return p;
}

util::err::Status DeleteIds(exchange::AsyncCmdHandler& async, const exchange::ConnPtr& conn, std::uint32_t deviceID,
                            Command cmd, std::span<const std::uint32_t> ids) {
  return async.Run(conn, Delete(deviceID, cmd, ids.size(), Ids(ids)), CmdTimeout());
}

multi::DeviceErrors DeleteIdsMulti(exchange::AsyncCmdHandler& async, const multi::ConnMap& conns, Command cmd,
                                   std::span<const std::uint32_t> ids) {
  auto payload = Ids(ids);
  // The builder refers to payload and ids, so both must outlive its last call; payload is not
  // moved, since the next device needs it too.
  return multi::FanOut(conns, multi::Exchange(async, CmdTimeout(),
                                              [&](std::uint32_t id) { return Delete(id, cmd, ids.size(), payload); }));
}

util::err::Status DeleteAll(exchange::AsyncCmdHandler& async, const exchange::ConnPtr& conn, std::uint32_t deviceID,
                            Command cmd) {
  return async.Run(conn, All(deviceID, cmd), CmdTimeout());
}

multi::DeviceErrors DeleteAllMulti(exchange::AsyncCmdHandler& async, const multi::ConnMap& conns, Command cmd) {
  return multi::FanOut(conns, multi::Exchange(async, CmdTimeout(), [cmd](std::uint32_t id) { return All(id, cmd); }));
}

std::unexpected<util::err::Error> FailLogged(const exchange::ConnPtr& conn, std::string_view context,
                                             util::err::Error cause) {
  auto e = util::err::Wrap(std::string(context), std::move(cause));
  // Logged before the return, which moves the error out of e.
  conn->Log().Failure(e);
  return util::err::Fail(std::move(e));
}

}  // namespace relvane::proto::command::table
