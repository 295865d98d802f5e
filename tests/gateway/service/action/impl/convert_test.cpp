// The trigger and trigger-action table conversions: the bytes each API
// message becomes, and what each record reads back as.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>

#include "gateway/service/action/impl/convert.h"
#include "tests/support/call.h"
#include "tests/support/record_golden.h"

namespace relvane::gateway::service::action::impl {
namespace {
using test::FromText;
using test::ToText;


TEST(ConvertTriggers, BothWays) {
  struct Case {
    std::string name;
    std::string trigger;
    std::string hex;
    std::string back;  // empty: the same as trigger
  };
  const std::vector<Case> cases{
      {"event code at its largest", "deviceID: 3 type: TRIGGER_EVENT event { eventCode: 65535 }",
       "03000000 01 000000 | ffff 000000000000", ""},
      {"input", "type: TRIGGER_INPUT input { port: 2 switchType: NORMALLY_CLOSED duration: 0x1234 scheduleID: 7 }",
       "00000000 02 000000 | 02 01 3412 07000000", ""},
      {"end of a schedule", "type: TRIGGER_SCHEDULE schedule { type: SCHEDULE_TRIGGER_ON_END scheduleID: 42 }",
       "00000000 03 000000 | 01000000 2a000000", ""},
      {"event type without its member", "type: TRIGGER_EVENT", "00000000 01 000000 | 00*8",
       "type: TRIGGER_EVENT event {}"},
      {"none", "deviceID: 0", "00*16", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Checked in;
    auto rec = convertToVL2Trigger(in, FromText<qnex::action::Trigger>(c.trigger));
    ASSERT_TRUE(in.ok()) << in.Status().error().Text();
    EXPECT_EQ(test::HexOf(util::record::Encode(rec)), test::HexOf(test::Hex(c.hex)));
    auto got = convertToTrigger(rec);
    auto want = FromText<qnex::action::Trigger>(c.back.empty() ? c.trigger : c.back);
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(got, want)) << ToText(got);
  }
}

TEST(ConvertConfig, UsedSlotsOnly) {
  qnex::action::TriggerActionConfig config;
  for (int i = 0; i < 3; ++i) {
    auto* e = config.add_triggeractions();
    e->mutable_trigger()->set_type(qnex::action::TRIGGER_EVENT);
    e->mutable_trigger()->mutable_event()->set_eventcode(static_cast<std::uint32_t>(i + 1));
    e->mutable_action()->set_type(qnex::action::ACTION_UNLOCK_DEVICE);
  }
  config.mutable_triggeractions(1)->mutable_action()->set_deviceid(8);

  auto converted = convertToVL2ActionConfig(config);
  ASSERT_TRUE(converted.has_value());
  auto rec = *converted;
  EXPECT_EQ(rec.NumItems, 3);
  // Device ids are copied, 0 included: the configuration framework fills them in.
  EXPECT_EQ(rec.Items[0].Action.DeviceID, 0u);
  EXPECT_EQ(rec.Items[1].Action.DeviceID, 8u);
  EXPECT_EQ(rec.Items[2].Trigger.TriggerData[0], 3);
  for (std::size_t i = 3; i < rec.Items.size(); ++i) EXPECT_EQ(rec.Items[i], data::VL2TriggerAction{});
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(convertToActionConfig(rec), config));

  // A count the slots cannot hold reads as all the slots; none as an empty list.
  rec.NumItems = 200;
  EXPECT_EQ(convertToActionConfig(rec).triggeractions_size(), 128);
  rec.NumItems = 0;
  EXPECT_EQ(convertToActionConfig(rec).triggeractions_size(), 0);
  // Slots of type 0 are returned like any other.
  rec.NumItems = 5;
  EXPECT_EQ(convertToActionConfig(rec).triggeractions(4).action().type(), qnex::action::ACTION_NONE);
}

}  // namespace
}  // namespace relvane::gateway::service::action::impl
