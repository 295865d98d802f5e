#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "proto/command/exchange/exchange.h"
#include "proto/command/multi/multi.h"
#include "proto/err/err.h"
#include "proto/packet/handshake.h"
#include "proto/packet/packet.h"
#include "proto/socket/connection/conn.h"
#include "util/conv/bytes.h"
#include "util/err/error.h"

// Commands on the link itself: the handshake that opens it, keep-alives in
// both directions, and installing or removing the gateway's root CA on a
// device (which moves it between plain TCP and TLS).
namespace relvane::proto::command::conn {

using packet::SimplePacket;
using packet::SystemInfo;
using packet::VL2Handshake;
using socket::connection::ConnPtr;

// What the device announced in its handshake reply.
struct HandshakeResult {
  VL2Handshake Handshake;  // all zero when the reply's payload is short
  SystemInfo Info;         // ID from the reply's Param1, Type from Param2
};

class ConnHandler {
 public:
  virtual ~ConnHandler() = default;
  // Deletes the root CA over a TLS link; succeeds without sending on plain
  // TCP ("Cannot delete CA from a TCP connection", warning).
  virtual util::err::Status DelRootCA(const ConnPtr& conn, std::uint32_t deviceID) = 0;
  virtual std::vector<err::DeviceError> DelRootCAMulti(const multi::ConnMap& conns) = 0;
  // Sends the gateway's record (unencrypted, undivided) and reads the
  // device's reply from the socket directly: call it once per link, after
  // registering it and before its receive loop starts. Blocking, bounded by
  // the cmd time-out with a floor. "Cannot handshake: ...".
  virtual util::err::Result<HandshakeResult> Handshake(const ConnPtr& conn, const VL2Handshake& own) = 0;
  // The same holding no thread while the device is waited for: done gets
  // what Handshake would return, once, on the link's strand. The whole
  // handshake (the TLS one included, on a TLS link) has one deadline.
  using OnHandshake = std::function<void(util::err::Result<HandshakeResult>)>;
  virtual void StartHandshake(const ConnPtr& conn, const VL2Handshake& own, OnHandshake done) = 0;
  // Keep-alive request under the next sequence number; no reply awaited.
  virtual util::err::Status SendKeepAlive(const ConnPtr& conn, std::uint32_t deviceID) = 0;
  // Answer to a device's keep-alive, under its sequence number.
  virtual util::err::Status SendKeepAliveResponse(const ConnPtr& conn, std::uint32_t deviceID,
                                                  std::uint16_t seqNO) = 0;
  // Installs the root CA over a plain link; succeeds without sending on TLS
  // ("Cannot set CA for a TLS connection", warning). "Cannot set root CA: ...".
  virtual util::err::Status SetRootCA(const ConnPtr& conn, std::uint32_t deviceID,
                                      std::shared_ptr<const util::conv::Bytes> cert) = 0;
  virtual std::vector<err::DeviceError> SetRootCAMulti(const multi::ConnMap& conns,
                                                       std::shared_ptr<const util::conv::Bytes> cert) = 0;
};

class DefaultConnHandler final : public ConnHandler {
 public:
  DefaultConnHandler(exchange::CmdPacketHandler& packets, exchange::SyncCmdHandler& sync, exchange::AsyncCmdHandler& async)
      : packetHandler_(packets), syncHandler_(sync), asyncHandler_(async) {}

  util::err::Status DelRootCA(const ConnPtr& conn, std::uint32_t deviceID) override;
  std::vector<err::DeviceError> DelRootCAMulti(const multi::ConnMap& conns) override;
  util::err::Result<HandshakeResult> Handshake(const ConnPtr& conn, const VL2Handshake& own) override;
  void StartHandshake(const ConnPtr& conn, const VL2Handshake& own, OnHandshake done) override;
  util::err::Status SendKeepAlive(const ConnPtr& conn, std::uint32_t deviceID) override;
  util::err::Status SendKeepAliveResponse(const ConnPtr& conn, std::uint32_t deviceID, std::uint16_t seqNO) override;
  util::err::Status SetRootCA(const ConnPtr& conn, std::uint32_t deviceID,
                              std::shared_ptr<const util::conv::Bytes> cert) override;
  std::vector<err::DeviceError> SetRootCAMulti(const multi::ConnMap& conns,
                                               std::shared_ptr<const util::conv::Bytes> cert) override;

  // The single-device commands, started without waiting for the device; the
  // single forms wait at once, the multi forms start one per device.
  multi::PendingCommand StartSetRootCA(const ConnPtr& conn, std::uint32_t deviceID,
                                       std::shared_ptr<const util::conv::Bytes> cert);
  multi::PendingCommand StartDelRootCA(const ConnPtr& conn, std::uint32_t deviceID);

 private:
  exchange::CmdPacketHandler& packetHandler_;
  exchange::SyncCmdHandler& syncHandler_;
  exchange::AsyncCmdHandler& asyncHandler_;
};

// The link packets, as every sender of them builds them.
SimplePacket MakeHandshakeRequest(const VL2Handshake& own);
SimplePacket MakeKeepAliveRequest(std::uint32_t deviceID);
SimplePacket MakeKeepAliveResponse(std::uint32_t deviceID, std::uint16_t seqNO);
SimplePacket MakeSetRootCARequest(std::uint32_t deviceID, std::shared_ptr<const util::conv::Bytes> cert);
SimplePacket MakeDelRootCARequest(std::uint32_t deviceID);

// The method mask of a set-root-CA request.
inline constexpr std::uint32_t kRootCAMethodMask = 16;

// The process-wide link-command handler.
DefaultConnHandler& GetConnHandler();

}  // namespace relvane::proto::command::conn
