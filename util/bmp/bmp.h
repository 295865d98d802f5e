#pragma once

#include <cstdint>

#include "util/conv/bytes.h"
#include "util/err/error.h"

// Windows bitmap files of 8-bit grey images.
namespace relvane::util::bmp {

// A grey image: width x height pixels, one byte each (0 black, 255 white),
// rows of exactly `width` bytes, the top row first.
struct GrayImage {
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  conv::ByteSpan Pixels;  // at least Width * Height bytes; the rest is ignored
};

// The image as a BMP file: the 14-byte file header, the 40-byte information
// header (height positive, so rows are stored bottom-up; 8 bits per pixel,
// no compression), a 256-entry grey palette, then the rows from the bottom
// one up, each padded with zeros to a multiple of 4 bytes. Fails when the
// image has fewer pixel bytes than it needs or does not fit the format's
// 32-bit fields.
err::Result<conv::Bytes> EncodeGray(const GrayImage& image);

}  // namespace relvane::util::bmp
