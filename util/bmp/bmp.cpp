/*
 * Turns a grey image into the bytes of a bitmap file in a single call. The sizes are worked out
 * and checked first; the two header records then go through the record encoder with just the
 * computed fields filled in, their defaults supplying the rest, and the palette and the rows
 * follow. The sections must keep that order, because the pixel offset in the file header counts on
 * exactly 1078 bytes before the first row.
 */
#include "util/bmp/bmp.h"

#include <array>
#include <limits>

#include "util/record/record.h"

namespace relvane::util::bmp {

namespace {

constexpr std::uint32_t kFileHeaderSize = 14;
constexpr std::uint32_t kInfoHeaderSize = 40;
constexpr std::uint32_t kPaletteSize = 256 * 4;
constexpr std::uint32_t kPixelOffset = kFileHeaderSize + kInfoHeaderSize + kPaletteSize;  // 1078

struct FileHeader {
  static constexpr std::size_t kSize = kFileHeaderSize;
  std::array<std::uint8_t, 2> Type{'B', 'M'};
  std::uint32_t Size = 0;
  std::uint32_t Reserved = 0;
  std::uint32_t PixelOffset = kPixelOffset;
  static constexpr auto Fields() {
    using namespace record;
    using R = FileHeader;
    // The listed fields add up to kSize: 2 + 4 + 4 + 4 = 14 bytes. A field added or resized here
    // shifts everything behind it and makes kPixelOffset wrong.
    return FieldList{Field("Type", &R::Type), Field("Size", &R::Size), ReservedField("Reserved", &R::Reserved),
                      Field("PixelOffset", &R::PixelOffset)};
  }
  bool operator==(const FileHeader&) const = default;
};

// Height positive: rows are stored bottom-up. 8 bits per pixel through the
// palette, no compression, no resolution.
struct InfoHeader {
  static constexpr std::size_t kSize = kInfoHeaderSize;
  std::uint32_t HeaderSize = kInfoHeaderSize;
  std::int32_t Width = 0;
  std::int32_t Height = 0;
  std::uint16_t Planes = 1;
  std::uint16_t BitCount = 8;
  std::uint32_t Compression = 0;
  std::uint32_t ImageSize = 0;
  std::int32_t XPelsPerMeter = 0;
  std::int32_t YPelsPerMeter = 0;
  std::uint32_t ColorsUsed = 0;
  std::uint32_t ColorsImportant = 0;
  static constexpr auto Fields() {
    using namespace record;
    using R = InfoHeader;
    // Three 4-byte fields, two 2-byte ones and six more 4-byte ones: 12 + 4 + 24 = 40 bytes, the
    // value HeaderSize announces.
    return FieldList{Field("HeaderSize", &R::HeaderSize),       Field("Width", &R::Width),
                      Field("Height", &R::Height),               Field("Planes", &R::Planes),
                      Field("BitCount", &R::BitCount),           Field("Compression", &R::Compression),
                      Field("ImageSize", &R::ImageSize),         Field("XPelsPerMeter", &R::XPelsPerMeter),
                      Field("YPelsPerMeter", &R::YPelsPerMeter), Field("ColorsUsed", &R::ColorsUsed),
                      Field("ColorsImportant", &R::ColorsImportant)};
  }
  bool operator==(const InfoHeader&) const = default;
};

}  // namespace

err::Result<conv::Bytes> EncodeGray(const GrayImage& image) {
  // The header stores both dimensions as signed 32-bit numbers. A larger value would turn negative
  // there, and a negative height means rows stored top-down.
  constexpr std::uint64_t kMaxDim = std::numeric_limits<std::int32_t>::max();
  if (image.Width > kMaxDim || image.Height > kMaxDim)
    return err::Fail(err::Errorf("image of {} x {} pixels is too large", image.Width, image.Height));
  // Everything in 64 bits: no product here can wrap.
  const std::uint64_t width = image.Width;
  const std::uint64_t height = image.Height;
  const std::uint64_t pixels = width * height;
  if (image.Pixels.size() < pixels)
    return err::Fail(err::Errorf("{} pixel bytes for an image of {} x {}", image.Pixels.size(), width, height));
  // Rounds up to a multiple of 4: width 5 gives 8 / 4 * 4 = 8, width 8 gives 11 / 4 * 4 = 8, width
  // 0 gives 0.
  const std::uint64_t rowSize = (width + 3) / 4 * 4;
  const std::uint64_t imageSize = height == 0 ? 0 : rowSize * height;
  const std::uint64_t fileSize = kPixelOffset + imageSize;
  // Once this passes, the narrowing casts of fileSize and imageSize below lose nothing.
  if (fileSize > std::numeric_limits<std::uint32_t>::max())
    return err::Fail(err::Errorf("image of {} x {} pixels is too large", width, height));

  conv::ByteWriter w(static_cast<std::size_t>(fileSize));
  record::EncodeTo(w, FileHeader{.Size = static_cast<std::uint32_t>(fileSize)});
  record::EncodeTo(w, InfoHeader{.Width = static_cast<std::int32_t>(width),
                                 .Height = static_cast<std::int32_t>(height),
                                 .ImageSize = static_cast<std::uint32_t>(imageSize)});
  // Entry i is the grey of level i, so pixel bytes serve as palette indexes and are copied
  // unchanged.
  for (unsigned i = 0; i < 256; ++i) {
    auto g = static_cast<std::uint8_t>(i);
    w.U8(g).U8(g).U8(g).U8(255);
  }
  const std::size_t pad = static_cast<std::size_t>(rowSize - width);
  // An image without columns has no row bytes, however many rows it claims
  // (a device may send a width of 0 and a height of two billion).
  if (rowSize == 0) return w.Take();
  // The test comes before the decrement, so the unsigned counter runs from height - 1 to 0 and a
  // height of 0 skips the loop. With width 5 and height 3 the rows start at offsets 10, 5 and 0.
  for (std::uint64_t row = height; row-- > 0;) {
    w.Raw(image.Pixels.subspan(static_cast<std::size_t>(row * width), static_cast<std::size_t>(width)));
    w.Zeros(pad);
  }
  return w.Take();
}

}  // namespace relvane::util::bmp
