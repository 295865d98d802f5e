#include <gtest/gtest.h>

#include "util/bmp/bmp.h"

namespace relvane::util::bmp {
namespace {

using conv::Bytes;

std::uint32_t U32At(const Bytes& b, std::size_t off) {
  return b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) | (static_cast<std::uint32_t>(b[off + 3]) << 24);
}

TEST(BMP, ThreeByTwoGolden) {
  // Top row 1 2 3, bottom row 4 5 6, and a byte past the image that is ignored.
  const Bytes pixels{1, 2, 3, 4, 5, 6, 99};
  auto file = EncodeGray({3, 2, pixels});
  ASSERT_TRUE(file.has_value()) << file.error().Text();
  ASSERT_EQ(file->size(), 1086u);
  const Bytes headers(file->begin(), file->begin() + 54);
  const Bytes want{
      'B', 'M', 0x3E, 0x04, 0, 0, 0, 0, 0, 0, 0x36, 0x04, 0, 0,  // file size 1086, pixels at 1078
      40, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0,                       // header size, width, height
      1, 0, 8, 0, 0, 0, 0, 0, 8, 0, 0, 0,                        // planes, bits, no compression, 8 image bytes
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};           // resolutions, colours
  EXPECT_EQ(headers, want);
  // Palette entry i: i, i, i, 255.
  for (std::size_t i : {0u, 1u, 128u, 255u}) EXPECT_EQ(U32At(*file, 54 + 4 * i), i | i << 8 | i << 16 | 0xFF000000u);
  // Bottom row first, each padded to 4 bytes.
  EXPECT_EQ(Bytes(file->begin() + 1078, file->end()), (Bytes{4, 5, 6, 0, 1, 2, 3, 0}));
}

TEST(BMP, EmptyImagesEndAfterThePalette) {
  // A width of 0 with the largest height is answered at once, not row by row.
  for (auto [w, h] : {std::pair{0u, 5u}, std::pair{7u, 0u}, std::pair{0u, 0u}, std::pair{0u, 0x7FFFFFFFu}}) {
    auto file = EncodeGray({w, h, {}});
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->size(), 1078u);
    EXPECT_EQ(U32At(*file, 2), 1078u);
    EXPECT_EQ(U32At(*file, 18), w);
    EXPECT_EQ(U32At(*file, 22), h);
  }
}

TEST(BMP, RefusesShortPixelsAndOversizedImages) {
  const Bytes five(5, 0);
  auto shortImage = EncodeGray({3, 2, five});
  ASSERT_FALSE(shortImage.has_value());
  EXPECT_EQ(shortImage.error().Text(), "5 pixel bytes for an image of 3 x 2");
  // The product of the sides is taken in 64 bits: no wrap makes it fit.
  auto wrap = EncodeGray({0x10000, 0x10000, five});
  ASSERT_FALSE(wrap.has_value());
  auto wide = EncodeGray({0x80000000u, 0, {}});
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error().Text(), "image of 2147483648 x 0 pixels is too large");
}

}  // namespace
}  // namespace relvane::util::bmp
