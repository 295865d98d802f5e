#pragma once

#include <cstdint>
#include <vector>

#include "proto/command/card/data/card.h"
#include "proto/command/exchange/exchange.h"
#include "proto/command/multi/multi.h"
#include "proto/err/err.h"
#include "proto/packet/packet.h"
#include "util/conv/bytes.h"
#include "util/err/error.h"

// The card commands of a device: scan a card held to its reader, write and
// erase a smart card, and read, add and delete the entries of its card
// blacklist (the changes also on many devices at once).
namespace relvane::proto::command::card {

using Conn = socket::connection::ConnPtr;
using ConnTable = multi::ConnMap;
using DeviceErrors = std::vector<err::DeviceError>;
using Blacklist = std::vector<data::VL2Blacklist>;

class CardHandler {
 public:
  virtual ~CardHandler() = default;

  // The blacklist changes return the exchange's error as it is.
  virtual util::err::Status AddBlacklist(const Conn& conn, std::uint32_t deviceID, const Blacklist& entries) = 0;
  virtual DeviceErrors AddBlacklistMulti(const ConnTable& conns, const Blacklist& entries) = 0;
  virtual util::err::Status DeleteAllBlacklist(const Conn& conn, std::uint32_t deviceID) = 0;
  virtual DeviceErrors DeleteAllBlacklistMulti(const ConnTable& conns) = 0;
  // An empty list deletes nothing: it goes out as a list of no entries.
  virtual util::err::Status DeleteBlacklist(const Conn& conn, std::uint32_t deviceID, const Blacklist& entries) = 0;
  virtual DeviceErrors DeleteBlacklistMulti(const ConnTable& conns, const Blacklist& entries) = 0;
  // "Cannot erase card: ..."
  virtual util::err::Status Erase(const Conn& conn, std::uint32_t deviceID) = 0;
  // "Cannot get blacklist: ...", "Invalid blacklist item: unexpected EOF".
  virtual util::err::Result<Blacklist> GetBlacklist(const Conn& conn, std::uint32_t deviceID) = 0;
  // Waits for a card at the reader: "Cannot scan card: ...", "Invalid card data".
  virtual util::err::Result<data::VL2Card> Scan(const Conn& conn, std::uint32_t deviceID) = 0;
  // Computes both checksums (whatever the record holds there) and writes the
  // card held to the reader: "Cannot write card: ...".
  virtual util::err::Status Write(const Conn& conn, std::uint32_t deviceID, const data::VL2SmartCardData& card) = 0;
};

// The request packets, built as the device expects them.
namespace request {
packet::SimplePacket Scan(std::uint32_t deviceID);
// The record goes out as it is: callers fill the checksums first.
packet::SimplePacket Write(std::uint32_t deviceID, const data::VL2SmartCardData& card);
packet::SimplePacket Erase(std::uint32_t deviceID);
packet::SimplePacket GetBlacklist(std::uint32_t deviceID);
packet::SimplePacket AddBlacklist(std::uint32_t deviceID, const Blacklist& entries);
// With a list (also an empty one) the entries to delete; without (nullptr)
// the delete-all form.
packet::SimplePacket DeleteBlacklist(std::uint32_t deviceID, const Blacklist* entries);
}  // namespace request

// The reply decoders.
// A scan reply by its announced size: 34 a serial-number card, 1656 a smart
// card; anything else fails with "Invalid card data".
util::err::Result<data::VL2Card> DecodeScan(const packet::SimplePacket& reply);
// Consecutive 34-byte entries; a partial last one fails the whole list.
util::err::Result<Blacklist> DecodeBlacklist(util::conv::ByteSpan payload);

class DefaultCardHandler final : public CardHandler {
 public:
  explicit DefaultCardHandler(exchange::AsyncCmdHandler& asyncHandler) : asyncHandler_(asyncHandler) {}

  util::err::Status AddBlacklist(const Conn& conn, std::uint32_t deviceID, const Blacklist& entries) override;
  DeviceErrors AddBlacklistMulti(const ConnTable& conns, const Blacklist& entries) override;
  util::err::Status DeleteAllBlacklist(const Conn& conn, std::uint32_t deviceID) override;
  DeviceErrors DeleteAllBlacklistMulti(const ConnTable& conns) override;
  util::err::Status DeleteBlacklist(const Conn& conn, std::uint32_t deviceID, const Blacklist& entries) override;
  DeviceErrors DeleteBlacklistMulti(const ConnTable& conns, const Blacklist& entries) override;
  util::err::Status Erase(const Conn& conn, std::uint32_t deviceID) override;
  util::err::Result<Blacklist> GetBlacklist(const Conn& conn, std::uint32_t deviceID) override;
  util::err::Result<data::VL2Card> Scan(const Conn& conn, std::uint32_t deviceID) override;
  util::err::Status Write(const Conn& conn, std::uint32_t deviceID, const data::VL2SmartCardData& card) override;

 private:
  exchange::AsyncCmdHandler& asyncHandler_;
};

// The process-wide handler, wired to the process-wide exchange.
CardHandler& GetCardHandler();

}  // namespace relvane::proto::command::card
