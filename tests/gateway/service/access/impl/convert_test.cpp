// Access groups, levels and floor levels between the API and the records.

#include <gtest/gtest.h>

#include <string>

#include <google/protobuf/util/message_differencer.h>

#include "gateway/service/access/impl/convert.h"

namespace relvane::gateway::service::access::impl {
namespace {

using google::protobuf::util::MessageDifferencer;

// The same group is converted twice, first with too many ids and then cut to the limit, so the
// refusal can only come from the length of the list.
TEST(ConvertAccess, GroupsRefuseALongListAndTrimTheirName) {
  qnex::access::AccessGroup g;
  g.set_id(7);
  g.set_name("  Lobby  ");
  for (std::uint32_t i = 0; i < 130; ++i) g.add_levelids(i + 1);
  EXPECT_EQ(convertToVL2AccessGroup(g).error().Text(), "Too many access levels for the access group 7: 130 > 128");

  // Exactly 128 fit.
  g.mutable_levelids()->Truncate(128);
  auto rec = convertToVL2AccessGroup(g);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->NumAccessLevels, 128);
  // The ids were added as index plus one, so slot 127 holding 128 shows that the order is kept and
  // the last slot is used.
  EXPECT_EQ(rec->AccessLevels[127], 128u);
  // The length 6 is given so that the zero byte after "Lobby" is compared too: it shows that the
  // trailing blanks were cut before the name was stored.
  EXPECT_EQ(std::string(rec->Name.begin(), rec->Name.begin() + 6), std::string("Lobby\0", 6));
  auto back = convertToAccessGroup(*rec);
  EXPECT_EQ(back.name(), "Lobby");
  EXPECT_EQ(back.levelids_size(), 128);
}

TEST(ConvertAccess, LevelsAndFloorLevelsRoundTrip) {
  qnex::access::AccessLevel l;
  l.set_id(3);
  // Longer than the record's name field, so the name comes back as its first 144 characters:
  // unlike a long list, a long name is cut and not refused.
  l.set_name(std::string(200, 'n'));
  auto* ds = l.add_doorschedules();
  ds->set_doorid(11);
  ds->set_scheduleid(12);
  auto rec = convertToVL2AccessLevel(l);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->NumDoorSchedules, 1);
  auto back = convertToAccessLevel(*rec);
  EXPECT_EQ(back.name(), std::string(144, 'n'));
  // The cut name is the one expected difference. With the full name put back, the comparison of
  // whole messages covers the remaining fields.
  back.set_name(l.name());
  EXPECT_TRUE(MessageDifferencer::Equals(back, l));

  qnex::access::FloorLevel f;
  f.set_id(4);
  auto* fs = f.add_floorschedules();
  fs->set_liftid(2);
  fs->set_floorindex(65535);
  fs->set_scheduleid(9);
  auto frec = convertToVL2FloorLevel(f);
  ASSERT_TRUE(frec.has_value());
  EXPECT_EQ(frec->FloorSchedules[0].FloorIndex, 65535);
  EXPECT_EQ(convertToFloorLevel(*frec).floorschedules(0).floorindex(), 65535u);

  // Lists past the record's 128 entries are refused, not cut.
  for (int i = 0; i < 129; ++i) l.add_doorschedules();
  // One schedule was added above, so 129 more make 130.
  EXPECT_EQ(convertToVL2AccessLevel(l).error().Text(), "Too many schedules for the access level 3: 130 > 128");
  f.mutable_floorschedules()->Clear();
  for (int i = 0; i < 131; ++i) f.add_floorschedules();
  EXPECT_EQ(convertToVL2FloorLevel(f).error().Text(), "Too many schedules for the floor level 4: 131 > 128");
}

TEST(ConvertAccess, CountsFromTheDeviceStopAtTheCapacity) {
  data::VL2AccessGroup g;
  // Only the count is set. Reading stops at the 128 slots the record has, whatever number the
  // device reports.
  g.NumAccessLevels = 200;
  EXPECT_EQ(convertToAccessGroup(g).levelids_size(), 128);
  data::VL2AccessLevel l;
  l.NumDoorSchedules = 129;
  EXPECT_EQ(convertToAccessLevel(l).doorschedules_size(), 128);
  data::VL2FloorLevel f;
  f.NumFloorSchedules = 255;
  EXPECT_EQ(convertToFloorLevel(f).floorschedules_size(), 128);
  f.NumFloorSchedules = 0;
  EXPECT_EQ(convertToFloorLevel(f).floorschedules_size(), 0);
}

TEST(ConvertAccess, FloorIndexesBeyondTheRecordAreRefused) {
  google::protobuf::RepeatedPtrField<qnex::access::FloorLevel> levels;
  levels.Add()->add_floorschedules()->set_floorindex(65535);
  EXPECT_TRUE(CheckFloorLevels(levels).has_value());
  auto* second = levels.Add();
  // A first schedule left at its defaults puts the bad one at index 1, so the text has to name
  // both positions correctly.
  second->add_floorschedules();
  second->add_floorschedules()->set_floorindex(65536);
  auto st = CheckFloorLevels(levels);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "Too large levels[1].floorSchedules[1].floorIndex: 65536 > 65535");
  // Every entry is checked: none is dropped (a list past 128 is refused).
  second->mutable_floorschedules()->Clear();
  // These fill indexes 0 to 127, so the bad floor index sits at 128, past what a record could
  // hold, and must still be found.
  for (int i = 0; i < 128; ++i) second->add_floorschedules();
  second->add_floorschedules()->set_floorindex(70000);
  EXPECT_EQ(CheckFloorLevels(levels).error().Text(), "Too large levels[1].floorSchedules[128].floorIndex: 70000 > 65535");
}

}  // namespace
}  // namespace relvane::gateway::service::access::impl
