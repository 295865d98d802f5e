/*
 * Turns card and blacklist operations into request packets, runs them through the asynchronous
 * exchange and decodes the answers. The request functions only build packets and the decoders only
 * read bytes, so neither needs a connection; the handler methods join them with a timeout and
 * logging. Scan, write and erase wait for the input timeout, blacklist commands for the general
 * command timeout. The many-device forms build one packet and fan it out over the connections.
 */
#include "proto/command/card/card.h"

#include <algorithm>

#include "proto/command/timeouts.h"
#include "proto/packet/cmd/cmd.h"
#include "proto/settings/settings.h"
#include "util/log/log.h"

namespace relvane::proto::command::card {

using packet::Payload;
using packet::SimplePacket;
using util::err::Fail;
using util::err::Result;
using util::err::Status;
namespace cmd = packet::cmd;
namespace rec = util::record;

namespace {

// Read from the settings at each call, so a changed value applies to the next command.
std::int64_t InputTimeout() { return settings::GetTimeoutConfig().InputCmdTimeout; }

// The entries one after the other, as the blacklist commands carry them.
Payload Entries(const Blacklist& entries) {
  // The bytes hold no count of their own; the packet carries it separately, see BlacklistChange.
  util::conv::ByteWriter w(entries.size() * data::VL2Blacklist::kSize);
  rec::EncodeItems<data::VL2Blacklist>(w, entries);
  return Payload(w.Take());
}

// The number passed on is the count of entries, not of bytes: three entries give 3 with a payload
// of 3 * kSize bytes. Write, in contrast, passes a byte size in the same position.
SimplePacket BlacklistChange(std::uint32_t id, cmd::Command command, std::size_t count, const Payload& payload) {
  return SimplePacket::New(id, 0, command, static_cast<std::uint32_t>(count), 0, payload);
}

SimplePacket DeleteAll(std::uint32_t id) {
  auto p = SimplePacket::New(id, 1, cmd::VL2_CMD_DEL_BLACK_LIST, 0, 0);
  // Set after New() has filled the header, since the constructor arguments leave no way here to
  // ask for 0 directly.
  p.Header.TotalNo = 0;
  return p;
}

// Logs a failure with the link's fields and returns it.
util::err::Error Logged(const Conn& conn, util::err::Error e) {
  // Needs a non-null connection, as the log belongs to it.
  conn->Log().Failure(e);
  return e;
}

}  // namespace

// ---------------------------------------------------------------- requests

namespace request {

SimplePacket Scan(std::uint32_t id) { return SimplePacket::New(id, 0, cmd::VL2_CMD_SCAN_CARD, 0, 0); }

// Encodes the card as given; the checksums must already be filled in, which the handler's Write
// does.
SimplePacket Write(std::uint32_t id, const data::VL2SmartCardData& card) {
  return SimplePacket::New(id, 0, cmd::VL2_CMD_WRITE_CARD, static_cast<std::uint32_t>(data::VL2SmartCardData::kSize),
                           0, Payload(rec::Encode(card)));
}

SimplePacket Erase(std::uint32_t id) { return SimplePacket::New(id, 0, cmd::VL2_CMD_ERASE_CARD, 0, 0); }

SimplePacket GetBlacklist(std::uint32_t id) { return SimplePacket::New(id, 1, cmd::VL2_CMD_GET_BLACK_LIST, 0, 0); }

SimplePacket AddBlacklist(std::uint32_t id, const Blacklist& entries) {
  return BlacklistChange(id, cmd::VL2_CMD_SET_BLACK_LIST, entries.size(), Entries(entries));
}

SimplePacket DeleteBlacklist(std::uint32_t id, const Blacklist* entries) {
  // Null and empty differ: null builds the packet that clears the list, while an empty list builds
  // an ordinary change with count 0.
  if (!entries) return DeleteAll(id);
  return BlacklistChange(id, cmd::VL2_CMD_DEL_BLACK_LIST, entries->size(), Entries(*entries));
}

}  // namespace request

// ---------------------------------------------------------------- decoders

Result<data::VL2Card> DecodeScan(const SimplePacket& reply) {
  // The announced size alone decides which kind of card this is; any size other than the two known
  // ones is refused.
  const std::uint32_t size = reply.Header.PayloadSize;
  const auto payload = reply.Data();
  data::VL2Card card;
  if (size == data::VL2CSNCard::kSize) {
    card.IsSmartCard = 0;
  } else if (size == data::VL2SmartCardData::kSize) {
    card.IsSmartCard = 1;
  } else {
    return Fail("Invalid card data");
  }
  // A payload shorter than it announces is no card either.
  if (payload.size() < size) return Fail("Invalid card data");
  // Both checks above must come first: they keep the copy within the received bytes. Surplus
  // payload is ignored, and what lies beyond size in card.Data keeps its initial value.
  std::copy_n(payload.begin(), size, card.Data.begin());
  return card;
}

Result<Blacklist> DecodeBlacklist(util::conv::ByteSpan payload) {
  constexpr std::size_t kEntry = data::VL2Blacklist::kSize;
  util::conv::ByteReader r(payload);
  // A partial last entry is counted, so the read of it fails.
  auto entries = rec::DecodeItems<data::VL2Blacklist>(r, (payload.size() + kEntry - 1) / kEntry);
  if (!entries) return Fail("Invalid blacklist item", entries.error());
  // The move is needed because *entries is an lvalue and would otherwise be copied.
  return std::move(*entries);
}

// ---------------------------------------------------------------- single device

Result<data::VL2Card> DefaultCardHandler::Scan(const Conn& conn, std::uint32_t id) {
  auto reply = asyncHandler_.Handle(conn, request::Scan(id), InputTimeout());
  if (!reply) return Fail(Logged(conn, util::err::Wrap("Cannot scan card", reply.error())));
  auto card = DecodeScan(*reply);
  // Logged here and not through Logged(), to add the announced size that made the reply unusable.
  if (!card) conn->Log().WithField("payloadSize", reply->Header.PayloadSize).Error(card.error().Text());
  return card;
}

Status DefaultCardHandler::Write(const Conn& conn, std::uint32_t id, const data::VL2SmartCardData& card) {
  // Works on a copy because the caller's card is const; the sums have to be filled before the
  // record is encoded.
  data::VL2SmartCardData withSums = card;
  data::FillChecksums(withSums);
  auto reply = asyncHandler_.Handle(conn, request::Write(id, withSums), InputTimeout());
  if (!reply) return Fail(Logged(conn, util::err::Wrap("Cannot write card", reply.error())));
  return {};
}

// The content of the reply is not looked at; its arrival without an error is the success.
Status DefaultCardHandler::Erase(const Conn& conn, std::uint32_t id) {
  auto reply = asyncHandler_.Handle(conn, request::Erase(id), InputTimeout());
  if (!reply) return Fail(Logged(conn, util::err::Wrap("Cannot erase card", reply.error())));
  return {};
}

Result<Blacklist> DefaultCardHandler::GetBlacklist(const Conn& conn, std::uint32_t id) {
  // HandleData in place of Handle: the decoder takes its collected Data, not a single packet.
  auto reply = asyncHandler_.HandleData(conn, request::GetBlacklist(id), CmdTimeout());
  if (!reply) return Fail(Logged(conn, util::err::Wrap("Cannot get blacklist", reply.error())));
  auto entries = DecodeBlacklist(reply->Data);
  if (!entries) return Fail(Logged(conn, entries.error()));
  conn->Log().Debugf("Blacklist: {}", entries->size());
  return entries;
}

Status DefaultCardHandler::AddBlacklist(const Conn& conn, std::uint32_t id, const Blacklist& entries) {
  // The status is returned as it comes, with no context text or log entry added here.
  return asyncHandler_.Run(conn, request::AddBlacklist(id, entries), CmdTimeout());
}

Status DefaultCardHandler::DeleteBlacklist(const Conn& conn, std::uint32_t id, const Blacklist& entries) {
  return asyncHandler_.Run(conn, request::DeleteBlacklist(id, &entries), CmdTimeout());
}

Status DefaultCardHandler::DeleteAllBlacklist(const Conn& conn, std::uint32_t id) {
  // The null pointer selects the clearing packet.
  return asyncHandler_.Run(conn, request::DeleteBlacklist(id, nullptr), CmdTimeout());
}

// ---------------------------------------------------------------- many devices

DeviceErrors DefaultCardHandler::AddBlacklistMulti(const ConnTable& conns, const Blacklist& entries) {
  // The packet is built once with id 0 before the fan-out starts, so the entries are encoded a
  // single time for all devices.
  return multi::FanOut(conns, multi::SharedExchange(asyncHandler_, CmdTimeout(), request::AddBlacklist(0, entries)));
}
DeviceErrors DefaultCardHandler::DeleteBlacklistMulti(const ConnTable& conns, const Blacklist& entries) {
  return multi::FanOut(conns,
                       multi::SharedExchange(asyncHandler_, CmdTimeout(), request::DeleteBlacklist(0, &entries)));
}
DeviceErrors DefaultCardHandler::DeleteAllBlacklistMulti(const ConnTable& conns) {
  return multi::FanOut(conns, multi::SharedExchange(asyncHandler_, CmdTimeout(), request::DeleteBlacklist(0, nullptr)));
}

CardHandler& GetCardHandler() {
  // Never destroyed, so the returned reference stays valid until the process ends.
  static DefaultCardHandler* handler = new DefaultCardHandler(command::exchange::GetAsyncCmdHandler());
  return *handler;
}

}  // namespace relvane::proto::command::card
