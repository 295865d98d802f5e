#include "proto/command/slave/slave.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "proto/command/config/common/common.h"
#include "proto/command/timeouts.h"
#include "proto/packet/cmd/cmd.h"
#include "proto/settings/settings.h"
#include "util/log/log.h"
#include "util/thread/call.h"
#include "util/record/record.h"

namespace relvane::proto::command::slave {

namespace cmd = packet::cmd;
namespace log = util::log;
using packet::Payload;
using packet::SimplePacket;
using util::conv::ByteReader;
using util::conv::ByteSpan;
using util::conv::ByteWriter;
using util::err::Error;
using util::err::Result;
using util::err::Status;

namespace {

// The extended RS-485 commands carry this in Param1.
constexpr std::uint32_t kExtendedParam = 0xFF;

template <typename Entry>
Payload Entries(const std::vector<Entry>& entries) {
  ByteWriter w(entries.size() * Entry::kSize);
  util::record::EncodeItems<Entry>(w, entries);
  return Payload(w.Take());
}

Payload IDs(const std::vector<std::uint32_t>& ids) {
  ByteWriter w(ids.size() * 4);
  for (auto id : ids) w.U32(id);
  return Payload(w.Take());
}

// Entries one after the other while bytes remain.
template <typename Entry>
Result<std::vector<Entry>> DecodeEntries(ByteSpan payload) {
  ByteReader r(payload);
  std::vector<Entry> out;
  out.reserve(payload.size() / Entry::kSize);
  while (!r.Empty()) {
    Entry e;
    if (auto st = util::record::DecodeFrom(r, e); !st) return std::unexpected(st.error());
    out.push_back(e);
  }
  return out;
}

// The failure of a command, logged with the parent's link.
Error Logged(const ConnPtr& conn, Error e) {
  config::common::ConnLog(conn).Failure(e);
  return e;
}

// Collects a search's reply fragments and reads the entries.
template <typename Entry>
Result<std::vector<Entry>> Search(exchange::AsyncCmdHandler& async, const ConnPtr& conn, const SimplePacket& request,
                                  const char* failure, const char* invalid) {
  auto reply = async.HandleData(conn, request, LongCmdTimeout());
  if (!reply) return std::unexpected(Logged(conn, util::err::Wrap(failure, reply.error())));
  auto entries = DecodeEntries<Entry>(reply->Data);
  if (!entries) return std::unexpected(Logged(conn, util::err::Wrap(invalid, entries.error())));
  return entries;
}

Status Set(exchange::AsyncCmdHandler& async, const ConnPtr& conn, const SimplePacket& request, const char* failure) {
  auto reply = async.Handle(conn, request, CmdTimeout());
  if (!reply) return util::err::Fail(Logged(conn, util::err::Wrap(failure, reply.error())));
  return util::err::Ok();
}

}  // namespace

// ---------------------------------------------------------------- requests

namespace request {

SimplePacket SearchRS485(std::uint32_t parentID) {
  return SimplePacket::New(parentID, 0, cmd::VL2_CMD_RS485_DISCOVER, 0, 0);
}

SimplePacket SearchRS485Ex(std::uint32_t parentID) {
  return SimplePacket::New(parentID, 0, cmd::VL2_CMD_RS485_DISCOVER_EX, kExtendedParam, 0);
}

// The legacy set counts its entries in Param1 ...
SimplePacket SetRS485(std::uint32_t parentID, const std::vector<VL2RS485SlaveDevice>& slaves) {
  return SimplePacket::New(parentID, 0, cmd::VL2_CMD_RS485_SET_SLAVE, static_cast<std::uint32_t>(slaves.size()), 0,
                           Entries(slaves));
}

// ... the extended one in Param2.
SimplePacket SetRS485Ex(std::uint32_t parentID, const std::vector<VL2RS485SlaveDeviceEx>& slaves) {
  return SimplePacket::New(parentID, 0, cmd::VL2_CMD_RS485_SET_SLAVE_EX, kExtendedParam,
                           static_cast<std::uint32_t>(slaves.size()), Entries(slaves));
}

SimplePacket SearchWiegand(std::uint32_t parentID) {
  return SimplePacket::New(parentID, 0, cmd::VL2_CMD_WIEGAND_DISCOVER, 0, 0);
}

SimplePacket GetWiegand(std::uint32_t parentID) {
  return SimplePacket::New(parentID, 0, cmd::VL2_CMD_GET_WIEGAND_DEVICE, 0, 0);
}

SimplePacket AddWiegand(std::uint32_t parentID, const std::vector<std::uint32_t>& ids) {
  return SimplePacket::New(parentID, 0, cmd::VL2_CMD_ADD_WIEGAND_DEVICE, static_cast<std::uint32_t>(ids.size()), 0,
                           IDs(ids));
}

SimplePacket DeleteWiegand(std::uint32_t parentID, const std::vector<std::uint32_t>& ids) {
  return SimplePacket::New(parentID, 0, cmd::VL2_CMD_DEL_WIEGAND_DEVICE, static_cast<std::uint32_t>(ids.size()), 0,
                           IDs(ids));
}

}  // namespace request

// ---------------------------------------------------------------- replies

Result<std::vector<VL2RS485SlaveDevice>> DecodeRS485Slaves(ByteSpan payload) {
  return DecodeEntries<VL2RS485SlaveDevice>(payload);
}

Result<std::vector<VL2RS485SlaveDeviceEx>> DecodeRS485SlavesEx(ByteSpan payload) {
  return DecodeEntries<VL2RS485SlaveDeviceEx>(payload);
}

Result<std::vector<std::uint32_t>> DecodeWiegandIDs(ByteSpan payload) {
  ByteReader r(payload);
  std::vector<std::uint32_t> ids;
  ids.reserve(payload.size() / 4);
  while (!r.Empty()) {
    auto id = r.U32();
    if (!id) return util::err::Fail(util::err::Wrap("Invalid Wiegand device", id.error()));
    ids.push_back(*id);
  }
  return ids;
}

// ---------------------------------------------------------------- RS-485

Result<std::vector<VL2RS485SlaveDevice>> DefaultSlaveHandler::SearchRS485(const ConnPtr& conn,
                                                                          std::uint32_t parentID) {
  return Search<VL2RS485SlaveDevice>(asyncHandler_, conn, request::SearchRS485(parentID),
                                     "Cannot search RS485 devices", "Invalid RS485 device");
}

Result<std::vector<VL2RS485SlaveDeviceEx>> DefaultSlaveHandler::SearchRS485Ex(const ConnPtr& conn,
                                                                              std::uint32_t parentID) {
  return Search<VL2RS485SlaveDeviceEx>(asyncHandler_, conn, request::SearchRS485Ex(parentID),
                                       "Cannot search RS485 Ex devices", "Invalid RS485 device ex");
}

Status DefaultSlaveHandler::SetRS485(const ConnPtr& conn, std::uint32_t parentID,
                                     const std::vector<VL2RS485SlaveDevice>& slaves) {
  return Set(asyncHandler_, conn, request::SetRS485(parentID, slaves), "Cannot set RS485 devices");
}

Status DefaultSlaveHandler::SetRS485Ex(const ConnPtr& conn, std::uint32_t parentID,
                                       const std::vector<VL2RS485SlaveDeviceEx>& slaves) {
  return Set(asyncHandler_, conn, request::SetRS485Ex(parentID, slaves), "Cannot set RS485 Ex devices");
}

// ---------------------------------------------------------------- Wiegand

Result<std::vector<std::uint32_t>> DefaultSlaveHandler::WiegandList(const ConnPtr& conn, const SimplePacket& request,
                                                                    const char* failure) {
  auto reply = asyncHandler_.HandleData(conn, request, CmdTimeout());
  if (!reply) return std::unexpected(Logged(conn, util::err::Wrap(failure, reply.error())));
  auto ids = DecodeWiegandIDs(reply->Data);
  if (!ids) return std::unexpected(Logged(conn, ids.error()));
  return ids;
}

Result<std::vector<std::uint32_t>> DefaultSlaveHandler::SearchWiegand(const ConnPtr& conn, std::uint32_t parentID) {
  auto ids = WiegandList(conn, request::SearchWiegand(parentID), "Cannot search wiegand devices");
  if (ids && log::Enabled(log::Level::Trace)) log::Trace(fmt::format("Search Wiegand: [{}]", fmt::join(*ids, " ")));
  return ids;
}

Result<std::vector<std::uint32_t>> DefaultSlaveHandler::GetWiegand(const ConnPtr& conn, std::uint32_t parentID) {
  return WiegandList(conn, request::GetWiegand(parentID), "Cannot get wiegand devices");
}

void DefaultSlaveHandler::RestoreWiegandDetached(const ConnPtr& conn, std::uint32_t parentID,
                                                 const std::vector<std::uint32_t>& registered) {
  // The call has ended in the middle of a replace: the parent's previous
  // devices go back all the same, so a replace cut short leaves the parent as
  // it was rather than empty. Nobody waits for the answer (the caller has
  // gone), so the request is sent and its reply left to find no waiter. It
  // works for no call: the ended one must not drop it from the link's queue.
  util::thread::CallScope detached(util::thread::CallScope::Detached{});
  auto pending = asyncHandler_.Begin(conn, request::AddWiegand(parentID, registered), CmdTimeout());
  conn->Log().Info(fmt::format("The call ended while replacing the wiegand devices of {}: restore the previous ones",
                               parentID));
}

Status DefaultSlaveHandler::RestoreWiegand(const ConnPtr& conn, std::uint32_t parentID,
                                           const std::vector<std::uint32_t>& registered) {
  auto pending = asyncHandler_.Begin(conn, request::AddWiegand(parentID, registered), CmdTimeout());
  auto restored = exchange::ReplyOk(pending.Wait());
  if (!restored && exchange::IsCallEnd(restored.error())) {
    // The call ended before the restore went out (before it was queued, or
    // while it waited in the link's queue): it goes out without it. One that
    // went out is on its way; nobody waits for its answer.
    if (!pending.WentOut()) RestoreWiegandDetached(conn, parentID, registered);
    return util::err::Ok();
  }
  return restored;
}

// Whether the old devices must go back is decided by what the exchanges
// themselves say went out, never by a look at the call beside them: the call
// may end between such a look and the exchange's own.
Status DefaultSlaveHandler::SetWiegand(const ConnPtr& conn, std::uint32_t parentID,
                                       const std::vector<std::uint32_t>& ids) {
  auto registered = GetWiegand(conn, parentID);
  if (!registered) return util::err::Fail(registered.error());
  // The add and delete requests answer with the exchange's own error.
  if (!registered->empty()) {
    auto del = asyncHandler_.Begin(conn, request::DeleteWiegand(parentID, *registered), CmdTimeout());
    if (auto st = exchange::ReplyOk(del.Wait()); !st) {
      // The call ended with the delete on its way: the device may drop the
      // old devices all the same. A delete that never went out (dropped from
      // the link's queue included) changed nothing.
      if (exchange::IsCallEnd(st.error()) && del.WentOut()) RestoreWiegandDetached(conn, parentID, *registered);
      return st;
    }
  }
  if (ids.empty()) return util::err::Ok();
  auto add = asyncHandler_.Begin(conn, request::AddWiegand(parentID, ids), CmdTimeout());
  auto added = exchange::ReplyOk(add.Wait());
  if (added) return added;
  // The old devices are gone and the new ones refused: put the old ones back,
  // so a failed replace leaves the parent as it was.
  if (registered->empty()) return added;
  if (exchange::IsCallEnd(added.error())) {
    // An add that went out may still be taken by the device: it is not taken
    // back. One that never went out (dropped from the link's queue
    // included) leaves the parent empty unless the old devices go back.
    if (!add.WentOut()) RestoreWiegandDetached(conn, parentID, *registered);
    return added;
  }
  auto restored = RestoreWiegand(conn, parentID, *registered);
  if (restored) return added;
  auto e = util::err::Wrap(added.error().Text() + "; cannot restore the previous wiegand devices", restored.error());
  return std::unexpected(Logged(conn, std::move(e)));
}

SlaveHandler& GetSlaveHandler() {
  static DefaultSlaveHandler handler(exchange::GetAsyncCmdHandler());
  return handler;
}

}  // namespace relvane::proto::command::slave
