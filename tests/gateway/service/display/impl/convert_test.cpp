// The display settings: validation and both conversions.

#include <gtest/gtest.h>

#include <string>

#include "gateway/service/display/impl/convert.h"

namespace relvane::gateway::service {
namespace {

namespace data = proto::command::config::data;

// An unset message time-out is 0 and would be refused, so it gets 500, the lowest accepted value.
// The other checked fields may stay unset.
qnex::display::DisplayConfig ValidDisplay() {
  qnex::display::DisplayConfig c;
  c.set_msgtimeout(500);
  return c;
}

// The last case breaks two limits at once, and getting the volume's text shows that the volume is
// checked before the message time-out. The limits themselves are accepted: volume 100, menu 255,
// message 500 and 5000.
TEST(DisplayConvert, ValidationLimitsInOrder) {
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
    auto config = ValidDisplay();
    c.change(config);
    auto st = display::impl::validateDisplayConfig(&config);
    // An accepted configuration counts as an empty text, so error() is read only after a refusal.
    EXPECT_EQ(st ? std::string() : st.error().Text(), c.error) << c.name;
  }
  auto st = display::impl::validateDisplayConfig(nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Display config should not be null");
}

TEST(DisplayConvert, ValuesWholeOrRefusedAndFlagsReadOnlyFromOne) {
  auto c = ValidDisplay();
  // 65535 and, below, 255 are the largest values their record fields hold, and both must arrive
  // unchanged.
  c.set_backlighttimeout(65535);
  c.set_background(static_cast<qnex::display::BackgroundType>(255));
  c.set_usescreensaver(true);
  const auto rec = *display::impl::convertToVL2DisplayConfig(c);
  EXPECT_EQ(rec.BacklightTimeout, 65535);
  EXPECT_EQ(rec.Background, 255);
  EXPECT_EQ(rec.UseScreenSaver, 1);
  auto bad = c;
  // In 16 bits 70000 would wrap to 70000 - 65536 = 4464, and in one byte the 257 below would
  // become 1. Both would look like ordinary settings, hence the refusal.
  bad.set_backlighttimeout(70000);
  EXPECT_EQ(display::impl::convertToVL2DisplayConfig(bad).error().Text(), "Too large backlightTimeout: 70000 > 65535");
  bad = c;
  bad.set_background(static_cast<qnex::display::BackgroundType>(257));
  EXPECT_EQ(display::impl::convertToVL2DisplayConfig(bad).error().Text(), "Too large background: 257 > 255");

  // The copy plays a record read from a device. A flag of 2 is not 1 and so reads as false, while
  // the screen saver keeps its 1 and reads as true.
  data::VL2DisplayConfig dev = rec;
  dev.UseVoice = 2;
  // The message has no place for this 9, so reading a record and writing it back resets the field
  // to 0, as the last check shows.
  dev.HomeFormation = 9;
  const auto read = display::impl::convertToDisplayConfig(dev);
  EXPECT_FALSE(read.usevoice());
  EXPECT_TRUE(read.usescreensaver());
  EXPECT_EQ(read.backlighttimeout(), 65535u);
  // What the message does not carry is written as zeros.
  EXPECT_EQ(display::impl::convertToVL2DisplayConfig(read)->HomeFormation, 0);
}

}  // namespace
}  // namespace relvane::gateway::service
