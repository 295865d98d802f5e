// The action conversions: the bytes each API message becomes, and what each
// record reads back as.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>

#include "gateway/service/convert/action.h"
#include "tests/support/call.h"
#include "tests/support/record_golden.h"

namespace relvane::gateway::service::convert {
namespace {

namespace data = proto::command::config::data;
using test::FromText;
using test::ToText;


// One write case. In the hex text a byte followed by *n stands for n copies, and bars and spaces
// only group the bytes, so "00*8" is eight zero bytes.
struct ActionCase {
  std::string name;
  std::string action;  // text form of qnex.action.Action
  std::string hex;     // the 32-byte record
};

// The first 8 bytes are the device ID (4), type (1), stop flag (1) and delay (2), and the other 24
// belong to the content the type selects. Numbers are little-endian: an onDuration of 500 is
// 0x01F4 and is written f401. Unused content bytes must be zero, including the slots of signals
// that were not given.
TEST(ConvertToVL2Action, BytesOfEveryKind) {
  const std::vector<ActionCase> cases{
      {"relay with signal", "deviceID: 7 type: ACTION_RELAY stopFlag: STOP_ON_DOOR_CLOSED delay: 3 "
                            "relay { relayIndex: 2 signal { signalID: 0x0A0B0C0D count: 1 onDuration: 500 "
                            "offDuration: 600 delay: 9 } }",
       "07000000 06 01 0300 | 02 000000 0d0c0b0a 0100 f401 5802 0900 | 00*8"},
      {"output port without signal writes a zero signal", "type: ACTION_TTL outputPort { portIndex: 1 }",
       "00000000 07 00 0000 | 01 00*23"},
      {"sound packs its index right after the count",
       "type: ACTION_SOUND sound { count: 2 soundIndex: 0x0102 delay: 0x0304 }",
       "00000000 08 00 0000 | 02 0201 0403 00*19"},
      {"display duration at its largest", "type: ACTION_DISPLAY display { duration: 255 displayID: 5 resourceID: 6 }",
       "00000000 09 00 0000 | ff 000000 05000000 06000000 00*12"},
      {"buzzer with one signal: the other slots zero",
       "type: ACTION_BUZZER buzzer { count: 3 signals { tone: BUZZER_TONE_HIGH fadeout: true duration: 100 delay: 1 } }",
       "00000000 0a 00 0000 | 0300 0000 | 03 01 6400 0100 | 00*6 | 00*6 | 00*2"},
      {"buzzer with three signals fills the slots",
       "type: ACTION_BUZZER buzzer { signals { tone: BUZZER_TONE_LOW } signals { tone: BUZZER_TONE_MIDDLE } "
       "signals { tone: BUZZER_TONE_HIGH } }",
       "00000000 0a 00 0000 | 0000 0000 | 01 00 0000 0000 | 02 00 0000 0000 | 03 00 0000 0000 | 0000"},
      {"LED signals", "type: ACTION_LED LED { count: 0 signals { color: LED_COLOR_GREEN duration: 2000 delay: 0 } }",
       "00000000 0b 00 0000 | 0000 0000 | 03 00 d007 0000 | 00*12 | 0000"},
      {"lift", "type: ACTION_LIFT lift { liftID: 7 type: LIFT_ACTION_RELEASE_FLOORS }",
       "00000000 0f 00 0000 | 07000000 02 00*19"},
      {"delay at its largest", "type: ACTION_REBOOT_DEVICE delay: 65535", "00000000 03 00 ffff | 00*24"},
      {"lock with a relay member writes no content",
       "type: ACTION_LOCK_DEVICE relay { relayIndex: 4 signal { count: 1 } }", "00000000 01 00 0000 | 00*24"},
      {"relay type with an LED member writes no content",
       "type: ACTION_RELAY LED { count: 1 signals { color: LED_COLOR_RED } }", "00000000 06 00 0000 | 00*24"},
      {"absent action", "", "00*32"},
  };
  // An ASSERT inside the loop ends the whole test, so cases after a failing one do not run; the
  // trace names the case that stopped it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Checked for each case keeps a refusal from one conversion out of the next one's
    // status.
    Checked in;
    auto rec = convertToVL2Action(in, FromText<qnex::action::Action>(c.action));
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // successful status.
    ASSERT_TRUE(in.ok()) << in.Status().error().Text();
    // Both sides go through HexOf, so a mismatch prints as readable hex, and the grouping used in
    // the case text does not affect the comparison.
    EXPECT_EQ(test::HexOf(util::record::Encode(rec)), test::HexOf(test::Hex(c.hex)));
  }
  // What a field or the slots cannot hold is refused, never cut.
  const std::vector<std::pair<std::string, std::string>> refused{
      {"type: ACTION_DISPLAY display { duration: 300 }", "Too large display duration: 300 > 255"},
      {"type: ACTION_REBOOT_DEVICE delay: 70000", "Too large action delay: 70000 > 65535"},
      {"type: 262 relay { relayIndex: 4 }", "Too large action type: 262 > 255"},
      {"type: ACTION_BUZZER buzzer { signals {} signals {} signals {} signals {} }", "Too many buzzer signals: 4 > 3"},
  };
  // Cutting would give plausible but wrong records: 300 would become 44 in one byte, 70000 would
  // become 4464 in two, and type 262 (0x106) would become 6, the relay type.
  for (const auto& [text, error] : refused) {
    SCOPED_TRACE(text);
    Checked in;
    // The returned record is dropped on purpose: a refusal is reported through the Checked object,
    // not through the return value.
    convertToVL2Action(in, FromText<qnex::action::Action>(text));
    EXPECT_EQ(in.Status().error().Text(), error);
  }
}

// The reverse of ActionCase: the hex is the input and the text form is the expected message.
struct ReadCase {
  std::string name;
  std::string hex;     // the 32-byte record
  std::string action;  // what it reads as
};

// Reading is not an exact mirror of writing. A signal that was never given is written as zeros and
// comes back as a present, empty signal, and a buzzer or LED record yields three signals however
// many were written. A type without content leaves the 24 content bytes unread, so filling them
// with ff must change nothing.
TEST(ConvertToAction, RecordsReadBack) {
  const std::vector<ReadCase> cases{
      {"relay", "07000000 06 01 0300 | 02 000000 0d0c0b0a 0100 f401 5802 0900 | 00*8",
       "deviceID: 7 type: ACTION_RELAY stopFlag: STOP_ON_DOOR_CLOSED delay: 3 relay { relayIndex: 2 signal { "
       "signalID: 0x0A0B0C0D count: 1 onDuration: 500 offDuration: 600 delay: 9 } }"},
      {"output port", "00000000 07 00 0000 | 01 000000 00000000 0000 0000 0000 0000 | 00*8",
       "type: ACTION_TTL outputPort { portIndex: 1 signal {} }"},
      {"sound", "00000000 08 00 0000 | 02 0201 0403 00*19",
       "type: ACTION_SOUND sound { count: 2 soundIndex: 0x0102 delay: 0x0304 }"},
      {"display", "00000000 09 00 0000 | 2c 000000 05000000 06000000 00*12",
       "type: ACTION_DISPLAY display { duration: 44 displayID: 5 resourceID: 6 }"},
      {"buzzer: always three signals, fadeout only for 1",
       "00000000 0a 00 0000 | 0300 0000 | 03 01 6400 0100 | 01 02 0000 0000 | 00*6 | 0000",
       "type: ACTION_BUZZER buzzer { count: 3 signals { tone: BUZZER_TONE_HIGH fadeout: true duration: 100 delay: 1 } "
       "signals { tone: BUZZER_TONE_LOW } signals {} }"},
      {"LED skips the reserved byte", "00000000 0b 00 0000 | 0100 0000 | 03 ff d007 0500 | 00*12 | 0000",
       "type: ACTION_LED LED { count: 1 signals { color: LED_COLOR_GREEN duration: 2000 delay: 5 } signals {} "
       "signals {} }"},
      {"lift", "00000000 0f 00 0000 | 07000000 02 00*19",
       "type: ACTION_LIFT lift { liftID: 7 type: LIFT_ACTION_RELEASE_FLOORS }"},
      {"types without content ignore the area", "00000000 01 02 0000 | ff*24",
       "type: ACTION_LOCK_DEVICE stopFlag: STOP_BY_CMD_RUN_ACTION"},
      {"an unknown type passes as its number", "09000000 c8 07 0100 | ff*24",
       "deviceID: 9 type: 200 stopFlag: 7 delay: 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Decode returns an optional, so has_value must be asserted before the record is dereferenced
    // below.
    auto rec = util::record::Decode<data::VL2Action>(test::Hex(c.hex));
    ASSERT_TRUE(rec.has_value());
    auto got = convertToAction(*rec);
    auto want = FromText<qnex::action::Action>(c.action);
    // Equals tells an absent submessage from a present but empty one, which is why the expected
    // texts spell out "signal {}" and "signals {}".
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(got, want)) << ToText(got);
  }
}

// This check works on the message alone, without building a record, and names the offending field
// by its path. Each limit is tried one past its range, such as 256 for a byte or 65536 for two
// bytes, while the first case puts several fields exactly at their largest values and must pass.
TEST(CheckActionFits, EveryNarrowField) {
  struct Case {
    std::string action;
    std::string error;  // empty: fits
  };
  const std::vector<Case> cases{
      {"type: ACTION_RELAY delay: 65535 relay { relayIndex: 255 signal { count: 65535 } }", ""},
      {"type: 256", "Too large at.type: 256 > 255"},
      {"type: -1", "Too small at.type: -1 < 0"},
      {"type: ACTION_NONE stopFlag: 300", "Too large at.stopFlag: 300 > 255"},
      {"type: ACTION_NONE delay: 70000", "Too large at.delay: 70000 > 65535"},
      {"type: ACTION_RELAY relay { relayIndex: 256 }", "Too large at.relay.relayIndex: 256 > 255"},
      {"type: ACTION_TTL outputPort { signal { offDuration: 65536 } }",
       "Too large at.outputPort.signal.offDuration: 65536 > 65535"},
      {"type: ACTION_SOUND sound { count: 256 }", "Too large at.sound.count: 256 > 255"},
      {"type: ACTION_DISPLAY display { duration: 300 }", "Too large at.display.duration: 300 > 255"},
      {"type: ACTION_BUZZER buzzer { signals {} signals { delay: 65536 } }",
       "Too large at.buzzer.signals[1].delay: 65536 > 65535"},
      // A fourth signal is refused with the list, so its values are checked too.
      {"type: ACTION_BUZZER buzzer { signals {} signals {} signals {} signals { delay: 65536 } }",
       "Too large at.buzzer.signals[3].delay: 65536 > 65535"},
      {"type: ACTION_LED LED { signals { color: 256 } }", "Too large at.LED.signals[0].color: 256 > 255"},
      {"type: ACTION_LIFT lift { type: 256 }", "Too large at.lift.type: 256 > 255"},
      // Only the member the type selects is written, so only it is checked.
      {"type: ACTION_LOCK_DEVICE relay { relayIndex: 300 }", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    // The prefix is put in front of the field path, so "at." and a bad type give "at.type". List
    // positions in the path count from zero: the second buzzer signal is signals[1].
    auto st = CheckActionFits(FromText<qnex::action::Action>(c.action), "at.");
    // An empty expected error means the action fits, so success and refusal cases can share one
    // table.
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace relvane::gateway::service::convert
