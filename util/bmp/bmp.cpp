#include "util/bmp/bmp.h"

#include <limits>

namespace relvane::util::bmp {

namespace {

constexpr std::uint32_t kFileHeaderSize = 14;
constexpr std::uint32_t kInfoHeaderSize = 40;
constexpr std::uint32_t kPaletteSize = 256 * 4;
constexpr std::uint32_t kPixelOffset = kFileHeaderSize + kInfoHeaderSize + kPaletteSize;  // 1078

}  // namespace

err::Result<conv::Bytes> EncodeGray(const GrayImage& image) {
  constexpr std::uint64_t kMaxDim = std::numeric_limits<std::int32_t>::max();
  if (image.Width > kMaxDim || image.Height > kMaxDim)
    return err::Fail(err::Errorf("image of {} x {} pixels is too large", image.Width, image.Height));
  // Everything in 64 bits: no product here can wrap.
  const std::uint64_t width = image.Width;
  const std::uint64_t height = image.Height;
  const std::uint64_t pixels = width * height;
  if (image.Pixels.size() < pixels)
    return err::Fail(err::Errorf("{} pixel bytes for an image of {} x {}", image.Pixels.size(), width, height));
  const std::uint64_t rowSize = (width + 3) / 4 * 4;
  const std::uint64_t imageSize = height == 0 ? 0 : rowSize * height;
  const std::uint64_t fileSize = kPixelOffset + imageSize;
  if (fileSize > std::numeric_limits<std::uint32_t>::max())
    return err::Fail(err::Errorf("image of {} x {} pixels is too large", width, height));

  conv::ByteWriter w(static_cast<std::size_t>(fileSize));
  // File header.
  w.U8('B').U8('M').U32(static_cast<std::uint32_t>(fileSize)).U16(0).U16(0).U32(kPixelOffset);
  // Information header.
  w.U32(kInfoHeaderSize)
      .I32(static_cast<std::int32_t>(width))
      .I32(static_cast<std::int32_t>(height))
      .U16(1)   // planes
      .U16(8)   // bits per pixel
      .U32(0)   // no compression
      .U32(static_cast<std::uint32_t>(imageSize))
      .I32(0)   // horizontal resolution
      .I32(0)   // vertical resolution
      .U32(0)   // colours used
      .U32(0);  // important colours
  for (unsigned i = 0; i < 256; ++i) {
    auto g = static_cast<std::uint8_t>(i);
    w.U8(g).U8(g).U8(g).U8(255);
  }
  const std::size_t pad = static_cast<std::size_t>(rowSize - width);
  // An image without columns has no row bytes, however many rows it claims
  // (a device may send a width of 0 and a height of two billion).
  if (rowSize == 0) return w.Take();
  for (std::uint64_t row = height; row-- > 0;) {
    w.Raw(image.Pixels.subspan(static_cast<std::size_t>(row * width), static_cast<std::size_t>(width)));
    w.Zeros(pad);
  }
  return w.Take();
}

}  // namespace relvane::util::bmp
