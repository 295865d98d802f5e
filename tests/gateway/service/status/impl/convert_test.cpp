// Status signals: validation and both conversions.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "gateway/service/status/impl/convert.h"

namespace relvane::gateway::service::status::impl {
namespace {

namespace data = proto::command::config::data;

// State and colour are plain integers, cast so that unnamed or negative numbers can be tested.
// Each pair is a colour and a duration; the delay stays 0, which matters for what counts as an
// empty signal.
qnex::status::LEDStatus LED(int state, std::uint32_t count, std::vector<std::pair<int, std::uint32_t>> signals) {
  qnex::status::LEDStatus s;
  s.set_devicestatus(static_cast<qnex::status::DeviceStatus>(state));
  s.set_count(count);
  for (auto [color, duration] : signals) {
    auto* sig = s.add_signals();
    sig->set_color(static_cast<qnex::device::LEDColor>(color));
    sig->set_duration(duration);
  }
  return s;
}

// The signals are alike, so here just their number and the state matter to validation.
qnex::status::BuzzerStatus Buzzer(int state, int nSignals) {
  qnex::status::BuzzerStatus s;
  s.set_devicestatus(static_cast<qnex::status::DeviceStatus>(state));
  for (int i = 0; i < nSignals; ++i) s.add_signals()->set_duration(100);
  return s;
}

TEST(StatusConvert, ValidationFirstFailureWins) {
  // The valid states are 0 to 14: the first case accepts 14, while 15 has a name in the enum but
  // is refused as the count of states. Three signals is the limit for both kinds. Repeating a
  // state is an error only if the two entries differ.
  struct Case {
    std::string name;
    std::vector<qnex::status::LEDStatus> leds;
    std::vector<qnex::status::BuzzerStatus> buzzers;
    std::string error;
  } cases[] = {
      {"three signals", {LED(8, 1, {{1, 1}, {2, 1}, {3, 1}})}, {Buzzer(14, 3)}, ""},
      {"four LED signals", {LED(8, 1, {{1, 1}, {2, 1}, {3, 1}, {4, 1}})}, {},
       "Too many LED signals for DEVICE_STATUS_FAIL: 4 > 3"},
      {"an unnamed state prints its number", {LED(99, 1, {{1, 1}, {2, 1}, {3, 1}, {4, 1}})}, {},
       "Too many LED signals for 99: 4 > 3"},
      {"LED before buzzer", {LED(0, 1, {{1, 1}, {2, 1}, {3, 1}, {4, 1}})}, {Buzzer(1, 4)},
       "Too many LED signals for DEVICE_STATUS_NORMAL: 4 > 3"},
      {"four buzzer signals", {}, {Buzzer(6, 4)}, "Too many buzzer signals for DEVICE_STATUS_SCAN_CARD: 4 > 3"},
      {"the count of states is no state", {}, {Buzzer(15, 1)},
       "Invalid device status for buzzer signals: MAX_DEVICE_STATUSES"},
      {"a negative state", {LED(-1, 0, {})}, {}, "Invalid device status for LED signals: -1"},
      // A state has one slot: a second, different entry for it would be lost.
      {"two LED entries for a state", {LED(12, 5, {{1, 100}}), LED(12, 1, {})}, {},
       "LED state DEVICE_STATUS_SCAN_FACE is given twice"},
      {"two buzzer entries for a state", {}, {Buzzer(8, 1), Buzzer(8, 2)},
       "buzzer state DEVICE_STATUS_FAIL is given twice"},
      {"two equal entries are one", {LED(12, 5, {{1, 100}}), LED(12, 5, {{1, 100}})}, {Buzzer(8, 1), Buzzer(8, 1)},
       ""},
  };
  for (const auto& c : cases) {
    qnex::status::StatusConfig config;
    // Entries keep the order of the case, but the LED list is judged before the buzzer list, so a
    // config with faults in both reports the LED one.
    for (const auto& l : c.leds) *config.add_ledstate() = l;
    for (const auto& b : c.buzzers) *config.add_buzzerstate() = b;
    auto st = validateStatusConfig(&config);
    EXPECT_EQ(st ? std::string() : st.error().Text(), c.error) << c.name;
  }
  // A null config gives a refusal with its own text instead of being dereferenced.
  auto st = validateStatusConfig(nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Config should not be null");
}

TEST(StatusConvert, WholeTableReplacedAndReadBackInStateOrder) {
  qnex::status::StatusConfig c;
  *c.add_ledstate() = LED(12, 1, {});
  *c.add_ledstate() = LED(3, 65535, {{2, 0}, {3, 10}});  // an empty signal first
  // The tone and fade-out are set on top of the helper's duration of 100, so that each of the
  // three values has to reach its own field in the record.
  auto b = Buzzer(8, 1);
  b.mutable_signals(0)->set_fadeout(true);
  b.mutable_signals(0)->set_tone(qnex::device::BUZZER_TONE_HIGH);
  *c.add_buzzerstate() = b;
  const auto rec = *convertToVL2StatusConfig(c);
  // A state that is named without signals is still an entry: it is enabled with a count of 1 and
  // three empty slots.
  EXPECT_EQ(rec.LEDState[12], (data::VL2LEDStatus{1, 0, 1, {}}));
  // The signal with duration 0 keeps the first slot on the way to the device, so the second signal
  // is not moved up. Dropping empty signals happens when reading.
  EXPECT_EQ(rec.LEDState[3], (data::VL2LEDStatus{1, 0, 65535, {data::VL2LEDSignal{2, 0, 0, 0}, {3, 0, 10, 0}}}));
  // State 0 was not named, so it is written as disabled. A write replaces the whole table and does
  // not merge with what the device had.
  EXPECT_EQ(rec.LEDState[0].Enabled, 0);
  EXPECT_EQ(rec.BuzzerState[8], (data::VL2BuzzerStatus{1, 0, 0, {data::VL2BuzzerSignal{3, 1, 100, 0}}}));

  // Edits a copy of the written record to hold values that the writing side does not produce, such
  // as flags of 2.
  auto dev = rec;
  dev.LEDState[5] = {2, 0, 9, {data::VL2LEDSignal{1, 0, 1, 1}}};  // Enabled 2: no entry
  dev.LEDState[7] = {1, 0, 0, {data::VL2LEDSignal{4, 0, 0, 30}}};  // only a delay: a signal
  dev.BuzzerState[8].Signals[0].Fadeout = 2;
  const auto read = convertToStatusConfig(dev);
  // States 3, 7 and 12 remain, and state 5 is skipped because its Enabled is 2. They come back in
  // state order although the message listed 12 before 3.
  ASSERT_EQ(read.ledstate_size(), 3);
  EXPECT_EQ(read.ledstate(0).devicestatus(), qnex::status::DEVICE_STATUS_WAITING_INPUT);
  ASSERT_EQ(read.ledstate(0).signals_size(), 1);  // the empty signal reads as absent
  EXPECT_EQ(read.ledstate(0).signals(0).duration(), 10u);
  EXPECT_EQ(read.ledstate(1).devicestatus(), qnex::status::DEVICE_STATUS_SUCCESS);
  // A signal counts as present when its delay is set, even with a duration of 0. Testing the
  // duration alone would lose this pause of 30.
  EXPECT_EQ(read.ledstate(1).signals(0).delay(), 30u);
  EXPECT_EQ(read.ledstate(2).devicestatus(), qnex::status::DEVICE_STATUS_SCAN_FACE);
  // State 12 has no signals but is enabled, so the entry and its count of 1 must be read back.
  EXPECT_EQ(read.ledstate(2).signals_size(), 0);
  EXPECT_EQ(read.ledstate(2).count(), 1u);
  ASSERT_EQ(read.buzzerstate_size(), 1);
  // Fade-out follows the same rule as Enabled: 2 does not read as true.
  EXPECT_FALSE(read.buzzerstate(0).signals(0).fadeout());
  EXPECT_EQ(read.buzzerstate(0).signals(0).tone(), qnex::device::BUZZER_TONE_HIGH);

  // Nothing named: every state loses its entries.
  EXPECT_EQ(*convertToVL2StatusConfig(qnex::status::StatusConfig{}), data::VL2StatusConfig{});

  // A number that its field cannot hold is refused, not wrapped.
  for (auto [entry, error] : std::initializer_list<std::pair<qnex::status::LEDStatus, const char*>>{
           {LED(3, 70000, {}), "Too large count: 70000 > 65535"},
           {LED(3, 1, {{2, 65536}}), "Too large duration: 65536 > 65535"},
           {LED(3, 1, {{256, 1}}), "Too large color: 256 > 255"},
       }) {
    // Goes straight to the conversion without validateStatusConfig, so these range checks belong
    // to the conversion itself. If cut instead, a count of 70000 would be 4464, and a duration of
    // 65536 or a colour of 256 would be 0.
    qnex::status::StatusConfig bad;
    *bad.add_ledstate() = entry;
    EXPECT_EQ(convertToVL2StatusConfig(bad).error().Text(), error);
  }
}

}  // namespace
}  // namespace relvane::gateway::service::status::impl
