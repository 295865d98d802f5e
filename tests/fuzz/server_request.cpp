// The matching requests devices send unasked: a request packet as the receive
// loop hands it over (header, then the payload buffer, which may be longer
// than PayloadSize on an encrypted link), decoded and put through a
// subscription queue.
//
// Input: the 36 header bytes, then the payload buffer. The command is folded
// onto the four request codes and their neighbours so most runs decode.

#include <cstdint>
#include <cstring>

#include "proto/command/server/server.h"
#include "proto/packet/cmd/cmd.h"
#include "tests/fuzz/fuzz.h"

namespace {

using namespace relvane;
namespace server = proto::command::server;
namespace data = proto::command::server::data;
namespace cmd = proto::packet::cmd;
using proto::packet::PacketHeader;
using proto::packet::SimplePacket;
using util::conv::Bytes;

bool IsRequest(cmd::Command c) {
  return c == cmd::VL2_CMD_SERVER_VERIFY || c == cmd::VL2_CMD_SERVER_IDENTIFY ||
         c == cmd::VL2_CMD_CHECK_APB_VIOLATION || c == cmd::VL2_CMD_QUERY_USER_PHRASE;
}

Bytes DataOf(const data::VL2ServerRequest& r) {
  switch (r.ReqType) {
    case data::RequestType::Verify:
      return r.VerifyReq->Data.ToBytes();
    case data::RequestType::Identify:
      return r.IdentifyReq->Data.ToBytes();
    case data::RequestType::APB:
      return r.APBReq->Data.ToBytes();
    case data::RequestType::UserPhrase:
      return r.UserPhraseReq->UserID.ToBytes();
    case data::RequestType::None:
      break;
  }
  FUZZ_CHECK(false, "a request of no kind");
  return {};
}

// One handler for the run: a small queue and a small bound on pending requests.
server::DefaultServerHandler& Handler() {
  static auto* h = new server::DefaultServerHandler(proto::command::exchange::GetCmdPacketHandler(), 2, 4);
  return *h;
}

}  // namespace

RELVANE_FUZZ_INIT()

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* in, std::size_t size) {
  if (size < proto::packet::kHeaderSize) return 0;
  PacketHeader h = PacketHeader::Get(in);
  h.Command = static_cast<cmd::Command>(0x200E + static_cast<std::uint16_t>(static_cast<std::uint16_t>(h.Command) - 0x200E) % 8);
  Bytes buffer(in + proto::packet::kHeaderSize, in + size);
  SimplePacket p(h, Bytes(buffer));

  const std::size_t dataSize = std::min<std::size_t>(buffer.size(), h.PayloadSize);
  const Bytes expected(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(dataSize));
  const bool shortAPB = h.Command == cmd::VL2_CMD_CHECK_APB_VIOLATION && dataSize < data::kUserIDSize;

  auto r = data::DecodeRequest(p);
  FUZZ_CHECK(r.has_value() == (IsRequest(h.Command) && !shortAPB), "decoded exactly the four requests");
  if (!r) return 0;
  FUZZ_CHECK(r->DeviceID == h.DeviceID && r->SeqNO == h.SequenceNO, "where the request came from");
  FUZZ_CHECK(static_cast<int>(r->VerifyReq.has_value()) + r->IdentifyReq.has_value() + r->APBReq.has_value() +
                     r->UserPhraseReq.has_value() ==
                 1,
             "exactly one record");
  FUZZ_CHECK(DataOf(*r) == expected, "the data is the first PayloadSize bytes, never the padding");
  if (r->VerifyReq) {
    FUZZ_CHECK(r->VerifyReq->IsCard == (h.Param1 == 0), "card or user identifier");
    FUZZ_CHECK(r->VerifyReq->CardType == (h.Param2 & 0xFF), "card type byte");
  }
  if (r->APBReq) FUZZ_CHECK(r->APBReq->IsDual == (h.Param2 == 1), "dual only for Param2 1");

  // Through a subscription: what comes out is what went in.
  auto& handler = Handler();
  auto q = handler.Subscribe(in[0] % 3);
  FUZZ_CHECK(q.has_value(), "subscribe after the last run unsubscribed");
  auto st = handler.HandleRequest(p);
  FUZZ_CHECK(st.has_value(), "a decoded request is queued or pending");
  data::VL2ServerRequest out;
  FUZZ_CHECK((*q)->PopFor(std::chrono::milliseconds(0), out) == server::RequestQueue::Wait::kValue,
             "the reader takes it");
  FUZZ_CHECK(out.ReqType == r->ReqType && DataOf(out) == expected, "the queue keeps the request");
  FUZZ_CHECK(handler.TakeOutstanding(out.ReqType, out.DeviceID, out.SeqNO).has_value(),
             "a request handed out can be answered once");
  handler.Unsubscribe(*q);

  // The phrase answer carries the bytes as they are.
  std::string phrase(expected.begin(), expected.end());
  // An error code goes into the answer whole or not at all.
  const auto errCode = static_cast<std::int32_t>(h.Param1);
  auto code = server::AnswerCode(errCode);
  FUZZ_CHECK(code.has_value() == (errCode >= -0x8000 && errCode <= 0xFFFF), "answer codes of 16 bits only");
  if (!code) return 0;
  auto a = server::makeRespondUserPhrasePacket(h.DeviceID, h.SequenceNO, *code, phrase);
  FUZZ_CHECK(a.Header.PayloadSize == expected.size() && a.DummyPayload.ToBytes() == expected, "phrase bytes");
  FUZZ_CHECK(a.Header.SequenceNO == h.SequenceNO && a.Header.Code == (h.Param1 & 0xFFFF), "answer header");
  return 0;
}
