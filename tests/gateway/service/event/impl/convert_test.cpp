/*
 * Checks how raw device events become API messages and how API filters become device records. Ev
 * builds one event, and the event tests show that the code decides how the same entity bytes are
 * read: as an id, a user id, card data or a structured view. The filter tests go the other way and
 * expect exact values or a refusal with its full text, because a silently cut number would select
 * something else. Device records are handled leniently instead: an excessive count is clamped, and
 * bad text is dropped or replaced.
 */
#include "gateway/service/event/impl/convert.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace relvane::gateway::service::event::impl {
namespace {

// The fixed 7, 8 and 9 let the tests tell id, timestamp and device id apart. Entity bytes that are
// not listed stay 0, so {1} and {1, 0, 0, 0} give the same event; the list must fit into EntityID.
data::VL2Event Ev(std::uint16_t code, std::initializer_list<std::uint8_t> entity, std::uint8_t key = 0,
                  std::uint8_t flag = 0) {
  data::VL2Event e{.ID = 7, .Timestamp = 8, .DeviceID = 9, .Code = static_cast<data::EventCode>(code), .TNAKey = key,
                   .Flag = flag};
  std::size_t i = 0;
  for (auto b : entity) e.EntityID[i++] = b;
  return e;
}

TEST(ConvertToEventLog, FieldsByCode) {
  struct Case {
    const char* name;
    data::VL2Event in;
    std::uint32_t entity, eventCode, subCode;
    std::string user;
    std::size_t card;
    qnex::tna::Key key;
    // The two are independent: the 0x3201 row has flag 0 and still counts as changed, while the
    // 0x4504 row has flag 0x3 and yields just an image.
    bool changed, image;
  };
  // The code steers the reading. 0x1102 splits into 0x1100 and sub code 2, while 0x3201 stays
  // whole with sub code 0. Words are read lowest byte first, so FF 32 33 34 gives entity
  // 0x343332FF; those bytes are no valid text, so the user id stays empty and the number is
  // reported instead. With valid text the entity is 0.
  const Case cases[] = {
      {"door", Ev(0x5000, {1, 0, 0, 0}), 1, 0x5000, 0, "", 0, qnex::tna::UNSPECIFIED, false, false},
      {"user text", Ev(0x1000, {'1', '2', '3', '4'}), 0, 0x1000, 0, "1234", 0, qnex::tna::UNSPECIFIED, false, false},
      {"not text", Ev(0x1000, {0xFF, '2', '3', '4'}), 0x343332FF, 0x1000, 0, "", 0, qnex::tna::UNSPECIFIED, false,
       false},
      // Card bytes that are not text also give their first word as the entity.
      {"card", Ev(0x1102, {0xAA}), 0xAA, 0x1100, 2, "", 32, qnex::tna::UNSPECIFIED, false, false},
      {"card of zeros", Ev(0x1102, {}), 0, 0x1100, 2, "", 32, qnex::tna::UNSPECIFIED, false, false},
      {"whole code, key 1", Ev(0x3201, {}, 1), 0, 0x3201, 0, "", 0, qnex::tna::KEY_1, true, false},
      {"key 2 and an image", Ev(0x4504, {}, 2, 0x3), 0, 0x4500, 4, "", 0, qnex::tna::KEY_2, false, true},
      {"zone with text behind", Ev(0x6101, {5, 0, 0, 0, 'x'}), 5, 0x6100, 1, "", 0, qnex::tna::UNSPECIFIED, false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = ConvertToEventLog(c.in);
    EXPECT_EQ(m.id(), 7u);
    EXPECT_EQ(m.timestamp(), 8u);
    EXPECT_EQ(m.deviceid(), 9u);
    EXPECT_EQ(m.entityid(), c.entity);
    EXPECT_EQ(m.eventcode(), c.eventCode);
    EXPECT_EQ(m.subcode(), c.subCode);
    EXPECT_EQ(m.userid(), c.user);
    EXPECT_EQ(m.carddata().size(), c.card);
    EXPECT_EQ(m.tnakey(), c.key);
    EXPECT_EQ(m.changedondevice(), c.changed);
    EXPECT_EQ(m.hasimage(), c.image);
    EXPECT_EQ(m.temperature(), 0u);
    EXPECT_FALSE(m.has_inputinfo() || m.has_alarmzoneinfo() || m.has_interlockzoneinfo());
  }
}

TEST(ConvertToEventLog, ViewsAndTemperature) {
  // Four different bytes pin the byte order: 44 43 42 41 must read as 0x41424344.
  auto in = ConvertToEventLog(Ev(0x4600, {0x44, 0x43, 0x42, 0x41, 3, 0, 2}));
  ASSERT_TRUE(in.has_inputinfo());
  EXPECT_EQ(in.inputinfo().iodeviceid(), 0x41424344u);
  EXPECT_EQ(in.inputinfo().port(), 3u);
  EXPECT_EQ(in.inputinfo().value(), qnex::event::SUPERVISED_SHORT);

  // Three 32-bit words are followed by a port in the last two bytes. The first word serves twice,
  // as the entity id and as the zone id.
  auto zone = ConvertToEventLog(Ev(0x9300, {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0}));
  ASSERT_TRUE(zone.has_alarmzoneinfo());
  EXPECT_EQ(zone.entityid(), 1u);
  EXPECT_EQ(zone.alarmzoneinfo().zoneid(), 1u);
  EXPECT_EQ(zone.alarmzoneinfo().doorid(), 2u);
  EXPECT_EQ(zone.alarmzoneinfo().iodeviceid(), 3u);
  EXPECT_EQ(zone.alarmzoneinfo().port(), 4u);

  // The words after the zone id are 3, 0 and 7. The zero slot is skipped and does not end the
  // list, so door 7 is still found.
  auto lock = ConvertToEventLog(Ev(0xA000, {6, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0}));
  ASSERT_TRUE(lock.has_interlockzoneinfo());
  EXPECT_EQ(lock.interlockzoneinfo().zoneid(), 6u);
  EXPECT_EQ(std::vector<std::uint32_t>(lock.interlockzoneinfo().doorids().begin(),
                                       lock.interlockzoneinfo().doorids().end()),
            (std::vector<std::uint32_t>{3, 7}));

  data::VL2EventWithTemperature t{Ev(0x1D00, {}), 365};
  EXPECT_EQ(ConvertToEventLogWithTemperature(t).temperature(), 365u);
  // A plain event carries none of the optional parts on the wire.
  qnex::event::EventLog bare;
  // Comparing serialized bytes catches a part that was set but left empty, which the getters would
  // report with the same defaults as an absent one.
  bare.set_id(7), bare.set_timestamp(8), bare.set_deviceid(9), bare.set_eventcode(0x1000);
  EXPECT_EQ(ConvertToEventLog(Ev(0x1000, {})).SerializeAsString(), bare.SerializeAsString());
}

TEST(ConvertToVL2EventFilter, WholeAndExactOrRefused) {
  // One filter is reused throughout, so a field that was refused gets a valid value before the
  // next one is broken; otherwise the earlier error would show again. The first values are the
  // largest that fit: 32 bytes, 0xFFFF and 0xFF.
  qnex::event::EventFilter f;
  f.set_userid(std::string(32, 'u'));
  f.set_starttime(1);
  f.set_endtime(2);
  f.set_eventcode(0xFFFF);
  f.set_tnakey(static_cast<qnex::tna::Key>(0xFF));
  auto r = *ConvertToVL2EventFilter(f);
  EXPECT_EQ(r.UserID.Text(), std::string(32, 'u'));
  EXPECT_EQ(r.Start, 1u);
  EXPECT_EQ(r.End, 2u);
  EXPECT_EQ(data::Value(r.Code), 0xFFFF);
  EXPECT_EQ(r.TNAKey, 0xFF);
  // A user id names one user exactly: its blanks are part of it.
  f.set_userid(" ab ");
  EXPECT_EQ(ConvertToVL2EventFilter(f)->UserID.Held(), " ab ");
  // No user id is no user condition; a blank one is refused, never taken as none.
  f.set_userid("");
  EXPECT_EQ(ConvertToVL2EventFilter(f)->UserID, data::VL2UserID{});
  f.set_userid(" \t ");
  EXPECT_EQ(ConvertToVL2EventFilter(f).error().Text(), "User ID is only white space: \" \t \"");
  // Trimmed, this id would fit in 32 bytes, but the blanks count: 2 + 32 + 1 = 35. The message
  // quotes the first 32 bytes, hence two blanks and 30 letters.
  f.set_userid("  " + std::string(32, 'u') + " ");
  EXPECT_EQ(ConvertToVL2EventFilter(f).error().Text(),
            "User ID is too long   " + std::string(30, 'u') + "... (35 bytes): 35 > 32");

  // A cut user or code would search for another one.
  f.set_userid(std::string(40, 'u'));
  EXPECT_EQ(ConvertToVL2EventFilter(f).error().Text(), "User ID is too long " + std::string(32, 'u') + "... (40 bytes): 40 > 32");
  f.set_userid("ab");
  // Cut to 16 bits this would become 0x2345, a different event code.
  f.set_eventcode(0x12345);
  EXPECT_EQ(ConvertToVL2EventFilter(f).error().Text(), "Too large eventCode: 74565 > 65535");
  f.set_eventcode(0x1000);
  f.set_tnakey(static_cast<qnex::tna::Key>(0x1FF));
  EXPECT_EQ(ConvertToVL2EventFilter(f).error().Text(), "Too large TNAKey: 511 > 255");
}

TEST(ImageFilters, LimitsAndCodes) {
  ImageFilters filters;
  for (int i = 0; i < 32; ++i) filters.Add()->set_eventcode(0x1234);
  EXPECT_TRUE(validateImageFilter(filters));
  // The 33rd filter is empty, and it still counts towards the limit.
  filters.Add();
  auto st = validateImageFilter(filters);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Too many event filters: 33 > 32");

  ImageFilters two;
  auto* a = two.Add();
  a->set_eventcode(0x1234);
  a->set_scheduleid(9);
  // The record keeps the high byte of a code, so 0x50FF is stored as 0x50.
  two.Add()->set_eventcode(0x50FF);
  auto rec = *ConvertToVL2EventConfig(two);
  EXPECT_EQ(rec.NumImageEventFilter, 2u);
  EXPECT_EQ(rec.ImageEventFilter[0].MainEventCode, 0x12);
  EXPECT_EQ(rec.ImageEventFilter[0].ScheduleID, 9u);
  EXPECT_EQ(rec.ImageEventFilter[1].MainEventCode, 0x50);
  EXPECT_EQ(rec.ImageEventFilter[2], data::VL2ImageEventFilter{});
  EXPECT_EQ(ConvertToVL2EventConfig({})->NumImageEventFilter, 0u);
  // The high part of 0x10000 is 0x100, which a byte would hold as 0, so the code is refused.
  two.Add()->set_eventcode(0x10000);
  EXPECT_EQ(ConvertToVL2EventConfig(two).error().Text(), "Too large eventCode: 65536 > 65535");
  // The conversion checks the count itself and does not rely on validateImageFilter having run.
  EXPECT_EQ(ConvertToVL2EventConfig(filters).error().Text(), "Too many event filters: 33 > 32");

  ImageFilters back;
  ConvertToImageFilters(rec, &back);
  ASSERT_EQ(back.size(), 2);
  // The low byte is lost on the way to the device: 0x1234 comes back as 0x1200.
  EXPECT_EQ(back[0].eventcode(), 0x1200u);
  EXPECT_EQ(back[1].eventcode(), 0x5000u);
  rec.NumImageEventFilter = 1000;  // a device that claims more than it holds
  back.Clear();
  ConvertToImageFilters(rec, &back);
  // The count is clamped to the 32 slots, and the zeroed slots within it are listed too.
  EXPECT_EQ(back.size(), 32);
}

TEST(ConvertToImageEvent, FieldsAndText) {
  data::VL2ImageEvent e{.ID = 1, .Timestamp = 2, .DeviceID = 3, .Code = static_cast<data::EventCode>(0x3202),
                        .Image = {1, 2, 3}};
  e.UserID[0] = 'a';
  // ConvertToEventLog leaves the user id empty for such bytes; here the readable part is kept and
  // the bad byte becomes the three-byte replacement character.
  e.UserID[1] = 0xFF;  // not UTF-8: the text field gets a replacement
  auto m = convertToImageEvent(e);
  EXPECT_EQ(m.id(), 1u);
  EXPECT_EQ(m.timestamp(), 2u);
  EXPECT_EQ(m.deviceid(), 3u);
  EXPECT_EQ(m.eventcode(), 0x3202u);
  EXPECT_EQ(m.subcode(), 0u);
  EXPECT_EQ(m.userid(), "a\xEF\xBF\xBD");
  EXPECT_EQ(m.jpgimage(), std::string("\x01\x02\x03"));
}

}  // namespace
}  // namespace relvane::gateway::service::event::impl
