/*
 * Checks the time and attendance conversions: settings in both directions, log entries from record
 * to message, and the single key byte. Settings live in one record with a main part for mode, key
 * and schedules and an extra part for the labels. Numbers and list lengths that exceed the record
 * are refused with an error, whereas a label that is too long is cut. Both kinds of log entry are
 * fed the same event codes and must split them alike.
 */
#include "gateway/service/tna/impl/convert.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace relvane::gateway::service::tna::impl {
namespace {

TEST(TNAConfigConversion, RecordToMessage) {
  data::VL2TNAConfig rec;
  rec.TNAInfo.TNAMode = 3;
  rec.TNAInfo.TNAKey = 17;  // above the keys: passes as its number
  rec.TNAInfo.TNARequired = 2;
  rec.TNAInfo.TNASchedule[0] = 5;
  // 48 characters fill a label completely, and they must come back without losing the last one.
  rec.TNAExtInfo.TNALabel[1].SetText(std::string(48, 'x'));
  auto m = convertToTNAConfig(rec);
  EXPECT_EQ(m.mode(), qnex::tna::LAST_CHOICE);
  EXPECT_EQ(static_cast<int>(m.key()), 17);
  EXPECT_FALSE(m.isrequired()) << "only 1 is required";
  // The fixed arrays are returned whole, unused slots included, so a message read from a record
  // has 16 schedules and 16 labels even if few were set.
  ASSERT_EQ(m.schedules_size(), 16);
  ASSERT_EQ(m.labels_size(), 16);
  EXPECT_EQ(m.schedules(0), 5u);
  EXPECT_EQ(m.schedules(15), 0u);
  EXPECT_EQ(m.labels(0), "");
  EXPECT_EQ(m.labels(1), std::string(48, 'x'));
  rec.TNAInfo.TNARequired = 1;
  EXPECT_TRUE(convertToTNAConfig(rec).isrequired());
}

TEST(TNAConfigConversion, MessageToRecord) {
  qnex::tna::TNAConfig m;
  // The largest mode a byte holds goes through although the message enum is given it by a cast;
  // 257 is refused below.
  m.set_mode(static_cast<qnex::tna::Mode>(255));
  m.set_key(qnex::tna::MAX_TNA_KEYS);
  m.set_isrequired(true);
  for (std::uint32_t i = 1; i <= 16; ++i) m.add_schedules(i);
  // Labels are trimmed at both ends, and one of 60 characters keeps its first 48. Neither is an
  // error.
  m.add_labels(" Lunch ");
  m.add_labels(std::string(60, 'y'));
  auto r = *convertToVL2TNAConfig(m);
  EXPECT_EQ(r.TNAInfo.TNAMode, 255);
  EXPECT_EQ(r.TNAInfo.TNAKey, 16);
  EXPECT_EQ(r.TNAInfo.TNARequired, 1);
  EXPECT_EQ(r.TNAInfo.TNASchedule[15], 16u);
  EXPECT_EQ(r.TNAExtInfo.TNALabel[0].Text(), "Lunch");
  EXPECT_EQ(r.TNAExtInfo.TNALabel[1].Text(), std::string(48, 'y'));
  EXPECT_EQ(r.TNAExtInfo.TNALabel[2].Text(), "");

  qnex::tna::TNAConfig few;
  for (std::uint32_t s : {1u, 2u, 3u}) few.add_schedules(s);
  auto r2 = *convertToVL2TNAConfig(few);
  EXPECT_EQ(r2.TNAInfo.TNASchedule[2], 3u);
  EXPECT_EQ(r2.TNAInfo.TNASchedule[3], 0u);
  // The encoded size is pinned at 900 bytes though just three schedules are set.
  EXPECT_EQ(util::record::Encode(r2).size(), 900u);
  data::VL2TNAConfig zero;
  // With the three schedules copied over, any other difference from a default record is a stray
  // write.
  zero.TNAInfo.TNASchedule = r2.TNAInfo.TNASchedule;
  EXPECT_EQ(r2, zero) << "everything else is zero";

  // What the record cannot hold is refused, not cut.
  struct Case {
    void (*set)(qnex::tna::TNAConfig&);
    std::string error;
  };
  // Cut to a byte, mode 257 would pass as 1 and key 256 as 0, both ordinary values, so the range
  // check must come before the narrowing.
  for (const auto& [set, error] : std::initializer_list<Case>{
           {[](auto& c) { c.set_mode(static_cast<qnex::tna::Mode>(257)); }, "Too large mode: 257 > 255"},
           {[](auto& c) { c.set_key(static_cast<qnex::tna::Key>(256)); }, "Too large key: 256 > 255"},
           {[](auto& c) { for (std::uint32_t i = 0; i < 20; ++i) c.add_schedules(i); }, "Too many schedules: 20 > 16"},
           {[](auto& c) { for (int i = 0; i < 17; ++i) c.add_labels("l"); }, "Too many labels: 17 > 16"},
       }) {
    qnex::tna::TNAConfig c;
    set(c);
    auto rec = convertToVL2TNAConfig(c);
    ASSERT_FALSE(rec.has_value()) << error;
    EXPECT_EQ(rec.error().Text(), error);
  }
}

TEST(TNALogConversion, CodeSplitAndFields) {
  struct Case {
    std::uint16_t code;
    std::uint32_t eventCode, subCode;
  };
  // 0x4503 is kept whole with sub code 0, but 0x4504 splits into 0x4500 and 4, and 0x1102 into
  // 0x1100 and 2. Masking the low byte alone would get the first one wrong.
  for (auto c : {Case{0x4503, 0x4503, 0}, Case{0x4504, 0x4500, 4}, Case{0x1102, 0x1100, 2}}) {
    data::VL2TNAEvent e{.ID = 1, .Timestamp = 2, .DeviceID = 3, .Code = static_cast<data::EventCode>(c.code),
                        .TNAKey = 5};
    e.UserID.SetText("u9");
    auto m = convertToTNAEvent(e);
    EXPECT_EQ(m.eventcode(), c.eventCode) << c.code;
    EXPECT_EQ(m.subcode(), c.subCode) << c.code;
    EXPECT_EQ(m.userid(), "u9");
    EXPECT_EQ(m.tnakey(), qnex::tna::KEY_5);
    data::VL2JobCodeEvent j{.ID = 1, .Timestamp = 2, .DeviceID = 3, .Code = e.Code, .JobCode = 77};
    auto jm = convertToJobCodeEvent(j);
    EXPECT_EQ(jm.eventcode(), c.eventCode);
    EXPECT_EQ(jm.subcode(), c.subCode);
    EXPECT_EQ(jm.jobcode(), 77u);
    EXPECT_EQ(jm.timestamp(), 2u);
  }
}

TEST(TNAKeyConversion, ByteAndEnumeration) {
  EXPECT_EQ(ConvertToKey(16), qnex::tna::KEY_16);
  // This direction narrows an enum to a byte and can fail, so it returns a result with an error;
  // the byte to enum direction returns the key itself.
  EXPECT_EQ(ConvertToTNAKey(qnex::tna::MAX_TNA_KEYS), 16);
  EXPECT_EQ(ConvertToTNAKey(static_cast<qnex::tna::Key>(256)).error().Text(), "Too large key: 256 > 255");
}

}  // namespace
}  // namespace relvane::gateway::service::tna::impl
