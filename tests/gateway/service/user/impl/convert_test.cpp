/*
 * Checks how lists of per-user parts, such as cards, fingers, faces and access groups, are
 * validated and turned into device records. The validators refuse an empty list and one that gives
 * a user too many parts, naming that user. Conversion then makes records keyed by the exact user
 * ID, and it is there that bad or conflicting IDs are refused. Faces divide into plain and
 * extended records, and reading them back joins both into one list.
 */
#include "gateway/service/user/impl/convert.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace relvane::gateway::service::user::impl {
namespace {

TEST(UserChecks, PartLists) {
  Repeated<qnex::user::UserCard> cards;
  auto st = validateCards(cards);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "User cards should not be null");
  // Users u9 and u12 both exceed the limit of 8; the error must name u9, the first one met.
  for (int n : {3, 9, 12}) {
    auto* e = cards.Add();
    e->set_userid("u" + std::to_string(n));
    for (int i = 0; i < n; ++i) e->add_cards();
  }
  st = validateCards(cards);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Too many cards for u9: 9 > 8");

  Repeated<qnex::user::UserFinger> fingers;
  auto* f = fingers.Add();
  f->set_userid("x");
  // One template where two are needed; the error gives the count and the size, 3 bytes for "abc".
  f->add_fingers()->add_templates("abc");
  st = validateFingers(fingers);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "There should be 2 templates per finger: 1 template of 3 bytes");

  Repeated<qnex::user::UserAccessGroup> groups;
  auto* g = groups.Add();
  g->set_userid("y");
  // The same group 17 times is still too many: the limit counts entries, not distinct groups.
  for (int i = 0; i < 17; ++i) g->add_accessgroupids(1);
  st = validateAccessGroups(groups);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Too many access group for y: 17 > 16");

  EXPECT_EQ(validateFaces({}).error().Text(), "User faces should not be null");
  EXPECT_EQ(validateJobCodes({}).error().Text(), "User job codes should not be null");
  EXPECT_EQ(validateFingers({}).error().Text(), "User fingers should not be null");
  EXPECT_EQ(validateAccessGroups({}).error().Text(), "User access groups should not be null");
}

TEST(UserConvert, FacesByKind) {
  Repeated<qnex::user::UserFace> faces;
  auto* e = faces.Add();
  e->set_userid("carol");
  e->add_faces()->add_templates("p");
  auto* x = e->add_faces();
  // Flag bit 0x100 sends this face to the extended records; the face above lacks it and becomes a
  // plain one.
  x->set_flag(0x100);
  x->add_templates("v");
  x->add_irtemplates("i");
  faces.Add()->set_userid("nobody");  // no faces: no record
  auto records = convertToVL2UserFaces(faces);
  ASSERT_TRUE(records.has_value());
  auto& [plain, extended] = *records;
  ASSERT_EQ(plain.size(), 1u);
  ASSERT_EQ(extended.size(), 1u);
  EXPECT_EQ(plain[0].UserID, "carol");
  // Both kinds of template count together: one "v" and one "i" make 2.
  EXPECT_EQ(extended[0].FaceExData[0].NumOfTemplate, 2);
  // A user with both kinds of face comes back as two entries, since the two record lists are read
  // one after the other and not merged by ID.
  Repeated<qnex::user::UserFace> back;
  convertToUserFaces(plain, extended, &back);
  ASSERT_EQ(back.size(), 2) << "the user twice, plain faces first";
  EXPECT_EQ(back[0].faces(0).flag() & 0x100, 0u);
  EXPECT_EQ(back[1].faces(0).irtemplates_size(), 1);
}

// A record names its user by its id exactly; one user named twice
// with different parts is refused (the device would keep one of them), twice
// with the same part is one record.
TEST(UserConvert, OneRecordPerUserByItsExactID) {
  // Builds one list entry per pair, even when an ID repeats, which is how the conflicts below are
  // set up.
  auto groups = [](std::initializer_list<std::pair<std::string, std::uint32_t>> entries) {
    Repeated<qnex::user::UserAccessGroup> out;
    for (const auto& [id, group] : entries) {
      auto* g = out.Add();
      g->set_userid(id);
      g->add_accessgroupids(group);
    }
    return out;
  };
  // An id is a key: kept exactly, so "u1" and " u1\t" are two users.
  auto exact = convertToVL2UserAccessGroups(groups({{" u1\t", 1}, {"u1", 2}}));
  ASSERT_TRUE(exact) << exact.error().Text();
  EXPECT_EQ((*exact)[0].UserID, " u1\t");
  EXPECT_EQ((*exact)[1].UserID, "u1");
  struct Refused {
    Repeated<qnex::user::UserAccessGroup> list;
    const char* error;
  };
  // In the second case the ID ends in a space, which the error shows as it is, hence its two
  // spaces. The white space check reaches beyond ASCII, as the multi-byte character shows. The ID
  // with a zero byte is built with an explicit length of 5, because the literal alone would end at
  // "u1"; its error prints the byte as a backslash and a 0.
  for (const auto& r : std::vector<Refused>{
           {groups({{"u1", 1}, {"u1", 2}}), "User ID u1 is given twice"},
           {groups({{"u1 ", 1}, {"u1 ", 2}}), "User ID u1  is given twice"},
           {groups({{"", 1}}), "User ID is empty"},
           {groups({{" \t\xE3\x80\x80", 1}}), "User ID is only white space: \" \t\xE3\x80\x80\""},
           {groups({{std::string("u1\0zz", 5), 1}}), "User ID holds a zero byte: u1\\0zz"},
       }) {
    auto got = convertToVL2UserAccessGroups(r.list);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), r.error);
  }

  Repeated<qnex::user::UserCard> cards;
  // Cards follow the same rule as groups: two entries for u1 with different data conflict, and
  // they are not joined into one record with two cards.
  for (const char* data : {"a", "b"}) {
    auto* c = cards.Add();
    c->set_userid("u1");
    c->add_cards()->set_data(data);
  }
  EXPECT_EQ(convertToVL2UserCards(cards).error().Text(), "User ID u1 is given twice");
}

}  // namespace
}  // namespace relvane::gateway::service::user::impl
