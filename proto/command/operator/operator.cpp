/*
 * Builds the add, read and delete requests for a device's operator list, runs them through the
 * async handler and decodes the list that a read brings back. The single-device calls put the
 * device id in the packet and return one result. The Multi calls hand an exchange to the fan-out
 * over the connection table and return a list of device errors. No operator list is kept between
 * calls, so a read goes to the device again.
 */
#include "proto/command/operator/operator.h"

#include <utility>

#include <fmt/format.h>

#include "proto/command/multi/multi.h"
#include "proto/command/table/table.h"
#include "proto/command/timeouts.h"
#include "proto/settings/settings.h"
#include "util/log/log.h"
#include "util/record/record.h"

namespace relvane::proto::command::operator_ {

using packet::Payload;
using packet::SimplePacket;
using util::err::Result;
using util::err::Status;

namespace {

// An empty writer gives a default Payload, so a request with no entries takes the same path as one
// with some.
Payload PayloadOf(util::conv::ByteWriter& w) { return w.Size() == 0 ? Payload() : Payload(w.Take()); }

}  // namespace

namespace request {

// The entry count travels beside the payload: two operators give a count of 2 and, at 36 bytes an
// entry, 72 payload bytes.
SimplePacket Add(std::uint32_t id, std::span<const VL2Operator> ops) {
  util::conv::ByteWriter w(ops.size() * VL2Operator::kSize);
  util::record::EncodeItems(w, ops);
  return SimplePacket::New(id, 0, kAddOperators, static_cast<std::uint32_t>(ops.size()), 0, PayloadOf(w));
}

SimplePacket Get(std::uint32_t id) { return SimplePacket::New(id, 1, kGetOperators, 0, 0); }

SimplePacket Delete(std::uint32_t id, std::span<const std::string> userIDs) {
  util::conv::ByteWriter w(userIDs.size() * VL2Operator::kUserIDSize);
  // Each id as it is: the service took only ids that fit their field whole.
  for (const auto& u : userIDs) {
    // A new field for each id, so nothing of a longer id can stay behind a shorter one.
    util::record::FixedText<VL2Operator::kUserIDSize> field;
    field.Assign(u);
    w.Array(field);
  }
  // Code 0 marks the list form, even for an empty list; DeleteAll sends the same command with code
  // 1.
  return SimplePacket::New(id, 0, kDeleteOperators, static_cast<std::uint32_t>(userIDs.size()), 0, PayloadOf(w));
}

SimplePacket DeleteAll(std::uint32_t id) {
  auto p = SimplePacket::New(id, 1, kDeleteOperators, 0, 0);
  // Set after New, replacing whatever TotalNo it chose.
  p.GetHeader().TotalNo = 0;
  return p;
}

}  // namespace request

// The error goes back as it is; Get adds the context and logs it.
Result<std::vector<VL2Operator>> DecodeOperators(util::conv::ByteSpan payload) {
  return table::DecodeList<VL2Operator>(payload);
}

Status DefaultOperatorHandler::Add(const Conn& conn, std::uint32_t deviceID, std::span<const VL2Operator> ops) {
  return asyncHandler_.Run(conn, request::Add(deviceID, ops), CmdTimeout());
}

DeviceErrors DefaultOperatorHandler::AddMulti(const ConnTable& conns, std::span<const VL2Operator> ops) {
  // One request for every device, its payload shared (the list is as long
  // as the caller makes it).
  return multi::FanOut(conns, multi::SharedExchange(asyncHandler_, CmdTimeout(), request::Add(0, ops)));
}

Status DefaultOperatorHandler::Delete(const Conn& conn, std::uint32_t deviceID, std::span<const std::string> userIDs) {
  return asyncHandler_.Run(conn, request::Delete(deviceID, userIDs), CmdTimeout());
}

// The id is 0 because one packet, built before the fan-out, cannot carry a different id for each
// device.
DeviceErrors DefaultOperatorHandler::DeleteMulti(const ConnTable& conns, std::span<const std::string> userIDs) {
  return multi::FanOut(conns, multi::SharedExchange(asyncHandler_, CmdTimeout(), request::Delete(0, userIDs)));
}

Status DefaultOperatorHandler::DeleteAll(const Conn& conn, std::uint32_t deviceID) {
  return asyncHandler_.Run(conn, request::DeleteAll(deviceID), CmdTimeout());
}

DeviceErrors DefaultOperatorHandler::DeleteAllMulti(const ConnTable& conns) {
  // There is no payload to share here, so the builder itself is passed instead of a finished
  // packet; it takes the device id as its argument.
  return multi::FanOut(conns, multi::Exchange(asyncHandler_, CmdTimeout(), request::DeleteAll));
}

Result<std::vector<VL2Operator>> DefaultOperatorHandler::Get(const Conn& conn, std::uint32_t deviceID) {
  auto reply = asyncHandler_.HandleData(conn, request::Get(deviceID), CmdTimeout());
  // A failed exchange and an undecodable reply are wrapped with different texts, so the
  // connection's log tells the two apart.
  if (!reply) {
    auto e = util::err::Wrap("Cannot get operator", reply.error());
    conn->Log().Failure(e);
    return std::unexpected(e);
  }
  auto ops = DecodeOperators(reply->Data);
  if (!ops) {
    auto e = util::err::Wrap("Invalid operator list data", ops.error());
    conn->Log().Failure(e);
    return std::unexpected(e);
  }
  // The level is tested first, so the text is not formatted when debug logging is off.
  if (util::log::Enabled(util::log::Level::Debug)) conn->Log().Debug(fmt::format("Operator list: {}", ops->size()));
  return ops;
}

// Created on the first call and never deleted, so the reference stays valid during static
// destruction at exit.
OperatorHandler& GetOperatorHandler() {
  static auto* h = new DefaultOperatorHandler(command::exchange::GetAsyncCmdHandler());
  return *h;
}

}  // namespace relvane::proto::command::operator_
