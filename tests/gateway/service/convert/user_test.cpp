/*
 * Checks users on their way to and from the device: the validation of a message, its conversion to
 * a record, and the reading of a record. Validation and the conversion to the device refuse ids,
 * PINs, modes and templates that do not fit, while a name is cut to its field and reading clamps
 * an oversized photo. Small builders set the header counts and fill the lists separately, so a
 * test can let the two disagree.
 */
#include "gateway/service/convert/user.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace relvane::gateway::service::convert {
namespace {

namespace data = proto::command::user::data;
using qnex::user::UserInfo;

// The counts go into the header and add no entries, so a count above zero mismatches until the
// matching Add helper has run. The keep argument becomes the update mask, whose keep flags let a
// count stand without its data.
UserInfo WithHdr(std::string id, int cards = 0, int fingers = 0, int faces = 0, std::uint32_t keep = 0) {
  UserInfo u;
  auto* h = u.mutable_hdr();
  h->set_id(std::move(id));
  h->set_numofcard(cards);
  h->set_numoffinger(fingers);
  h->set_numofface(faces);
  h->set_updatemask(keep);
  return u;
}
void AddCards(UserInfo& u, int n) {
  for (int i = 0; i < n; ++i) u.add_cards()->set_data("c");
}
// Two templates per finger is what validation asks for; other numbers serve the refused cases. The
// bytes are a run of 0x01 so that template data can be recognised if it turns up in the log.
void AddFingers(UserInfo& u, int n, int templates = 2) {
  for (int i = 0; i < n; ++i) {
    auto* f = u.add_fingers();
    for (int t = 0; t < templates; ++t) f->add_templates(std::string(5, '\x01'));
  }
}
// Bit 0x100 in the flag sends a face to the record's extended list instead of the plain one.
void AddFaces(UserInfo& u, int n, std::uint32_t flag = 0) {
  for (int i = 0; i < n; ++i) {
    auto* f = u.add_faces();
    f->set_flag(flag);
    f->add_templates("t");
  }
}

TEST(UserChecks, ValidateUser) {
  // The user comes from a function so that a case can fill its lists in several steps. The error
  // is compared whole, so the counts and sizes in it matter too.
  struct Case {
    const char* name;
    std::function<UserInfo()> user;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases{
      {"no header", [] { return UserInfo(); }, "User header should not be null"},
      {"plain user", [] { return WithHdr("a"); }, ""},
      {"finger count without fingers", [] { return WithHdr("a", 0, 2); }, "Invalid finger data a: 2 [0 fingers]"},
      {"kept fingers need none", [] { return WithHdr("a", 0, 2, 0, qnex::user::KEEP_USER_FINGER); }, ""},
      {"eleven fingers",
       [] {
         // Count and list agree on eleven, so the refusal comes from the limit of ten and not from
         // a mismatch.
         auto u = WithHdr("a", 0, 11);
         AddFingers(u, 11);
         return u;
       },
       "Too many fingers a: 11 > 10"},
      {"nine cards",
       [] {
         auto u = WithHdr("a", 9);
         AddCards(u, 9);
         return u;
       },
       "Too many cards a: 9 > 8"},
      {"two cards counted, three given",
       [] {
         // A count has to equal its list: three cards for a count of two are refused although both
         // numbers are within the limit of eight.
         auto u = WithHdr("a", 2);
         AddCards(u, 3);
         return u;
       },
       "Invalid card data a: 2"},
      {"negative card count", [] { return WithHdr("a", -1, 0, 0, qnex::user::KEEP_USER_CARD); },
       "Invalid card data a: -1"},
      {"nine cards under a keep flag",
       [] {
         // The keep flag does not lift the limit. Nine cards are too many even when the cards on
         // the device are to be kept.
         auto u = WithHdr("a", 1, 0, 0, qnex::user::KEEP_USER_CARD);
         AddCards(u, 9);
         return u;
       },
       "Too many cards a: 9 > 8"},
      {"six faces without a count",
       [] {
         // A count of 0 with six faces breaks two rules. The limit is the one reported, so it is
         // checked before count and list are compared.
         auto u = WithHdr("a");
         AddFaces(u, 6);
         return u;
       },
       "Too many faces a: 6 > 5"},
      {"face count mismatch", [] { return WithHdr("a", 0, 0, 1); }, "Invalid face data a: 1"},
      {"seventeen access groups",
       [] {
         auto u = WithHdr("a");
         for (int i = 0; i < 17; ++i) u.add_accessgroupids(i + 1);
         return u;
       },
       "Too many access groups a: 17 > 16"},
      {"seventeen job codes",
       [] {
         auto u = WithHdr("a");
         for (int i = 0; i < 17; ++i) u.add_jobcodes()->set_code(i);
         return u;
       },
       "Too many job codes a: 17 > 16"},
      {"a finger of one template, whatever the count says",
       [] {
         // Neither the keep flag nor the count of 0 spares this finger: what stands in the list is
         // checked.
         auto u = WithHdr("a", 0, 0, 0, qnex::user::KEEP_USER_FINGER);
         AddFingers(u, 1, 1);
         return u;
       },
       "There should be 2 templates per finger: 1 template of 5 bytes"},
      {"a face over its templates",
       [] {
         auto u = WithHdr("a", 0, 0, 1);
         AddFaces(u, 1, 0x100);
         // AddFaces has already added one template, so twenty IR templates make 21. Both kinds
         // share the limit of 20.
         for (int i = 0; i < 20; ++i) u.mutable_faces(0)->add_irtemplates("x");
         return u;
       },
       "Too many face templates: 21 > 20"},
      {"an id past its 32 bytes, cut it would name another user",
       [] { return WithHdr(std::string(32, 'A') + "-alice"); },
       "User ID is too long " + std::string(32, 'A') + "... (38 bytes): 38 > 32"},
      // An id is a key: its blanks are part of it, and count.
      {"an id of 32 bytes and surrounding spaces", [] { return WithHdr("  " + std::string(32, 'A') + " "); },
       "User ID is too long   " + std::string(30, 'A') + "... (35 bytes): 35 > 32"},
      {"an id of 30 bytes and surrounding spaces", [] { return WithHdr("  " + std::string(29, 'A') + " "); }, ""},
      {"an empty id", [] { return WithHdr(""); }, "User ID is empty"},
      {"an id of white space", [] { return WithHdr("\t\u3000"); }, "User ID is only white space: \"\t\u3000\""},
      {"a mode past its byte",
       [] {
         // 256 is 0x100, so cut to one byte it would reach the device as mode 0.
         auto u = WithHdr("a");
         u.mutable_setting()->set_cardauthmode(256);
         return u;
       },
       "Too large cardAuthMode: 256 > 255"},
      {"a finger of three templates",
       [] {
         // Three templates are as wrong as one. The error text gives their sizes and leaves out
         // their contents.
         auto u = WithHdr("a", 0, 1);
         AddFingers(u, 1, 3);
         return u;
       },
       "There should be 2 templates per finger: 3 templates of 5, 5 and 5 bytes"},
      {"a PIN past its 32 bytes",
       [] {
         auto u = WithHdr("a");
         u.set_pin(std::string(33, '9'));
         return u;
       },
       "PIN is too long: 33 > 32"},
      // A PIN is bytes, measured as they are: white space is no padding.
      {"a PIN of a blank and 32 letters",
       [] {
         auto u = WithHdr("a");
         // The blank counts: 1 + 32 = 33 bytes. Trimmed, the PIN would fit but would no longer be
         // the one that was given.
         u.set_pin(" " + std::string(32, 'p'));
         return u;
       },
       "PIN is too long: 33 > 32"},
      {"a PIN of 32 letters and a tab",
       [] {
         auto u = WithHdr("a");
         u.set_pin(std::string(32, 'p') + "\t");
         return u;
       },
       "PIN is too long: 33 > 32"},
      // The device reads an id up to its first zero byte: another user.
      {"a zero byte inside an id", [] { return WithHdr(std::string("u1\0intruder", 11)); },
       "User ID holds a zero byte: u1\\0intruder"},
      {"a photo over 16384 bytes",
       [] {
         auto u = WithHdr("a");
         u.set_photo(std::string(16385, 'p'));
         return u;
       },
       "Too large photo a: 16385 > 16384"},
  };
  // The capture has to exist before the first validateUser call, because the search after the loop
  // covers what the cases logged.
  test::LogCapture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = validateUser(c.user());
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
  // The finger templates above are runs of five 0x01 bytes, so two in a row would mean that
  // biometric data reached the log.
  EXPECT_EQ(logs.Text().find("\x01\x01"), std::string::npos) << "no template bytes in the log";
}

TEST(UserConvert, ToTheDevice) {
  // No setting: zero times, modes 255, level 0, extended modes 255.
  auto [s, ex] = *convertToVL2UserSetting(nullptr);
  EXPECT_EQ(s, (data::VL2UserSetting{0, 0, 255, 255, 255, 0}));
  EXPECT_EQ(ex, (data::VL2UserSettingEx{255, 255, 255, 255, {}}));
  qnex::user::UserSetting setting;
  // 0x102 is 258, and its low byte is 2. A cut would give a plausible mode, so the value has to be
  // refused.
  setting.set_biometricauthmode(0x102);
  setting.set_cardauthextmode(7);
  EXPECT_EQ(convertToVL2UserSetting(&setting).error().Text(), "Too large biometricAuthMode: 258 > 255");
  setting.set_biometricauthmode(2);
  std::tie(s, ex) = *convertToVL2UserSetting(&setting);
  // With a setting present, the ordinary modes left unset go out as 0, not as the 255 used when
  // there is no setting. Extended modes left unset still become 255, and the one that was set
  // keeps its 7.
  EXPECT_EQ(s, (data::VL2UserSetting{0, 0, 2, 0, 0, 0}));
  EXPECT_EQ(ex, (data::VL2UserSettingEx{255, 255, 7, 255, {}}));
  setting.set_idauthextmode(0x100);
  EXPECT_EQ(convertToVL2UserSetting(&setting).error().Text(), "Too large IDAuthExtMode: 256 > 255");

  // What its field cannot hold is refused, never cut.
  auto u = WithHdr(std::string(40, 'i'), 0, 1, 3);
  // From here one value is corrected at a time, so each call reaches the next refusal: id, update
  // mask, PIN, then template. The text shows the first 32 bytes of the id and its full length.
  EXPECT_EQ(convertToVL2Info(u).error().Text(), "User ID is too long " + std::string(32, 'i') + "... (40 bytes): 40 > 32");
  u.mutable_hdr()->set_id(std::string(32, 'i'));
  u.mutable_hdr()->set_updatemask(0x1FF);
  EXPECT_EQ(convertToVL2Info(u).error().Text(), "Too large updateMask: 511 > 255");
  u.mutable_hdr()->set_updatemask(0xFF);
  u.mutable_hdr()->set_authgroupid(0x01020304);
  u.set_pin(std::string(40, '9'));
  EXPECT_EQ(convertToVL2Info(u).error().Text(), "PIN is too long: 40 > 32");
  u.set_pin(std::string(32, '9'));
  u.set_photo("abc");
  u.add_cards()->set_data(std::string(10, '\x0C'));
  auto* f = u.add_fingers();
  f->add_templates(std::string(400, '\x11'));
  f->add_templates("b");
  EXPECT_EQ(convertToVL2Info(u).error().Text(), "Too large template: 400 > 384");
  // 384 bytes fill a template slot exactly; the check of index 383 below reads its last byte.
  f->set_templates(0, std::string(384, '\x11'));
  // One plain face and two flagged ones make up the header's count of 3. The record keeps them in
  // separate lists of 1 and 2.
  AddFaces(u, 1);
  AddFaces(u, 2, 0x100);
  u.add_jobcodes()->set_label("  shift  ");
  auto rr = convertToVL2Info(u);
  ASSERT_TRUE(rr.has_value()) << rr.error().Text();
  auto& r = *rr;
  EXPECT_EQ(r.Hdr.UserID.Text(), std::string(32, 'i'));
  EXPECT_EQ(r.Hdr.InfoMask, 0xFF);
  EXPECT_EQ(r.Hdr.AuthGroupID, 0x01020304u);
  // The message's header says 0 cards although one was added, so the 1 cannot come from the
  // header.
  EXPECT_EQ(r.Hdr.NumOfCard, 1) << "counts come from the lists";
  EXPECT_EQ(r.Hdr.NumOfFinger, 1);
  EXPECT_EQ(r.PIN, util::conv::Bytes(32, '9'));
  ASSERT_TRUE(r.Photo);
  EXPECT_EQ(r.Photo->Size, 3u);
  EXPECT_EQ(r.CardData[0].Data[9], 0x0C);
  // Index 10 is the first byte past the ten that were given; the rest of the card field is zero.
  EXPECT_EQ(r.CardData[0].Data[10], 0);
  EXPECT_EQ(r.FingerData[0].Data[0][383], 0x11);
  EXPECT_EQ(r.FingerData[0].Data[1][0], 'b');
  EXPECT_EQ(r.FaceData.size(), 1u);
  EXPECT_EQ(r.FaceExData.size(), 2u);
  ASSERT_TRUE(r.JobData);
  EXPECT_EQ(r.JobData->Jobs[0].Label.Text(), "shift");
  // The user carries no setting, yet the extended setting is there.
  ASSERT_TRUE(r.SettingEx);

  // The checking form builds neither faces nor photo.
  auto light = convertToVL2Info(u, Sections::kChecksOnly);
  // The same user holds three faces and a photo, so their absence below comes from the requested
  // sections and not from the input.
  ASSERT_TRUE(light.has_value());
  EXPECT_TRUE(light->FaceData.empty());
  EXPECT_TRUE(light->FaceExData.empty());
  EXPECT_FALSE(light->Photo);

  u.set_pin("123");
  auto r2 = convertToVL2Info(u);
  ASSERT_TRUE(r2.has_value());
  // A PIN shorter than its field is padded with zeros to 32 bytes.
  EXPECT_EQ(r2->PIN, util::conv::Bytes({'1', '2', '3', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                        0,   0,   0,   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // A PIN hash may hold white space and zero bytes: all 32 bytes go as given.
  const std::string hash = std::string(" \0\t", 3) + std::string(28, 'h') + " ";
  // 3 + 28 + 1 = 32 bytes, with a zero byte in second place. Trimming the ends or stopping at that
  // zero would change the hash, and the PIN would no longer match.
  u.set_pin(hash);
  EXPECT_EQ(convertToVL2Info(u)->PIN, util::conv::Bytes(hash.begin(), hash.end()));
  // A name is a label: what the device's 192 bytes hold of it.
  u.set_name("  " + std::string(191, 'n') + "\xC3\xA9  ");
  // Trimmed, the name has 191 letters and a two-byte character, 193 bytes in all. A cut at 192
  // would leave half of that character, so it is dropped whole and 191 bytes remain.
  EXPECT_EQ(convertToVL2Info(u)->Name, std::string(191, 'n'));
  u.set_name(std::string("Ann\0Bob", 7));
  // A zero byte ends a name, whereas in an id it is a reason for refusal.
  EXPECT_EQ(convertToVL2Info(u)->Name, "Ann");
  u.clear_pin();
  u.clear_photo();
  u.clear_jobcodes();
  // Parts missing from the message stay missing in the record: the PIN is empty, not 32 zeros, and
  // the photo and job pointers are null.
  auto r3 = convertToVL2Info(u);
  ASSERT_TRUE(r3.has_value());
  EXPECT_TRUE(r3->PIN.empty());
  EXPECT_FALSE(r3->Photo);
  EXPECT_FALSE(r3->JobData);
}

TEST(UserConvert, FromTheDevice) {
  data::VL2UserInfo r;
  r.Hdr.UserID.SetText("bob");
  r.Hdr.NumOfCard = 1;
  r.Hdr.InfoMask = 0x20;
  // The last number is the security level, read below as SECURITY_LEVEL_LOW.
  r.Setting = {1, 2, 3, 4, 5, 2};
  r.Photo = std::make_unique<data::VL2UserPhoto>();
  // The record claims more than the 16384 bytes a photo can have. Reading clamps the size, so it
  // does not run past the photo's data.
  r.Photo->Size = 20000;
  r.CardData.push_back({6, 4, {1, 2}});
  r.FingerData.emplace_back();
  r.FaceExData.emplace_back();
  r.FaceData.emplace_back();
  r.AccessGroupID = {9};
  auto u = convertFromVL2Info(r);
  EXPECT_EQ(u.hdr().id(), "bob");
  EXPECT_EQ(u.hdr().numofcard(), 1);
  EXPECT_EQ(u.hdr().updatemask(), 0x20u);
  EXPECT_EQ(u.setting().securitylevel(), qnex::user::SECURITY_LEVEL_LOW);
  EXPECT_EQ(u.setting().faceauthextmode(), 255u) << "no extended setting";
  EXPECT_EQ(u.setting().idauthextmode(), 255u);
  EXPECT_EQ(u.photo().size(), 16384u);
  ASSERT_EQ(u.cards_size(), 1);
  // Card data comes back at its full width of 32 bytes, including the zeros after the two bytes
  // set above.
  EXPECT_EQ(u.cards(0).data().size(), 32u);
  ASSERT_EQ(u.fingers_size(), 1);
  EXPECT_EQ(u.fingers(0).templates_size(), 2);
  EXPECT_EQ(u.fingers(0).templates(1).size(), 384u);
  ASSERT_EQ(u.faces_size(), 2);
  // Both face lists end up in one message list. Bit 0x100 in the flag tells them apart, and the
  // conversion to the device splits them by the same bit.
  EXPECT_EQ(u.faces(0).flag() & 0x100, 0u) << "plain faces first";
  EXPECT_EQ(u.faces(1).flag() & 0x100, 0x100u);
  EXPECT_EQ(u.accessgroupids(0), 9u);
  EXPECT_TRUE(u.pin().empty());
  EXPECT_TRUE(u.jobcodes().empty());
}

}  // namespace
}  // namespace relvane::gateway::service::convert
