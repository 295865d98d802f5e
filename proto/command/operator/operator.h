#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "proto/command/config/data/settings.h"
#include "proto/command/exchange/exchange.h"
#include "proto/err/err.h"
#include "proto/packet/cmd/cmd.h"
#include "proto/packet/packet.h"
#include "proto/socket/connection/conn.h"
#include "util/conv/bytes.h"
#include "util/err/error.h"

// The operator commands: the device keeps its operators as a list of
// 36-byte entries, read whole, added to, and deleted by user id or all at
// once.
namespace relvane::proto::command::operator_ {

using Conn = socket::connection::ConnPtr;
using ConnTable = std::map<std::uint32_t, Conn>;
using DeviceErrors = std::vector<err::DeviceError>;
using config::data::VL2Operator;

// These codes have no name in the command table and print by number.
inline constexpr auto kAddOperators = static_cast<packet::cmd::Command>(0x0455);
inline constexpr auto kGetOperators = static_cast<packet::cmd::Command>(0x0456);
inline constexpr auto kDeleteOperators = static_cast<packet::cmd::Command>(0x0457);

class OperatorHandler {
 public:
  virtual ~OperatorHandler() = default;

  virtual util::err::Status Add(const Conn& conn, std::uint32_t deviceID, std::span<const VL2Operator> ops) = 0;
  virtual DeviceErrors AddMulti(const ConnTable& conns, std::span<const VL2Operator> ops) = 0;
  virtual util::err::Status Delete(const Conn& conn, std::uint32_t deviceID,
                                   std::span<const std::string> userIDs) = 0;
  virtual util::err::Status DeleteAll(const Conn& conn, std::uint32_t deviceID) = 0;
  virtual DeviceErrors DeleteAllMulti(const ConnTable& conns) = 0;
  virtual DeviceErrors DeleteMulti(const ConnTable& conns, std::span<const std::string> userIDs) = 0;
  virtual util::err::Result<std::vector<VL2Operator>> Get(const Conn& conn, std::uint32_t deviceID) = 0;
};

class DefaultOperatorHandler final : public OperatorHandler {
 public:
  explicit DefaultOperatorHandler(command::exchange::AsyncCmdHandler& asyncHandler) : asyncHandler_(asyncHandler) {}

  util::err::Status Add(const Conn& conn, std::uint32_t deviceID, std::span<const VL2Operator> ops) override;
  DeviceErrors AddMulti(const ConnTable& conns, std::span<const VL2Operator> ops) override;
  util::err::Status Delete(const Conn& conn, std::uint32_t deviceID, std::span<const std::string> userIDs) override;
  util::err::Status DeleteAll(const Conn& conn, std::uint32_t deviceID) override;
  DeviceErrors DeleteAllMulti(const ConnTable& conns) override;
  DeviceErrors DeleteMulti(const ConnTable& conns, std::span<const std::string> userIDs) override;
  util::err::Result<std::vector<VL2Operator>> Get(const Conn& conn, std::uint32_t deviceID) override;

 private:
  command::exchange::AsyncCmdHandler& asyncHandler_;
};

OperatorHandler& GetOperatorHandler();

// The request packets.
namespace request {
packet::SimplePacket Add(std::uint32_t deviceID, std::span<const VL2Operator> ops);
packet::SimplePacket Get(std::uint32_t deviceID);
// The list form, one 32-byte id per entry (an empty list too).
packet::SimplePacket Delete(std::uint32_t deviceID, std::span<const std::string> userIDs);
// Code 1 and TotalNo 0: every operator.
packet::SimplePacket DeleteAll(std::uint32_t deviceID);
}  // namespace request

// The joined reply payload of a read: whole 36-byte entries, nothing left over.
util::err::Result<std::vector<VL2Operator>> DecodeOperators(util::conv::ByteSpan payload);

}  // namespace relvane::proto::command::operator_
