// A datagram on the gateway's UDP socket: any host on the network can send
// one. It is read as a packet (header, then the whole payload area when a
// payload is announced), its result code is checked, and its payload is
// read as a search reply (device info) and as an IP configuration reply.
//
// Input: the datagram.

#include <algorithm>

#include "proto/command/connectionless/connectionless.h"
#include "proto/err/err.h"
#include "proto/socket/udp/udp.h"
#include "tests/fuzz/fuzz.h"
#include "util/conv/text.h"

namespace {

using namespace relvane;
using util::conv::ByteSpan;
namespace connectionless = proto::command::connectionless;

}  // namespace

RELVANE_FUZZ_INIT()

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteSpan in(data, size);
  auto p = proto::socket::udp::ParseDatagram(in);
  FUZZ_CHECK(p.has_value(), "a datagram was refused: it is read as a zero-filled 1,024-byte buffer");
  const auto& h = p->GetHeader();
  if (h.PayloadSize != 0) {
    FUZZ_CHECK(p->DummyPayload.size() == proto::socket::udp::kPayloadAreaSize, "payload area of another size");
    // The area holds the datagram's bytes, zero past its end.
    auto area = p->DummyPayload.Span();
    for (std::size_t i = 0; i < area.size(); ++i) {
      std::size_t at = proto::packet::kHeaderSize + i;
      FUZZ_CHECK(area[i] == (at < size ? data[at] : 0), "payload area differs from the datagram");
    }
  } else {
    FUZZ_CHECK(p->DummyPayload.empty(), "payload kept although none was announced");
  }
  (void)proto::err::GetPacketError(h);

  // A search reply.
  if (auto info = util::record::Decode<connectionless::VL2UdpDeviceInfo>(p->DummyPayload.Span())) {
    // Text that reaches a client is valid UTF-8.
    auto addr = info->DeviceAddr.Text();
    FUZZ_CHECK(util::conv::ToValidUTF8(addr) == addr, "address text is not valid UTF-8");
    const auto out = util::record::Encode(*info);
    FUZZ_CHECK(std::equal(out.begin(), out.end(), p->DummyPayload.Span().begin()),
               "device info does not round-trip");
  }
  // An IP configuration reply: two framed records.
  if (auto ip = connectionless::ParseIPConfigReply(p->DummyPayload.Span())) {
    auto req = connectionless::MakeSetIPConfigPacket(h.DeviceID, ip->IPConfig, ip->IPConfigExt);
    FUZZ_CHECK(req.has_value(), "a read IP configuration cannot be written back");
  }
  return 0;
}
