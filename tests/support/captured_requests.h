#pragma once

// The requests commands hand their links, kept instead of sent: each
// request queued is kept as a copy of the packet (as a link keeps the unit
// it writes: the header its own, the payload shared) and its send fails at
// once, so every exchange ends without a device. For tests of what a
// command gives the links, and of how long that holds its bytes:
//
//   test::CapturedRequests captured;
//   proto::command::exchange::DefaultAsyncCmdHandler async(captured);
//   proto::command::maintenance::DefaultDeviceHandler handler(async);
//   handler.UpgradeFirmwareMulti(conns, image);
//   auto requests = captured.Take();  // one per device

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "proto/command/exchange/exchange.h"

namespace relvane::test {

class CapturedRequests final : public proto::command::exchange::CmdPacketHandler {
 public:
  using ConnPtr = proto::socket::connection::ConnPtr;
  using Handoff = proto::socket::queue::ReplyHandoffPtr;
  using SimplePacket = proto::packet::SimplePacket;
  using DataReply = proto::command::exchange::DataReply;

  // The requests kept so far, in the order they were queued; they leave
  // this object.
  std::vector<SimplePacket> Take();

  util::err::Result<Handoff> QueueAsyncPacket(const ConnPtr& conn, const SimplePacket& p,
                                              util::thread::CallTurnPtr turn) override;

  // Nothing else is used by the exchanges of a command whose send fails.
  util::err::Result<SimplePacket> ReceiveAsyncPacket(const ConnPtr&, const Handoff&, std::int64_t) override;
  util::err::Result<DataReply> ReceiveAsyncPacketMulti(const ConnPtr&, const Handoff&, std::int64_t) override;
  util::err::Result<SimplePacket> ReceiveSyncPacket(const ConnPtr&, std::int64_t) override;
  void QueueReceiveSyncPacket(const ConnPtr&, std::int64_t,
                              std::function<void(util::err::Result<SimplePacket>)> done) override;
  util::err::Result<Handoff> SendAsyncPacket(const ConnPtr&, const SimplePacket&) override;
  util::err::Status SendRespPacket(const ConnPtr&, const SimplePacket&) override;
  util::err::Status SendSyncPacket(const ConnPtr&, const SimplePacket&) override;
  util::err::Status QueueSyncPacket(const ConnPtr&, const SimplePacket&,
                                    std::function<void(util::err::Status)>) override;
  util::err::Result<SimplePacket> ReceiveAsyncPacketUntil(const ConnPtr&, const Handoff&,
                                                          std::chrono::steady_clock::time_point,
                                                          std::int64_t) override;
  util::err::Result<DataReply> ReceiveAsyncPacketMultiUntil(const ConnPtr&, const Handoff&,
                                                            std::chrono::steady_clock::time_point,
                                                            std::int64_t) override;

 private:
  std::mutex mu_;
  std::vector<SimplePacket> kept_;
};

}  // namespace relvane::test
