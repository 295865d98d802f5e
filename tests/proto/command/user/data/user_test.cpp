#include "proto/command/user/data/user.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/record_golden.h"

namespace relvane::proto::command::user::data {
namespace {

using proto::packet::PayloadHeader;
using test::Hex;
using test::HexOf;
using util::conv::ByteReader;
using util::conv::Bytes;
using util::conv::ByteWriter;
namespace rec = util::record;

VL2UserHdr Hdr(std::string_view id, std::uint8_t cards = 0, std::uint8_t fingers = 0, std::uint8_t faces = 0) {
  VL2UserHdr h;
  h.UserID.SetText(id);
  h.NumOfCard = cards;
  h.NumOfFinger = fingers;
  h.NumOfFace = faces;
  return h;
}

VL2UserHdr Alice() {
  auto h = Hdr("alice", 3, 2, 1);
  h.InfoMask = 0x20;
  h.AuthGroupID = 7;
  return h;
}

VL2UserPhoto Photo() {
  VL2UserPhoto p;
  p.Size = 3;
  p.Data[0] = 1, p.Data[1] = 2, p.Data[2] = 3;
  return p;
}

UserListPayload Listed() {
  UserListPayload e;
  e.MainHdr = {1, 0, 0, 0, 56, 0, 0, 0};
  e.SubHdr = {1, 0, 0, 0, 48, 0, 0, 0};
  e.UserHdr = Alice();
  return e;
}

constexpr const char* kAliceHex = "616c696365 00*27 | 00 00 0000 | 03 02 01 20 | 07000000 | 00000000";

const std::vector<test::Golden<UserRecords>> kGolden{
    {"header", Alice(), kAliceHex},
    {"setting", VL2UserSetting{1, 0x01020304, 255, 2, 3, 5}, "01000000 04030201 ff 02 03 05"},
    {"extended setting", VL2UserSettingEx{255, 1, 2, 3, {}}, "ff 01 02 03 00*28"},
    {"photo of three bytes", Photo(), "03000000 010203 00*16381"},
    {"statistic", VL2UserStatistic{1, 2, 3, 4, 5, 6, 7},
     "01000000 02000000 03000000 04000000 05000000 06000000 07000000"},
    {"list entry", Listed(), std::string("01000000 38000000 | 01000000 30000000 | ") + kAliceHex},
};
TEST(UserRecords, Golden) { test::CheckGolden(kGolden); }

TEST(UserRecords, PhotoBytesNeverPrint) {
  EXPECT_EQ(fmt::format("{:+}", Photo()), "{Size:3}");
}

// The sections of one marshalled user: {bit, size} in the order written.
std::vector<std::pair<std::uint32_t, std::uint32_t>> SectionsOf(const Bytes& body) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  ByteReader r(body);
  while (!r.Empty()) {
    PayloadHeader h;
    EXPECT_TRUE(data::ReadHeader(r, h));
    out.emplace_back(h.Mask, h.Size);
    EXPECT_TRUE(r.Skip(h.Size));
  }
  return out;
}

struct Marshalled {
  PayloadHeader main;
  Bytes body;
};
Marshalled Write(const VL2UserInfo& u) {
  ByteWriter w;
  auto main = u.Marshall(w);
  return {main, w.Take()};
}

VL2Face PlainFace(std::uint8_t index) {
  VL2Face f;
  f.FaceIndex = index;
  return f;
}
VL2FaceEx ExtendedFace(std::uint8_t index) {
  VL2FaceEx f;
  f.FaceIndex = index;
  return f;
}

TEST(UserFrame, IdentifierOnly) {
  VL2UserInfo u;
  u.Hdr = Hdr("bob");
  u.Photo = std::make_unique<VL2UserPhoto>();  // Size 0: no section, and neither for the empty name and PIN
  auto m = Write(u);
  EXPECT_EQ(m.main, (PayloadHeader{0x3, 76}));
  EXPECT_EQ(HexOf(m.body), HexOf(Hex("01000000 30000000 | 626f62 00*29 00*16 | 02000000 0c000000 | 00*12")));
}

TEST(UserFrame, SectionsInTheirOrderAndSizes) {
  VL2UserInfo u;
  u.Hdr = Hdr("carol", 3, 1, 2);
  u.Name = "Carol";
  u.Photo = std::make_unique<VL2UserPhoto>(Photo());
  u.PIN = Bytes(32, 0x31);
  u.CardData.resize(3);
  u.FingerData.resize(1);
  u.FaceData = {PlainFace(1)};
  u.FaceExData = {ExtendedFace(2)};
  u.JobData = VL2Job{};
  u.AccessGroupID = {5, 6};
  u.SettingEx = VL2UserSettingEx{};
  auto m = Write(u);
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> want{
      {0x1, 48},    {0x2, 12},   {0x4, 192},    {0x8, 16388},  {0x10, 32},   {0x20, 102},
      {0x40, 772},  {0x80, 106632}, {0x200, 836}, {0x100, 8}, {0x1000, 32}, {0x800, 82816}};
  EXPECT_EQ(SectionsOf(m.body), want);
  EXPECT_EQ(m.main.Mask, 0x1BFFu);
  EXPECT_EQ(m.main.Size, m.body.size());

  // No face count: neither face section, whatever the lists hold.
  u.Hdr.NumOfFace = 0;
  m = Write(u);
  for (auto [bit, size] : SectionsOf(m.body)) EXPECT_TRUE(bit != 0x80 && bit != 0x800) << bit;
}

TEST(UserFrame, ThreeCardsAdd110Bytes) {
  VL2UserInfo u;
  u.Hdr = Hdr("dave", 3);
  u.CardData.resize(3);
  auto m = Write(u);
  EXPECT_EQ(m.main, (PayloadHeader{0x23, 76 + 110}));
}

// A count that disagrees with its list cannot shift the users after it:
// the section is as long as the list written.
TEST(UserFrame, CountAgainstListKeepsTheFrameWhole) {
  VL2UserInfo u;
  u.Hdr = Hdr("erin", 5);
  u.CardData.resize(2);
  auto m = Write(u);
  EXPECT_EQ(m.main.Size, 76u + 8 + 68);
  ByteReader r(m.body);
  VL2UserInfo back;
  ASSERT_TRUE(back.Unmarshall(r, m.main.Size));
  EXPECT_EQ(back.CardData.size(), 2u);
  EXPECT_TRUE(r.Empty());
}

TEST(UserFrame, RoundTrip) {
  VL2UserInfo u;
  u.Hdr = Alice();
  u.Hdr.NumOfFace = 2;
  u.Setting = {10, 20, 1, 2, 3, 4};
  u.Name = "Alice Ångström";
  u.Photo = std::make_unique<VL2UserPhoto>(Photo());
  u.PIN = Bytes(32, 7);
  u.CardData = {VL2CSNCard{1, 4, {9, 9, 9, 9}}, VL2CSNCard{}, VL2CSNCard{6, 1, {}}};
  u.FingerData = {VL2Fingerprint{}, VL2Fingerprint{3, 1, {}, {}}};
  u.FaceData = {PlainFace(4)};
  u.FaceExData = {ExtendedFace(5)};
  u.JobData = VL2Job{};
  u.JobData->NumOfJobs = 1;
  u.AccessGroupID = {1, 2, 3};
  u.SettingEx = VL2UserSettingEx{4, 3, 2, 1, {}};
  auto m = Write(u);
  ByteReader r(m.body);
  VL2UserInfo b;
  ASSERT_TRUE(b.Unmarshall(r, m.main.Size));
  EXPECT_EQ(b.Hdr, u.Hdr);
  EXPECT_EQ(b.Setting, u.Setting);
  EXPECT_EQ(b.Name, u.Name);
  ASSERT_TRUE(b.Photo);
  EXPECT_EQ(*b.Photo, *u.Photo);
  EXPECT_EQ(b.PIN, u.PIN);
  EXPECT_EQ(b.CardData, u.CardData);
  EXPECT_EQ(b.FingerData, u.FingerData);
  EXPECT_EQ(b.FaceData, u.FaceData);
  EXPECT_EQ(b.FaceExData, u.FaceExData);
  EXPECT_EQ(b.JobData, u.JobData);
  EXPECT_EQ(b.AccessGroupID, u.AccessGroupID);
  EXPECT_EQ(b.SettingEx, u.SettingEx);
}

// Frames as a device may send them: {case, frame body (after the main
// header), what must hold}. The main Size is the body's length unless the
// case says otherwise.
TEST(UserFrame, ReadingSections) {
  const std::string hdr = std::string("01000000 30000000 626f62 00*45 ");
  struct Case {
    const char* name;
    std::string hex;
    std::function<void(const VL2UserInfo&)> check;
  };
  const std::vector<Case> cases{
      {"zero access groups are left out", hdr + "00010000 10000000 05000000 00000000 07000000 00000000",
       [](const VL2UserInfo& u) { EXPECT_EQ(u.AccessGroupID, (std::vector<std::uint32_t>{5, 7})); }},
      {"a phrase is kept as it is", hdr + "00040000 28000000 61*40 | 04000000 05000000 45766521 00",
       [](const VL2UserInfo& u) {
         EXPECT_EQ(u.Name, "Eve!");
         EXPECT_EQ(u.Phrase, Bytes(40, 0x61));
         // and written back, between the access groups and the extended setting
         ByteWriter w;
         auto main = u.Marshall(w);
         EXPECT_EQ(main.Mask, 0x407u);
         const auto& out = w.Data();
         ASSERT_EQ(out.size(), 56u + 20u + 200u + 48u);
         EXPECT_EQ(HexOf(Bytes(out.end() - 48, out.end())), HexOf(Hex("00040000 28000000 61*40")));
       }},
      {"a card section of 35 bytes holds one card; the byte after it is no card",
       hdr + "20000000 23000000 01 04 aa*32 ff | 10000000 03000000 313233",
       [](const VL2UserInfo& u) {
         ASSERT_EQ(u.CardData.size(), 1u);
         EXPECT_EQ(u.CardData[0].Type, 1);
         EXPECT_EQ(u.PIN, (Bytes{'1', '2', '3'}));
       }},
      {"a name of 192 bytes", hdr + "04000000 c0000000 616c696365 00*187",
       [](const VL2UserInfo& u) { EXPECT_EQ(u.Name, "alice"); }},
      {"a longer header section: its extra bytes are skipped",
       "01000000 38000000 626f62 00*45 eeeeeeeeeeeeeeee | 02000000 0c000000 01000000 02000000 03040506",
       [](const VL2UserInfo& u) {
         EXPECT_EQ(u.Hdr.UserID.Text(), "bob");
         EXPECT_EQ(u.Setting, (VL2UserSetting{1, 2, 3, 4, 5, 6}));
       }},
      {"a face section of a few bytes holds no face", hdr + "80000000 10000000 00*16",
       [](const VL2UserInfo& u) { EXPECT_TRUE(u.FaceData.empty()); }},
      {"no setting section: a zero setting, no extended one", hdr,
       [](const VL2UserInfo& u) {
         EXPECT_EQ(u.Setting, VL2UserSetting{});
         EXPECT_FALSE(u.SettingEx.has_value());
         EXPECT_FALSE(u.Photo);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes body = Hex(c.hex);
    body.insert(body.end(), {0xAB, 0xCD});  // the next frame's bytes
    ByteReader r(body);
    VL2UserInfo u;
    auto st = u.Unmarshall(r, static_cast<std::uint32_t>(body.size() - 2));
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(r.Remaining(), 2u) << "the reader stops at the frame's end";
    c.check(u);
  }
}

TEST(UserFrame, MalformedFramesFail) {
  const std::string hdr = std::string("01000000 30000000 626f62 00*45 ");
  const std::vector<std::pair<const char*, std::string>> cases{
      {"name longer than the frame", hdr + "04000000 c0000000 616c696365"},
      {"a header section shorter than the header", "01000000 28000000 00*40"},
      {"a sub-header cut short", hdr + "0400"},
  };
  for (const auto& [name, hex] : cases) {
    SCOPED_TRACE(name);
    Bytes body = Hex(hex);
    ByteReader r(body);
    VL2UserInfo u;
    auto st = u.Unmarshall(r, static_cast<std::uint32_t>(body.size()));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text().rfind("Cannot unmarshall user info: ", 0), 0u) << st.error().Text();
  }
  // A frame whose size passes the bytes there are.
  Bytes body = Hex(hdr);
  ByteReader r(body);
  VL2UserInfo u;
  auto st = u.Unmarshall(r, 1000);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Cannot unmarshall user info: unexpected EOF");
  ByteReader empty(Bytes{});
  EXPECT_TRUE(u.Unmarshall(empty, 0)) << "a size of 0 reads nothing";
}

// A user as the device sent it, for a setter: written back unchanged it is
// the bytes read, sections this side does not know included; a part put in
// replaces its section or goes where this side's frames place it; the
// header's count changes over the record alone.
TEST(HeldUserFrame, WrittenBackAsReadSaveWhatIsSet) {
  // Header (with 8 bytes past its record), a name that is no UTF-8, a PIN
  // of blanks, access groups with a zero entry, an unknown section.
  const std::string hex =
      "01000000 38000000 626f62 00*29 00000000 00000000 00000000 00000000 eeeeeeeeeeeeeeee | "
      "04000000 06000000 4dfc6c6c6572 | 10000000 03000000 202020 | "
      "00010000 08000000 05000000 00000000 | 00400000 02000000 dead";
  const Bytes body = Hex(hex);
  ByteReader r(body);
  UserFrame f;
  ASSERT_TRUE(f.Read(r, 0x4115, static_cast<std::uint32_t>(body.size())));
  EXPECT_EQ(f.Hdr.UserID.Held(), "bob");
  ASSERT_EQ(f.Sections.size(), 5u);
  ByteWriter w;
  f.Write(w);
  Bytes whole = Hex("15410000");
  util::conv::ByteWriter size;
  size.U32(static_cast<std::uint32_t>(body.size()));
  whole.insert(whole.end(), size.Data().begin(), size.Data().end());
  whole.insert(whole.end(), body.begin(), body.end());
  EXPECT_EQ(HexOf(w.Data()), HexOf(whole)) << "written back unchanged";

  // Cards: a section the frame lacks, placed after the PIN and before the
  // access groups; the access groups replaced in place; the header's count
  // over its record, the bytes past it kept.
  f.Put(kMaskCard, Bytes(34, 0xcc));
  f.Put(kMaskAccessGroup, Hex("09000000"));
  auto h = f.Hdr;
  h.NumOfCard = 1;
  f.SetHeader(h);
  std::vector<std::uint32_t> order;
  for (const auto& [bit, b] : f.Sections) order.push_back(bit);
  EXPECT_EQ(order, (std::vector<std::uint32_t>{kMaskHdr, kMaskName, kMaskPIN, kMaskCard, kMaskAccessGroup, 0x4000}));
  EXPECT_EQ(f.Mask, 0x4135u);
  EXPECT_EQ(HexOf(*f.Find(kMaskHdr)),
            HexOf(Hex("626f62 00*29 00000000 01000000 00000000 00000000 eeeeeeeeeeeeeeee")));
  EXPECT_EQ(HexOf(*f.Find(kMaskName)), HexOf(Hex("4dfc6c6c6572")));
  EXPECT_EQ(HexOf(*f.Find(kMaskPIN)), HexOf(Hex("202020")));
  EXPECT_EQ(HexOf(*f.Find(0x4000)), HexOf(Hex("dead")));
  EXPECT_EQ(HexOf(*f.Find(kMaskAccessGroup)), HexOf(Hex("09000000")));
  f.Remove(kMaskAccessGroup);
  EXPECT_EQ(f.Find(kMaskAccessGroup), nullptr);
  EXPECT_EQ(f.Mask, 0x4035u);

  // The decoded user sees the name's bytes as they are too.
  ByteReader again(body);
  VL2UserInfo u;
  ASSERT_TRUE(u.Unmarshall(again, static_cast<std::uint32_t>(body.size())));
  EXPECT_EQ(u.Name, "M\xFCller");

  // What a frame cannot be read as.
  for (const auto& [name, bad] : std::vector<std::pair<const char*, std::string>>{
           {"a header section shorter than the header", "01000000 28000000 00*40"},
           {"a section past the frame", "01000000 30000000 00*48 | 00400000 09000000 dead"},
       }) {
    SCOPED_TRACE(name);
    const Bytes b = Hex(bad);
    ByteReader br(b);
    UserFrame g;
    auto st = g.Read(br, 0, static_cast<std::uint32_t>(b.size()));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text().rfind("Cannot unmarshall user info: ", 0), 0u) << st.error().Text();
  }
}

}  // namespace
}  // namespace relvane::proto::command::user::data
