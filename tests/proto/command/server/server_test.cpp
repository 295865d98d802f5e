// Server matching on the device side: decoding the four requests, the answer
// packets, the subscription queue with its bound on pending requests, and the
// table of requests handed out and not yet answered.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/command/server/server.h"
#include "proto/command/user/user.h"
#include "proto/packet/cmd/cmd.h"

namespace relvane::proto::command::server {
namespace {

using namespace std::chrono_literals;
using proto::packet::PacketHeader;
using proto::packet::Payload;
using util::conv::Bytes;
namespace cmd = proto::packet::cmd;

// Builds a request of device 77 with sequence number 513, the values the decoding test expects
// back. A given payloadSize goes into the header in place of the buffer's real length, so a case
// can claim fewer or more bytes than it carries.
SimplePacket Request(cmd::Command c, std::uint32_t p1, std::uint32_t p2, Bytes payload,
                     std::optional<std::uint32_t> payloadSize = std::nullopt, std::uint8_t flag = 0,
                     std::uint16_t code = 0) {
  // The length has to be read here, before the payload is moved into the packet below.
  auto size = payloadSize.value_or(static_cast<std::uint32_t>(payload.size()));
  return SimplePacket(PacketHeader::Make(77, flag, 513, 0, 1, size, code, c, p1, p2), Payload(std::move(payload)));
}

// Rising bytes, so data cut at the wrong place or shifted compares unequal: Seq(4) is 1, 2, 3, 4.
Bytes Seq(std::size_t n, std::uint8_t first = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}

Bytes DataOf(const Payload& p) { return p.ToBytes(); }

TEST(ServerRequestTest, DecodesEveryKindFromHeaderAndData) {
  struct Case {
    std::string name;
    SimplePacket packet;
    RequestType type;
    Bytes data;
    bool flag;          // IsCard or IsDual
    std::uint32_t num;  // CardType or TemplateFormat
  };
  // Param1 0 means a card and 1 a user ID; the card type is the low byte of Param2, so 0x1203
  // gives 0x03. Identify takes its template format from Param1 and ignores the 9 in Param2. For
  // APB, Param2 1 is dual and 2 is not. The data is the shorter of PayloadSize and the buffer: 4
  // of 16 bytes in the padded case, 3 when the header claims 100.
  std::vector<Case> cases = {
      {"card, empty", Request(cmd::VL2_CMD_SERVER_VERIFY, 0, 0x1203, {}), RequestType::Verify, {}, true, 0x03},
      {"user id keeps the card type byte", Request(cmd::VL2_CMD_SERVER_VERIFY, 1, 0x02, {'a', 0, 'b'}),
       RequestType::Verify, {'a', 0, 'b'}, false, 0x02},
      // An encrypted request's buffer is padded to the cipher's block.
      {"card in a padded buffer", Request(cmd::VL2_CMD_SERVER_VERIFY, 0, 1, Seq(16), 4), RequestType::Verify, Seq(4),
       true, 1},
      {"size beyond the buffer", Request(cmd::VL2_CMD_SERVER_VERIFY, 0, 1, Seq(3), 100), RequestType::Verify, Seq(3),
       true, 1},
      {"identify", Request(cmd::VL2_CMD_SERVER_IDENTIFY, 2, 9, Seq(5)), RequestType::Identify, Seq(5), false, 2},
      {"APB single by Param2 2", Request(cmd::VL2_CMD_CHECK_APB_VIOLATION, 0, 2, Seq(40)), RequestType::APB, Seq(40),
       false, 0},
      {"APB dual, exactly one field", Request(cmd::VL2_CMD_CHECK_APB_VIOLATION, 0, 1, Seq(32)), RequestType::APB,
       Seq(32), true, 0},
      {"phrase", Request(cmd::VL2_CMD_QUERY_USER_PHRASE, 5, 5, {'u', 0, 'x'}), RequestType::UserPhrase, {'u', 0, 'x'},
       false, 0},
      {"response flag and code 1 ignored", Request(cmd::VL2_CMD_SERVER_IDENTIFY, 1, 0, Seq(2), {}, 2, 1),
       RequestType::Identify, Seq(2), false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = data::DecodeRequest(c.packet);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->ReqType, c.type);
    EXPECT_EQ(r->DeviceID, 77u);
    EXPECT_EQ(r->SeqNO, 513u);
    // Exactly one of the four optional parts is set, the one that matches ReqType; a reader may
    // pick the part by the type alone.
    EXPECT_EQ(r->VerifyReq.has_value(), c.type == RequestType::Verify);
    EXPECT_EQ(r->IdentifyReq.has_value(), c.type == RequestType::Identify);
    EXPECT_EQ(r->APBReq.has_value(), c.type == RequestType::APB);
    EXPECT_EQ(r->UserPhraseReq.has_value(), c.type == RequestType::UserPhrase);
    switch (c.type) {
      case RequestType::Verify:
        EXPECT_EQ(DataOf(r->VerifyReq->Data), c.data);
        EXPECT_EQ(r->VerifyReq->IsCard, c.flag);
        EXPECT_EQ(r->VerifyReq->CardType, c.num);
        break;
      case RequestType::Identify:
        EXPECT_EQ(DataOf(r->IdentifyReq->Data), c.data);
        EXPECT_EQ(r->IdentifyReq->TemplateFormat, c.num);
        break;
      case RequestType::APB:
        EXPECT_EQ(DataOf(r->APBReq->Data), c.data);
        EXPECT_EQ(r->APBReq->IsDual, c.flag);
        break;
      // Only the user phrase kind is left here. Its ID is compared as raw bytes, because the zero
      // in the middle of 'u', 0, 'x' must not end it.
      default:
        EXPECT_EQ(DataOf(r->UserPhraseReq->UserID), c.data);
    }
  }
}

TEST(ServerRequestTest, RefusesOtherCommandsAndShortAPB) {
  struct Case {
    SimplePacket packet;
    std::string text;
  };
  // A command without a name is reported by its decimal number, 0x2013 being 8211, and a known one
  // by its name. The APB minimum of 32 is measured on the data after the cut to PayloadSize, so a
  // 48-byte buffer with a size of 20 is still refused.
  std::vector<Case> cases = {
      {Request(static_cast<cmd::Command>(0x2013), 0, 0, {}), "Server matching Command(8211) is not supported"},
      {Request(cmd::VL2_CMD_GET_USER, 0, 0, {}), "Server matching VL2_CMD_GET_USER is not supported"},
      {Request(cmd::VL2_CMD_CHECK_APB_VIOLATION, 0, 1, Seq(31)),
       "APB request has 31 bytes of data, at least 32 are needed"},
      // The bytes past PayloadSize are padding, not data.
      {Request(cmd::VL2_CMD_CHECK_APB_VIOLATION, 0, 0, Seq(48), 20),
       "APB request has 20 bytes of data, at least 32 are needed"},
  };
  for (const auto& c : cases) {
    auto r = data::DecodeRequest(c.packet);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.text);
  }
}

// The expected entry bytes come from the same UserEntry result that is passed in, so this test
// shows only that the entry is carried unchanged. Its layout is checked by
// UserEntryIsOneEnrolmentFrame.
TEST(ServerAnswerTest, HeadersAndPayloads) {
  user::data::VL2UserInfo user;
  user.Hdr.UserID[0] = 'k';
  auto entry = UserEntry(user);
  struct Case {
    std::string name;
    SimplePacket packet;
    cmd::Command command;
    std::uint16_t code;
    std::uint32_t param1;
    Bytes payload;
  };
  auto Code = [](std::int32_t errCode) { return AnswerCode(errCode).value(); };
  // Negative codes go into the header as 16-bit two's complement: -301 is 65536 - 301 = 65235, or
  // 0xFED3. Param1 is 1 when a user entry is attached, whatever the code says, as the identify
  // case with -302 shows. For APB it carries the number given instead, here 4242.
  std::vector<Case> cases = {
      {"verify, no user", makeRespondVerifyPacket(5, 9, Code(-301), nullptr), cmd::VL2_CMD_SERVER_VERIFY, 0xFED3, 0, {}},
      {"verify, user", makeRespondVerifyPacket(5, 9, Code(0), &entry), cmd::VL2_CMD_SERVER_VERIFY, 0, 1, entry.ToBytes()},
      {"identify, user", makeRespondIdentifyPacket(5, 9, Code(-302), &entry), cmd::VL2_CMD_SERVER_IDENTIFY, 0xFED2, 1,
       entry.ToBytes()},
      {"identify, no user", makeRespondIdentifyPacket(5, 9, Code(-714), nullptr), cmd::VL2_CMD_SERVER_IDENTIFY, 0xFD36, 0,
       {}},
      {"APB", makeRespondAPBPacket(5, 9, Code(-1202), 4242), cmd::VL2_CMD_CHECK_APB_VIOLATION, 0xFB4E, 4242, {}},
      {"APB soft", makeRespondAPBPacket(5, 9, Code(-1203), 0), cmd::VL2_CMD_CHECK_APB_VIOLATION, 0xFB4D, 0, {}},
      {"phrase, empty", makeRespondUserPhrasePacket(5, 9, Code(0), ""), cmd::VL2_CMD_QUERY_USER_PHRASE, 0, 0, {}},
      {"phrase, no terminating zero", makeRespondUserPhrasePacket(5, 9, Code(5), "hello"), cmd::VL2_CMD_QUERY_USER_PHRASE,
       5, 0, {'h', 'e', 'l', 'l', 'o'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& h = c.packet.Header;
    EXPECT_EQ(h.StartCode, proto::packet::kStartCode);
    EXPECT_EQ(h.Checksum, 0u);
    EXPECT_EQ(h.DeviceID, 5u);
    EXPECT_EQ(h.Flag, proto::packet::kFlagResponse);
    EXPECT_EQ(h.Version, 0);
    EXPECT_EQ(h.SequenceNO, 9);
    EXPECT_EQ(h.Index, 0);
    EXPECT_EQ(h.TotalNo, 1);
    EXPECT_EQ(h.Command, c.command);
    EXPECT_EQ(h.Code, c.code);
    EXPECT_EQ(h.Param1, c.param1);
    EXPECT_EQ(h.Param2, 0u);
    EXPECT_EQ(h.PayloadSize, c.payload.size());
    EXPECT_EQ(c.packet.DummyPayload.ToBytes(), c.payload);
  }
}

// The device reads the answer's code from 16 bits: every code it can read
// back as the one given goes in, any other is refused (65536 would read as
// 0, success).
TEST(ServerAnswerTest, CodesOf16BitsOnly) {
  // The accepted range joins the signed and unsigned 16-bit ranges, -32768 to 65535, so -1 and
  // 65535 share the header value 0xFFFF.
  for (auto [code, header] : {std::pair{-32768, 0x8000}, std::pair{-1, 0xFFFF}, std::pair{0, 0}, std::pair{65535, 0xFFFF}})
    EXPECT_EQ(AnswerCode(code).value(), header) << code;
  // Cut to 16 bits, -66738 would become 0xFB4E, the same as -1202, and the device would take it
  // for a different error.
  for (auto [code, error] : {std::pair{65536, "Too large errCode: 65536 > 65535"},
                             std::pair{-66738, "Too small errCode: -66738 < -32768"},
                             std::pair{-32769, "Too small errCode: -32769 < -32768"}}) {
    auto refused = AnswerCode(code);
    ASSERT_FALSE(refused) << code;
    EXPECT_EQ(refused.error().Text(), error);
  }
}

// The user entry is one user as an enrolment lays it out, so the device
// reads it with the same decoder.
TEST(ServerAnswerTest, UserEntryIsOneEnrolmentFrame) {
  user::data::VL2UserInfo user;
  const std::string id = "alice";
  std::copy(id.begin(), id.end(), user.Hdr.UserID.begin());
  user.Name = "Alice";
  user.PIN = Bytes(32, 7);
  user.CardData.push_back(user::data::VL2CSNCard{});
  user.Hdr.NumOfCard = 1;
  // The entry must be made before the user is moved into the vector below, which the enrolment
  // encoder takes as its input.
  auto entry = UserEntry(user).ToBytes();
  std::vector<user::data::VL2UserInfo> one;
  one.push_back(std::move(user));
  EXPECT_EQ(entry, user::ConvertUserToBuf(one).second.ToBytes());
  auto back = user::DecodeUserInfo(entry);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ(back->front().Name, "Alice");
  EXPECT_EQ(back->front().CardData.size(), 1u);
}

// A handler with bounds small enough to reach in a few requests: two may wait for room beyond the
// queue, and three may be handed out without an answer.
struct Handler {
  // Only the queue and request operations are used: no packet goes out.
  DefaultServerHandler h{exchange::GetCmdPacketHandler(), /*maxPending*/ 2, /*maxOutstanding*/ 3};

  // Replaces the fixed sequence number of Request, since the tests tell requests apart by it, and
  // returns the handler's verdict on the request.
  util::err::Status Verify(std::uint16_t seq) {
    auto p = Request(cmd::VL2_CMD_SERVER_VERIFY, 0, 1, Seq(4));
    p.Header.SequenceNO = seq;
    return h.HandleRequest(p);
  }
};

// Takes everything ready without blocking and returns the sequence numbers in order. It stops on a
// timeout as well as on a closed queue, so a test that cares which one it was must pop once more.
// Popping is also what hands a request out: only afterwards can TakeOutstanding find it.
std::vector<std::uint32_t> Drain(RequestQueue& q) {
  std::vector<std::uint32_t> seqs;
  VL2ServerRequest r;
  while (q.PopFor(0ms, r) == RequestQueue::Wait::kValue) seqs.push_back(r.SeqNO);
  return seqs;
}

TEST(ServerHandlerTest, WithoutSubscriberEveryKindFailsWithItsText) {
  DefaultServerHandler h(exchange::GetCmdPacketHandler());
  struct Case {
    SimplePacket packet;
    std::string text;
  };
  std::vector<Case> cases = {
      {Request(cmd::VL2_CMD_SERVER_VERIFY, 0, 0, Seq(4)), "No server channel to verify"},
      {Request(cmd::VL2_CMD_SERVER_IDENTIFY, 0, 0, Seq(4)), "No server channel to identify"},
      {Request(cmd::VL2_CMD_CHECK_APB_VIOLATION, 0, 0, Seq(32)), "No server channel to check APB"},
      {Request(cmd::VL2_CMD_QUERY_USER_PHRASE, 0, 0, Seq(4)), "No server channel to get user phrase"},
  };
  for (const auto& c : cases) {
    auto st = h.HandleRequest(c.packet);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), c.text);
  }
}

TEST(ServerHandlerTest, OneSubscriptionAtATimeWithASaneSize) {
  DefaultServerHandler h(exchange::GetCmdPacketHandler());
  struct Case {
    std::int32_t size;
    std::string text;
  };
  // The limit itself is kMaxQueueSize, 65536, so 65537 is the first size refused. A refused size
  // must not leave a subscription behind, or the Subscribe(0) after the loop would fail.
  for (const auto& c : std::vector<Case>{{-1, "Invalid queue size: -1"},
                                         {kMaxQueueSize + 1, "Queue size 65537 is over the limit of 65536"}}) {
    auto q = h.Subscribe(c.size);
    ASSERT_FALSE(q.has_value());
    EXPECT_EQ(q.error().Text(), c.text);
  }
  // Zero is a valid size: it gives a queue that holds nothing itself, whose requests stay pending
  // until the reader takes them.
  auto first = h.Subscribe(0);
  ASSERT_TRUE(first.has_value());
  auto second = h.Subscribe(5);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Text(), "Server channel is already subscribed. Unsubscribe it first");
  // The refused second subscription must not disturb the reader that already has the queue.
  EXPECT_FALSE((*first)->Closed());

  // An older reader ending its own subscription leaves a newer one alone.
  h.Unsubscribe();
  EXPECT_TRUE((*first)->Closed());
  auto third = h.Subscribe(1);
  ASSERT_TRUE(third.has_value());
  // The queue passed in is compared with the current one. The first was already closed by the
  // plain Unsubscribe above, so this call has to do nothing to the third.
  h.Unsubscribe(*first);
  EXPECT_FALSE((*third)->Closed());
  h.Unsubscribe(*third);
  EXPECT_TRUE((*third)->Closed());
  h.Unsubscribe();  // nothing subscribed: nothing happens
}

TEST(ServerHandlerTest, QueuedRequestsOutliveUnsubscribeWaitingOnesDoNot) {
  Handler t;
  auto q = t.h.Subscribe(2);
  ASSERT_TRUE(q.has_value());
  // Two in the queue, two waiting for room, the fifth beyond the bound.
  for (std::uint16_t seq = 1; seq <= 4; ++seq) EXPECT_TRUE(t.Verify(seq).has_value()) << seq;
  auto over = t.Verify(5);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Text(), "Too many pending server requests. Drop the request");

  t.h.Unsubscribe();
  // Requests 1 and 2 had reached the queue and can still be read after the close; 3 and 4 were
  // waiting for room and are gone. The queue reports kClosed only once it is drained.
  EXPECT_EQ(Drain(**q), (std::vector<std::uint32_t>{1, 2}));
  VL2ServerRequest r;
  EXPECT_EQ((*q)->PopFor(0ms, r), RequestQueue::Wait::kClosed);
  auto late = t.Verify(6);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Text(), "No server channel to verify");

  // A new subscription starts empty.
  auto fresh = t.h.Subscribe(2);
  ASSERT_TRUE(fresh.has_value());
  // A timeout rather than kClosed shows that the new queue is open, and that 3 and 4 were not
  // carried over into it.
  EXPECT_EQ((*fresh)->PopFor(0ms, r), RequestQueue::Wait::kTimeout);
}

TEST(ServerHandlerTest, HandOverQueueKeepsRequestsPendingUntilTaken) {
  Handler t;
  auto q = t.h.Subscribe(0);
  ASSERT_TRUE(q.has_value());
  // With a queue of size 0 both requests count against maxPending, which is 2, so both are just
  // accepted.
  ASSERT_TRUE(t.Verify(1).has_value());
  ASSERT_TRUE(t.Verify(2).has_value());
  VL2ServerRequest r;
  // Even with no wait the pop succeeds, because it takes the oldest pending request directly.
  // Request 2 is still pending at the close and is lost, unlike a request held in a queue with
  // room.
  ASSERT_EQ((*q)->PopFor(0ms, r), RequestQueue::Wait::kValue);
  EXPECT_EQ(r.SeqNO, 1u);
  // Closing drops what still waits for the reader.
  t.h.Unsubscribe();
  EXPECT_EQ((*q)->PopFor(0ms, r), RequestQueue::Wait::kClosed);
}

TEST(ServerHandlerTest, AnswersOnlyForRequestsHandedOutAndOnce) {
  Handler t;
  auto q = t.h.Subscribe(8);
  ASSERT_TRUE(q.has_value());
  ASSERT_TRUE(t.Verify(10).has_value());
  // Queued but not yet handed to the client.
  EXPECT_FALSE(t.h.TakeOutstanding(RequestType::Verify, 77, 10).has_value());
  EXPECT_EQ(Drain(**q), (std::vector<std::uint32_t>{10}));

  // An outstanding request is found by kind, device and sequence number together. The failed
  // attempts here must not use it up, since the matching one after them still has to succeed.
  auto wrongKind = t.h.TakeOutstanding(RequestType::Identify, 77, 10);
  ASSERT_FALSE(wrongKind.has_value());
  EXPECT_EQ(wrongKind.error().Text(), "No outstanding identify request of device 77 with sequence number 10");
  EXPECT_FALSE(t.h.TakeOutstanding(RequestType::Verify, 78, 10).has_value());
  // 10 + 65536 has the same low 16 bits as 10, so this would match if the number were cut to the
  // header's width before the lookup.
  EXPECT_FALSE(t.h.TakeOutstanding(RequestType::Verify, 77, 10 + 65536).has_value());
  EXPECT_TRUE(t.h.TakeOutstanding(RequestType::Verify, 77, 10).has_value());
  EXPECT_FALSE(t.h.TakeOutstanding(RequestType::Verify, 77, 10).has_value());

  // Bounded: the oldest unanswered request is forgotten first.
  for (std::uint16_t seq = 20; seq < 24; ++seq) ASSERT_TRUE(t.Verify(seq).has_value());
  EXPECT_EQ(Drain(**q), (std::vector<std::uint32_t>{20, 21, 22, 23}));
  EXPECT_FALSE(t.h.TakeOutstanding(RequestType::Verify, 77, 20).has_value());
  for (std::uint32_t seq : {21u, 22u, 23u}) EXPECT_TRUE(t.h.TakeOutstanding(RequestType::Verify, 77, seq).has_value());

  // An answer that could not be sent puts its request back, for one more
  // answer; a request the device made since under that number stays as it is.
  ASSERT_TRUE(t.Verify(30).has_value());
  ASSERT_TRUE(t.Verify(31).has_value());
  EXPECT_EQ(Drain(**q), (std::vector<std::uint32_t>{30, 31}));
  ASSERT_TRUE(t.h.TakeOutstanding(RequestType::Verify, 77, 30).has_value());
  // Putting 30 back allows one more take and no more, the same as when it was first handed out.
  t.h.ReturnOutstanding(RequestType::Verify, 77, 30);
  EXPECT_TRUE(t.h.TakeOutstanding(RequestType::Verify, 77, 30).has_value());
  EXPECT_FALSE(t.h.TakeOutstanding(RequestType::Verify, 77, 30).has_value());
  ASSERT_TRUE(t.h.TakeOutstanding(RequestType::Verify, 77, 31).has_value());
  ASSERT_TRUE(t.Verify(31).has_value());
  EXPECT_EQ(Drain(**q), (std::vector<std::uint32_t>{31}));
  // Verify request 31 was taken, then sent again by the device and handed out anew. Returning
  // under the identify kind makes the two distinguishable: if the return replaced the newer entry
  // or was added beside it, the identify take below would succeed. An entry already held for that
  // device and number therefore wins over a returned one, even of another kind.
  t.h.ReturnOutstanding(RequestType::Identify, 77, 31);
  EXPECT_FALSE(t.h.TakeOutstanding(RequestType::Identify, 77, 31).has_value());
  EXPECT_TRUE(t.h.TakeOutstanding(RequestType::Verify, 77, 31).has_value());
}

}  // namespace
}  // namespace relvane::proto::command::server
