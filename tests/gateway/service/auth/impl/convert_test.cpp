// The authentication settings: what a request becomes on the device and what
// a device record reads as.

#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "gateway/service/auth/impl/convert.h"

namespace relvane::gateway::service {
namespace {

namespace data = proto::command::config::data;
using util::record::FixedText;

// Modes are plain ints cast to the enum, so a test can pass numbers that have no name, negative
// ones included. Order and repeated modes are kept as given, which the duplicate cases rely on.
qnex::auth::AuthConfig AuthWith(std::vector<std::pair<int, std::uint32_t>> schedules) {
  qnex::auth::AuthConfig c;
  for (auto [mode, id] : schedules) {
    auto* s = c.add_authschedules();
    s->set_mode(static_cast<qnex::auth::AuthMode>(mode));
    s->set_scheduleid(id);
  }
  return c;
}

// One request feeds both records: each conversion takes the modes it has slots for and leaves the
// others to its counterpart.
TEST(AuthConvert, SchedulesGoToTheSlotsOfTheirForm) {
  // 3 and 10 are plain modes, 11 and 100 extended; two equal entries for mode
  // 3 are one; the named modes NONE (255) and PROHIBITED (254) name no slot.
  const auto c = AuthWith({{3, 8}, {3, 8}, {10, 1}, {11, 5}, {100, 9}, {0, 0}, {255, 4}, {254, 6}});
  const auto plain = *auth::impl::convertToVL2AuthConfig(c);
  // The mode itself is the index, so 11 slots cover modes 0 to 10. Comparing the whole array also
  // shows that modes 11, 100, 254 and 255 left nothing behind here.
  std::array<std::uint32_t, 11> wantPlain{};
  wantPlain[3] = 8;
  wantPlain[10] = 1;
  EXPECT_EQ(plain.AuthSchedules, wantPlain);

  const auto ex = *auth::impl::convertToVL2AuthConfigEx(c);
  std::array<std::uint32_t, 128> wantEx{};
  wantEx[11] = 5;
  wantEx[100] = 9;
  EXPECT_EQ(ex.ExtAuthSchedules, wantEx);

  // Read back: the zero slot is absent, mode 100 keeps its number.
  const auto back = auth::impl::convertFromVL2AuthConfigEx(ex);
  // Only slots 11 and 100 hold a schedule, so two of the 128 slots come back, in slot order.
  ASSERT_EQ(back.authschedules_size(), 2);
  EXPECT_EQ(back.authschedules(0).mode(), qnex::auth::AUTH_EXT_MODE_FACE_ONLY);
  EXPECT_EQ(static_cast<int>(back.authschedules(1).mode()), 100);
  EXPECT_EQ(back.authschedules(1).scheduleid(), 9u);
  const auto backPlain = auth::impl::convertFromVL2AuthConfig(plain);
  ASSERT_EQ(backPlain.authschedules_size(), 2);
  EXPECT_EQ(backPlain.authschedules(0).mode(), qnex::auth::AUTH_MODE_CARD_BIOMETRIC);
  EXPECT_EQ(backPlain.authschedules(0).scheduleid(), 8u);

  // A mode that neither record has a slot for, and has no name, is refused,
  // not dropped; so is a second schedule for one mode, which its slot could
  // not keep.
  for (auto [mode, error] : {std::pair{128, "Too large mode: 128 > 127"}, std::pair{253, "Too large mode: 253 > 127"},
                             std::pair{-1, "Too small mode: -1 < 0"}, std::pair{3, "Auth mode 3 is given twice"}}) {
    // The first entry is valid, so the error comes from the second. For mode 3 the schedules
    // differ, 7 and then 2, which makes them a conflict; the equal pair in the test above passes
    // as one.
    const auto bad = AuthWith({{3, 7}, {mode, 2}});
    EXPECT_EQ(auth::impl::convertToVL2AuthConfig(bad).error().Text(), error);
    EXPECT_EQ(auth::impl::convertToVL2AuthRecords(bad).error().Text(), error);
  }
}

TEST(AuthConvert, NumbersWholeOrRefusedAndFlagsReadOnlyFromOne) {
  qnex::auth::AuthConfig c;
  c.set_matchtimeout(255);
  c.set_authtimeout(0);
  c.set_useglobalapb(true);
  c.set_facedetectionlevel(static_cast<qnex::auth::FaceDetectionLevel>(2));
  auto* op = c.add_operators();
  op->set_userid("  boss  ");
  op->set_level(static_cast<qnex::auth::OperatorLevel>(7));
  const auto rec = *auth::impl::convertToVL2AuthConfig(c);
  EXPECT_EQ(rec.MatchTimeout, 255);
  EXPECT_EQ(rec.AuthTimeout, 0);  // no default filled in
  EXPECT_EQ(rec.UseGlobalAPB, 1);
  EXPECT_EQ(rec.FaceDetectionLevel, 2);
  // Each lambda spoils one field, and none captures anything, so that they convert to the plain
  // function pointers in the list. Cut to a byte, 300 would become 44 and 258 would become 2, the
  // valid face detection level set above, so a silent cut would go unnoticed on the device.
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
    // A fresh copy for each case keeps the field spoiled by one from causing the error of the
    // next.
    auto bad = c;
    set(bad);
    EXPECT_EQ(auth::impl::convertToVL2AuthRecords(bad).error().Text(), error);
  }
  EXPECT_EQ(rec.NumOperators, 1);
  data::VL2Operator boss{{}, 7};
  boss.UserID.Assign("  boss  ");  // an id, kept as given
  EXPECT_EQ(rec.Operators[0], boss);

  data::VL2AuthConfig dev;
  // A flag reads as true only when its byte is 1, so 2 gives false here while the 1 below gives
  // true.
  dev.UseGlobalAPB = 2;
  dev.UseFullAccess = 1;
  dev.NumOperators = 12;  // more than the record holds
  // An id of 32 characters fills its field and leaves no room for a closing zero, so reading has
  // to stop at the field's end.
  for (auto& o : dev.Operators) o = data::VL2Operator{FixedText<32>::Of(std::string(32, 'x')), 1};
  const auto read = auth::impl::convertFromVL2AuthConfig(dev);
  EXPECT_FALSE(read.useglobalapb());
  EXPECT_TRUE(read.usefullaccess());
  ASSERT_EQ(read.operators_size(), 10);
  EXPECT_EQ(read.operators(9).userid(), std::string(32, 'x'));
}

TEST(AuthConvert, ValidationRefusesWhatTheRecordCannotHold) {
  // The base configuration is full but valid. Each variant below copies it and changes one thing,
  // so only one rule can refuse it.
  qnex::auth::AuthConfig ten;
  for (int i = 0; i < 10; ++i) ten.add_operators()->set_userid("u" + std::to_string(i));
  auto eleven = ten;
  eleven.add_operators()->set_userid("u10");
  auto longID = ten;
  longID.mutable_operators(4)->set_userid(std::string(33, 'a'));
  auto paddedID = ten;
  // Two blanks, 32 letters and one blank make 35 bytes. Trimmed, the id would fit, so the expected
  // error shows that the blanks are counted.
  paddedID.mutable_operators(4)->set_userid("  " + std::string(32, 'a') + " ");
  auto emptyID = ten;
  emptyID.mutable_operators(2)->set_userid("");
  auto blankID = ten;
  blankID.mutable_operators(2)->set_userid("\t ");

  // The configuration is held by pointer so that the table can include the null case.
  struct Case {
    std::string name;
    const qnex::auth::AuthConfig* config;
    std::string error;  // empty: accepted
  } cases[] = {
      {"no config", nullptr, "Auth config should not be null"},
      {"ten operators", &ten, ""},
      {"eleven operators", &eleven, "Too many operators: 11 > 10"},
      {"an id of 33 bytes", &longID, "Operator ID is too long: 33 > 32"},
      {"32 bytes and blanks around them: an id is kept as it is", &paddedID, "Operator ID is too long: 35 > 32"},
      {"an empty id", &emptyID, "Operator ID is empty"},
      {"a blank id", &blankID, "Operator ID is only white space"},
  };
  for (const auto& c : cases) {
    auto st = auth::impl::validateAuthConfig(c.config);
    // Success becomes an empty string, the table's mark for an accepted configuration, so one
    // comparison serves both outcomes and the error is read only after a refusal.
    EXPECT_EQ(st ? std::string() : st.error().Text(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace relvane::gateway::service
