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
#include "proto/packet/cmd/cmd.h"
#include "service/action/action.grpc.pb.h"
#include "tests/support/call.h"
#include "tests/support/conformance.h"
#include "tests/support/devices.h"
#include "tests/support/record_golden.h"
#include "tests/support/service_test.h"

namespace relvane::test {
namespace {

using namespace std::chrono_literals;
using tools::devsim::Device;
using tools::devsim::Fault;
using Stub = qnex::action::TriggerAction::Stub;
namespace cmd = proto::packet::cmd;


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
  return "00020000 2c180000 | 00020000 24180000 | 02 000000"
         "| " + id + " 01 000000 3412 0000 00000000"          // event trigger
         "| " + id + " 0a 00 0000 0100 0000 01 01 6400 0000 00*12 0000"  // buzzer
         "| 07000000 02 000000 01 01 0500 02000000"            // input trigger of device 7
         "| " + id + " 01 00 0000 00*24"                       // lock: the relay member is not written
         "| 00*6048 | 00*32";
}

class ActionServiceTest : public ServiceTest<qnex::action::TriggerAction> {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    dev1 = ConnectDevice(gw, 1001);
    dev2 = ConnectDevice(gw, 1002);
    ASSERT_TRUE(WaitConnected(gw, {dev1.get(), dev2.get()}));
  }

  grpc::Status Set(std::uint32_t id, const qnex::action::TriggerActionConfig* config) {
    qnex::action::SetConfigRequest req;
    req.set_deviceid(id);
    if (config) *req.mutable_config() = *config;
    return Call(*stub, &Stub::SetConfig, req);
  }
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
  EXPECT_EQ(sent->header.Param2, 0x200u);
  EXPECT_EQ(HexOf(sent->payload), HexOf(Hex(SetPayload("e9030000"))));

  // Read back: the device's own id in place of 0, the lock without member.
  ASSERT_TRUE(Get(1001, &got).ok());
  auto want = config;
  for (auto& e : *want.mutable_triggeractions()) {
    if (e.trigger().deviceid() == 0) e.mutable_trigger()->set_deviceid(1001);
    e.mutable_action()->set_deviceid(1001);
  }
  want.mutable_triggeractions(1)->mutable_action()->clear_relay();
  auto* buzzer = want.mutable_triggeractions(0)->mutable_action()->mutable_buzzer();
  buzzer->add_signals(), buzzer->add_signals();  // the empty slots come back as zero signals
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(got, want)) << got.DebugString();

  // An empty configuration clears every slot.
  qnex::action::TriggerActionConfig empty;
  dev1->ClearLog();
  ASSERT_TRUE(Set(1001, &empty).ok());
  sent = dev1->WaitForCommand(cmd::VL2_CMD_SET_CONFIG, 1s);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(HexOf(sent->payload), HexOf(Hex("00020000 2c180000 00020000 24180000 00*6180")));

  // Many devices: each stores the record with its own id in place of 0.
  qnex::action::SetConfigMultiRequest multi;
  multi.add_deviceids(1001), multi.add_deviceids(1002);
  *multi.mutable_config() = config;
  dev1->ClearLog(), dev2->ClearLog();
  ASSERT_TRUE(Call(*stub, &Stub::SetConfigMulti, multi).ok());
  for (auto [d, id] : {std::pair{dev1.get(), "e9030000"}, std::pair{dev2.get(), "ea030000"}}) {
    sent = d->WaitForCommand(cmd::VL2_CMD_SET_CONFIG, 1s);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(HexOf(sent->payload), HexOf(Hex(SetPayload(id))));
  }
}

TEST_F(ActionServiceTest, RefusedBeforeAnyDeviceIsContacted) {
  struct Case {
    std::string name;
    std::string config;  // text; "-" for none
    std::string error;
  };
  std::string many;
  for (int i = 0; i < 129; ++i) many += "triggerActions { trigger {} action {} } ";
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
    auto* cp = c.config == "-" ? nullptr : &config;
    for (std::uint32_t id : {1001u, 4242u}) {  // even for a device that is not connected
      auto st = Set(id, cp);
      EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
      EXPECT_EQ(st.error_message(), c.error);
    }
    qnex::action::SetConfigMultiRequest multi;
    multi.add_deviceids(1001), multi.add_deviceids(1002);
    if (cp) *multi.mutable_config() = config;
    auto st = Call(*stub, &Stub::SetConfigMulti, multi);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(st.error_message(), c.error);
    EXPECT_FALSE(gateway::service::GetMultiError(st).has_value());
  }
  EXPECT_TRUE(dev1->Requests(cmd::VL2_CMD_SET_CONFIG).empty());
  EXPECT_TRUE(dev2->Requests(cmd::VL2_CMD_SET_CONFIG).empty());
}

TEST_F(ActionServiceTest, SingleAndMultiFollowTheConventions) {
  const auto config = FromText<qnex::action::TriggerActionConfig>(kConfig);
  CheckPairs({Pair("SetConfig", cmd::VL2_CMD_SET_CONFIG, *stub, &Stub::SetConfig, &Stub::SetConfigMulti,
                   [&](auto& req) { *req.mutable_config() = config; })},
             {.ok = *dev1, .failing = *dev2});

  qnex::action::TriggerActionConfig got;
  auto st = Get(4242, &got);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "Cannot get connection");
}

TEST_F(ActionServiceTest, MisbehavingDevices) {
  qnex::action::TriggerActionConfig got;
  // A reply whose block is shorter than the record.
  dev1->On(cmd::VL2_CMD_GET_CONFIG, [](const tools::devsim::Request&, tools::devsim::DeviceState&) {
    return tools::devsim::Reply::WithPayload(Hex("00020000 6c000000 00020000 64000000 01*100"));
  });
  auto st = Get(1001, &got);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "Cannot parse action config: unexpected EOF");

  // A device that never answers: the read and the write time out.
  dev2->SetFault(Fault{.noReply = true});
  st = Get(1002, &got);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_NE(st.error_message().find("Timeout"), std::string::npos) << st.error_message();
  auto config = FromText<qnex::action::TriggerActionConfig>(kConfig);
  st = Set(1002, &config);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_NE(st.error_message().find("Timeout"), std::string::npos) << st.error_message();
}

}  // namespace
}  // namespace relvane::test
