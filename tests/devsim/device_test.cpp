/*
 * Tests the simulated device over loopback links, plain and TLS, against a fake gateway in the
 * same process. Most tests build a Pair, run the handshake from the gateway side, send requests,
 * and then check the replies and often the device's own log and counters too. The handshake has to
 * come first, as the device refuses to send events before it. The tests for reconnecting,
 * certificate checks and time-outs build Device and FakeGateway themselves, because they need
 * several gateways, a link that fails or no link at all.
 */
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tests/devsim/fake_gateway.h"
#include "proto/command/event/data/event.h"
#include "tools/devsim/device.h"
#include "util/record/record.h"

namespace relvane::tools::devsim {
namespace {

using testing::FakeGateway;

// Tests read these values back: the handshake reply carries id in Param1 and type in Param2, and
// its record repeats the three handshake fields.
Options DeviceOptions(Transport t, std::uint32_t id = 77) {
  Options o;
  o.id = id;
  o.type = 29;
  o.transport = t;
  o.handshake.MaxPacketSize = 1024;
  o.handshake.DualIDSupported = 1;
  o.handshake.GDPRSupport = 1;
  return o;
}

// The default id matches DeviceOptions, so requests carry the id of the device under test unless a
// test passes another on purpose.
Header Req(std::uint16_t command, std::uint16_t seq, std::uint32_t id = 77) {
  return MakeHeader(id, static_cast<cmd::Command>(command), seq);
}

// A connected and handshaken pair, either side dialling.
struct Pair {
  Pair(Transport t, bool gatewayDials, Options o = {}) : gw(t == Transport::kTLS) {
    // Options with id 1 count as not given and are replaced as a whole, so a test that passes its
    // own must use another id.
    if (o.id == 1) o = DeviceOptions(t);
    dev = std::make_unique<Device>(rt, o);
    if (gatewayDials) {
      // Port 0 lets the system choose a free one, so tests do not collide; the gateway dials the
      // port that Listen returns.
      auto port = dev->Listen("127.0.0.1", 0);
      EXPECT_TRUE(port.has_value());
      EXPECT_TRUE(gw.Dial(*port));
    } else {
      // Connect waits for the TLS handshake, which needs the gateway side.
      auto connected = std::async(std::launch::async, [&] { return dev->Connect("127.0.0.1", gw.Port()); });
      // Accept runs on this thread while Connect runs on the other. Calling get() before it would
      // block on a handshake that nobody answers.
      EXPECT_TRUE(gw.Accept());
      EXPECT_TRUE(connected.get().has_value());
    }
  }
  ~Pair() { dev.reset(); }
  // Declared first, so it is destroyed last: the device is built on it and must not outlive it.
  Runtime rt{2};
  FakeGateway gw;
  std::unique_ptr<Device> dev;
};

struct LinkCase {
  Transport transport;
  bool gatewayDials;
};

class HandshakeTest : public ::testing::TestWithParam<LinkCase> {};

// The reply carries the device's identity in Param1/Param2 and its record;
// afterwards a plain link is encrypted both ways and a TLS link is not.
TEST_P(HandshakeTest, AnswersAndThenRunsCommands) {
  const auto [transport, gatewayDials] = GetParam();
  const bool tls = transport == Transport::kTLS;
  Pair p(transport, gatewayDials);

  // The 3 is the sequence number that the reply has to echo.
  auto reply = p.gw.Handshake(3);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->header.Command, cmd::kHandshake);
  EXPECT_EQ(reply->header.Flag, kFlagResponse);
  EXPECT_EQ(reply->header.SequenceNO, 3);
  EXPECT_EQ(reply->header.Code, 0);
  EXPECT_EQ(reply->header.Param1, 77u);
  EXPECT_EQ(reply->header.Param2, 29u);
  EXPECT_EQ(reply->header.PayloadSize, kHandshakeSize);
  auto rec = DecodeHandshake(reply->payload);
  EXPECT_EQ(rec.MaxPacketSize, 1024u);
  EXPECT_EQ(rec.DualIDSupported, 1);
  EXPECT_EQ(rec.GDPRSupport, 1);
  EXPECT_EQ(rec.Key, (std::array<std::uint8_t, 32>{}));

  ASSERT_TRUE(p.dev->WaitHandshake());
  // The device must have seen the request exactly as the gateway sent it, and both sides must hold
  // the same key.
  EXPECT_EQ(p.dev->HandshakeRequestBytes(), p.gw.SentHandshake());
  EXPECT_EQ(p.dev->GatewayHandshake().Key, p.gw.Key());

  p.gw.Send(Req(cmd::kReboot, 4));
  auto r = p.gw.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->header.Flag, tls ? kFlagResponse : (kFlagResponse | kFlagEncrypted));
  EXPECT_EQ(r->header.Command, cmd::kReboot);
  EXPECT_EQ(r->header.SequenceNO, 4);
  EXPECT_EQ(r->header.Code, 0);
  // Read without waiting, so this also expects the device to count the reboot before it replies.
  EXPECT_EQ(p.dev->State().GetCounters().reboots, 1u);

  auto logged = p.dev->WaitForCommand(cmd::kReboot);
  ASSERT_TRUE(logged.has_value());
  EXPECT_EQ(logged->header.SequenceNO, 4);
  // The reply showed the direction to the gateway; the logged request shows the other one.
  EXPECT_EQ(logged->header.IsEncrypted(), !tls);
  // Sessions are numbered from 1.
  EXPECT_EQ(logged->session, 1u);
}

INSTANTIATE_TEST_SUITE_P(Links, HandshakeTest,
                         ::testing::Values(LinkCase{Transport::kPlain, false}, LinkCase{Transport::kTLS, false},
                                           LinkCase{Transport::kPlain, true}, LinkCase{Transport::kTLS, true}),
                         [](const auto& info) {
                           // Names must be unique within a suite, so both parameters go into them,
                           // as in TlsGatewayDials.
                           return std::string(info.param.transport == Transport::kTLS ? "Tls" : "Plain") +
                                  (info.param.gatewayDials ? "GatewayDials" : "DeviceDials");
                         });

TEST(DeviceTest, EncryptedHandshakeReplyWhenAsked) {
  Options o = DeviceOptions(Transport::kPlain);
  o.encryptHandshakeReply = true;
  Pair p(Transport::kPlain, false, o);
  auto reply = p.gw.Handshake();
  ASSERT_TRUE(reply.has_value());
  // HandshakeTest expects kFlagResponse alone on a plain link by default, so the extra bit comes
  // from the option. The record must still decode after it.
  EXPECT_EQ(reply->header.Flag, kFlagResponse | kFlagEncrypted);
  EXPECT_EQ(reply->header.Param1, 77u);
  EXPECT_EQ(DecodeHandshake(reply->payload).MaxPacketSize, 1024u);
}

// Requests split to the device's maximum are joined before the handler sees
// them; long replies are split to the size the device is told.
TEST(DeviceTest, JoinsFragmentsAndSplitsReplies) {
  Options o = DeviceOptions(Transport::kPlain);
  o.replyMaxPacketSize = 1024;
  Pair p(Transport::kPlain, false, o);
  ASSERT_TRUE(p.gw.Handshake().has_value());

  Bytes image(2000);
  // The pattern repeats every 256 bytes and 976 is not a multiple of that, so fragments joined in
  // the wrong order would not compare equal.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7);
  Header up = Req(cmd::kUpdateFirmware, 9);
  // Code and Param1 are set so that the checks below can show they survive the joining.
  up.Code = 0xFF;
  up.Param1 = 2000;
  p.gw.Send(up, image, 1024);
  auto r = p.gw.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->header.SequenceNO, 9);
  EXPECT_EQ(r->header.Code, 0);
  auto fw = p.dev->State().Firmware();
  ASSERT_EQ(fw.size(), 1u);
  EXPECT_EQ(fw[0].data, image);
  // With packets of at most 1,024 bytes a fragment carries 976 bytes of payload here, so 2,000
  // bytes travel as 976, 976 and 48.
  EXPECT_EQ(fw[0].fragments, 3u);
  EXPECT_EQ(fw[0].param1, 2000u);
  EXPECT_EQ(fw[0].code, 0xFF);
  auto logged = p.dev->WaitForCommand(cmd::kUpdateFirmware);
  ASSERT_TRUE(logged.has_value());
  ASSERT_EQ(logged->fragments.size(), 3u);
  EXPECT_EQ(logged->fragments[0].PayloadSize, 976u);
  EXPECT_EQ(logged->fragments[2].PayloadSize, 48u);
  // Index counts from 0, so the third fragment has 2.
  EXPECT_EQ(logged->fragments[2].Index, 2);

  Bytes big(3000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i % 251);
  p.dev->On(0x0240, [&](const Request&, DeviceState&) { return Reply::WithPayload(big); });
  p.gw.Send(Req(0x0240, 10));
  Bytes joined;
  std::vector<Header> frags;
  // Reads up to the fragment without the more-packets mark. If one is lost, Read comes back empty
  // and the assertion ends the test instead of looping.
  for (;;) {
    auto f = p.gw.Read();
    ASSERT_TRUE(f.has_value());
    frags.push_back(f->header);
    joined.insert(joined.end(), f->payload.begin(), f->payload.end());
    if (!f->header.HasMorePacket()) break;
  }
  EXPECT_EQ(joined, big);
  ASSERT_EQ(frags.size(), 4u);
  for (std::size_t i = 0; i < frags.size(); ++i) {
    EXPECT_EQ(frags[i].SequenceNO, 10);
    EXPECT_EQ(frags[i].Index, i);
    // Every fragment but the last must announce another one.
    EXPECT_EQ(frags[i].HasMorePacket(), i + 1 < frags.size());
  }
  // 3,000 bytes make three full fragments of 976 and a last one of 72.
  EXPECT_EQ(frags[3].PayloadSize, 3000u - 3 * 976u);
}

TEST(DeviceTest, KeepAlivesBothWaysAndSilence) {
  Options o = DeviceOptions(Transport::kPlain);
  // Short enough that the device sends keep-alives of its own during the test.
  o.keepAliveInterval = 50ms;
  Pair p(Transport::kPlain, false, o);
  ASSERT_TRUE(p.gw.Handshake().has_value());

  // The device's own keep-alive: a request, not a response.
  auto own = p.gw.Read();
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->header.Command, cmd::kKeepAlive);
  EXPECT_FALSE(own->header.IsResponse());
  EXPECT_EQ(own->header.DeviceID, 77u);

  // The gateway's keep-alive gets a response echoing sequence number and id.
  Header ka = Req(cmd::kKeepAlive, 41, 12345);
  ka.Param1 = 1;
  p.gw.Send(ka);
  std::optional<Packet> resp;
  // The device's own keep-alives may arrive in between, so up to 20 packets are read until a
  // response turns up.
  for (int i = 0; i < 20 && !resp; ++i) {
    auto pk = p.gw.Read();
    ASSERT_TRUE(pk.has_value());
    if (pk->header.IsResponse()) resp = pk;
  }
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->header.Flag, kFlagResponse | kFlagEncrypted);
  EXPECT_EQ(resp->header.SequenceNO, 41);
  EXPECT_EQ(resp->header.DeviceID, 12345u);
  // The request had 1 in Param1, so a value this large shows that the device filled in its own
  // instead of echoing.
  EXPECT_GT(resp->header.Param1, 1600000000u);

  // Silent: nothing at all comes back, keep-alives included.
  p.dev->SetSilent(true);
  p.gw.Read(150ms);  // drains a keep-alive that may be on its way
  p.gw.Send(Req(cmd::kKeepAlive, 42));
  p.gw.Send(Req(cmd::kGetTime, 43));
  EXPECT_FALSE(p.gw.Read(300ms).has_value());
  // The log proves that the request arrived and was left unanswered on purpose, not lost on the
  // way.
  EXPECT_TRUE(p.dev->WaitForCommand(cmd::kGetTime).has_value());
}

// The name becomes the last part of the test's name, so it may hold only letters, digits and
// underscores.
struct FaultCase {
  std::string name;
  Fault fault;
};

class FaultTest : public ::testing::TestWithParam<FaultCase> {};

// Each switch as the gateway sees it on the wire, for a clock read.
TEST_P(FaultTest, ShowsOnTheWire) {
  // The expectations are derived from the fields of the fault itself, so a case is described in
  // one place, the list below.
  const Fault& f = GetParam().fault;
  Pair p(Transport::kPlain, false);
  ASSERT_TRUE(p.gw.Handshake().has_value());
  // A fixed clock makes Param1 of the reply predictable.
  p.dev->State().SetTime(1234);
  p.dev->SetFault(cmd::kGetTime, f);
  p.gw.Send(Req(cmd::kGetTime, 5));

  // The link is gone after this fault, so the follow-up request at the end cannot be sent.
  if (f.close) {
    EXPECT_TRUE(p.gw.WaitClosed());
    EXPECT_TRUE(p.dev->WaitDisconnected());
    return;
  }
  if (f.noReply) {
    EXPECT_FALSE(p.gw.Read(300ms).has_value());
  } else {
    // The acknowledgement is a packet of its own with the same sequence number, and the real reply
    // must still follow it.
    if (f.ackFirst) {
      auto ack = p.gw.Read();
      ASSERT_TRUE(ack.has_value());
      EXPECT_EQ(ack->header.Code, kCodeAck);
      EXPECT_EQ(ack->header.SequenceNO, 5);
    }
    auto r = p.gw.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->header.SequenceNO, 5);
    EXPECT_EQ(r->header.Code, f.code.value_or(0));
    // The clock value is expected even with a changed code or payload: a fault replaces only the
    // fields it names.
    EXPECT_EQ(r->header.Param1, 1234u);
    EXPECT_EQ(r->payload, f.payload.value_or(Bytes{}));
    if (f.duplicate) {
      auto again = p.gw.Read();
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(again->header, r->header);
    }
    // The gateway must have skipped exactly the junk bytes to find the reply: 8 in the Junk case
    // and 0 in the others that get here.
    EXPECT_EQ(p.gw.Skipped(), f.junk.size());
  }
  // times = 1: the next request is answered normally.
  p.gw.Send(Req(cmd::kGetTime, 6));
  auto next = p.gw.Read();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->header.SequenceNO, 6);
  EXPECT_EQ(next->header.Code, 0);
  EXPECT_TRUE(next->payload.empty());
}

// Takes the fault by value, so that a temporary can be limited to one use and returned within one
// expression of the list.
Fault Once(Fault f) {
  f.times = 1;
  return f;
}

// Each case sets one switch. Delay and SplitWrites expect an ordinary reply: they show that late
// or piecemeal bytes still form a whole packet, and the delay itself is not measured.
INSTANTIATE_TEST_SUITE_P(
    Switches, FaultTest,
    ::testing::Values(FaultCase{"Code", Once(Fault{.code = 0x105})},
                      FaultCase{"Payload", Once(Fault{.payload = Bytes(80, 0xA5)})},
                      FaultCase{"NoReply", Once(Fault{.noReply = true})},
                      FaultCase{"AckFirst", Once(Fault{.ackFirst = true})},
                      FaultCase{"Duplicate", Once(Fault{.duplicate = true})},
                      FaultCase{"Delay", Once(Fault{.delay = 100ms})},
                      FaultCase{"Junk", Once(Fault{.junk = Bytes{'{', '{', '<', 0, 0x7B, 0x7B, 0x3C, 9}})},
                      FaultCase{"SplitWrites", Once(Fault{.splitWrites = 5})},
                      FaultCase{"Close", Once(Fault{.close = true})}),
    [](const auto& info) { return info.param.name; });

TEST(DeviceTest, DefaultCodeAndHandlers) {
  Pair p(Transport::kPlain, false);
  ASSERT_TRUE(p.gw.Handshake().has_value());
  // No handler is registered for this command yet, so the built-in default code comes back.
  p.gw.Send(Req(0x0777, 1));
  auto r = p.gw.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->header.Code, kCodeNotSupported);

  p.dev->SetDefaultCode(0x102);
  p.dev->On(0x0777, [](const Request& req, DeviceState&) {
    // Adding 1 to Param1 shows that the handler saw the request: 41 goes in and 42 must come out.
    return Reply{.param1 = req.header.Param1 + 1, .param2 = 9, .payload = {1, 2, 3}};
  });
  Header h = Req(0x0777, 2);
  h.Param1 = 41;
  p.gw.Send(h);
  r = p.gw.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->header.Code, 0);
  EXPECT_EQ(r->header.Param1, 42u);
  EXPECT_EQ(r->header.Param2, 9u);
  EXPECT_EQ(r->payload, (Bytes{1, 2, 3}));
  // This command still has no handler and gets the new default code, while the handler for 0x0777
  // took precedence over it.
  p.gw.Send(Req(0x0778, 3));
  r = p.gw.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->header.Code, 0x102);
}

// Packets of the device's own, and the gateway's later answer to a matching
// request, which the device logs and does not answer.
TEST(DeviceTest, UnsolicitedPackets) {
  Pair p(Transport::kPlain, false);
  EXPECT_FALSE(p.dev->SendEvent(Bytes{1}).has_value());  // no handshake yet
  ASSERT_TRUE(p.gw.Handshake().has_value());
  ASSERT_TRUE(p.dev->WaitHandshake());

  Bytes record(40, 0xAB);
  ASSERT_TRUE(p.dev->SendEvent(record, 365).has_value());
  auto ev = p.gw.Read();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->header.Command, cmd::kNotifyEvent);
  // The encrypted bit stands alone: an event is the device's own packet, not a response.
  EXPECT_EQ(ev->header.Flag, kFlagEncrypted);
  EXPECT_EQ(ev->header.Param2, 365u);
  EXPECT_EQ(ev->header.DeviceID, 77u);
  EXPECT_EQ(ev->payload, record);

  auto seq = p.dev->SendRequest(cmd::kServerVerify, 0, 2, Bytes{9, 9, 9, 9});
  ASSERT_TRUE(seq.has_value());
  auto req = p.gw.Read();
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->header.Command, cmd::kServerVerify);
  // SendRequest returns the sequence number it used, which is what ties the later answer to this
  // request.
  EXPECT_EQ(req->header.SequenceNO, *seq);
  EXPECT_EQ(req->header.Param2, 2u);
  EXPECT_EQ(req->payload, (Bytes{9, 9, 9, 9}));

  Header answer = Req(cmd::kServerVerify, *seq);
  p.gw.Send(answer, Bytes(8, 1));
  // Both the command and the number are compared, so another logged packet cannot be taken for the
  // answer.
  auto logged = p.dev->WaitFor([&](const Request& r) {
    return r.header.Command == cmd::kServerVerify && r.header.SequenceNO == *seq;
  });
  ASSERT_TRUE(logged.has_value());
  EXPECT_EQ(logged->payload, Bytes(8, 1));
  // Nothing within 200 ms means the device did not reply to the answer.
  EXPECT_FALSE(p.gw.Read(200ms).has_value());
}

// Offered events: the device makes and writes them itself, numbered per
// device. A gateway that stops reading meets a bounded hold-back: what finds
// no room, and what is still unsent when the link ends, is counted as shed,
// so every offered event is either written or shed.
TEST(DeviceTest, OfferedEventsAreHeldBackBoundedAndShedCounted) {
  Pair p(Transport::kPlain, false);
  EXPECT_FALSE(p.dev->OfferEvents(5));  // no handshake yet
  ASSERT_TRUE(p.gw.Handshake().has_value());
  ASSERT_TRUE(p.dev->WaitHandshake());

  ASSERT_TRUE(p.dev->OfferEvents(100));
  // A set drops duplicates, so a size of 100 below proves that all the sequence numbers differ.
  std::set<std::uint16_t> seqs;
  for (std::uint32_t i = 1; i <= 100; ++i) {
    auto ev = p.gw.Read();
    ASSERT_TRUE(ev.has_value()) << i;
    ASSERT_EQ(ev->header.Command, cmd::kNotifyEvent);
    auto rec = util::record::Decode<proto::command::event::data::VL2Event>(ev->payload);
    ASSERT_TRUE(rec.has_value());
    // The IDs inside the records count from 1 in the order the events are written.
    EXPECT_EQ(rec->ID, i);
    EXPECT_EQ(rec->DeviceID, 77u);
    seqs.insert(ev->header.SequenceNO);
  }
  EXPECT_EQ(seqs.size(), 100u);
  EXPECT_EQ(p.dev->GetStats().events, 100u);
  EXPECT_EQ(p.dev->GetStats().eventsShed, 0u);

  // The gateway reads nothing more: the socket's buffers fill, then the
  // device sheds.
  std::uint64_t offered = 100;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // How many events fit depends on the system's socket buffers, so the loop runs until the first
  // one is shed, limited by time and not by a count.
  while (p.dev->GetStats().eventsShed == 0 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(p.dev->OfferEvents(1000));
    offered += 1000;
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GT(p.dev->GetStats().eventsShed, 0u);
  // Gives the device time to work through the last batch before its counters are compared.
  std::this_thread::sleep_for(200ms);
  auto s = p.dev->GetStats();
  EXPECT_LE(s.events + s.eventsShed, offered);
  // Events still held back are in neither counter. With 5,100 offered, 4,000 written and 300 shed,
  // 800 are held, which passes only if the bound is at least 800.
  EXPECT_GE(s.events + s.eventsShed + Device::kEventHoldBack, offered) << "more held back than the bound";

  p.dev->Close();
  ASSERT_TRUE(p.dev->WaitDisconnected());
  s = p.dev->GetStats();
  // With the link down nothing is held back any more, so the two bounds above become an exact sum.
  EXPECT_EQ(s.events + s.eventsShed, offered);
}

TEST(DeviceTest, ReconnectsAndCountsSessions) {
  Runtime rt(1);
  Device dev(rt, DeviceOptions(Transport::kPlain));
  auto port = dev.Listen();
  ASSERT_TRUE(port.has_value());
  {
    // Lives in its own scope, so the first gateway is gone before the second one dials.
    FakeGateway gw(false);
    ASSERT_TRUE(gw.Dial(*port));
    ASSERT_TRUE(gw.Handshake().has_value());
    ASSERT_TRUE(dev.WaitHandshake());
    // The device ends the link here, and both sides must notice it.
    dev.Close();
    EXPECT_TRUE(gw.WaitClosed());
    EXPECT_TRUE(dev.WaitDisconnected());
  }
  FakeGateway gw2(false);
  // The same port must still answer: closing a link does not stop the listener.
  ASSERT_TRUE(gw2.Dial(*port));
  ASSERT_TRUE(gw2.Handshake().has_value());
  EXPECT_TRUE(dev.WaitSessions(2));
  gw2.Send(Req(cmd::kGetTime, 1));
  ASSERT_TRUE(gw2.Read().has_value());
  auto logged = dev.WaitForCommand(cmd::kGetTime);
  ASSERT_TRUE(logged.has_value());
  // The request belongs to the second link, so the log must not attribute it to the first.
  EXPECT_EQ(logged->session, 2u);

  dev.StopListening();
  FakeGateway gw3(false);
  // Once listening has stopped, a dial to the port that worked before must fail.
  EXPECT_FALSE(gw3.Dial(*port, 1s));
}

// With a CA file the device checks the gateway's certificate: it connects
// when the CA signed it and refuses the link when not.
TEST(DeviceTest, TlsVerifiesAgainstTheGivenCA) {
  const std::string dir = ::testing::TempDir();
  const std::string good = dir + "/devsim_good_ca.pem", other = dir + "/devsim_other_ca.pem";
  {
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // device reads it.
    std::ofstream(good) << testing::TestCert::Get().certPem;
    // A separately made certificate: a well-formed file that must not match the gateway's.
    std::ofstream(other) << testing::TestCert::Make().certPem;
  }
  for (const auto& [ca, ok] : {std::pair{good, true}, std::pair{other, false}}) {
    Runtime rt(1);
    FakeGateway gw(true);
    Options o = DeviceOptions(Transport::kTLS);
    o.caFile = ca;
    Device dev(rt, o);
    // Connect and Accept each need the other side to act, so they run at the same time. The limits
    // of 3 s keep a refused link from hanging the test.
    auto connected = std::async(std::launch::async, [&] { return dev.Connect("127.0.0.1", gw.Port(), 3s); });
    bool serverOk = gw.Accept(3s);
    EXPECT_EQ(connected.get().has_value(), ok) << ca;
    // The refusal has to show at both ends: the gateway's side of the handshake must fail as well.
    EXPECT_EQ(serverOk, ok) << ca;
    if (ok) {
      EXPECT_TRUE(gw.Handshake().has_value());
    }
  }
}

TEST(DeviceTest, WaitForTimesOut) {
  Runtime rt(1);
  Device dev(rt, DeviceOptions(Transport::kPlain));
  // No gateway ever connects to this device, so each wait must come back with a failure after its
  // own time-out.
  EXPECT_FALSE(dev.WaitForCommand(cmd::kReboot, 50ms).has_value());
  EXPECT_FALSE(dev.WaitHandshake(20ms));
  // Nothing is expected to listen on port 1, so the connection must fail within the second.
  EXPECT_FALSE(dev.Connect("127.0.0.1", 1, 1s).has_value());
}

}  // namespace
}  // namespace relvane::tools::devsim
