#pragma once

#include <cstdint>
#include <vector>

#include "proto/command/config/data/records.h"
#include "proto/command/exchange/exchange.h"
#include "proto/packet/packet.h"
#include "proto/socket/connection/conn.h"
#include "util/conv/bytes.h"
#include "util/err/error.h"

// The commands that find, list and register the slave devices behind a
// parent: RS-485 devices on its bus (legacy 8-byte and extended 12-byte
// entries) and Wiegand devices. Every request goes to the parent, under the
// parent's id.
namespace relvane::proto::command::slave {

using config::data::VL2RS485SlaveDevice;
using config::data::VL2RS485SlaveDeviceEx;
using socket::connection::ConnPtr;

class SlaveHandler {
 public:
  virtual ~SlaveHandler() = default;
  // The Wiegand devices registered with the parent.
  virtual util::err::Result<std::vector<std::uint32_t>> GetWiegand(const ConnPtr& conn, std::uint32_t parentID) = 0;
  virtual util::err::Result<std::vector<VL2RS485SlaveDevice>> SearchRS485(const ConnPtr& conn,
                                                                          std::uint32_t parentID) = 0;
  virtual util::err::Result<std::vector<VL2RS485SlaveDeviceEx>> SearchRS485Ex(const ConnPtr& conn,
                                                                              std::uint32_t parentID) = 0;
  // The Wiegand devices the parent can see.
  virtual util::err::Result<std::vector<std::uint32_t>> SearchWiegand(const ConnPtr& conn,
                                                                      std::uint32_t parentID) = 0;
  virtual util::err::Status SetRS485(const ConnPtr& conn, std::uint32_t parentID,
                                     const std::vector<VL2RS485SlaveDevice>& slaves) = 0;
  virtual util::err::Status SetRS485Ex(const ConnPtr& conn, std::uint32_t parentID,
                                       const std::vector<VL2RS485SlaveDeviceEx>& slaves) = 0;
  // Makes the parent's registered Wiegand devices exactly these: the ones it
  // has are deleted, then the new ones added. When the add fails the old ones
  // are added again and the add's error returned; when that fails too, the
  // error says so ("<add error>; cannot restore the previous wiegand
  // devices: <cause>") and the parent may hold none. A replace whose call
  // ends on the way leaves the parent with the old list or the new one: when
  // a delete went out and the add did not, the old list is sent back although
  // nobody waits for its answer.
  virtual util::err::Status SetWiegand(const ConnPtr& conn, std::uint32_t parentID,
                                       const std::vector<std::uint32_t>& ids) = 0;
};

class DefaultSlaveHandler final : public SlaveHandler {
 public:
  explicit DefaultSlaveHandler(exchange::AsyncCmdHandler& asyncHandler) : asyncHandler_(asyncHandler) {}

  util::err::Result<std::vector<std::uint32_t>> GetWiegand(const ConnPtr& conn, std::uint32_t parentID) override;
  util::err::Result<std::vector<VL2RS485SlaveDevice>> SearchRS485(const ConnPtr& conn,
                                                                  std::uint32_t parentID) override;
  util::err::Result<std::vector<VL2RS485SlaveDeviceEx>> SearchRS485Ex(const ConnPtr& conn,
                                                                      std::uint32_t parentID) override;
  util::err::Result<std::vector<std::uint32_t>> SearchWiegand(const ConnPtr& conn, std::uint32_t parentID) override;
  util::err::Status SetRS485(const ConnPtr& conn, std::uint32_t parentID,
                             const std::vector<VL2RS485SlaveDevice>& slaves) override;
  util::err::Status SetRS485Ex(const ConnPtr& conn, std::uint32_t parentID,
                               const std::vector<VL2RS485SlaveDeviceEx>& slaves) override;
  util::err::Status SetWiegand(const ConnPtr& conn, std::uint32_t parentID,
                               const std::vector<std::uint32_t>& ids) override;

 private:
  // A Wiegand id list read with all reply fragments joined.
  util::err::Result<std::vector<std::uint32_t>> WiegandList(const ConnPtr& conn,
                                                            const packet::SimplePacket& request,
                                                            const char* failure);

  // Sends the parent's previous devices back, not waiting for the answer.
  void RestoreWiegandDetached(const ConnPtr& conn, std::uint32_t parentID,
                              const std::vector<std::uint32_t>& registered);
  // Sends them back and waits for the answer; a call that has ended by then
  // still sends them (detached), and a restore sent or on its way when the
  // call ends is no error.
  util::err::Status RestoreWiegand(const ConnPtr& conn, std::uint32_t parentID,
                                   const std::vector<std::uint32_t>& registered);

  exchange::AsyncCmdHandler& asyncHandler_;
};

SlaveHandler& GetSlaveHandler();

// The request packets, exactly as they go out.
namespace request {
packet::SimplePacket SearchRS485(std::uint32_t parentID);
packet::SimplePacket SearchRS485Ex(std::uint32_t parentID);
packet::SimplePacket SetRS485(std::uint32_t parentID, const std::vector<VL2RS485SlaveDevice>& slaves);
packet::SimplePacket SetRS485Ex(std::uint32_t parentID, const std::vector<VL2RS485SlaveDeviceEx>& slaves);
packet::SimplePacket SearchWiegand(std::uint32_t parentID);
packet::SimplePacket GetWiegand(std::uint32_t parentID);
packet::SimplePacket AddWiegand(std::uint32_t parentID, const std::vector<std::uint32_t>& ids);
packet::SimplePacket DeleteWiegand(std::uint32_t parentID, const std::vector<std::uint32_t>& ids);
}  // namespace request

// The reply payloads: entries or ids one after the other until the payload
// ends; a piece of an entry at the end fails the whole list.
util::err::Result<std::vector<VL2RS485SlaveDevice>> DecodeRS485Slaves(util::conv::ByteSpan payload);
util::err::Result<std::vector<VL2RS485SlaveDeviceEx>> DecodeRS485SlavesEx(util::conv::ByteSpan payload);
util::err::Result<std::vector<std::uint32_t>> DecodeWiegandIDs(util::conv::ByteSpan payload);

}  // namespace relvane::proto::command::slave
