// What card readers, fingerprint sensors and face cameras send back beyond a
// single record: a scanned card told apart by the size the reply announces,
// the blacklist and the authentication groups as runs of whole entries, the
// large face records (only their first bytes count), and a fingerprint
// image whose sides come from the reply's first header, turned into a BMP
// file.
//
// Input: a mode byte, then
//   0     card scan: u8 size choice (serial-number card, smart card, or a
//         u32 from the input), i8 length change, the payload;
//   1, 4  blacklist, authentication groups: u8 whole entries, i8 length
//         change (a u8 of 255 takes the rest of the input as it is), the
//         payload;
//   2, 3  classic, extended face: i8 length change from the record's
//         size, the payload (zero-filled to the length);
//   5     fingerprint image: u8 packet count, u8 size choice (small sides
//         or any u32), the sides, the joined pixel data.

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "proto/command/card/card.h"
#include "proto/command/face/face.h"
#include "proto/command/finger/finger.h"
#include "tests/fuzz/fuzz.h"
#include "util/bmp/bmp.h"
#include "util/record/record.h"

namespace {

using namespace relvane;
using util::conv::Bytes;
using util::conv::ByteSpan;
namespace rec = util::record;
namespace cdata = proto::command::card::data;
namespace fdata = proto::command::face::data;

// Values from the input, zero once it runs out.
struct Input {
  ByteSpan in;
  std::size_t pos = 0;
  std::uint8_t U8() { return pos < in.size() ? in[pos++] : 0; }
  std::uint32_t U32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(U8()) << (8 * i);
    return v;
  }
  ByteSpan Rest() const { return in.subspan(std::min(pos, in.size())); }
  // The rest of the input cut or zero-filled to n bytes, so records far
  // larger than a fuzz input are reached.
  Bytes Sized(std::size_t n) const {
    Bytes out(n, 0);
    auto rest = Rest();
    std::copy_n(rest.begin(), std::min(n, rest.size()), out.begin());
    return out;
  }
};

std::size_t Around(std::size_t size, std::uint8_t change) {
  const auto delta = static_cast<std::int8_t>(change);
  return delta < 0 && static_cast<std::size_t>(-delta) > size ? 0 : size + delta;
}

// The record encodes back to the bytes it was read from, except bytes it
// writes itself (padding as zero), and reads back to the same value.
template <typename R>
void RoundTrips(const R& v, ByteSpan from) {
  static const Bytes probe = rec::Encode(*rec::Decode<R>(Bytes(R::kSize, 0xFF)));
  const Bytes out = rec::Encode(v);
  FUZZ_CHECK(out.size() == R::kSize && from.size() >= R::kSize, "record of another size");
  for (std::size_t i = 0; i < R::kSize; ++i) {
    const std::uint8_t want = probe[i] == 0 ? 0 : probe[i] == 1 ? std::uint8_t{from[i] != 0} : from[i];
    FUZZ_CHECK(out[i] == want, "record does not round-trip");
  }
  auto again = rec::Decode<R>(out);
  FUZZ_CHECK(again && *again == v, "value does not round-trip");
}

void CardScan(Input& in) {
  std::uint32_t announced = 0;
  switch (in.U8() % 3) {
    case 0: announced = cdata::VL2CSNCard::kSize; break;
    case 1: announced = cdata::VL2SmartCardData::kSize; break;
    default: announced = in.U32(); break;
  }
  const std::size_t length = Around(std::min<std::uint32_t>(announced, 1u << 16), in.U8());
  const Bytes payload = in.Sized(length);
  proto::packet::PacketHeader h;
  h.PayloadSize = announced;
  const proto::packet::SimplePacket reply(h, Bytes(payload));

  auto card = proto::command::card::DecodeScan(reply);
  const bool known = announced == cdata::VL2CSNCard::kSize || announced == cdata::VL2SmartCardData::kSize;
  FUZZ_CHECK(card.has_value() == (known && payload.size() >= announced),
             "a card read from a size that is no card or from fewer bytes than announced");
  if (!card) {
    FUZZ_CHECK(card.error().Text() == "Invalid card data", "a refused card without its message");
    return;
  }
  const bool smart = announced == cdata::VL2SmartCardData::kSize;
  FUZZ_CHECK(card->IsSmartCard == (smart ? 1 : 0), "card kind not told by size");
  FUZZ_CHECK(std::equal(payload.begin(), payload.begin() + announced, card->Data.begin()), "card data not as sent");
  auto csn = card->GetCSNCard();
  auto sc = card->GetSmartCard();
  FUZZ_CHECK(csn.has_value() != smart && sc.has_value() == smart, "card read as both kinds or neither");
  if (csn) RoundTrips(*csn, payload);
  if (sc) {
    RoundTrips(*sc, payload);
    cdata::FillChecksums(*sc);
  }
}

// A run of whole fixed-size entries: anything else is refused whole.
template <typename R, typename DecodeFn>
void Entries(Input& in, DecodeFn decode, std::string_view refused) {
  const std::uint8_t whole = in.U8();
  const std::uint8_t change = in.U8();
  const Bytes payload = whole == 255 ? Bytes(in.Rest().begin(), in.Rest().end()) : in.Sized(Around(whole * R::kSize, change));
  auto entries = decode(ByteSpan(payload));
  FUZZ_CHECK(entries.has_value() == (payload.size() % R::kSize == 0), "a partial entry accepted or whole ones refused");
  if (!entries) {
    FUZZ_CHECK(entries.error().Text().starts_with(refused), "refused without its message");
    return;
  }
  FUZZ_CHECK(entries->size() == payload.size() / R::kSize, "another number of entries than the payload holds");
  for (std::size_t i = 0; i < entries->size(); ++i)
    RoundTrips((*entries)[i], ByteSpan(payload).subspan(i * R::kSize, R::kSize));
}

template <typename R, typename DecodeFn>
void Face(Input& in, DecodeFn decode) {
  const Bytes payload = in.Sized(Around(R::kSize, in.U8()));
  auto face = decode(ByteSpan(payload));
  FUZZ_CHECK(face.has_value() == (payload.size() >= R::kSize), "a face read from too few bytes or refused whole");
  if (face) RoundTrips(**face, payload);
}

void FingerImage(Input& in) {
  const std::size_t packets = in.U8() % 8;
  const bool small = in.U8() % 2 == 0;
  const std::uint32_t width = small ? in.U8() : in.U32();
  const std::uint32_t height = small ? in.U8() : in.U32();
  proto::command::exchange::DataReply reply;
  reply.Data.assign(in.Rest().begin(), in.Rest().end());
  for (std::size_t i = 0; i < packets; ++i) {
    proto::packet::PacketHeader h;
    // Only the first packet's sides count; the others carry their own.
    h.Param1 = i == 0 ? width : width + 1;
    h.Param2 = i == 0 ? height : ~height;
    reply.Packets.emplace_back(h, proto::packet::Payload());
  }
  auto image = proto::command::finger::DecodeImage(reply);
  const std::uint64_t pixels = packets == 0 ? 0 : std::uint64_t{width} * height;
  FUZZ_CHECK(image.has_value() == (pixels <= reply.Data.size()), "an image read past its data or refused whole");
  if (!image) return;
  FUZZ_CHECK(image->Pixels.size() == pixels &&
                 std::equal(image->Pixels.begin(), image->Pixels.end(), reply.Data.begin()),
             "image pixels not the first bytes of the data");

  auto bmp = util::bmp::EncodeGray({image->Width, image->Height, image->Pixels});
  const std::uint64_t row = (std::uint64_t{image->Width} + 3) / 4 * 4;
  const std::uint64_t size = 1078 + row * image->Height;
  const bool fits = image->Width <= std::numeric_limits<std::int32_t>::max() &&
                    image->Height <= std::numeric_limits<std::int32_t>::max() &&
                    size <= std::numeric_limits<std::uint32_t>::max();
  FUZZ_CHECK(bmp.has_value() == fits, "a BMP refused though it fits or made though it does not");
  if (!bmp) return;
  FUZZ_CHECK(bmp->size() == size, "BMP of another size");
  std::uint32_t stated = 0;
  std::memcpy(&stated, bmp->data() + 2, 4);
  FUZZ_CHECK((*bmp)[0] == 'B' && (*bmp)[1] == 'M' && stated == size, "BMP header wrong");
  // Rows bottom-up, each padded with zeros (an image without columns has
  // no row bytes, however many rows it claims).
  for (std::uint64_t y = 0; row != 0 && y < image->Height; ++y) {
    const std::uint8_t* out = bmp->data() + 1078 + (image->Height - 1 - y) * row;
    FUZZ_CHECK(std::equal(out, out + image->Width, image->Pixels.begin() + static_cast<std::ptrdiff_t>(y * image->Width)),
               "BMP row not the image's row");
    FUZZ_CHECK(std::all_of(out + image->Width, out + row, [](std::uint8_t b) { return b == 0; }), "BMP padding not zero");
  }
}

}  // namespace

RELVANE_FUZZ_INIT()

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{ByteSpan(data, size)};
  switch (in.U8() % 6) {
    case 0: CardScan(in); break;
    case 1:
      Entries<cdata::VL2Blacklist>(
          in, [](ByteSpan p) { return proto::command::card::DecodeBlacklist(p); }, "Invalid blacklist item");
      break;
    case 2: Face<fdata::VL2Face>(in, [](ByteSpan p) { return proto::command::face::DecodeFace(p); }); break;
    case 3: Face<fdata::VL2FaceEx>(in, [](ByteSpan p) { return proto::command::face::DecodeFaceEx(p); }); break;
    case 4:
      Entries<fdata::VL2AuthGroup>(
          in, [](ByteSpan p) { return proto::command::face::DecodeAuthGroups(p); }, "Invalid auth group");
      break;
    default: FingerImage(in); break;
  }
  return 0;
}
