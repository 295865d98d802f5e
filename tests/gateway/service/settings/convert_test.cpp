// Conversions and validation of the device settings services: what a
// request becomes on the device and what a device record reads as.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "gateway/service/auth/impl/convert.h"
#include "gateway/service/auth/impl/convert_operator.h"
#include "gateway/service/display/impl/convert.h"
#include "gateway/service/system/impl/convert.h"
#include "gateway/service/time/impl/convert.h"

namespace relvane::gateway::service {
namespace {

namespace data = proto::command::config::data;
using util::record::FixedText;

// Takes modes as plain integers and casts them, so a test can put numbers into the message that
// the enum has no name for, or that no slot exists for, such as -1 and 128.
qnex::auth::AuthConfig AuthWith(std::vector<std::pair<int, std::uint32_t>> schedules) {
  qnex::auth::AuthConfig c;
  for (auto [mode, id] : schedules) {
    auto* s = c.add_authschedules();
    s->set_mode(static_cast<qnex::auth::AuthMode>(mode));
    s->set_scheduleid(id);
  }
  return c;
}

TEST(AuthConvert, SchedulesGoToTheSlotsOfTheirForm) {
  // 3 and 10 are plain modes, 11 and 100 extended; the later of two entries
  // for mode 3 wins.
  const auto c = AuthWith({{3, 7}, {3, 8}, {10, 1}, {11, 5}, {100, 9}, {0, 0}});
  const auto plain = *auth::impl::convertToVL2AuthConfig(c);
  // The slot index is the mode number, so 11 slots cover modes 0 to 10. Modes 11 and 100 from the
  // same message leave no trace here and cause no error, because the extended record takes them.
  std::array<std::uint32_t, 11> wantPlain{};
  wantPlain[3] = 8;
  wantPlain[10] = 1;
  EXPECT_EQ(plain.AuthSchedules, wantPlain);

  const auto ex = *auth::impl::convertToVL2AuthConfigEx(c);
  // The extended array is indexed by the full mode number too, so 11 goes to slot 11, not to slot
  // 0. Slots 0 to 10 stay zero even though modes 3 and 10 were given.
  std::array<std::uint32_t, 128> wantEx{};
  wantEx[11] = 5;
  wantEx[100] = 9;
  EXPECT_EQ(ex.ExtAuthSchedules, wantEx);

  // Read back: the zero slot is absent, mode 100 keeps its number.
  const auto back = auth::impl::convertFromVL2AuthConfigEx(ex);
  // Slots are read in index order, so mode 11 comes before mode 100. A schedule ID of 0 means that
  // the slot is unused.
  ASSERT_EQ(back.authschedules_size(), 2);
  EXPECT_EQ(back.authschedules(0).mode(), qnex::auth::AUTH_EXT_MODE_FACE_ONLY);
  EXPECT_EQ(static_cast<int>(back.authschedules(1).mode()), 100);
  EXPECT_EQ(back.authschedules(1).scheduleid(), 9u);
  const auto backPlain = auth::impl::convertFromVL2AuthConfig(plain);
  // The message had three entries for modes 3 and 10, but two come back: the duplicate for mode 3
  // was merged into its slot when written.
  ASSERT_EQ(backPlain.authschedules_size(), 2);
  EXPECT_EQ(backPlain.authschedules(0).mode(), qnex::auth::AUTH_MODE_CARD_BIOMETRIC);
  EXPECT_EQ(backPlain.authschedules(0).scheduleid(), 8u);

  // A mode that neither record has a slot for is refused, not dropped.
  for (auto [mode, error] : {std::pair{128, "Too large mode: 128 > 127"}, std::pair{-1, "Too small mode: -1 < 0"}}) {
    // A valid entry comes first, so the refusal must come from looking at each entry and not just
    // the first. The one-record conversion and the one that builds both records must agree on the
    // text.
    const auto bad = AuthWith({{3, 7}, {mode, 2}});
    EXPECT_EQ(auth::impl::convertToVL2AuthConfig(bad).error().Text(), error);
    EXPECT_EQ(auth::impl::convertToVL2AuthRecords(bad).error().Text(), error);
  }
}

TEST(AuthConvert, NumbersWholeOrRefusedAndFlagsReadOnlyFromOne) {
  qnex::auth::AuthConfig c;
  // 255 is the largest value this field takes, and the 0 below is the smallest. Both must arrive
  // unchanged.
  c.set_matchtimeout(255);
  c.set_authtimeout(0);
  c.set_useglobalapb(true);
  c.set_facedetectionlevel(static_cast<qnex::auth::FaceDetectionLevel>(2));
  auto* op = c.add_operators();
  // The spaces around the ID are there to be trimmed; the record must hold just the four letters.
  op->set_userid("  boss  ");
  op->set_level(static_cast<qnex::auth::OperatorLevel>(7));
  const auto rec = *auth::impl::convertToVL2AuthConfig(c);
  EXPECT_EQ(rec.MatchTimeout, 255);
  EXPECT_EQ(rec.AuthTimeout, 0);  // no default filled in
  EXPECT_EQ(rec.UseGlobalAPB, 1);
  EXPECT_EQ(rec.FaceDetectionLevel, 2);
  // Each lambda spoils one field of a config that is otherwise valid. Several values would look
  // harmless if cut to a byte: 256 becomes 0, 258 becomes 2 and 300 becomes 44.
  for (auto [set, error] : std::initializer_list<std::pair<void (*)(qnex::auth::AuthConfig&), const char*>>{
           {[](auto& a) { a.set_matchtimeout(300); }, "Too large matchTimeout: 300 > 255"},
           {[](auto& a) { a.set_authtimeout(256); }, "Too large authTimeout: 256 > 255"},
           {[](auto& a) { a.set_facedetectionlevel(static_cast<qnex::auth::FaceDetectionLevel>(258)); },
            "Too large faceDetectionLevel: 258 > 255"},
           {[](auto& a) { a.set_globalapbfailaction(static_cast<qnex::auth::GlobalAPBFailActionType>(256)); },
            "Too large globalAPBFailAction: 256 > 255"},
           {[](auto& a) { a.mutable_operators(0)->set_level(static_cast<qnex::auth::OperatorLevel>(256)); },
            "Too large level: 256 > 255"},
       }) {
    // Works on a fresh copy, so one case's bad value cannot cause the refusal expected of the
    // next.
    auto bad = c;
    set(bad);
    EXPECT_EQ(auth::impl::convertToVL2AuthRecords(bad).error().Text(), error);
  }
  EXPECT_EQ(rec.NumOperators, 1);
  // The comparison covers the whole fixed-width field, including the zero padding after "boss".
  EXPECT_EQ(rec.Operators[0], (data::VL2Operator{FixedText<32>::Of("boss"), 7}));

  data::VL2AuthConfig dev;
  // Flags read as true for 1 and nothing else is taken as true here: 2 gives false, while the 1 in
  // the next field gives true.
  dev.UseGlobalAPB = 2;
  dev.UseFullAccess = 1;
  dev.NumOperators = 12;  // more than the record holds
  // All 32 bytes are used, so there is no zero to end the text. The read must stop at the field's
  // width and still return the full ID, and the claimed 12 operators must shrink to the 10 that
  // exist.
  for (auto& o : dev.Operators) o = data::VL2Operator{FixedText<32>::Of(std::string(32, 'x')), 1};
  const auto read = auth::impl::convertFromVL2AuthConfig(dev);
  EXPECT_FALSE(read.useglobalapb());
  EXPECT_TRUE(read.usefullaccess());
  ASSERT_EQ(read.operators_size(), 10);
  EXPECT_EQ(read.operators(9).userid(), std::string(32, 'x'));
}

TEST(AuthConvert, ValidationRefusesWhatTheRecordCannotHold) {
  // Ten operators are the most the record holds. The other configs are copies of this one with a
  // single change, so each refusal has one possible cause.
  qnex::auth::AuthConfig ten;
  for (int i = 0; i < 10; ++i) ten.add_operators()->set_userid("u" + std::to_string(i));
  auto eleven = ten;
  eleven.add_operators()->set_userid("u10");
  auto longID = ten;
  longID.mutable_operators(4)->set_userid(std::string(33, 'a'));
  auto paddedID = ten;
  // 2 + 32 + 1 = 35 bytes as given, but 32 after trimming. The length must be measured on the
  // trimmed ID, or a valid one would be refused.
  paddedID.mutable_operators(4)->set_userid("  " + std::string(32, 'a') + " ");

  struct Case {
    std::string name;
    const qnex::auth::AuthConfig* config;
    std::string error;  // empty: accepted
  } cases[] = {
      {"no config", nullptr, "Auth config should not be null"},
      {"ten operators", &ten, ""},
      {"eleven operators", &eleven, "Too many operators: 11 > 10"},
      {"an id of 33 bytes", &longID, "Operator ID is too long: 33 > 32"},
      {"32 bytes once trimmed", &paddedID, ""},
  };
  for (const auto& c : cases) {
    auto st = auth::impl::validateAuthConfig(c.config);
    // Success is turned into an empty string, so accepted and refused cases share one comparison,
    // and an unexpected refusal prints its text.
    EXPECT_EQ(st ? std::string() : st.error().Text(), c.error) << c.name;
  }
}

TEST(SystemConvert, BothWays) {
  qnex::system::SystemConfig c;
  // The offset is signed; a zone west of UTC must keep its minus sign in both directions.
  c.set_timezone(-3600);
  c.set_islocked(true);
  c.set_camerafrequency(static_cast<qnex::system::CameraFrequency>(7));
  c.set_usecardoperationmask(0xFFFFFFFF);
  const auto rec = *system::impl::convertToVL2SystemConfig(c);
  // Starts from a default record, so the comparison also proves that the fields the message left
  // unset are written with their defaults.
  data::VL2SystemConfig want;
  want.TimeZone = -3600;
  want.DeviceLocked = 1;
  want.CameraFrequency = 7;
  want.UseCardOperationMask = 0xFFFFFFFF;
  EXPECT_EQ(rec, want);
  // Enums in a message are signed integers, so a negative one can arrive. It has to be refused,
  // since -1 cut to a byte would be 255.
  c.set_camerafrequency(static_cast<qnex::system::CameraFrequency>(-1));
  EXPECT_EQ(system::impl::convertToVL2SystemConfig(c).error().Text(), "Too small cameraFrequency: -1 < 0");

  data::VL2SystemConfig dev = want;
  dev.DeviceLocked = 2;  // only 1 reads as true
  dev.SyncTime = 1;
  dev.ServerSync = 1;
  const auto read = system::impl::convertToSystemConfig(dev);
  EXPECT_FALSE(read.islocked());
  EXPECT_TRUE(read.synctime());
  EXPECT_EQ(read.timezone(), -3600);
  EXPECT_EQ(static_cast<int>(read.camerafrequency()), 7);
  EXPECT_EQ(read.usecardoperationmask(), 0xFFFFFFFFu);
}

// A default message has a message time-out of 0, which validation refuses. The tests therefore
// start from this config, which sets it to 500, the lowest value accepted.
qnex::display::DisplayConfig ValidDisplay() {
  qnex::display::DisplayConfig c;
  c.set_msgtimeout(500);
  return c;
}

TEST(DisplayConvert, ValidationLimitsInOrder) {
  // The cases stand on each limit and one step past it. The last one breaks two rules at once to
  // fix the order: volume is reported before the message time-out.
  struct Case {
    std::string name;
    void (*change)(qnex::display::DisplayConfig&);
    std::string error;
  } cases[] = {
      {"lowest message time-out", [](auto&) {}, ""},
      {"limits", [](auto& c) { c.set_volume(100), c.set_menutimeout(255), c.set_msgtimeout(5000); }, ""},
      {"volume 101", [](auto& c) { c.set_volume(101); }, "Max volume is 100: 101"},
      {"menu 256", [](auto& c) { c.set_menutimeout(256); }, "Max menu time is 255 sec: 256"},
      {"message 499", [](auto& c) { c.set_msgtimeout(499); },
       "Message timeout should be between 500 ms and 5000ms: 499"},
      {"message 5001", [](auto& c) { c.set_msgtimeout(5001); },
       "Message timeout should be between 500 ms and 5000ms: 5001"},
      {"message unset", [](auto& c) { c.set_msgtimeout(0); },
       "Message timeout should be between 500 ms and 5000ms: 0"},
      {"volume checked first", [](auto& c) { c.set_volume(101), c.set_msgtimeout(0); }, "Max volume is 100: 101"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so the change under test is the sole difference from a valid
    // config.
    auto config = ValidDisplay();
    c.change(config);
    auto st = display::impl::validateDisplayConfig(&config);
    EXPECT_EQ(st ? std::string() : st.error().Text(), c.error) << c.name;
  }
  auto st = display::impl::validateDisplayConfig(nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Display config should not be null");
}

TEST(DisplayConvert, ValuesWholeOrRefusedAndFlagsReadOnlyFromOne) {
  auto c = ValidDisplay();
  // 65535 and 255 are the largest values their fields take, so they show that the range checks do
  // not refuse the limit itself.
  c.set_backlighttimeout(65535);
  c.set_background(static_cast<qnex::display::BackgroundType>(255));
  c.set_usescreensaver(true);
  const auto rec = *display::impl::convertToVL2DisplayConfig(c);
  EXPECT_EQ(rec.BacklightTimeout, 65535);
  EXPECT_EQ(rec.Background, 255);
  EXPECT_EQ(rec.UseScreenSaver, 1);
  auto bad = c;
  // Cut to 16 bits, 70000 would be 4464, a believable time-out that nobody asked for.
  bad.set_backlighttimeout(70000);
  EXPECT_EQ(display::impl::convertToVL2DisplayConfig(bad).error().Text(), "Too large backlightTimeout: 70000 > 65535");
  // Reset from the valid config first; otherwise the time-out of 70000 would still be there and
  // could be refused in place of the background.
  bad = c;
  bad.set_background(static_cast<qnex::display::BackgroundType>(257));
  EXPECT_EQ(display::impl::convertToVL2DisplayConfig(bad).error().Text(), "Too large background: 257 > 255");

  data::VL2DisplayConfig dev = rec;
  dev.UseVoice = 2;
  // The message has no field for this value, so it is lost on the way through. The last
  // expectation below shows what writing the read config back does to it.
  dev.HomeFormation = 9;
  const auto read = display::impl::convertToDisplayConfig(dev);
  EXPECT_FALSE(read.usevoice());
  EXPECT_TRUE(read.usescreensaver());
  EXPECT_EQ(read.backlighttimeout(), 65535u);
  // What the message does not carry is written as zeros.
  EXPECT_EQ(display::impl::convertToVL2DisplayConfig(read)->HomeFormation, 0);
}

// Gives both times, since a schedule lacking either is refused. The ordinal is an int so that
// numbers outside the enum can be passed, and the end hour of 24 checks that it is carried over as
// it stands.
qnex::time::DSTSchedule Schedule(std::uint32_t year, int ordinal, std::int32_t offset) {
  qnex::time::DSTSchedule s;
  s.mutable_starttime()->set_year(year);
  s.mutable_starttime()->set_ordinal(static_cast<qnex::time::Ordinal>(ordinal));
  s.mutable_starttime()->set_month(qnex::time::MONTH_MARCH);
  s.mutable_endtime()->set_hour(24);
  s.set_timeoffset(offset);
  return s;
}

TEST(DSTConvert, ValidationRefusesWhatTheRecordCannotHold) {
  qnex::time::DSTConfig two;
  *two.add_schedules() = Schedule(2024, -1, 3600);
  *two.add_schedules() = Schedule(2025, 0, 10800);
  // Two schedules are the limit, so this copy is the smallest list that is too long.
  auto three = two;
  *three.add_schedules() = Schedule(2026, 1, 0);
  auto noStart = two;
  // Clearing the submessage is different from leaving it zero: the check asks whether the time is
  // present at all. The schedule number in the refusal counts from zero, so this one is reported
  // as schedule 1.
  noStart.mutable_schedules(1)->clear_starttime();
  auto noEnd = two;
  noEnd.mutable_schedules(0)->clear_endtime();
  // A config without schedules is valid.
  const qnex::time::DSTConfig none;

  struct Case {
    std::string name;
    const qnex::time::DSTConfig* config;
    std::string error;
  } cases[] = {
      {"no config", nullptr, "DST config should not be null"},
      {"no schedules", &none, ""},
      {"two", &two, ""},
      {"three", &three, "Too many DST schedules: 3 > 2"},
      {"a schedule without its start", &noStart, "DST schedule 1 has no start time"},
      {"a schedule without its end", &noEnd, "DST schedule 0 has no end time"},
  };
  for (const auto& c : cases) {
    auto st = time::impl::validateDSTConfig(c.config);
    EXPECT_EQ(st ? std::string() : st.error().Text(), c.error) << c.name;
  }
}

TEST(DSTConvert, BothWays) {
  qnex::time::DSTConfig c;
  *c.add_schedules() = Schedule(65535, -1, 10800);
  const auto rec = *time::impl::convertToVL2DSTConfig(c);
  EXPECT_EQ(rec.NumSchedules, 1);
  // March is written as 2, so months count from zero in the record. The ordinal is signed, with -1
  // for the last week, and 65535 is the highest year that fits.
  EXPECT_EQ(rec.Schedules[0].StartTime, (data::VL2WeekTime{65535, 2, -1, 0, 0, 0, 0}));
  EXPECT_EQ(rec.Schedules[0].EndTime.Hour, 24);
  EXPECT_EQ(rec.Schedules[0].TimeOffset, 10800);  // outside the published range, sent as it is
  // The slot beyond the count is all defaults, not leftover data.
  EXPECT_EQ(rec.Schedules[1], data::VL2DSTSchedule{});

  data::VL2DSTConfig dev = rec;
  dev.Schedules[1].TimeOffset = 5;  // beyond the count: not read
  auto read = time::impl::convertToDSTConfig(dev);
  ASSERT_EQ(read.schedules_size(), 1);
  EXPECT_EQ(read.schedules(0).starttime().ordinal(), qnex::time::ORDINAL_LAST);
  EXPECT_EQ(read.schedules(0).starttime().year(), 65535u);

  dev.NumSchedules = 5;  // more than the record holds: the two it has
  EXPECT_EQ(time::impl::convertToDSTConfig(dev).schedules_size(), 2);
  // The slots still hold data, but a count of 0 must give an empty list: the count decides, not
  // the contents.
  dev.NumSchedules = 0;
  EXPECT_EQ(time::impl::convertToDSTConfig(dev).schedules_size(), 0);

  // A value its field cannot hold is refused, not cut.
  c.mutable_schedules(0)->mutable_starttime()->set_year(65536);
  EXPECT_EQ(time::impl::convertToVL2DSTConfig(c).error().Text(), "Too large year: 65536 > 65535");
  // The year is put back in range before the minute is spoiled, and the minute before the ordinal.
  // Each refusal then has a single cause.
  c.mutable_schedules(0)->mutable_starttime()->set_year(2024);
  c.mutable_schedules(0)->mutable_endtime()->set_minute(256);
  EXPECT_EQ(time::impl::convertToVL2DSTConfig(c).error().Text(), "Too large minute: 256 > 255");
  c.mutable_schedules(0)->mutable_endtime()->set_minute(0);
  c.mutable_schedules(0)->mutable_starttime()->set_ordinal(static_cast<qnex::time::Ordinal>(-129));
  // The lower limit is -128 because the field is a signed byte, which it must be to hold -1.
  EXPECT_EQ(time::impl::convertToVL2DSTConfig(c).error().Text(), "Too small ordinal: -129 < -128");
}

}  // namespace
}  // namespace relvane::gateway::service
