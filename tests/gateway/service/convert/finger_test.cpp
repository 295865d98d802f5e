// The finger check and conversions shared by the services that carry fingers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/service/convert/finger.h"
#include "tests/support/record_golden.h"
#include "util/record/record.h"

namespace relvane::gateway::service::convert {
namespace {

// Makes one template per given size, the first filled with 'a', the second with 'b' and so on, so
// swapped slots would show up in the bytes.
qnex::finger::FingerData Finger(std::vector<std::size_t> sizes) {
  qnex::finger::FingerData f;
  char c = 'a';
  for (auto n : sizes) f.add_templates(std::string(n, c++));
  return f;
}

// The count is checked before the lengths, and lengths in list order, so of 400 and 500 the first
// is reported. The messages give counts and sizes only, since templates are biometric data.
TEST(CheckFingerprint, CountsThenLengthsWithoutTheTemplates) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::size_t>> sizes;  // none: no finger at all
    std::string error;                              // empty: accepted
  };
  const std::vector<Case> cases{
      {"no finger", std::nullopt, "There should be 2 templates per finger: 0 templates"},
      {"one", std::vector<std::size_t>{5}, "There should be 2 templates per finger: 1 template of 5 bytes"},
      {"three", std::vector<std::size_t>{1, 2, 3},
       "There should be 2 templates per finger: 3 templates of 1, 2 and 3 bytes"},
      {"second too large", std::vector<std::size_t>{384, 385}, "Too large template: 385 > 384"},
      {"first named first", std::vector<std::size_t>{400, 500}, "Too large template: 400 > 384"},
      {"two full slots", std::vector<std::size_t>{384, 384}, ""},
      {"two empty", std::vector<std::size_t>{0, 0}, ""},
  };
  for (const auto& c : cases) {
    auto finger = c.sizes ? Finger(*c.sizes) : qnex::finger::FingerData();
    // A null pointer stands for a missing finger and is reported as 0 templates, so the check must
    // not dereference it.
    auto st = checkFingerprint(c.sizes ? &finger : nullptr);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name;
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().Text(), c.error) << c.name;
    }
  }
}

TEST(ConvertFinger, SlotsZeroFilledIndexAndFlagWholeOrRefused) {
  auto f = Finger({100, 3});
  // 0x1FF is 511 and would be cut to 255, a valid index; likewise the flag 257 would become 1.
  // Both must be refused instead.
  f.set_index(0x1FF);
  EXPECT_EQ(convertToVL2Fingerprint(f).error().Text(), "Too large finger index: 511 > 255");
  f.set_index(0xFF);
  f.set_flag(257);
  EXPECT_EQ(convertToVL2Fingerprint(f).error().Text(), "Too large finger flag: 257 > 255");
  f.set_flag(1);
  const auto r = *convertToVL2Fingerprint(f);
  // The record is 4 bytes of index, flag and padding, then two slots of 384 bytes: 100 + 284 and 3
  // + 381.
  EXPECT_EQ(test::HexOf(util::record::Encode(r)),
            test::HexOf(test::Hex("ff 01 0000 | 61*100 00*284 | 626262 00*381")));
  // Back: both whole slots.
  const auto back = convertToFingerData(r);
  EXPECT_EQ(back.index(), 255);
  EXPECT_EQ(back.flag(), 1u);
  ASSERT_EQ(back.templates_size(), 2);
  EXPECT_EQ(back.templates(0), std::string(100, 'a') + std::string(284, '\0'));
  EXPECT_EQ(back.templates(1).size(), 384u);
}

}  // namespace
}  // namespace relvane::gateway::service::convert
