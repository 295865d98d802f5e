// The reply paths of an exchange: the receive loop's sorting of unsolicited
// packets (keep-alives, notifications, server-matching requests,
// acknowledgements), then the waiter's side, one reply or a joined
// multi-packet reply, with the device's result codes. Whatever the device
// sends, the waiter gets exactly the packets it sent in order, joined up to
// the first without the more flag, or the error the first failing one
// carries, or a time-out when the device stopped early.
//
// Input: the first byte chooses one reply (even) or a joined reply (odd);
// then packets, each 36 header bytes, a u16 payload length and the payload.

#include <algorithm>
#include <optional>
#include <vector>

#include "proto/command/exchange/exchange.h"
#include "proto/err/err.h"
#include "proto/handler/receive/receive.h"
#include "proto/socket/limits.h"
#include "proto/socket/queue/queue.h"
#include "proto/socket/tcp/tcp.h"
#include "tests/fuzz/fuzz.h"
#include "tests/fuzz/link.h"

namespace {

using namespace relvane;
using proto::packet::SimplePacket;
using util::conv::Bytes;

proto::command::exchange::DefaultCmdPacketHandler& Packets() {
  static proto::command::exchange::DefaultCmdPacketHandler h(proto::socket::tcp::GetTCPHandler());
  return h;
}

}  // namespace

RELVANE_FUZZ_INIT()

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& limits = proto::socket::GetLinkLimits();
  limits.MaxPayloadSize = 4096;
  limits.MaxJoinedSize = 64 * 1024;
  util::conv::ByteReader in(util::conv::ByteSpan(data, size));
  auto mode = in.U8();
  if (!mode) return 0;
  const bool joined = *mode & 1;

  auto handoff = std::make_shared<proto::socket::queue::ReplyHandoff>();
  std::vector<SimplePacket> offered;
  auto& direct = proto::handler::receive::GetDirectPacketHandler();
  for (;;) {
    auto next = fuzz::NextPacket(in);
    if (!next) break;
    auto& p = *next;
    if (direct.HandleDirect(fuzz::UnlinkedConn(), p)) continue;
    offered.push_back(p);
    FUZZ_CHECK(handoff->Offer(std::move(p)), "an open hand-off refused a packet");
  }

  // All packets are there: a deadline of now ends the wait once they are
  // used up.
  const auto now = std::chrono::steady_clock::now();
  if (!joined) {
    auto r = Packets().ReceiveAsyncPacketUntil(fuzz::UnlinkedConn(), handoff, now, 0);
    if (offered.empty()) {
      FUZZ_CHECK(!r, "a reply out of nothing");
    } else if (proto::err::GetPacketError(offered[0].Header)) {
      FUZZ_CHECK(!r, "a device error taken as success");
    } else {
      FUZZ_CHECK(r && r->Header == offered[0].Header && r->DummyPayload == offered[0].DummyPayload,
                 "not the packet the device sent");
    }
    handoff->Close();
    return 0;
  }

  auto r = Packets().ReceiveAsyncPacketMultiUntil(fuzz::UnlinkedConn(), handoff, now, 0);
  Bytes want;
  std::optional<std::size_t> last;
  bool deviceError = false;
  for (std::size_t i = 0; i < offered.size(); ++i) {
    if (proto::err::GetPacketError(offered[i].Header)) {
      deviceError = true;
      break;
    }
    auto d = offered[i].Data();
    want.insert(want.end(), d.begin(), d.end());
    if (!offered[i].Header.HasMorePacket()) {
      last = i;
      break;
    }
  }
  if (deviceError || !last) {
    FUZZ_CHECK(!r, "an incomplete or failed reply taken as success");
  } else {
    FUZZ_CHECK(r.has_value(), "a complete reply refused");
    FUZZ_CHECK(r->Data == want, "joined bytes differ from what the device sent");
    FUZZ_CHECK(r->Packets.size() == *last + 1, "another number of fragments");
    for (std::size_t i = 0; i <= *last; ++i) {
      FUZZ_CHECK(r->Packets[i].Header == offered[i].Header, "fragment headers out of order");
    }
  }
  handoff->Close();
  return 0;
}
