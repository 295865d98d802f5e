/*
 * Exercises the config handler from the caller's record down to the request bytes, and back from a
 * scripted reply to the decoded record. The Fixture tests put the real common handler on top of
 * FakeExchange, so they see whole packets, whereas FakeCommon replaces that layer and keeps the
 * blocks per device id. One further test dials real links and captures the packets to see whether
 * devices share a payload. The connection-mode tests also depend on the shared server settings,
 * which ServerSettings swaps in and puts back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "proto/command/config/config.h"
#include "proto/command/exchange/exchange.h"
#include "tests/support/captured_requests.h"
#include "tests/support/links.h"
#include "proto/settings/settings.h"

namespace relvane::proto::command::config {
namespace {

using common::ConfigData;
using proto::packet::PayloadHeader;
using proto::packet::SimplePacket;
using util::conv::Bytes;
using util::conv::ByteWriter;
using util::err::Error;
using util::err::Result;
using util::err::Status;
namespace cmd = proto::packet::cmd;

// Byte i is seed + 7 * i modulo 256, so neighbouring bytes differ and a field decoded from the
// wrong offset gives a wrong value.
Bytes Pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

// A get reply: main header, then the blocks.
SimplePacket ReplyOf(const ConfigData& data, std::uint32_t mainMask = 0) {
  ByteWriter w;
  std::uint32_t size = 0;
  // Every block counts its 8-byte header as well: two 120-byte blocks add up to 256. The main
  // header's own 8 bytes are not included.
  for (const auto& b : data.Blocks) size += 8 + static_cast<std::uint32_t>(b.size());
  // The caller in this file leaves mainMask at 0, so the reads have to work from the block headers
  // alone.
  w.U32(mainMask).U32(size);
  for (std::size_t i = 0; i < data.Headers.size(); ++i) {
    util::record::EncodeTo(w, data.Headers[i]);
    w.Raw(data.Blocks[i]);
  }
  auto p = SimplePacket::New(1, 0, cmd::VL2_CMD_GET_CONFIG, 0, 0, proto::packet::Payload(w.Take()));
  return p;
}

// The exchange: records each request and answers with a scripted reply.
class FakeExchange final : public exchange::AsyncCmdHandler {
 public:
  std::vector<SimplePacket> sent;
  // By default every request succeeds with an empty payload, which is enough for a set. A get
  // needs AnswerWith first.
  std::function<Result<SimplePacket>(const SimplePacket&)> reply = [](const SimplePacket&) {
    return Result<SimplePacket>(SimplePacket::New(1, 0, cmd::VL2_CMD_SET_CONFIG, 0, 0));
  };

  Result<SimplePacket> Handle(const ConnPtr&, const SimplePacket& request, std::int64_t) override {
    // Recorded before the reply is made, so a request whose exchange fails can still be inspected.
    sent.push_back(request);
    return reply(request);
  }
  Result<exchange::DataReply> HandleData(const ConnPtr&, const SimplePacket&, std::int64_t) override {
    // The operations tested through this fake go by way of Handle; one that strayed here would
    // surface as an error.
    return util::err::Fail("not used");
  }
  exchange::PendingReply Begin(const ConnPtr&, const SimplePacket&, std::int64_t) override { return {}; }

  // The blocks of the set request that was sent last.
  ConfigData LastSet() const {
    // Needs at least one recorded request, since back() on an empty vector is undefined. A payload
    // that does not parse marks the test failed and yields an empty ConfigData, so a later
    // Blocks.at(0) throws instead of reading stray memory.
    auto data = common::ParseConfigPayload(sent.back().DummyPayload.Span());
    EXPECT_TRUE(data);
    return data ? *data : ConfigData{};
  }
};

// The order of the members is the order of construction: common takes a reference to exchange, and
// handler takes one to common. Moving a member up would hand out a reference to an object not yet
// built.
struct Fixture : ::testing::Test {
  FakeExchange exchange;
  common::DefaultCommonHandler common{exchange};
  DefaultConfigHandler handler{common};
  // Answers every get with these blocks.
  void AnswerWith(ConfigData data) {
    // Captures the blocks by value, because the reply function outlives this call. Set requests
    // get an empty success, so one AnswerWith serves a read followed by a write.
    exchange.reply = [data](const SimplePacket& req) -> Result<SimplePacket> {
      if (req.Header.Command == cmd::VL2_CMD_SET_CONFIG || req.Header.Command == cmd::VL2_CMD_SET_CONFIG_EX)
        return SimplePacket::New(1, 0, req.Header.Command, 0, 0);
      return ReplyOf(data);
    };
  }
};

using ConfigKinds = Fixture;

// Every one-record kind reads its mask in its space, decodes the first
// block and writes one block {mask, size} with the record's bytes.
TEST_F(ConfigKinds, EveryOneRecordKindReadsAndWritesByItsRow) {
// Takes each row through four steps: a read, a write of the record just read, a read of a block
// one byte short, and a read over a failing exchange. The set payload is 16 bytes longer than the
// record, 8 for the main header and 8 for the block header, so a 1144-byte record makes 1160. The
// last two steps tell the row's parse message from its get message.
#define RELVANE_CHECK(G, S, M, R, K, F, ...)                                                                       \
  {                                                                                                             \
    const Kind& kind = kinds::K;                                                                                \
    const bool ex = kind.space == Space::Extended;                                                              \
    const Bytes image = Pattern(kind.sizes[0], static_cast<std::uint8_t>(kind.masks[0]));                       \
    AnswerWith(ConfigData{{{kind.masks[0], kind.sizes[0]}}, {image}});                                          \
    exchange.sent.clear();                                                                                      \
    auto got = handler.G(nullptr, 77);                                                                          \
    ASSERT_TRUE(got) << #G << ": " << got.error().Text();                                                       \
    ASSERT_EQ(exchange.sent.size(), 1u);                                                                        \
    const auto& h = exchange.sent[0].Header;                                                                    \
    EXPECT_EQ(h.Command, ex ? cmd::VL2_CMD_GET_CONFIG_EX : cmd::VL2_CMD_GET_CONFIG) << #G;                      \
    EXPECT_EQ(h.Param2, kind.masks[0]) << #G;                                                                   \
    EXPECT_EQ(h.DeviceID, 77u) << #G;                                                                           \
    EXPECT_EQ(h.PayloadSize, 0u) << #G;                                                                         \
    const Bytes back = detail::Pack(*got);                                                                      \
    if (#F != std::string("action_")) { EXPECT_EQ(back, image) << #G; }                                         \
    ASSERT_TRUE(handler.S(nullptr, 77, *got)) << #S;                                                            \
    const auto& sh = exchange.sent.back().Header;                                                               \
    EXPECT_EQ(sh.Command, ex ? cmd::VL2_CMD_SET_CONFIG_EX : cmd::VL2_CMD_SET_CONFIG) << #S;                     \
    EXPECT_EQ(sh.Param2, kind.masks[0]) << #S;                                                                  \
    EXPECT_EQ(sh.PayloadSize, 16u + kind.sizes[0]) << #S;                                                       \
    auto set = exchange.LastSet();                                                                              \
    EXPECT_EQ(set.Headers, (std::vector<PayloadHeader>{{kind.masks[0], kind.sizes[0]}})) << #S;                 \
    EXPECT_EQ(set.Blocks.at(0), back) << #S;                                                                    \
    AnswerWith(ConfigData{{{kind.masks[0], kind.sizes[0] - 1}}, {Bytes(kind.sizes[0] - 1)}});                   \
    auto shortRead = handler.G(nullptr, 77);                                                                    \
    ASSERT_FALSE(shortRead) << #G;                                                                              \
    EXPECT_EQ(shortRead.error().Text(), std::string(kind.parseMsg) + ": unexpected EOF") << #G;                 \
    exchange.reply = [](const SimplePacket&) -> Result<SimplePacket> { return util::err::Fail("link down"); }; \
    auto failed = handler.G(nullptr, 77);                                                                       \
    ASSERT_FALSE(failed) << #G;                                                                                 \
    EXPECT_EQ(failed.error().Text(),                                                                            \
              std::string(kind.getMsg) + (ex ? ": Cannot get config ex: link down" : ": Cannot get config: link down")) \
        << #G;                                                                                                  \
  }
  // A row leaves the exchange failing; the AnswerWith at the start of the next row makes it answer
  // again.
  RELVANE_CONFIG_ONE_RECORD_KINDS(RELVANE_CHECK)
#undef RELVANE_CHECK
}

TEST_F(ConfigKinds, OneRecordReadsTakeTheFirstBlockWhateverItsMask) {
  // The matching mask 0x1 comes second on purpose. The read still takes the 200-byte block under
  // 0x2, decodes the 188 bytes it needs and ignores the other 12.
  AnswerWith(ConfigData{{{0x2, 200}, {0x1, 188}}, {Pattern(200, 1), Pattern(188, 2)}});
  auto factory = handler.GetFactoryConfig(nullptr, 1);
  ASSERT_TRUE(factory);
  const Bytes first = Pattern(200, 1);
  EXPECT_EQ(util::record::Encode(*factory), Bytes(first.begin(), first.begin() + 188));

  // The system record takes 808 bytes, so a block of 800 ends 8 bytes early. A block that is too
  // long is accepted, one that is too short is not.
  AnswerWith(ConfigData{{{0x2, 800}}, {Bytes(800)}});
  auto sys = handler.GetSystemConfig(nullptr, 1);
  ASSERT_FALSE(sys);
  EXPECT_EQ(sys.error().Text(), "Cannot parse system config: unexpected EOF");

  AnswerWith(ConfigData{});  // a bare main header
  // No block at all is reported as a failed get, not as a failed parse.
  sys = handler.GetSystemConfig(nullptr, 1);
  ASSERT_FALSE(sys);
  EXPECT_EQ(sys.error().Text(), "Cannot get system config: No data for config");

  // The Wiegand device's own id goes into the header.
  AnswerWith(ConfigData{{{0x100000, 208}}, {Bytes(208)}});
  // Drops the earlier requests, so that at(0) below is the Wiegand read.
  exchange.sent.clear();
  ASSERT_TRUE(handler.GetWiegandDeviceConfig(nullptr, 0x30001));
  EXPECT_EQ(exchange.sent.at(0).Header.DeviceID, 0x30001u);
  EXPECT_EQ(exchange.sent.at(0).Header.Param2, 0x100000u);
}

// An empty err means the parse must succeed, and first and second then say which records must be
// present. With an err set, the two flags are not looked at.
struct PairCase {
  std::string name;
  ConfigData reply;
  std::string err;
  bool first = false, second = false;
};

// Calls the kind's Parse directly, with no request sent. A failed ASSERT returns from this
// function only: the remaining cases of that kind are skipped, but the caller goes on to the next
// kind.
template <typename A, typename B>
void CheckPairs(const PairKind<A, B>& kind, const std::vector<PairCase>& cases) {
  for (const auto& c : cases) {
    auto got = kind.Parse(c.reply);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->First.has_value(), c.first) << c.name;
    EXPECT_EQ(got->Second.has_value(), c.second) << c.name;
  }
}

// Builds headers that agree with their blocks; the low byte of the mask seeds the contents, so
// 0x40 starts at 0x40 and 0x20000000 at 0. A short block is therefore short in its header too.
ConfigData Blocks(std::initializer_list<std::pair<std::uint32_t, std::size_t>> blocks) {
  ConfigData d;
  for (auto [mask, size] : blocks) {
    d.Headers.push_back({mask, static_cast<std::uint32_t>(size)});
    d.Blocks.push_back(Pattern(size, static_cast<std::uint8_t>(mask)));
  }
  return d;
}

TEST_F(ConfigKinds, TwoRecordReadsFollowTheirPresenceRules) {
  // The card record is required and SEOS is optional. The rejected mask is printed in decimal
  // here, so 0x80 appears as 128, while the IP and RS485 messages use hex.
  CheckPairs(PairKind<data::VL2CardConfig, data::VL2CardConfigEx>(kinds::kCard, common),
             {
                 {"card and SEOS", Blocks({{0x40, 120}, {0x20000000, 120}}), "", true, true},
                 {"card alone: no SEOS record", Blocks({{0x40, 120}}), "", true, false},
                 {"SEOS alone", Blocks({{0x20000000, 120}}), "No card config"},
                 {"foreign block", Blocks({{0x40, 120}, {0x80, 44}}),
                  "Cannot parse card config: Invalid card config mask: 128"},
                 {"short card block", Blocks({{0x40, 100}}), "Cannot parse card config: unexpected EOF"},
             });
  // Both records are required, in whichever order they come: the first case has the extension in
  // front. The two words after "Incomplete" tell whether the first and the second record were
  // found.
  CheckPairs(PairKind<data::VL2IPConfig, data::VL2IPConfigExt>(kinds::kIP, common),
             {
                 {"both", Blocks({{0x400000, 304}, {0x4, 108}}), "", true, true},
                 {"no extension", Blocks({{0x4, 108}}), "Incomplete IP config: true false"},
                 {"foreign block", Blocks({{0x8, 4}}), "Cannot parse IP config: Invalid ip config mask: 0x8"},
             });
  // Either record will do on its own, since the parse accepts a reply with just one of them.
  CheckPairs(PairKind<data::VL2RS485Config, data::VL2RS485ConfigEx>(kinds::kRS485, common),
             {
                 {"extended alone", Blocks({{0x10000000, 3180}}), "", false, true},
                 {"legacy alone", Blocks({{0x8, 1092}}), "", true, false},
                 {"foreign block", Blocks({{0x4, 108}}), "Cannot parse RS485 config: Invalid rs485 config mask: 0x4"},
             });
  // The face extension is required. A missing camera is filled in with a zero record, which is why
  // the first case expects both to be present.
  CheckPairs(PairKind<data::VL2FaceConfigExt, data::VL2ThermalCameraConfig>(kinds::kThermal, common),
             {
                 {"face extension alone: zero camera", Blocks({{0x4, 16}}), "", true, true},
                 {"camera alone", Blocks({{0x8, 12}}), "Incomplete Thermal config: false true"},
             });
  // Reading needs both records, although a write may leave the multi record out.
  CheckPairs(PairKind<data::VL2WiegandConfig, data::VL2WiegandMultiConfig>(kinds::kWiegand, common),
             {
                 {"both", Blocks({{0x2000, 312}, {0x2000000, 4592}}), "", true, true},
                 {"multi missing", Blocks({{0x2000, 312}}), "Incomplete wiegand config: true false"},
             });

  // Through the facade: the missing camera record comes back zero; a mask
  // that comes twice is decoded twice and the later block wins.
  AnswerWith(Blocks({{0x4, 16}}));
  auto thermal = handler.GetThermalConfig(nullptr, 1);
  ASSERT_TRUE(thermal);
  EXPECT_EQ(*thermal->Second, data::VL2ThermalCameraConfig{});
  // 0xC is 0x4 | 0x8: both records are asked for in one request, even though the reply held only
  // one.
  EXPECT_EQ(exchange.sent.back().Header.Param2, 0xCu);
  EXPECT_EQ(exchange.sent.back().Header.Command, cmd::VL2_CMD_GET_CONFIG_EX);

  auto twice = Blocks({{0x40, 120}});
  twice.Headers.push_back({0x40, 120});
  // The first block starts at 0x40 and this one is 0x11 throughout, so ByteOrder tells which of
  // the two was kept.
  twice.Blocks.push_back(Bytes(120, 0x11));
  AnswerWith(twice);
  auto card = handler.GetCardConfig(nullptr, 1);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->First->ByteOrder, 0x11);
  EXPECT_EQ(exchange.sent.back().Header.Param2, 0x20000040u);

  exchange.reply = [](const SimplePacket&) -> Result<SimplePacket> { return util::err::Fail("link down"); };
  auto rs = handler.GetRS485Config(nullptr, 1);
  ASSERT_FALSE(rs);
  EXPECT_EQ(rs.error().Text(), "Cannot get RS485 config: Cannot get config: link down");
}

TEST_F(ConfigKinds, TwoRecordWritesSendABlockPerRecordFirstOneFirst) {
  data::VL2RS485Config legacy;
  data::VL2RS485ConfigEx ex;
  ASSERT_TRUE(handler.SetRS485Config(nullptr, 1, &legacy, &ex));
  auto& h = exchange.sent.back().Header;
  EXPECT_EQ(h.Param2, 0x10000008u);
  // 8 for the main header, 8 + 1092 for the legacy block and 8 + 3180 for the extended one make
  // 4296. The size inside the main header leaves out its own 8 bytes, hence 4288 below.
  EXPECT_EQ(h.PayloadSize, 4296u);
  auto main = util::record::Decode<PayloadHeader>(exchange.sent.back().DummyPayload.Span());
  EXPECT_EQ(*main, (PayloadHeader{0x10000008, 4288}));
  EXPECT_EQ(exchange.LastSet().Headers, (std::vector<PayloadHeader>{{0x8, 1092}, {0x10000000, 3180}}));

  // A null record is left out entirely; no empty block is sent in its place.
  ASSERT_TRUE(handler.SetRS485Config(nullptr, 1, nullptr, &ex));
  EXPECT_EQ(exchange.LastSet().Headers, (std::vector<PayloadHeader>{{0x10000000, 3180}}));

  ASSERT_TRUE(handler.SetWiegandConfig(nullptr, 1, data::VL2WiegandConfig{}, nullptr));
  EXPECT_EQ(exchange.LastSet().Headers, (std::vector<PayloadHeader>{{0x2000, 312}}));

  ASSERT_TRUE(handler.SetIPConfig(nullptr, 1, data::VL2IPConfig{}, data::VL2IPConfigExt{}));
  // 8 + 108 + 8 + 304 = 428, and the mask is both record masks joined: 0x4 | 0x400000.
  EXPECT_EQ(*util::record::Decode<PayloadHeader>(exchange.sent.back().DummyPayload.Span()), (PayloadHeader{0x400004, 428}));
  EXPECT_EQ(exchange.LastSet().Headers, (std::vector<PayloadHeader>{{0x4, 108}, {0x400000, 304}}));

  data::VL2CardConfigEx seos;
  ASSERT_TRUE(handler.SetCardConfig(nullptr, 1, data::VL2CardConfig{}, &seos));
  EXPECT_EQ(exchange.LastSet().Headers, (std::vector<PayloadHeader>{{0x40, 120}, {0x20000000, 120}}));

  ASSERT_TRUE(handler.SetThermalConfig(nullptr, 1, data::VL2FaceConfigExt{}, data::VL2ThermalCameraConfig{}));
  EXPECT_EQ(exchange.sent.back().Header.Command, cmd::VL2_CMD_SET_CONFIG_EX);
  EXPECT_EQ(exchange.LastSet().Headers, (std::vector<PayloadHeader>{{0x4, 16}, {0x8, 12}}));

  // A set whose exchange fails returns the exchange's error unchanged.
  exchange.reply = [](const SimplePacket&) -> Result<SimplePacket> { return util::err::Fail("Packet error: 257"); };
  auto st = handler.SetIPConfig(nullptr, 1, data::VL2IPConfig{}, data::VL2IPConfigExt{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Packet error: 257");
}

// Covers the cases of id filling: item 0 has both ids zero, item 1 has a trigger id of 5 that must
// survive and a zero action id, and item 2 lies beyond NumItems.
data::VL2TriggerActionConfig ActionRecord() {
  data::VL2TriggerActionConfig rec;
  rec.NumItems = 2;
  rec.Items[1].Trigger.DeviceID = 5;
  return rec;
}

TEST_F(ConfigKinds, TriggerActionWritesFillZeroIdsWithTheTarget) {
  auto rec = ActionRecord();
  ASSERT_TRUE(handler.SetActionConfig(nullptr, 7, rec));
  data::VL2TriggerActionConfig sent;
  // Held in a local because LastSet returns by value, and the bytes must stay alive while the
  // reader goes over them.
  const auto set = exchange.LastSet();
  util::conv::ByteReader r(set.Blocks.at(0));
  ASSERT_TRUE(util::record::DecodeFrom(r, sent));
  EXPECT_EQ(sent.Items[0].Trigger.DeviceID, 7u);
  EXPECT_EQ(sent.Items[0].Action.DeviceID, 7u);
  EXPECT_EQ(sent.Items[1].Trigger.DeviceID, 5u);
  EXPECT_EQ(sent.Items[1].Action.DeviceID, 7u);
  EXPECT_EQ(sent.Items[2].Trigger.DeviceID, 0u) << "items past NumItems stay as they are";
  EXPECT_EQ(sent.Items[2].Action.DeviceID, 0u);
}

// Records each set per device, so multi-device writes can be checked.
class FakeCommon final : public common::CommonHandler {
 public:
  // Guards the maps, so that calls for different devices may come from different threads.
  std::mutex mu;
  std::map<std::uint32_t, ConfigData> sets;
  std::map<std::uint32_t, ConfigData> stored;  // what a get returns, per device
  // An id listed here makes every get for it fail with this text; sets are not affected.
  std::map<std::uint32_t, std::string> failures;

  Result<ConfigData> GetConfig(const ConnPtr&, std::uint32_t id, std::uint32_t) override {
    std::lock_guard lock(mu);
    if (failures.contains(id)) return util::err::Fail(failures[id]);
    // An id with nothing stored yields an empty ConfigData, not an error.
    return stored[id];
  }
  Result<ConfigData> GetConfigEx(const ConnPtr& c, std::uint32_t id, std::uint32_t m) override {
    // Takes no lock itself: GetConfig locks mu, and a std::mutex must not be locked twice by one
    // thread.
    return GetConfig(c, id, m);
  }
  Status SetConfig(const ConnPtr&, std::uint32_t id, const ConfigData& d) override {
    std::lock_guard lock(mu);
    // Keeps the last write per device. Normal and extended sets land in the same map, so a test
    // cannot tell the two spaces apart here.
    sets[id] = d;
    return util::err::Ok();
  }
  Status SetConfigEx(const ConnPtr& c, std::uint32_t id, const ConfigData& d) override { return SetConfig(c, id, d); }
  // The multi calls record nothing. A test that looks in sets after a multi-device write thus
  // relies on the handler calling SetConfig once per device.
  std::vector<err::DeviceError> SetConfigExMulti(const ConnMap&, const ConfigData&) override { return {}; }
  std::vector<err::DeviceError> SetConfigMulti(const ConnMap&, const ConfigData&) override { return {}; }
};

TEST(ConfigMulti, EachDeviceGetsItsOwnIdsAndTheCallersRecordStays) {
  FakeCommon common;
  DefaultConfigHandler handler(common);
  const auto rec = ActionRecord();
  // Null connections are enough, as FakeCommon looks at the id and never at the connection.
  auto errs = handler.SetActionConfigMulti(ConnMap{{7, nullptr}, {8, nullptr}}, rec);
  EXPECT_TRUE(errs.empty());
  for (std::uint32_t id : {7u, 8u}) {
    data::VL2TriggerActionConfig sent;
    util::conv::ByteReader r(common.sets.at(id).Blocks.at(0));
    ASSERT_TRUE(util::record::DecodeFrom(r, sent));
    EXPECT_EQ(sent.Items[0].Trigger.DeviceID, id);
    EXPECT_EQ(sent.Items[1].Trigger.DeviceID, 5u);
    EXPECT_EQ(sent.Items[1].Action.DeviceID, id);
  }
  // The ids were filled in on copies; a zero here still means "the target's own id" if the caller
  // sends the record again.
  EXPECT_EQ(rec.Items[0].Action.DeviceID, 0u);
  EXPECT_TRUE(handler.SetSystemConfigMulti(ConnMap{}, data::VL2SystemConfig{}).empty());
}

// A write to many devices frames a record that is the same for every
// device once: every device's request shares the one payload, under its own
// id. The trigger-action record, which takes each device's id, is framed
// for each device.
TEST(ConfigMulti, ARecordTheSameForEveryDeviceIsFramedOnce) {
  test::DeviceLinks links;
  // The connections are real because this test runs the real exchange and common handlers; only
  // the sending end is replaced by the capture.
  const auto linked = links.DialEach({61731, 61732, 61733});
  ASSERT_EQ(linked.conns.size(), 3u);
  const ConnMap& conns = linked.conns;
  test::CapturedRequests captured;
  // Each layer holds the one declared before it, so this order also makes them go away from the
  // top down.
  exchange::DefaultAsyncCmdHandler async(captured);
  common::DefaultCommonHandler common(async);
  DefaultConfigHandler handler(common);
  data::VL2IPConfig ip;
  ip.Port = 4242;
  const std::vector<std::pair<const char*, std::function<void()>>> shared = {
      {"one record", [&] { (void)handler.SetSystemConfigMulti(conns, data::VL2SystemConfig{}); }},
      {"two records", [&] { (void)handler.SetIPConfigMulti(conns, ip, data::VL2IPConfigExt{}); }},
  };
  for (const auto& [name, write] : shared) {
    SCOPED_TRACE(name);
    write();
    // The count is checked in every round, so the capture must hand over just the requests made
    // since the last Take.
    const auto got = captured.Take();
    ASSERT_EQ(got.size(), conns.size());
    std::vector<std::uint32_t> ids;
    for (const auto& p : got) {
      ids.push_back(p.Header.DeviceID);
      // Compares the buffers themselves, not their contents: equal bytes in separate buffers would
      // mean that the record was framed once per device.
      EXPECT_EQ(p.DummyPayload.Buffer(), got.front().DummyPayload.Buffer());
      EXPECT_EQ(p.DummyPayload.size(), p.Header.PayloadSize);
    }
    // The order in which the devices are served is not part of the check, so the ids are sorted
    // first.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{61731, 61732, 61733}));
  }
  (void)handler.SetActionConfigMulti(conns, ActionRecord());
  const auto got = captured.Take();
  ASSERT_EQ(got.size(), conns.size());
  EXPECT_NE(got[0].DummyPayload.Buffer(), got[1].DummyPayload.Buffer());
  // The contents differ as well, since the zero ids in the record became a different device id in
  // each payload.
  EXPECT_NE(got[0].DummyPayload.ToBytes(), got[1].DummyPayload.ToBytes());
}

// ---- connection mode ----

ConfigData IPBlocks(const data::VL2IPConfig& ip) {
  data::VL2IPConfigExt ext;
  // A marker in the extension, looked for at byte 5 of the second block after the switch, shows
  // that the record went back unchanged.
  ext.DNSAddr[5] = 0x55;
  return ConfigData{{{0x4, 108}, {0x400000, 304}}, {util::record::Encode(ip), util::record::Encode(ext)}};
}

// Expects the IP record to be the first block, which is the order the handler writes the pair in.
data::VL2IPConfig SentIP(const ConfigData& d) {
  data::VL2IPConfig ip;
  util::conv::ByteReader r(d.Blocks.at(0));
  EXPECT_TRUE(util::record::DecodeFrom(r, ip));
  return ip;
}

// Swaps the shared server settings for the lifetime of the object and restores them in the
// destructor, also when an ASSERT leaves the test early. It has to be a named local; a temporary
// would restore the old values before the handler read the new ones.
struct ServerSettings {
  ServerSettings(std::string ip, std::int32_t port, std::int32_t ssl) {
    auto& s = proto::settings::GetServerConfig();
    // Saved before the assignments below, which would otherwise overwrite the values to be
    // restored.
    saved = {s.IP, s.Port, s.SSLPort};
    s.IP = std::move(ip);
    s.Port = port;
    s.SSLPort = ssl;
  }
  ~ServerSettings() {
    auto& s = proto::settings::GetServerConfig();
    s.IP = std::get<0>(saved);
    s.Port = std::get<1>(saved);
    s.SSLPort = std::get<2>(saved);
  }
  std::tuple<std::string, std::int32_t, std::int32_t> saved;
};

TEST(ConnectionMode, SwitchesThroughTheIPRecords) {
  FakeCommon common;
  DefaultConfigHandler handler(common);

  data::VL2IPConfig ip;
  ip.ConnectionMode = 0;
  // The old server fields differ from the configured ones, so a switch that changed only the mode
  // would be noticed.
  ip.ServerAddr = {'o', 'l', 'd'};
  ip.ServerPort = 1;
  ip.SSLServerPort = 2;
  ip.Port = 51211;
  common.stored[1] = IPBlocks(ip);

  // An address or port that the device's fields cannot hold would send it
  // elsewhere: the switch is refused and nothing is written.
  struct Refused {
    std::string ip;
    std::int32_t port;
    const char* error;
  };
  // The first address is measured after trimming: 23 characters against a field of 16. The second
  // is built with an explicit length of 10, as a plain literal would end at the zero byte. The
  // port 0x1C80C is 116748, and its low 16 bits are 51212, so cutting it down would yield a port
  // that looks valid.
  for (const auto& r : {Refused{"  192.168.100.200.example ", 51212,
                                "device_server.ip is too long 192.168.100.200.example: 23 > 16"},
                        Refused{std::string("10.0.0.1\0x", 10), 51212, "device_server.ip holds a zero byte: 10.0.0.1\\0x"},
                        Refused{"10.0.0.1", 0x1C80C, "device_server.port 116748 is out of range: it must be from 1 to 65535"}}) {
    // Lives for one pass of the loop, so each case starts from the original settings.
    ServerSettings server(r.ip, r.port, 51213);
    auto st = handler.SetConnectionMode(nullptr, 1, DEVICE_TO_SERVER);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), std::string("Cannot set connection mode: ") + r.error);
    EXPECT_TRUE(common.sets.empty());
  }

  // To DEVICE_TO_SERVER: the address as the field holds it (trimmed), the
  // ports whole; the extension goes back unchanged.
  ServerSettings server(" 192.168.100.200 ", 0xC80C, 51213);
  ASSERT_TRUE(handler.SetConnectionMode(nullptr, 1, DEVICE_TO_SERVER));
  auto sent = common.sets.at(1);
  // Both records are written back although only the first one changed.
  ASSERT_EQ(sent.Headers, (std::vector<PayloadHeader>{{0x4, 108}, {0x400000, 304}}));
  auto out = SentIP(sent);
  EXPECT_EQ(out.ConnectionMode, 1);
  EXPECT_EQ(out.ServerAddr.Held(), "192.168.100.200");
  // 0xC80C is 51212, above 32767, so a signed 16-bit step on the way would spoil it.
  EXPECT_EQ(out.ServerPort, 0xC80C);
  EXPECT_EQ(out.SSLServerPort, 51213);
  // Port is a separate field from ServerPort, and the switch leaves it alone.
  EXPECT_EQ(out.Port, 51211);
  EXPECT_EQ(sent.Blocks.at(1)[5], 0x55);

  // The same mode again: nothing is written.
  common.sets.clear();
  // FakeCommon does not feed writes back into stored, so the test does it by hand. The switch back
  // below also starts from this record.
  common.stored[1] = IPBlocks(out);
  ASSERT_TRUE(handler.SetConnectionMode(nullptr, 1, DEVICE_TO_SERVER));
  EXPECT_TRUE(common.sets.empty());

  // Back to SERVER_TO_DEVICE: only the mode changes.
  ASSERT_TRUE(handler.SetConnectionMode(nullptr, 1, SERVER_TO_DEVICE));
  auto back = SentIP(common.sets.at(1));
  EXPECT_EQ(back.ConnectionMode, 0);
  EXPECT_EQ(back.ServerAddr, out.ServerAddr);
  EXPECT_EQ(back.ServerPort, out.ServerPort);

  // A failed or incomplete read stops the switch.
  common.failures[2] = "link down";
  auto st = handler.SetConnectionMode(nullptr, 2, SERVER_TO_DEVICE);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Cannot set connection mode: Cannot get IP config: link down");
  // Without the extension the read counts as incomplete, so the switch never gets to write half of
  // the pair.
  common.stored[3] = ConfigData{{{0x4, 108}}, {Bytes(108)}};
  st = handler.SetConnectionMode(nullptr, 3, DEVICE_TO_SERVER);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Cannot set connection mode: Incomplete IP config: true false");
}

TEST(ConnectionMode, MultiSwitchesEveryDeviceAndReportsFailures) {
  ServerSettings server("10.0.0.1", 51212, 51213);
  FakeCommon common;
  DefaultConfigHandler handler(common);
  data::VL2IPConfig ip;
  common.stored[1] = IPBlocks(ip);
  ip.ConnectionMode = 1;
  // Stored after the mode was set to 1, while device 1 keeps the copy encoded before that. One
  // call thus meets a device to switch, one already switched and one that fails.
  common.stored[2] = IPBlocks(ip);  // already there
  common.failures[3] = "link down";

  auto errs = handler.SetConnectionModeMulti(ConnMap{{1, nullptr}, {2, nullptr}, {3, nullptr}}, DEVICE_TO_SERVER);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].DeviceID, 3u);
  EXPECT_EQ(errs[0].Error.Text(), "Cannot set connection mode: Cannot get IP config: link down");
  // The failure of device 3 does not stop the write to device 1.
  ASSERT_TRUE(common.sets.contains(1));
  EXPECT_EQ(SentIP(common.sets.at(1)).ConnectionMode, 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(SentIP(common.sets.at(1)).ServerAddr.data())), "10.0.0.1");
  EXPECT_FALSE(common.sets.contains(2));
}

// ---- replacing one family's handler ----

// An IP handler that answers from memory and keeps what was written.
class MemoryIP final : public IPHandler {
 public:
  IPConfigs stored;
  std::vector<std::uint32_t> written;
  // Returns the one stored pair whatever the id, so a test with this handler should stay with a
  // single device.
  Result<IPConfigs> GetConfig(const ConnPtr&, std::uint32_t) override { return stored; }
  Status SetConfig(const ConnPtr&, std::uint32_t id, const data::VL2IPConfig* ip,
                   const data::VL2IPConfigExt* ext) override {
    written.push_back(id);
    // Reads through both pointers, so callers must pass both records; the connection-mode switch
    // does.
    stored.First = *ip;
    stored.Second = *ext;
    return util::err::Ok();
  }
  std::vector<err::DeviceError> SetConfigMulti(const ConnMap&, const data::VL2IPConfig*,
                                               const data::VL2IPConfigExt*) override {
    return {};
  }
};

TEST(ConfigHandlers, AReplacedHandlerServesItsFamilyAlone) {
  FakeCommon common;
  DefaultConfigHandler handler(common);
  // Shared, so the test can still look at stored and written after the config handler has been
  // given its copy of the pointer.
  auto ip = std::make_shared<MemoryIP>();
  // Both records are filled in, as they would be after a complete IP read.
  ip->stored = {data::VL2IPConfig{}, data::VL2IPConfigExt{}};
  handler.SetIPHandler(ip);

  // The IP operations and the connection-mode switch go to the new handler;
  // the common handler sees nothing of them.
  ASSERT_TRUE(handler.SetConnectionMode(nullptr, 9, SERVER_TO_DEVICE));  // same mode: nothing written
  EXPECT_TRUE(ip->written.empty());
  ServerSettings server("10.0.0.1", 51212, 51213);
  ASSERT_TRUE(handler.SetConnectionMode(nullptr, 9, DEVICE_TO_SERVER));
  // One entry means one write for the switch, made under the target's id.
  EXPECT_EQ(ip->written, std::vector<std::uint32_t>{9});
  auto got = handler.GetIPConfig(nullptr, 9);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->First->ConnectionMode, DEVICE_TO_SERVER);
  // FakeCommon would have recorded a set here if the switch had gone round the replaced handler.
  EXPECT_TRUE(common.sets.empty());

  // The other families still use the kinds table.
  common.stored[9] = ConfigData{{{0x2, 808}}, {Bytes(808, 3)}};
  ASSERT_TRUE(handler.GetSystemConfig(nullptr, 9));
  ASSERT_TRUE(handler.SetAuthConfigEx(nullptr, 9, data::VL2AuthConfigEx{}));
  // The extended write went through the common handler as a single block, so replacing the IP
  // handler left this family alone.
  EXPECT_EQ(common.sets.at(9).Headers, (std::vector<PayloadHeader>{{0x1, 1144}}));
}

}  // namespace
}  // namespace relvane::proto::command::config
