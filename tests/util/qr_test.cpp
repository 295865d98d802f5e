/*
 * Checks that text for a QR code is accepted only as 1 to 32 printable ASCII bytes, and that
 * conversion refuses bad text with the same error as the check.
 */
#include <gtest/gtest.h>

#include <string>

#include "util/qr/qr.h"

namespace relvane::util::qr {
namespace {

TEST(QRText, Rejections) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "Empty QR text: 0"},
      {std::string(33, 'x'), "Too large QR text: 33 > 32"},
      {"ab\tc", "Invalid QR character: 9"},
      {"\x7f", "Invalid QR character: 127"},
      // é in UTF-8 is C3 A9: the first byte is reported.
      {"caf\xC3\xA9", "Invalid QR character: 195"},
  };
  for (const auto& c : cases) {
    auto st = CheckQRText(c.text);
    ASSERT_FALSE(st.has_value()) << c.text;
    EXPECT_EQ(st.error().Text(), c.error);
    auto data = ConvertToCardData(c.text);
    ASSERT_FALSE(data.has_value());
    EXPECT_EQ(data.error().Text(), c.error);
  }
}

TEST(QRText, PlacedAtTheEndOfTheField) {
  auto one = ConvertToCardData("A");
  ASSERT_TRUE(one.has_value());
  std::array<std::uint8_t, 32> want{};
  want[31] = 'A';
  EXPECT_EQ(*one, want);

  // 32 printable characters, space and tilde included, fill the field.
  std::string full = " ~";
  // The space and tilde leave room for 30 more, exactly the characters from 'a' (97) to '~' (126).
  // The loop stops before 127, which would be refused.
  for (char c = 'a'; full.size() < 32; ++c) full.push_back(c);
  auto all = ConvertToCardData(full);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(std::string(all->begin(), all->end()), full);
}

}  // namespace
}  // namespace relvane::util::qr
