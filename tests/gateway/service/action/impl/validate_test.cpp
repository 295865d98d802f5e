// The check of a trigger-action configuration before any device is contacted.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <google/protobuf/text_format.h>

#include "gateway/service/action/impl/validate.h"

namespace relvane::gateway::service::action::impl {
namespace {

// A well-formed entry: an input trigger and an LED action.
constexpr const char* kGood =
    "trigger { type: TRIGGER_INPUT input { port: 1 } } "
    "action { type: ACTION_LED LED { signals {} signals {} signals {} } }";

// Wraps each entry in a triggerActions block and parses the whole as protobuf text format, which
// lets a case leave out a member or give an enum as a bare number. A parse error fails the test
// with the text shown, but the function still returns, because the fatal ASSERT macros cannot be
// used where a value is returned.
qnex::action::TriggerActionConfig Config(const std::vector<std::string>& entries) {
  std::string text;
  for (const auto& e : entries) text += "triggerActions { " + e + " } ";
  qnex::action::TriggerActionConfig c;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &c)) << text;
  return c;
}

TEST(ValidateActionConfig, FirstFailureWins) {
  struct Case {
    std::string name;
    std::vector<std::string> entries;
    std::string error;  // empty: valid
  };
  // Entry numbers in the texts count from 0, and a good entry before the bad one shows that the
  // index follows the position. The cases with too many signals expect a text without an index.
  // The oversized numbers would look harmless if cut to the field's width: trigger type 259 would
  // become 3, the schedule trigger, event code 65536 would become 0 and delay 70000 would become
  // 4464. An empty trigger or action keeps type 0, which needs no member, so it serves as a
  // neutral half while the other half is tested.
  const std::vector<Case> cases{
      {"empty list", {}, ""},
      {"128 entries", std::vector<std::string>(128, kGood), ""},
      {"129 entries", std::vector<std::string>(129, kGood), "Too many trigger actions: 129 > 128"},
      {"no action", {kGood, "trigger {}"}, "Trigger action 1 should have a trigger and an action"},
      {"no trigger", {"action {}"}, "Trigger action 0 should have a trigger and an action"},
      {"event trigger without event", {"trigger { type: TRIGGER_EVENT } action {}"},
       "Trigger action 0: trigger type TRIGGER_EVENT needs its event member"},
      {"schedule trigger with an input", {"trigger { type: TRIGGER_SCHEDULE input {} } action {}"},
       "Trigger action 0: trigger type TRIGGER_SCHEDULE needs its schedule member"},
      {"relay action with an LED member", {"trigger {} action { type: ACTION_RELAY LED {} }"},
       "Trigger action 0: action type ACTION_RELAY needs its relay member"},
      {"relay without signal", {"trigger {} action { type: ACTION_RELAY relay { relayIndex: 1 } }"},
       "Trigger action 0: relay needs its signal"},
      {"output port without signal", {"trigger {} action { type: ACTION_TTL outputPort {} }"},
       "Trigger action 0: outputPort needs its signal"},
      {"lift action without lift", {"trigger {} action { type: ACTION_LIFT }"},
       "Trigger action 0: action type ACTION_LIFT needs its lift member"},
      {"member ignored with a type without content", {"trigger {} action { type: ACTION_REBOOT_DEVICE sound {} }"},
       ""},
      {"four LED signals in entry 5",
       {kGood, kGood, kGood, kGood, kGood, "trigger {} action { type: ACTION_LED LED { signals {} signals {} "
                                           "signals {} signals {} } }"},
       "Too many LED signals: 4 > 3"},
      {"four buzzer signals, whatever the type",
       {"trigger {} action { type: ACTION_NONE buzzer { signals {} signals {} signals {} signals {} } }"},
       "Too many buzzer signals: 4 > 3"},
      {"action type beyond a byte", {"trigger {} action { type: 262 }"},
       "Trigger action 0: Too large action.type: 262 > 255"},
      {"trigger type beyond a byte", {"trigger { type: 259 } action {}"},
       "Trigger action 0: Too large trigger.type: 259 > 255"},
      {"event code beyond 16 bits", {"trigger { type: TRIGGER_EVENT event { eventCode: 65536 } } action {}"},
       "Trigger action 0: Too large trigger.event.eventCode: 65536 > 65535"},
      {"input port beyond a byte", {"trigger { type: TRIGGER_INPUT input { port: 256 } } action {}"},
       "Trigger action 0: Too large trigger.input.port: 256 > 255"},
      {"action delay beyond 16 bits", {kGood, "trigger {} action { delay: 70000 }"},
       "Trigger action 1: Too large action.delay: 70000 > 65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = Config(c.entries);
    auto st = validateActionConfig(&config);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so the error is not read
      // from a status that has none.
      EXPECT_TRUE(st.has_value()) << st.error().Text();
    } else {
      // Fatal, because the next line reads the error, which exists only when the check refused the
      // configuration. A failure here ends the test and the later cases do not run.
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
  // The check takes a pointer, so a missing configuration is a case of its own. It gets its own
  // text, unlike the empty list above, which is valid.
  auto st = validateActionConfig(nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "Action config should not be null");
}

}  // namespace
}  // namespace relvane::gateway::service::action::impl
