// A device's first packet: the handshake reply as the gateway reads it (the
// packet header, the reply's result code, the 68-byte handshake record and
// the identity in the header's parameters), and what the gateway then does
// with the record's maximum packet size: it splits its requests to fit.
//
// Input: a packet in its wire form, 36 header bytes and the payload.

#include <algorithm>

#include <fmt/format.h>

#include "proto/err/err.h"
#include "proto/packet/cmd/cmd.h"
#include "proto/packet/handshake.h"
#include "proto/packet/header.h"
#include "proto/packet/packet.h"
#include "tests/fuzz/fuzz.h"

namespace {

using namespace relvane;
using proto::packet::PacketHeader;
using proto::packet::PayloadHeader;
using proto::packet::SimplePacket;
using proto::packet::VL2Handshake;
using util::conv::Bytes;
using util::conv::ByteSpan;

void CheckHeader(ByteSpan in) {
  auto h = PacketHeader::Parse(in);
  if (in.size() < proto::packet::kHeaderSize) {
    FUZZ_CHECK(!h, "a short header was read");
    return;
  }
  FUZZ_CHECK(h.has_value(), "a whole header was refused");
  auto again = h->Encode();
  FUZZ_CHECK(std::equal(again.begin(), again.end(), in.begin()), "header does not round-trip");
  (void)fmt::format("{} {:+}", *h, *h);
  (void)h->AlignedPaylodaSize();
  if (auto e = proto::err::GetPacketError(*h)) FUZZ_CHECK(!e->Text().empty(), "empty packet error");
}

void CheckHandshake(ByteSpan data) {
  auto hs = util::record::Decode<VL2Handshake>(data);
  if (data.size() < VL2Handshake::kSize) {
    FUZZ_CHECK(!hs, "a short handshake record was read");
    return;
  }
  FUZZ_CHECK(hs.has_value(), "a whole handshake record was refused");
  auto again = util::record::Encode(*hs);
  FUZZ_CHECK(std::equal(again.begin(), again.end(), data.begin()), "handshake record does not round-trip");
  // The printed forms leave the session key out: another key prints the same.
  auto rekeyed = *hs;
  for (auto& b : rekeyed.Key) b = static_cast<std::uint8_t>(~b);
  FUZZ_CHECK(fmt::format("{} {:+}", *hs, *hs) == fmt::format("{} {:+}", rekeyed, rekeyed),
             "the session key is printed");

  // A request split to the device's maximum comes back whole, each
  // fragment within the maximum, only the last without the more flag.
  Bytes body(std::min<std::size_t>(data.size() * 7, 5000));
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i);
  auto request = SimplePacket::New(1, 0, proto::packet::cmd::VL2_CMD_GET_CONFIG, 0, 0, body);
  auto frags = request.Divide(hs->MaxPacketSize);
  if (!frags) {
    FUZZ_CHECK(hs->MaxPacketSize < proto::packet::kMinDividePacketSize, "a splittable request was refused");
    return;
  }
  Bytes joined;
  for (std::size_t i = 0; i < frags->size(); ++i) {
    const auto& f = (*frags)[i];
    // A request that fits unpadded goes whole; split ones fit padded too.
    FUZZ_CHECK(hs->MaxPacketSize == 0 || f.WireSize(frags->size() > 1) <= hs->MaxPacketSize,
               "a fragment exceeds the maximum");
    FUZZ_CHECK(f.Header.HasMorePacket() == (i + 1 < frags->size()), "more flag on the wrong fragment");
    auto d = f.Data();
    joined.insert(joined.end(), d.begin(), d.end());
  }
  FUZZ_CHECK(joined == body, "the fragments do not join to the request");
}

}  // namespace

RELVANE_FUZZ_INIT()

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteSpan in(data, size);
  CheckHeader(in);
  SimplePacket reply;
  if (!reply.Unmarshall(in)) return 0;
  if (reply.Header.PayloadSize == 0) {
    FUZZ_CHECK(reply.DummyPayload.empty(), "payload kept although none was announced");
  }
  CheckHandshake(reply.Data());
  // The identity the device announces in the reply's parameters.
  proto::packet::SystemInfo info{reply.Header.Param1,
                                 static_cast<proto::packet::device_type::Type>(reply.Header.Param2)};
  (void)fmt::format("{} {:+}", info, info);
  // Payload framing headers read from the same bytes.
  if (auto p = util::record::Decode<PayloadHeader>(reply.Data())) {
    FUZZ_CHECK(util::record::Encode(*p) == Bytes(reply.Data().begin(), reply.Data().begin() + PayloadHeader::kSize),
               "payload header does not round-trip");
  }
  return 0;
}
