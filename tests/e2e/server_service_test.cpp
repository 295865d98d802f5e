// Server matching end to end: simulated devices send verify, identify,
// anti-passback and user-phrase requests to the gateway, a TLS client reads
// them from its subscription stream and answers, and the devices receive the
// answers. Also the subscription rules, requests without a subscriber, and
// devices that flood requests or lie about sizes.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "proto/packet/cmd/cmd.h"
#include "service/server/server.grpc.pb.h"
#include "tests/support/devices.h"
#include "tests/support/service_test.h"
#include "tools/devsim/matching.h"

namespace relvane::test {
namespace {

using namespace std::chrono_literals;
using qnex::server::ServerRequest;
using tools::devsim::Bytes;
using tools::devsim::Device;
namespace cmd = proto::packet::cmd;
namespace devsim = tools::devsim;
using Stub = qnex::server::Server::Stub;

// One subscription read on a thread of its own. The constructor returns once
// the gateway has answered the call: with the stream's headers when the
// subscription is in place, or with its final status when it was refused.
class MatchStream {
 public:
  MatchStream(Stub& stub, std::int32_t queueSize) {
    qnex::server::SubscribeRequest req;
    req.set_queuesize(queueSize);
    reader_ = stub.Subscribe(&ctx_, req);
    reader_->WaitForInitialMetadata();
    thread_ = std::thread([this] {
      ServerRequest r;
      while (reader_->Read(&r)) {
        std::lock_guard lk(mu_);
        got_.push_back(r);
        cv_.notify_all();
      }
      auto st = reader_->Finish();
      std::lock_guard lk(mu_);
      status_ = st;
      cv_.notify_all();
    });
  }
  ~MatchStream() {
    ctx_.TryCancel();
    thread_.join();
  }

  // The next request in arrival order.
  std::optional<ServerRequest> Next(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, timeout, [&] { return !got_.empty(); })) return std::nullopt;
    auto r = got_.front();
    got_.pop_front();
    return r;
  }
  std::optional<grpc::Status> WaitEnded(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return status_.has_value(); });
    return status_;
  }
  void Cancel() { ctx_.TryCancel(); }

 private:
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReader<ServerRequest>> reader_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ServerRequest> got_;
  std::optional<grpc::Status> status_;
};

qnex::user::UserInfo User(const std::string& id) {
  qnex::user::UserInfo u;
  u.mutable_hdr()->set_id(id);
  u.mutable_hdr()->set_numofcard(1);
  auto* c = u.add_cards();
  c->set_type(qnex::card::CARD_TYPE_CSN);
  c->set_size(4);
  c->set_data(std::string("\x11\x22\x33\x44"));
  u.set_name("Matched");
  return u;
}

std::string IDOf(const proto::command::user::data::VL2UserInfo& u) {
  return std::string(reinterpret_cast<const char*>(u.Hdr.UserID.data()));
}

// Counts a debug line of the gateway's log, one per request put into the queue.
std::size_t Queued(const Gateway& gw) {
  auto log = gw.Log();
  std::size_t n = 0;
  for (auto pos = log.find("Queue the server request"); pos != std::string::npos;
       pos = log.find("Queue the server request", pos + 1))
    ++n;
  return n;
}

bool WaitQueued(const Gateway& gw, std::size_t n) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms))
    if (Queued(gw) >= n) return true;
  return false;
}

class ServerServiceTest : public ServiceTest<qnex::server::Server> {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    plain = ConnectDevice(gw, 4001);
    tls = ConnectDevice(gw, 4002, 2, true);
    ASSERT_TRUE(WaitConnected(gw, {plain.get(), tls.get()}));
  }

  grpc::Status Unsubscribe() {
    grpc::ClientContext ctx;
    qnex::server::UnsubscribeResponse resp;
    return stub->Unsubscribe(&ctx, qnex::server::UnsubscribeRequest{}, &resp);
  }
  // One answer call: device, sequence number and error code, then what
  // else the kind carries.
  template <typename Req, typename Resp>
  grpc::Status Answer(grpc::Status (Stub::*rpc)(grpc::ClientContext*, const Req&, Resp*), std::uint32_t dev,
                      std::uint32_t seq, int code, const std::function<void(Req&)>& more = {}) {
    grpc::ClientContext ctx;
    Req req;
    req.set_deviceid(dev);
    req.set_seqno(seq);
    req.set_errcode(static_cast<qnex::server::ServerErrorCode>(code));
    if (more) more(req);
    Resp resp;
    return (stub.get()->*rpc)(&ctx, req, &resp);
  }
  grpc::Status Verify(std::uint32_t dev, std::uint32_t seq, int code, const qnex::user::UserInfo* user = nullptr) {
    return Answer<qnex::server::HandleVerifyRequest>(&Stub::HandleVerify, dev, seq, code, [&](auto& r) {
      if (user) *r.mutable_user() = *user;
    });
  }
  grpc::Status Identify(std::uint32_t dev, std::uint32_t seq, int code, const qnex::user::UserInfo* user = nullptr) {
    return Answer<qnex::server::HandleIdentifyRequest>(&Stub::HandleIdentify, dev, seq, code, [&](auto& r) {
      if (user) *r.mutable_user() = *user;
    });
  }
  grpc::Status APB(std::uint32_t dev, std::uint32_t seq, int code, std::uint32_t zone) {
    return Answer<qnex::server::HandleGlobalAPBRequest>(&Stub::HandleGlobalAPB, dev, seq, code,
                                                        [&](auto& r) { r.set_zoneid(zone); });
  }
  grpc::Status Phrase(std::uint32_t dev, std::uint32_t seq, int code, const std::string& phrase) {
    return Answer<qnex::server::HandleUserPhraseRequest>(&Stub::HandleUserPhrase, dev, seq, code,
                                                         [&](auto& r) { r.set_userphrase(phrase); });
  }

  std::unique_ptr<Device> plain;
  std::unique_ptr<Device> tls;
};

// Every request kind goes device -> stream -> answer -> device, on a plain
// (encrypted) and a TLS link, through a hand-over queue (size 0).
TEST_F(ServerServiceTest, EveryRequestKindThroughTheStreamAndBack) {
  MatchStream stream(*stub, 0);
  const std::string tmpl(300, '\x5A');
  const auto user = User("alice");

  struct Step {
    std::string name;
    Device* dev;
    std::function<util::err::Result<std::uint16_t>(Device&)> send;
    std::function<void(const ServerRequest&)> check;  // what the client got
    std::function<grpc::Status(std::uint32_t dev, std::uint32_t seq)> answer;
    std::function<void(const devsim::MatchAnswer&)> received;  // what the device got
    std::uint16_t command;
  };
  std::vector<Step> steps = {
      {"card on an encrypted link: 4 bytes, not the padded 16", plain.get(),
       [](Device& d) { return devsim::SendVerifyCard(d, qnex::card::CARD_TYPE_SECURE, Bytes{0xA1, 0, 0xA3, 0xA4}); },
       [](const ServerRequest& r) {
         EXPECT_EQ(r.reqtype(), qnex::server::VERIFY_REQUEST);
         EXPECT_TRUE(r.verifyreq().iscard());
         EXPECT_EQ(r.verifyreq().cardtype(), qnex::card::CARD_TYPE_SECURE);
         EXPECT_EQ(r.verifyreq().carddata(), std::string("\xA1\0\xA3\xA4", 4));
         EXPECT_EQ(r.verifyreq().userid(), "");
       },
       [&](std::uint32_t d, std::uint32_t s) { return Verify(d, s, 0, &user); },
       [](const devsim::MatchAnswer& a) {
         EXPECT_EQ(a.Code(), 0);
         EXPECT_EQ(a.packet.header.Param1, 1u);
         auto u = a.User();
         ASSERT_TRUE(u.has_value());
         EXPECT_EQ(IDOf(*u), "alice");
         EXPECT_EQ(u->Name, "Matched");
         ASSERT_EQ(u->CardData.size(), 1u);
         EXPECT_EQ(u->CardData[0].Data[0], 0x11);
       },
       cmd::VL2_CMD_SERVER_VERIFY},
      {"user id on TLS, refused without a user", tls.get(),
       [](Device& d) { return devsim::SendVerifyUser(d, "bob", qnex::card::CARD_TYPE_CSN); },
       [](const ServerRequest& r) {
         EXPECT_FALSE(r.verifyreq().iscard());
         EXPECT_EQ(r.verifyreq().userid(), "bob");
         EXPECT_EQ(r.verifyreq().cardtype(), qnex::card::CARD_TYPE_CSN);
         EXPECT_EQ(r.verifyreq().carddata(), "");
       },
       [&](std::uint32_t d, std::uint32_t s) { return Verify(d, s, qnex::server::VERIFY_FAIL); },
       [](const devsim::MatchAnswer& a) {
         EXPECT_EQ(a.packet.header.Code, 0xFED3);
         EXPECT_EQ(a.packet.header.Param1, 0u);
         EXPECT_TRUE(a.packet.payload.empty());
       },
       cmd::VL2_CMD_SERVER_VERIFY},
      {"identify", plain.get(),
       [&](Device& d) { return devsim::SendIdentify(d, qnex::finger::TEMPLATE_FORMAT_ISO, Bytes(tmpl.begin(), tmpl.end())); },
       [&](const ServerRequest& r) {
         EXPECT_EQ(r.reqtype(), qnex::server::IDENTIFY_REQUEST);
         EXPECT_EQ(r.identifyreq().templateformat(), qnex::finger::TEMPLATE_FORMAT_ISO);
         EXPECT_EQ(r.identifyreq().templatedata(), tmpl);
       },
       [&](std::uint32_t d, std::uint32_t s) { return Identify(d, s, 0, &user); },
       [](const devsim::MatchAnswer& a) {
         EXPECT_EQ(a.Code(), 0);
         auto u = a.User();
         ASSERT_TRUE(u.has_value());
         EXPECT_EQ(IDOf(*u), "alice");
       },
       cmd::VL2_CMD_SERVER_IDENTIFY},
      {"identify fails", tls.get(),
       [](Device& d) { return devsim::SendIdentify(d, qnex::finger::TEMPLATE_FORMAT_ANSI, Bytes(8, 1)); },
       [](const ServerRequest& r) {
         EXPECT_EQ(r.identifyreq().templateformat(), qnex::finger::TEMPLATE_FORMAT_ANSI);
       },
       [&](std::uint32_t d, std::uint32_t s) { return Identify(d, s, qnex::server::IDENTIFY_FAIL); },
       [](const devsim::MatchAnswer& a) {
         EXPECT_EQ(a.Code(), -302);
         EXPECT_EQ(a.packet.header.Param1, 0u);
       },
       cmd::VL2_CMD_SERVER_IDENTIFY},
      {"APB single", plain.get(), [](Device& d) { return devsim::SendAPBCheck(d, "carol"); },
       [](const ServerRequest& r) {
         EXPECT_EQ(r.reqtype(), qnex::server::GLOBAL_APB_REQUEST);
         ASSERT_EQ(r.globalapbreq().userids_size(), 1);
         EXPECT_EQ(r.globalapbreq().userids(0), "carol");
       },
       [&](std::uint32_t d, std::uint32_t s) { return APB(d, s, qnex::server::HARD_APB_VIOLATION, 77); },
       [](const devsim::MatchAnswer& a) {
         EXPECT_EQ(a.packet.header.Code, 0xFB4E);
         EXPECT_EQ(a.packet.header.Param1, 77u);
         EXPECT_TRUE(a.packet.payload.empty());
       },
       cmd::VL2_CMD_CHECK_APB_VIOLATION},
      {"APB dual", tls.get(), [](Device& d) { return devsim::SendAPBCheck(d, "carol", "dave"); },
       [](const ServerRequest& r) {
         ASSERT_EQ(r.globalapbreq().userids_size(), 2);
         EXPECT_EQ(r.globalapbreq().userids(0), "carol");
         EXPECT_EQ(r.globalapbreq().userids(1), "dave");
       },
       [&](std::uint32_t d, std::uint32_t s) { return APB(d, s, 0, 0); },
       [](const devsim::MatchAnswer& a) { EXPECT_EQ(a.Code(), 0); },
       cmd::VL2_CMD_CHECK_APB_VIOLATION},
      {"phrase", plain.get(), [](Device& d) { return devsim::SendPhraseQuery(d, "erin"); },
       [](const ServerRequest& r) {
         EXPECT_EQ(r.reqtype(), qnex::server::USER_PHRASE_REQUEST);
         EXPECT_EQ(r.userphrasereq().userid(), "erin");
       },
       [&](std::uint32_t d, std::uint32_t s) { return Phrase(d, s, 0, "Good morning"); },
       [](const devsim::MatchAnswer& a) {
         EXPECT_EQ(a.Phrase(), "Good morning");
         EXPECT_EQ(a.packet.header.PayloadSize, 12u);
       },
       cmd::VL2_CMD_QUERY_USER_PHRASE},
      {"phrase, unknown user, a code outside the named ones", tls.get(),
       [](Device& d) { return devsim::SendPhraseQuery(d, "nobody"); }, [](const ServerRequest&) {},
       [&](std::uint32_t d, std::uint32_t s) { return Phrase(d, s, 5, ""); },
       [](const devsim::MatchAnswer& a) {
         EXPECT_EQ(a.packet.header.Code, 5);
         EXPECT_TRUE(a.packet.payload.empty());
       },
       cmd::VL2_CMD_QUERY_USER_PHRASE},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto seq = s.send(*s.dev);
    ASSERT_TRUE(seq.has_value());
    auto r = stream.Next();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->deviceid(), s.dev->ID());
    EXPECT_EQ(r->seqno(), *seq);
    s.check(*r);
    auto st = s.answer(r->deviceid(), r->seqno());
    ASSERT_TRUE(st.ok()) << st.error_message();
    auto a = devsim::WaitMatchAnswer(*s.dev, s.command, *seq);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->packet.header.DeviceID, s.dev->ID());
    s.received(*a);

    // The same request is answered once only.
    auto again = s.answer(r->deviceid(), r->seqno());
    EXPECT_EQ(again.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  }

  // Answers the gateway refuses; none of them reaches a device.
  auto seq = devsim::SendVerifyCard(*plain, 1, Bytes{1});
  ASSERT_TRUE(seq.has_value());
  auto r = stream.Next();
  ASSERT_TRUE(r.has_value());
  qnex::user::UserInfo headless;
  struct Refusal {
    std::string name;
    grpc::Status status;
    grpc::StatusCode code;
    std::string text;
  };
  std::vector<Refusal> refusals = {
      {"device not connected, before the user is checked", Verify(4999, *seq, 0, &headless),
       grpc::StatusCode::NOT_FOUND, "Cannot get connection"},
      {"user fails its check", Verify(4001, *seq, 0, &headless), grpc::StatusCode::INVALID_ARGUMENT,
       "User header should not be null"},
      {"another kind", APB(4001, *seq, 0, 1), grpc::StatusCode::INVALID_ARGUMENT,
       "No outstanding APB request of device 4001 with sequence number " + std::to_string(*seq)},
      {"never asked", Verify(4001, *seq + 100u, 0), grpc::StatusCode::INVALID_ARGUMENT,
       "No outstanding verify request of device 4001 with sequence number " + std::to_string(*seq + 100u)},
      {"only the low 16 bits match", Verify(4001, *seq + 65536u, 0), grpc::StatusCode::INVALID_ARGUMENT,
       "No outstanding verify request of device 4001 with sequence number " + std::to_string(*seq + 65536u)},
      {"another device's number", Verify(4002, *seq, 0), grpc::StatusCode::INVALID_ARGUMENT,
       "No outstanding verify request of device 4002 with sequence number " + std::to_string(*seq)},
  };
  for (const auto& f : refusals) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(f.status.error_code(), f.code);
    EXPECT_EQ(f.status.error_message(), f.text);
  }
  EXPECT_FALSE(devsim::HasMatchAnswer(*plain, cmd::VL2_CMD_SERVER_VERIFY, *seq));
  // A refused user leaves the request outstanding.
  ASSERT_TRUE(Verify(4001, *seq, qnex::server::CANNOT_FIND_USER).ok());
  auto a = devsim::WaitMatchAnswer(*plain, cmd::VL2_CMD_SERVER_VERIFY, *seq);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->packet.header.Code, 0xFD36);
}

// One subscriber at a time; Unsubscribe hands over what was queued and ends
// the stream; a client that goes away frees the subscription; without a
// subscriber a request is dropped and cannot be answered.
TEST_F(ServerServiceTest, SubscriptionRulesAndNoSubscriber) {
  EXPECT_TRUE(Unsubscribe().ok());  // nothing subscribed

  auto lost = devsim::SendAPBCheck(*plain, "nobody");
  ASSERT_TRUE(lost.has_value());
  auto lostPhrase = devsim::SendPhraseQuery(*tls, "nobody");
  ASSERT_TRUE(lostPhrase.has_value());
  ASSERT_TRUE(gw.WaitForLog("No server channel to check APB"));
  ASSERT_TRUE(gw.WaitForLog("No server channel to get user phrase"));
  EXPECT_EQ(APB(4001, *lost, 0, 1).error_code(), grpc::StatusCode::INVALID_ARGUMENT);

  {
    MatchStream negative(*stub, -1);
    auto st = negative.WaitEnded();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(st->error_message(), "Invalid queue size: -1");
  }

  const std::size_t before = Queued(gw);
  auto first = std::make_unique<MatchStream>(*stub, 4);
  {
    MatchStream second(*stub, 4);
    auto st = second.WaitEnded();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(st->error_message(), "Server channel is already subscribed. Unsubscribe it first");
  }
  EXPECT_TRUE(gw.WaitForLog("Cannot subscribe to the server request channel: Server channel is already subscribed"));

  // The first stream keeps running; what was queued before Unsubscribe
  // still reaches it, then the stream ends with OK.
  std::vector<std::uint16_t> seqs;
  for (int i = 0; i < 3; ++i) {
    auto s = devsim::SendIdentify(*plain, 0, Bytes(4, static_cast<std::uint8_t>(i)));
    ASSERT_TRUE(s.has_value());
    seqs.push_back(*s);
  }
  ASSERT_TRUE(WaitQueued(gw, before + 3));
  ASSERT_TRUE(Unsubscribe().ok());
  std::vector<std::uint32_t> got;
  for (int i = 0; i < 3; ++i) {
    auto r = first->Next();
    ASSERT_TRUE(r.has_value());
    got.push_back(r->seqno());
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, std::vector<std::uint32_t>(seqs.begin(), seqs.end()));
  auto ended = first->WaitEnded();
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->ok()) << ended->error_message();
  EXPECT_TRUE(gw.WaitForLog("Subscription is stopped"));
  first.reset();

  // A fresh subscription starts empty; a client that cancels frees it.
  auto third = std::make_unique<MatchStream>(*stub, 2);
  EXPECT_FALSE(third->Next(300ms).has_value());
  third->Cancel();
  ASSERT_TRUE(third->WaitEnded().has_value());
  third.reset();
  std::unique_ptr<MatchStream> fourth;
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    fourth = std::make_unique<MatchStream>(*stub, 2);
    if (!fourth->WaitEnded(100ms).has_value()) break;  // still running: subscribed
    fourth.reset();
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(fourth);
  auto s = devsim::SendVerifyUser(*tls, "frank");
  ASSERT_TRUE(s.has_value());
  auto r = fourth->Next();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->seqno(), *s);
  ASSERT_TRUE(Verify(4002, *s, 0).ok());
  EXPECT_TRUE(devsim::WaitMatchAnswer(*tls, cmd::VL2_CMD_SERVER_VERIFY, *s).has_value());
}

// Devices that flood requests or lie about sizes: the gateway keeps serving
// the others, a short anti-passback request is refused, a size over the
// link's limit ends that link and nothing of it reaches the client.
TEST_F(ServerServiceTest, MisbehavingDevices) {
  MatchStream stream(*stub, 0);

  // A flood through the hand-over queue: every request arrives once and can
  // be answered.
  constexpr int kFlood = 300;
  std::set<std::uint32_t> sent;
  for (int i = 0; i < kFlood; ++i) {
    auto s = devsim::SendVerifyCard(*tls, 1, Bytes{static_cast<std::uint8_t>(i)});
    ASSERT_TRUE(s.has_value());
    sent.insert(*s);
  }
  std::set<std::uint32_t> got;
  for (int i = 0; i < kFlood; ++i) {
    auto r = stream.Next();
    ASSERT_TRUE(r.has_value()) << i;
    got.insert(r->seqno());
  }
  EXPECT_EQ(got, sent);
  for (auto seq : got) ASSERT_TRUE(Verify(4002, seq, 0).ok());
  EXPECT_TRUE(devsim::WaitMatchAnswer(*tls, cmd::VL2_CMD_SERVER_VERIFY, static_cast<std::uint16_t>(*got.rbegin())));

  // Anti-passback with fewer bytes than one user identifier.
  auto shortSeq = plain->SendRequest(cmd::VL2_CMD_CHECK_APB_VIOLATION, 0, 1, Bytes(31, 'x'));
  ASSERT_TRUE(shortSeq.has_value());
  EXPECT_TRUE(gw.WaitForLog("APB request has 31 bytes of data, at least 32 are needed"));
  auto next = devsim::SendPhraseQuery(*plain, "gina");
  ASSERT_TRUE(next.has_value());
  auto r = stream.Next();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->seqno(), *next);  // the short request never reached the client
  EXPECT_EQ(r->userphrasereq().userid(), "gina");

  // A request header announcing more than a packet may carry.
  devsim::Header h{};
  h.DeviceID = 4002;
  h.Command = cmd::VL2_CMD_SERVER_VERIFY;
  h.TotalNo = 1;
  h.PayloadSize = 0x01000001;
  auto hb = h.Encode();
  ASSERT_TRUE(tls->SendRaw(Bytes(hb.begin(), hb.end())).has_value());
  ASSERT_TRUE(tls->WaitDisconnected(10s));
  EXPECT_FALSE(stream.Next(300ms).has_value());

  // A device that asks and never reads: the answers pile up behind its
  // full socket until the link is closed. No answer call hangs.
  auto o = DeviceOptions(gw, 4003);
  o.misbehave.neverRead = true;
  o.misbehave.receiveBuffer = 4096;
  auto deaf = std::make_unique<Device>(o);
  ASSERT_TRUE(deaf->Connect("127.0.0.1", gw.DevicePort()).has_value());
  ASSERT_TRUE(deaf->WaitHandshake(10s));
  ASSERT_TRUE(WaitStatus(gw, 4003, qnex::connect::TCP_CONNECTED));
  const std::string longPhrase(512 << 10, 'p');
  std::map<grpc::StatusCode, int> outcomes;
  for (int i = 0; i < 32 && deaf->Connected(); ++i) {
    if (!devsim::SendPhraseQuery(*deaf, "deaf")) break;
    auto req = stream.Next(3s);
    if (!req) break;  // the link was closed meanwhile
    ++outcomes[Phrase(4003, req->seqno(), 0, longPhrase).error_code()];
  }
  // The link's write deadline (or its backlog bound) closes it; the answer
  // caught in it fails with the link's error.
  EXPECT_TRUE(deaf->WaitDisconnected(20s));
  EXPECT_TRUE(WaitGone(gw, 4003));
  EXPECT_GT(outcomes[grpc::StatusCode::INTERNAL] + outcomes[grpc::StatusCode::NOT_FOUND], 0);
  EXPECT_GT(outcomes[grpc::StatusCode::OK], 0);
  for (const auto& [code, n] : outcomes)
    EXPECT_TRUE(code == grpc::StatusCode::OK || code == grpc::StatusCode::INTERNAL ||
                code == grpc::StatusCode::NOT_FOUND)
        << code;

  // The other link still works.
  auto last = devsim::SendIdentify(*plain, 0, Bytes{1, 2});
  ASSERT_TRUE(last.has_value());
  r = stream.Next();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->seqno(), *last);
  ASSERT_TRUE(Identify(4001, *last, 0).ok());
  EXPECT_TRUE(devsim::WaitMatchAnswer(*plain, cmd::VL2_CMD_SERVER_IDENTIFY, *last).has_value());
}

// An answer whose send fails leaves the request outstanding: once the device
// is back, the same answer goes out, and only once.
TEST_F(ServerServiceTest, AnAnswerThatCouldNotBeSentCanBeSentAgain) {
  MatchStream stream(*stub, 0);
  auto o = DeviceOptions(gw, 4003);
  o.misbehave.neverRead = true;
  o.misbehave.receiveBuffer = 4096;
  auto deaf = std::make_unique<Device>(o);
  ASSERT_TRUE(deaf->Connect("127.0.0.1", gw.DevicePort()).has_value());
  ASSERT_TRUE(deaf->WaitHandshake(10s));
  ASSERT_TRUE(WaitStatus(gw, 4003, qnex::connect::TCP_CONNECTED));

  // Answers with a long phrase until one is caught in the link's failure.
  const std::string longPhrase(512 << 10, 'p');
  std::optional<std::uint32_t> failed;
  for (int i = 0; i < 32 && !failed && deaf->Connected(); ++i) {
    if (!devsim::SendPhraseQuery(*deaf, "deaf")) break;
    auto req = stream.Next(3s);
    if (!req) break;
    if (Phrase(4003, req->seqno(), 0, longPhrase).error_code() == grpc::StatusCode::INTERNAL) failed = req->seqno();
  }
  ASSERT_TRUE(failed.has_value()) << "no answer failed in its send";
  // The link may stay up after a refused write: the device goes away itself.
  deaf->Close();
  deaf.reset();
  ASSERT_TRUE(WaitGone(gw, 4003));

  auto back = ConnectDevice(gw, 4003);
  ASSERT_TRUE(WaitConnected(gw, {back.get()}));
  auto st = Phrase(4003, *failed, 0, "hello");
  ASSERT_TRUE(st.ok()) << st.error_message();
  auto a = devsim::WaitMatchAnswer(*back, cmd::VL2_CMD_QUERY_USER_PHRASE, static_cast<std::uint16_t>(*failed));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->packet.payload, (Bytes{'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(Phrase(4003, *failed, 0, "hello").error_code(), grpc::StatusCode::INVALID_ARGUMENT);
}

}  // namespace
}  // namespace relvane::test
