// The trigger-action service end to end: the configuration record a device
// receives, what a client reads back, refused configurations, the
// multi-device write and devices that misbehave.

#include <cstdint>
#include <string>
#include <vector>

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "gateway/service/multi.h"
#include "proto/command/config/data/trigger_action.h"
#include "proto/packet/cmd/cmd.h"
#include "service/action/action.grpc.pb.h"
#include "tests/support/call.h"
#include "tests/support/conformance.h"
#include "tests/support/devices.h"
#include "tests/support/record_golden.h"
#include "tests/support/service_test.h"
#include "util/record/record.h"

namespace relvane::test {
namespace {

using namespace std::chrono_literals;
using tools::devsim::Device;
using tools::devsim::Fault;
using Stub = qnex::action::TriggerAction::Stub;
namespace cmd = proto::packet::cmd;
namespace data = proto::command::config::data;


// Two entries about the receiving device itself (device ids 0) but the
// input's, which names device 7.
constexpr const char* kConfig = R"(
  triggerActions {
    trigger { type: TRIGGER_EVENT event { eventCode: 0x1234 } }
    action { type: ACTION_BUZZER buzzer { count: 1 signals { tone: BUZZER_TONE_LOW fadeout: true duration: 100 } } }
  }
  triggerActions {
    trigger { deviceID: 7 type: TRIGGER_INPUT input { port: 1 switchType: NORMALLY_CLOSED duration: 5 scheduleID: 2 } }
    action { type: ACTION_LOCK_DEVICE relay { relayIndex: 3 } }
  })";

// The write's payload for device `id`: the main header, the one block's
// header, then the 6180-byte record with `id` in place of every 0.
std::string SetPayload(const std::string& id) {
  // Sizes are little-endian: 0x1824 = 6180 is the record, and 0x182c = 6188 is the record with its
  // 8-byte block header. The record is a count padded to 4 bytes, 128 entries of 48 bytes and 32
  // zero bytes: 4 + 6144 + 32 = 6180. Two entries are filled, so 126 * 48 = 6048 zeros follow.
  // Each entry is a 16-byte trigger and a 32-byte action. The id is passed as hex text in wire
  // order, e9030000 for 1001.
  return "00020000 2c180000 | 00020000 24180000 | 02 000000"
         "| " + id + " 01 000000 3412 0000 00000000"          // event trigger
         "| " + id + " 0a 00 0000 0100 0000 01 01 6400 0000 00*12 0000"  // buzzer
         "| 07000000 02 000000 01 01 0500 02000000"            // input trigger of device 7
         "| " + id + " 01 00 0000 00*24"                       // lock: the relay member is not written
         "| 00*6048 | 00*32";
}

// Connects devices 1001 and 1002 before each test and wraps the two calls the tests repeat most.
// Id 4242 stays unconnected throughout.
class ActionServiceTest : public ServiceTest<qnex::action::TriggerAction> {
 protected:
  // The base SetUp comes first, as ConnectDevice needs the gateway. A failed wait ends the test
  // before its body runs, so the bodies can rely on both connections.
  void SetUp() override {
    ServiceTest::SetUp();
    dev1 = ConnectDevice(gw, 1001);
    dev2 = ConnectDevice(gw, 1002);
    ASSERT_TRUE(WaitConnected(gw, {dev1.get(), dev2.get()}));
  }

  // A null config leaves the field unset in the request. That is not the same as an empty config:
  // the first is refused, the second clears the device's trigger actions.
  grpc::Status Set(std::uint32_t id, const qnex::action::TriggerActionConfig* config) {
    qnex::action::SetConfigRequest req;
    req.set_deviceid(id);
    if (config) *req.mutable_config() = *config;
    return Call(*stub, &Stub::SetConfig, req);
  }
  // Overwrites *out on failure too. The response then holds no config and the caller gets an empty
  // one, so the status has to be checked before the result is used.
  grpc::Status Get(std::uint32_t id, qnex::action::TriggerActionConfig* out) {
    qnex::action::GetConfigRequest req;
    req.set_deviceid(id);
    qnex::action::GetConfigResponse resp;
    auto st = Call(*stub, &Stub::GetConfig, req, &resp);
    *out = resp.config();
    return st;
  }

  std::unique_ptr<Device> dev1;
  std::unique_ptr<Device> dev2;
};

// Follows one configuration from the client to the device's bytes and back, then clears it, then
// writes it to two devices. The expected value read back is derived from what was sent, by
// applying the changes the record makes.
TEST_F(ActionServiceTest, WrittenWholeAndReadBack) {
  // A device without trigger actions.
  qnex::action::TriggerActionConfig got;
  ASSERT_TRUE(Get(1001, &got).ok());
  EXPECT_EQ(got.triggeractions_size(), 0);

  auto config = FromText<qnex::action::TriggerActionConfig>(kConfig);
  auto st = Set(1001, &config);
  ASSERT_TRUE(st.ok()) << st.error_message();
  auto sent = dev1->WaitForCommand(cmd::VL2_CMD_SET_CONFIG, 1s);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->header.DeviceID, 1001u);
  // Param2 carries the same value, 0x200, that opens both headers in the payload as 00020000.
  EXPECT_EQ(sent->header.Param2, 0x200u);
  EXPECT_EQ(HexOf(sent->payload), HexOf(Hex(SetPayload("e9030000"))));

  // Read back: the device's own id in place of 0, the lock without member.
  ASSERT_TRUE(Get(1001, &got).ok());
  // Start from what was sent and apply what the trip through the record changes. Trigger ids of 0
  // become 1001 while the input trigger keeps its 7; both actions were sent without a device id,
  // so both become 1001.
  auto want = config;
  for (auto& e : *want.mutable_triggeractions()) {
    if (e.trigger().deviceid() == 0) e.mutable_trigger()->set_deviceid(1001);
    e.mutable_action()->set_deviceid(1001);
  }
  // ACTION_LOCK_DEVICE is written without its relay member, so the relayIndex of 3 never reaches
  // the device and cannot come back.
  want.mutable_triggeractions(1)->mutable_action()->clear_relay();
  // The record has room for three buzzer signals and the read returns all of them, so the one
  // signal sent comes back followed by two zero ones.
  auto* buzzer = want.mutable_triggeractions(0)->mutable_action()->mutable_buzzer();
  buzzer->add_signals(), buzzer->add_signals();  // the empty slots come back as zero signals
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(got, want)) << got.DebugString();

  // An empty configuration clears every slot.
  qnex::action::TriggerActionConfig empty;
  // Without this the wait could be met by the first write instead of the empty one.
  dev1->ClearLog();
  ASSERT_TRUE(Set(1001, &empty).ok());
  sent = dev1->WaitForCommand(cmd::VL2_CMD_SET_CONFIG, 1s);
  ASSERT_TRUE(sent.has_value());
  // The record keeps its full 6180 bytes when there are no entries, now all zero. No device id is
  // filled into unused slots: only entries that were given get the id in place of 0.
  EXPECT_EQ(HexOf(sent->payload), HexOf(Hex("00020000 2c180000 00020000 24180000 00*6180")));

  // Many devices: each stores the record with its own id in place of 0.
  qnex::action::SetConfigMultiRequest multi;
  multi.add_deviceids(1001), multi.add_deviceids(1002);
  *multi.mutable_config() = config;
  dev1->ClearLog(), dev2->ClearLog();
  ASSERT_TRUE(Call(*stub, &Stub::SetConfigMulti, multi).ok());
  // Device 1002 is ea030000 on the wire. The id must be filled in separately for each device: a
  // record made once for 1001 and sent to both would name the wrong device in the second. The
  // explicit 7 stays the same in both.
  for (auto [d, id] : {std::pair{dev1.get(), "e9030000"}, std::pair{dev2.get(), "ea030000"}}) {
    sent = d->WaitForCommand(cmd::VL2_CMD_SET_CONFIG, 1s);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(HexOf(sent->payload), HexOf(Hex(SetPayload(id))));
  }
}

// Every bounded field of a trigger action: its largest value reaches the
// device as sent, one more is refused with nothing sent.
TEST_F(ActionServiceTest, BoundedFieldsWholeOrRefused) {
  // Builds a SetConfig call for device 1001 with one entry from two pieces of protobuf text. Enum
  // fields are given as plain numbers, which lets the rows use values that have no name, such as
  // 255.
  auto set = [&](const std::string& trigger, const std::string& action) {
    return OnDevice(*stub, &Stub::SetConfig, 1001,
                    "config { triggerActions { trigger { " + trigger + " } action { " + action + " } } }");
  };
  // For rows about the action; the trigger is left empty.
  auto act = [&](const std::string& action) { return set("", action); };
  // The configuration the device received, after its block headers.
  auto sent = [&] {
    // Exactly one write is expected, so the log must hold no write from an earlier row when a
    // check runs.
    auto reqs = dev1->Requests(cmd::VL2_CMD_SET_CONFIG);
    EXPECT_EQ(reqs.size(), 1u);
    // The length is tested first because subspan(16) past the end of the bytes is undefined
    // behaviour. The 16 bytes are the main header and the block header, 8 each. On any failure a
    // default record is returned, so the row fails its check instead of crashing.
    if (reqs.empty() || reqs.back().payload.size() < 16) return data::VL2TriggerActionConfig{};
    auto rec = util::record::Decode<data::VL2TriggerActionConfig>(util::conv::ByteSpan(reqs.back().payload).subspan(16));
    EXPECT_TRUE(rec.has_value());
    return rec ? *rec : data::VL2TriggerActionConfig{};
  };
  // Every call decodes the received record again and takes entry 0, the only one most rows send.
  auto trigger = [&] { return sent().Items[0].Trigger; };
  auto action = [&] { return sent().Items[0].Action; };
  // Returns the trigger's member as type M. The type_identity argument exists only to carry M, so
  // that callers need not write .operator()<M>(). If the record holds another kind of trigger, the
  // EXPECT reports it and a default M is returned, where std::get would throw.
  auto triggerOf = [&]<typename M>(std::type_identity<M>) {
    auto m = trigger().GetTrigger();
    EXPECT_TRUE(m && std::holds_alternative<M>(*m));
    return m && std::holds_alternative<M>(*m) ? std::get<M>(*m) : M{};
  };
  // The same for the action's member, picked according to what GetAction reports.
  auto actionOf = [&]<typename M>(std::type_identity<M>) {
    auto m = action().GetAction();
    EXPECT_TRUE(m && std::holds_alternative<M>(*m));
    return m && std::holds_alternative<M>(*m) ? std::get<M>(*m) : M{};
  };
  // Shorthands that fix the member type, so a row can read one field, as in event().Code. Each
  // also checks that the record decodes to that kind of member.
  auto event = [&] { return triggerOf(std::type_identity<data::VL2EventTrigger>{}); };
  auto input = [&] { return triggerOf(std::type_identity<data::VL2InputTrigger>{}); };
  auto schedule = [&] { return triggerOf(std::type_identity<data::VL2ScheduleTrigger>{}); };
  auto relay = [&] { return actionOf(std::type_identity<data::VL2RelayAction>{}); };
  auto output = [&] { return actionOf(std::type_identity<data::VL2OutputPortAction>{}); };
  auto sound = [&] { return actionOf(std::type_identity<data::VL2SoundAction>{}); };
  auto display = [&] { return actionOf(std::type_identity<data::VL2DisplayAction>{}); };
  auto buzzer = [&] { return actionOf(std::type_identity<data::VL2BuzzerAction>{}); };
  auto led = [&] { return actionOf(std::type_identity<data::VL2LEDAction>{}); };
  auto lift = [&] { return actionOf(std::type_identity<data::VL2LiftAction>{}); };
  auto repeat = [](const std::string& item, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += item + " ";
    return out;
  };
  std::string entries;
  // The trigger ids run from 1 to 128. None is 0, so none is replaced by the receiving device's
  // id, and the last slot can be recognised by its 128.
  for (int i = 0; i < 128; ++i)
    entries += "triggerActions { trigger { deviceID: " + std::to_string(i + 1) + " } action {} } ";
  // Both prefixes stop inside the open signal block. A row adds its field and the two closing
  // braces, as in "count: 65535 } }".
  const std::string relaySignal = "type: ACTION_RELAY relay { relayIndex: 1 signal { ";
  const std::string ttlSignal = "type: ACTION_TTL outputPort { portIndex: 1 signal { ";
  // Each row holds a name, a call with the largest value, a check of what the device received, a
  // call with one more, and the exact error. Rows for relayIndex and portIndex send an empty
  // signal as well, since a relay without its signal is refused for that reason instead. Some
  // signal rows fill a later slot, so the index in the message is tested too: signals[1] for the
  // buzzer tone, signals[2] for the LED delay. The rows ending in {} and "" have no refused call.
  CheckBounds({dev1.get(), dev2.get()}, {
      {"trigger.type", set("type: 255", ""), [&] { EXPECT_EQ(trigger().Type, 255); }, set("type: 256", ""),
       "Trigger action 0: Too large trigger.type: 256 > 255"},
      {"eventCode", set("type: TRIGGER_EVENT event { eventCode: 65535 }", ""),
       [&] { EXPECT_EQ(event().Code, 65535); }, set("type: TRIGGER_EVENT event { eventCode: 65536 }", ""),
       "Trigger action 0: Too large trigger.event.eventCode: 65536 > 65535"},
      {"input.port", set("type: TRIGGER_INPUT input { port: 255 }", ""), [&] { EXPECT_EQ(input().Port, 255); },
       set("type: TRIGGER_INPUT input { port: 256 }", ""), "Trigger action 0: Too large trigger.input.port: 256 > 255"},
      {"input.switchType", set("type: TRIGGER_INPUT input { switchType: 255 }", ""),
       [&] { EXPECT_EQ(input().SwitchType, 255); }, set("type: TRIGGER_INPUT input { switchType: 256 }", ""),
       "Trigger action 0: Too large trigger.input.switchType: 256 > 255"},
      {"input.duration", set("type: TRIGGER_INPUT input { duration: 65535 }", ""),
       [&] { EXPECT_EQ(input().Duration, 65535); }, set("type: TRIGGER_INPUT input { duration: 65536 }", ""),
       "Trigger action 0: Too large trigger.input.duration: 65536 > 65535"},
      // The record's field is as wide as the request's: only a negative
      // number does not fit.
      {"schedule.type", set("type: TRIGGER_SCHEDULE schedule { type: 2147483647 }", ""),
       [&] { EXPECT_EQ(schedule().Type, 2147483647u); }, set("type: TRIGGER_SCHEDULE schedule { type: -1 }", ""),
       "Too small schedule trigger type: -1 < 0"},
      {"action.type", act("type: 255"), [&] { EXPECT_EQ(action().Type, 255); }, act("type: 256"),
       "Trigger action 0: Too large action.type: 256 > 255"},
      {"stopFlag", act("stopFlag: 255"), [&] { EXPECT_EQ(action().StopFlag, 255); }, act("stopFlag: 256"),
       "Trigger action 0: Too large action.stopFlag: 256 > 255"},
      {"action.delay", act("delay: 65535"), [&] { EXPECT_EQ(action().Delay, 65535); }, act("delay: 65536"),
       "Trigger action 0: Too large action.delay: 65536 > 65535"},
      {"relay.relayIndex", act("type: ACTION_RELAY relay { relayIndex: 255 signal {} }"),
       [&] { EXPECT_EQ(relay().RelayIndex, 255); }, act("type: ACTION_RELAY relay { relayIndex: 256 signal {} }"),
       "Trigger action 0: Too large action.relay.relayIndex: 256 > 255"},
      {"relay.signal.count", act(relaySignal + "count: 65535 } }"), [&] { EXPECT_EQ(relay().Signal.Count, 65535); },
       act(relaySignal + "count: 65536 } }"), "Trigger action 0: Too large action.relay.signal.count: 65536 > 65535"},
      {"relay.signal.onDuration", act(relaySignal + "onDuration: 65535 } }"),
       [&] { EXPECT_EQ(relay().Signal.OnDuration, 65535); }, act(relaySignal + "onDuration: 65536 } }"),
       "Trigger action 0: Too large action.relay.signal.onDuration: 65536 > 65535"},
      {"relay.signal.offDuration", act(relaySignal + "offDuration: 65535 } }"),
       [&] { EXPECT_EQ(relay().Signal.OffDuration, 65535); }, act(relaySignal + "offDuration: 65536 } }"),
       "Trigger action 0: Too large action.relay.signal.offDuration: 65536 > 65535"},
      {"relay.signal.delay", act(relaySignal + "delay: 65535 } }"), [&] { EXPECT_EQ(relay().Signal.Delay, 65535); },
       act(relaySignal + "delay: 65536 } }"), "Trigger action 0: Too large action.relay.signal.delay: 65536 > 65535"},
      {"outputPort.portIndex", act("type: ACTION_TTL outputPort { portIndex: 255 signal {} }"),
       [&] { EXPECT_EQ(output().PortIndex, 255); }, act("type: ACTION_TTL outputPort { portIndex: 256 signal {} }"),
       "Trigger action 0: Too large action.outputPort.portIndex: 256 > 255"},
      {"outputPort.signal.count", act(ttlSignal + "count: 65535 } }"),
       [&] { EXPECT_EQ(output().Signal.Count, 65535); }, act(ttlSignal + "count: 65536 } }"),
       "Trigger action 0: Too large action.outputPort.signal.count: 65536 > 65535"},
      {"outputPort.signal.onDuration", act(ttlSignal + "onDuration: 65535 } }"),
       [&] { EXPECT_EQ(output().Signal.OnDuration, 65535); }, act(ttlSignal + "onDuration: 65536 } }"),
       "Trigger action 0: Too large action.outputPort.signal.onDuration: 65536 > 65535"},
      {"outputPort.signal.offDuration", act(ttlSignal + "offDuration: 65535 } }"),
       [&] { EXPECT_EQ(output().Signal.OffDuration, 65535); }, act(ttlSignal + "offDuration: 65536 } }"),
       "Trigger action 0: Too large action.outputPort.signal.offDuration: 65536 > 65535"},
      {"outputPort.signal.delay", act(ttlSignal + "delay: 65535 } }"),
       [&] { EXPECT_EQ(output().Signal.Delay, 65535); }, act(ttlSignal + "delay: 65536 } }"),
       "Trigger action 0: Too large action.outputPort.signal.delay: 65536 > 65535"},
      {"sound.count", act("type: ACTION_SOUND sound { count: 255 }"), [&] { EXPECT_EQ(sound().Count, 255); },
       act("type: ACTION_SOUND sound { count: 256 }"), "Trigger action 0: Too large action.sound.count: 256 > 255"},
      {"sound.soundIndex", act("type: ACTION_SOUND sound { soundIndex: 65535 }"),
       [&] { EXPECT_EQ(sound().SoundIndex, 65535); }, act("type: ACTION_SOUND sound { soundIndex: 65536 }"),
       "Trigger action 0: Too large action.sound.soundIndex: 65536 > 65535"},
      {"sound.delay", act("type: ACTION_SOUND sound { delay: 65535 }"), [&] { EXPECT_EQ(sound().Delay, 65535); },
       act("type: ACTION_SOUND sound { delay: 65536 }"), "Trigger action 0: Too large action.sound.delay: 65536 > 65535"},
      {"display.duration", act("type: ACTION_DISPLAY display { duration: 255 }"),
       [&] { EXPECT_EQ(display().Duration, 255); }, act("type: ACTION_DISPLAY display { duration: 256 }"),
       "Trigger action 0: Too large action.display.duration: 256 > 255"},
      {"buzzer.count", act("type: ACTION_BUZZER buzzer { count: 65535 }"), [&] { EXPECT_EQ(buzzer().Count, 65535); },
       act("type: ACTION_BUZZER buzzer { count: 65536 }"), "Trigger action 0: Too large action.buzzer.count: 65536 > 65535"},
      {"buzzer tone", act("type: ACTION_BUZZER buzzer { signals {} signals { tone: 255 } }"),
       [&] { EXPECT_EQ(buzzer().Signal[1].Tone, 255); },
       act("type: ACTION_BUZZER buzzer { signals {} signals { tone: 256 } }"),
       "Trigger action 0: Too large action.buzzer.signals[1].tone: 256 > 255"},
      {"buzzer duration", act("type: ACTION_BUZZER buzzer { signals { duration: 65535 } }"),
       [&] { EXPECT_EQ(buzzer().Signal[0].Duration, 65535); },
       act("type: ACTION_BUZZER buzzer { signals { duration: 65536 } }"),
       "Trigger action 0: Too large action.buzzer.signals[0].duration: 65536 > 65535"},
      {"buzzer delay", act("type: ACTION_BUZZER buzzer { signals { delay: 65535 } }"),
       [&] { EXPECT_EQ(buzzer().Signal[0].Delay, 65535); },
       act("type: ACTION_BUZZER buzzer { signals { delay: 65536 } }"),
       "Trigger action 0: Too large action.buzzer.signals[0].delay: 65536 > 65535"},
      {"buzzer signals", act("type: ACTION_BUZZER buzzer { " + repeat("signals { duration: 7 }", 3) + "}"),
       [&] { EXPECT_EQ(buzzer().Signal[2].Duration, 7); },
       act("type: ACTION_BUZZER buzzer { " + repeat("signals { duration: 7 }", 4) + "}"),
       "Too many buzzer signals: 4 > 3"},
      {"LED.count", act("type: ACTION_LED LED { count: 65535 }"), [&] { EXPECT_EQ(led().Count, 65535); },
       act("type: ACTION_LED LED { count: 65536 }"), "Trigger action 0: Too large action.LED.count: 65536 > 65535"},
      {"LED color", act("type: ACTION_LED LED { signals { color: 255 } }"),
       [&] { EXPECT_EQ(led().Signal[0].Color, 255); }, act("type: ACTION_LED LED { signals { color: 256 } }"),
       "Trigger action 0: Too large action.LED.signals[0].color: 256 > 255"},
      {"LED duration", act("type: ACTION_LED LED { signals { duration: 65535 } }"),
       [&] { EXPECT_EQ(led().Signal[0].Duration, 65535); }, act("type: ACTION_LED LED { signals { duration: 65536 } }"),
       "Trigger action 0: Too large action.LED.signals[0].duration: 65536 > 65535"},
      {"LED delay", act("type: ACTION_LED LED { signals {} signals {} signals { delay: 65535 } }"),
       [&] { EXPECT_EQ(led().Signal[2].Delay, 65535); },
       act("type: ACTION_LED LED { signals {} signals {} signals { delay: 65536 } }"),
       "Trigger action 0: Too large action.LED.signals[2].delay: 65536 > 65535"},
      // Four LED signals and 129 entries are refused in the refusal table.
      {"LED signals", act("type: ACTION_LED LED { " + repeat("signals { duration: 9 }", 3) + "}"),
       [&] { EXPECT_EQ(led().Signal[2].Duration, 9); }, {}, ""},
      {"lift.type", act("type: ACTION_LIFT lift { liftID: 3 type: 255 }"), [&] { EXPECT_EQ(lift().Type, 255); },
       act("type: ACTION_LIFT lift { liftID: 3 type: 256 }"), "Trigger action 0: Too large action.lift.type: 256 > 255"},
      {"trigger actions", OnDevice(*stub, &Stub::SetConfig, 1001, "config { " + entries + "}"),
       [&] {
         // Kept in a variable because each sent() decodes the whole record again. The last slot is
         // checked along with the count, so a list cut short would show.
         const auto c = sent();
         EXPECT_EQ(c.NumItems, 128);
         EXPECT_EQ(c.Items[127].Trigger.DeviceID, 128u);
       },
       {}, ""},
  });
}

// Every bad configuration must give the same error in three settings: a connected device, one that
// is not connected, and a multi call. The content is therefore judged before any connection is
// looked up.
TEST_F(ActionServiceTest, RefusedBeforeAnyDeviceIsContacted) {
  struct Case {
    std::string name;
    // "-" is needed as a marker because an empty text is itself a valid configuration, one without
    // entries.
    std::string config;  // text; "-" for none
    std::string error;
  };
  std::string many;
  // One entry more than the 128 slots of the record.
  for (int i = 0; i < 129; ++i) many += "triggerActions { trigger {} action {} } ";
  // The relay rows differ in what is missing: the first has the relay member but no signal in it,
  // the second has a member that does not match the action type. In the last row 262 would become
  // 6 if cut to a byte, a different action type, so it has to be refused rather than narrowed.
  const std::vector<Case> cases{
      {"no config", "-", "Action config should not be null"},
      {"129 entries", many, "Too many trigger actions: 129 > 128"},
      {"relay without signal", "triggerActions { trigger {} action { type: ACTION_RELAY relay {} } }",
       "Trigger action 0: relay needs its signal"},
      {"relay type with an LED member", "triggerActions { trigger {} action { type: ACTION_RELAY LED {} } }",
       "Trigger action 0: action type ACTION_RELAY needs its relay member"},
      {"four LED signals",
       "triggerActions { trigger {} action { type: ACTION_LED LED { signals {} signals {} signals {} signals {} } } }",
       "Too many LED signals: 4 > 3"},
      {"action type beyond a byte", "triggerActions { trigger {} action { type: 262 } }",
       "Trigger action 0: Too large action.type: 262 > 255"},
  };
  dev1->ClearLog(), dev2->ClearLog();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qnex::action::TriggerActionConfig config;
    if (c.config != "-") config = FromText<qnex::action::TriggerActionConfig>(c.config);
    // The null pointer makes Set leave the config field out altogether.
    auto* cp = c.config == "-" ? nullptr : &config;
    for (std::uint32_t id : {1001u, 4242u}) {  // even for a device that is not connected
      auto st = Set(id, cp);
      EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
      EXPECT_EQ(st.error_message(), c.error);
    }
    // The same configuration through the multi call, with both devices connected, so a refusal can
    // come only from the content.
    qnex::action::SetConfigMultiRequest multi;
    multi.add_deviceids(1001), multi.add_deviceids(1002);
    if (cp) *multi.mutable_config() = config;
    auto st = Call(*stub, &Stub::SetConfigMulti, multi);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(st.error_message(), c.error);
    // The refusal concerns the request as a whole, so the status carries no per-device errors.
    EXPECT_FALSE(gateway::service::GetMultiError(st).has_value());
  }
  // Checked once after all cases: the logs were cleared before the loop, so a write caused by any
  // case would still be there.
  EXPECT_TRUE(dev1->Requests(cmd::VL2_CMD_SET_CONFIG).empty());
  EXPECT_TRUE(dev2->Requests(cmd::VL2_CMD_SET_CONFIG).empty());
}

TEST_F(ActionServiceTest, SingleAndMultiFollowTheConventions) {
  const auto config = FromText<qnex::action::TriggerActionConfig>(kConfig);
  // The filler copies config into whichever request type it is given, so the single and the multi
  // call send the same entries.
  CheckPairs({Pair("SetConfig", cmd::VL2_CMD_SET_CONFIG, *stub, &Stub::SetConfig, &Stub::SetConfigMulti,
                   [&](auto& req) { *req.mutable_config() = config; })},
             {.ok = *dev1, .failing = *dev2});

  qnex::action::TriggerActionConfig got;
  // A read has no content to refuse, so a missing connection is what the caller hears about:
  // NOT_FOUND, where a bad write to the same id gives INVALID_ARGUMENT.
  auto st = Get(4242, &got);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "Cannot get connection");
}

TEST_F(ActionServiceTest, MisbehavingDevices) {
  qnex::action::TriggerActionConfig got;
  // A reply whose block is shorter than the record.
  dev1->On(cmd::VL2_CMD_GET_CONFIG, [](const tools::devsim::Request&, tools::devsim::DeviceState&) {
    // The headers agree with the bytes that follow: 0x64 = 100 bytes of block data, and 0x6c = 108
    // with the 8-byte block header. Only the record is too short, 100 bytes of 6180, so the
    // failure comes from decoding the record and not from the block sizes.
    return tools::devsim::Reply::WithPayload(Hex("00020000 6c000000 00020000 64000000 01*100"));
  });
  auto st = Get(1001, &got);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "Cannot parse action config: unexpected EOF");

  // A device that never answers: the read and the write time out.
  dev2->SetFault(Fault{.noReply = true});
  // Device 1002 is used because 1001 now has a handler that answers the read with the short block.
  st = Get(1002, &got);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_NE(st.error_message().find("Timeout"), std::string::npos) << st.error_message();
  // A valid configuration is needed here: a bad one would be refused before the device is
  // contacted, and the timeout would never be reached.
  auto config = FromText<qnex::action::TriggerActionConfig>(kConfig);
  st = Set(1002, &config);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_NE(st.error_message().find("Timeout"), std::string::npos) << st.error_message();
}

}  // namespace
}  // namespace relvane::test
