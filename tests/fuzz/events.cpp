// The event logs a device sends back: the plain log (48-byte records one
// after the other), the extended log (entries of sub-records whose sizes the
// device states) in its four reads, and the paging loop that repeats a read
// for as long as the device says there is more.
//
// Input: a mode byte, then
//   0     a plain log reply: u32 maximum, then the payload;
//   1..4  an extended log reply read as image, job code, TNA or
//         temperature log: the payload as the device sent it;
//   5     entries the target writes as an honest device would, from a
//         steering stream: every read gets back exactly what was written;
//   6     a paging device: u32 start, u32 maximum, then pages
//         {u8 records, u8 raw count, u32 last id, u8 fail}.
//   7     a pushed event offered to a real-time channel: u8 filters (bit 0
//         a device filter, bit 1 a code filter), u8 queue size, u32 Param2,
//         u32 device, u32 code, then the payload.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "proto/command/event/data/code.h"
#include "proto/command/event/data/event.h"
#include "proto/command/event/event.h"
#include "proto/command/event/ext.h"
#include "proto/command/event/monitor.h"
#include "proto/packet/header.h"
#include "proto/packet/packet.h"
#include "tests/fuzz/fuzz.h"

namespace {

using namespace relvane;
namespace ev = proto::command::event;
namespace data = proto::command::event::data;
using util::conv::Bytes;
using util::conv::ByteSpan;
using util::conv::ByteWriter;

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
  bool Empty() const { return pos >= in.size(); }
  ByteSpan Rest() const { return in.subspan(std::min(pos, in.size())); }
};

// The views of the entity field never fail and agree with the code.
void CheckViews(const data::VL2Event& e) {
  (void)data::GetUID(e);
  auto card = data::GetCardData(e);
  FUZZ_CHECK(card.empty() || card.size() == e.EntityID.size(), "card data of another size");
  (void)data::GetInputInfo(e);
  (void)data::GetAlarmZoneInfo(e);
  (void)data::GetInterlockZoneInfo(e);
  FUZZ_CHECK(!data::String(e.Code).empty(), "an event code without a printed form");
  (void)fmt::format("{} {:+}", e, e);
}

void PlainLog(Input& in) {
  const std::uint32_t maxNum = in.U32() % 64;
  const ByteSpan payload = in.Rest();
  auto events = ev::DecodeEvents(payload, maxNum);
  std::size_t whole = payload.size() / data::VL2Event::kSize;
  FUZZ_CHECK(events.size() == (maxNum == 0 ? whole : std::min<std::size_t>(whole, maxNum)),
             "plain log: another number of records than the payload holds");
  for (std::size_t i = 0; i < events.size(); ++i) {
    auto one = util::record::Decode<data::VL2Event>(payload.subspan(i * data::VL2Event::kSize));
    FUZZ_CHECK(one && *one == events[i], "plain log: a record read otherwise alone");
    CheckViews(events[i]);
  }
}

// The four reads side by side: parser, kind constants, own field.
template <typename Kind>
struct Read;
template <>
struct Read<ev::ImageLogKind> {
  static auto Parse(ByteSpan p) { return ev::ParseImageLog(p); }
};
template <>
struct Read<ev::JobCodeLogKind> {
  static auto Parse(ByteSpan p) { return ev::ParseJobCodeLog(p); }
};
template <>
struct Read<ev::TNALogKind> {
  static auto Parse(ByteSpan p) { return ev::ParseTNALog(p); }
};
template <>
struct Read<ev::TemperatureLogKind> {
  static auto Parse(ByteSpan p) { return ev::ParseTemperatureLog(p); }
};

// Whatever the device sends: every entry costs at least its 12-byte header,
// no image is bigger than the payload, and a refusal names the read.
template <typename Kind>
void RawExtLog(ByteSpan payload) {
  auto page = Read<Kind>::Parse(payload);
  if (!page) {
    FUZZ_CHECK(page.error().Text().starts_with(Kind::kConvertMsg), "extended log refused without its message");
    return;
  }
  FUZZ_CHECK(page->RawCount * std::size_t{data::VL2EventExtHeader::kSize} <= payload.size(),
             "extended log: more entries than the payload can hold");
  FUZZ_CHECK((page->RawCount == 0) == payload.empty(), "extended log: entries from nothing or none from bytes");
  FUZZ_CHECK(page->Records.size() <= page->RawCount, "extended log: more records than entries");
  if constexpr (std::is_same_v<Kind, ev::ImageLogKind>) {
    std::size_t images = 0;
    for (const auto& r : page->Records) images += r.Image.size();
    FUZZ_CHECK(images <= payload.size(), "extended log: images bigger than the payload");
  }
}

void RawExtLogOf(std::uint8_t kind, ByteSpan payload) {
  switch (kind) {
    case 1: return RawExtLog<ev::ImageLogKind>(payload);
    case 2: return RawExtLog<ev::JobCodeLogKind>(payload);
    case 3: return RawExtLog<ev::TNALogKind>(payload);
    default: return RawExtLog<ev::TemperatureLogKind>(payload);
  }
}

// ---- honest entries ----

// What one entry carries, as written; a kind written more than once counts
// by its last frame, a kind not written leaves its fields zero.
struct Written {
  std::uint32_t id = 0;
  std::optional<data::VL2EventExtInfo> info;
  std::optional<data::VL2UserID> user;
  std::optional<Bytes> image;
  std::optional<std::uint32_t> jobCode, temperature;
  std::optional<std::uint8_t> key;
  bool keyed = false;  // a key frame other than 0: the TNA read keeps the entry
};

// One sub-record: its payload header, then its bytes.
void Frame(ByteWriter& w, std::uint32_t mask, ByteSpan bytes) {
  util::record::EncodeTo(w, proto::packet::PayloadHeader{.Mask = mask, .Size = static_cast<std::uint32_t>(bytes.size())});
  w.Raw(bytes);
}

// Entries from the steering input: each a few frames of the six kinds and of
// kinds no read asks for, sizes as they are.
Bytes WriteEntries(Input& in, std::vector<Written>& entries) {
  ByteWriter page;
  const std::size_t n = in.U8() % 6;
  for (std::size_t i = 0; i < n && !in.Empty(); ++i) {
    Written e;
    e.id = in.U32();
    ByteWriter frames;
    const std::size_t subs = in.U8() % 6;
    for (std::size_t s = 0; s < subs; ++s) {
      switch (in.U8() % 7) {
        case 0: {
          data::VL2EventExtInfo info{in.U32(), in.U32(), static_cast<data::EventCode>(in.U32() & 0xFFFF)};
          Frame(frames, ev::kExtInfo, util::record::Encode(info));
          e.info = info;
          break;
        }
        case 1: {
          data::VL2UserID user{};
          for (auto& b : user) b = in.U8();
          Frame(frames, ev::kExtUserID, user);
          e.user = user;
          break;
        }
        case 2: {
          Bytes img(in.U8() % 40);
          for (auto& b : img) b = in.U8();
          Frame(frames, ev::kExtImage, img);
          e.image = img;
          break;
        }
        case 3: {
          std::uint32_t v = in.U32();
          Frame(frames, ev::kExtJobCode, ByteWriter().U32(v).Data());
          e.jobCode = v;
          break;
        }
        case 4: {
          std::uint8_t k = in.U8();
          Frame(frames, ev::kExtTNAKey, Bytes{k});
          e.key = k;
          e.keyed = e.keyed || k != 0;
          break;
        }
        case 5: {
          std::uint32_t v = in.U32();
          Frame(frames, ev::kExtTemperature, ByteWriter().U32(v).Data());
          e.temperature = v;
          break;
        }
        default: {
          // A kind none of the reads knows.
          Bytes other(in.U8() % 24, 0xA5);
          Frame(frames, 0x400u << (in.U8() % 8), other);
          break;
        }
      }
    }
    util::record::EncodeTo(page, data::VL2EventExtHeader{.ID = e.id, .Mask = in.U32(),
                                                         .Size = static_cast<std::uint32_t>(frames.Size())});
    page.Raw(frames.Data());
    entries.push_back(std::move(e));
  }
  return page.Take();
}

template <typename Rec>
void CheckCommon(const Rec& got, const Written& w) {
  FUZZ_CHECK(got.ID == w.id, "honest entry: id");
  const data::VL2EventExtInfo info = w.info.value_or(data::VL2EventExtInfo{});
  FUZZ_CHECK(got.Timestamp == info.Timestamp && got.DeviceID == info.DeviceID && got.Code == info.Code,
             "honest entry: time, device or code");
  FUZZ_CHECK(got.UserID == w.user.value_or(data::VL2UserID{}), "honest entry: user");
}

template <typename Kind>
void HonestRead(const Bytes& payload, const std::vector<Written>& entries) {
  auto page = Read<Kind>::Parse(payload);
  FUZZ_CHECK(page.has_value(), "honest entries refused");
  FUZZ_CHECK(page->RawCount == entries.size(), "honest entries: another number of entries");
  FUZZ_CHECK(page->LastID == (entries.empty() ? 0 : entries.back().id), "honest entries: last id");
  std::size_t next = 0;
  for (const auto& w : entries) {
    bool kept = false;
    if constexpr (std::is_same_v<Kind, ev::ImageLogKind>) kept = w.image.has_value();
    if constexpr (std::is_same_v<Kind, ev::JobCodeLogKind>) kept = w.jobCode.has_value();
    if constexpr (std::is_same_v<Kind, ev::TNALogKind>) kept = w.keyed;
    if constexpr (std::is_same_v<Kind, ev::TemperatureLogKind>) kept = w.temperature.has_value();
    if (!kept) continue;
    FUZZ_CHECK(next < page->Records.size(), "honest entries: a kept entry missing");
    const auto& got = page->Records[next++];
    CheckCommon(got, w);
    if constexpr (std::is_same_v<Kind, ev::ImageLogKind>) FUZZ_CHECK(got.Image == *w.image, "honest entry: image");
    if constexpr (std::is_same_v<Kind, ev::JobCodeLogKind>) FUZZ_CHECK(got.JobCode == *w.jobCode, "honest entry: job code");
    if constexpr (std::is_same_v<Kind, ev::TNALogKind>) FUZZ_CHECK(got.TNAKey == *w.key, "honest entry: key");
    if constexpr (std::is_same_v<Kind, ev::TemperatureLogKind>) {
      FUZZ_CHECK(got.Temperature == *w.temperature, "honest entry: temperature");
    }
  }
  FUZZ_CHECK(next == page->Records.size(), "honest entries: a record nobody wrote");
}

void HonestEntries(Input& in) {
  std::vector<Written> entries;
  const Bytes payload = WriteEntries(in, entries);
  HonestRead<ev::ImageLogKind>(payload, entries);
  HonestRead<ev::JobCodeLogKind>(payload, entries);
  HonestRead<ev::TNALogKind>(payload, entries);
  HonestRead<ev::TemperatureLogKind>(payload, entries);
}

// ---- the paging loop against a device that pages as it likes ----

void Paging(Input& in) {
  const std::uint32_t start = in.U32() % 8;
  const std::uint32_t maxNum = in.U32() % 5000;
  std::uint32_t calls = 0;
  std::optional<std::uint32_t> lastStart;
  auto read = [&](std::uint32_t from, std::uint32_t count) -> util::err::Result<ev::Page<data::VL2TNAEvent>> {
    ++calls;
    FUZZ_CHECK(calls <= ev::kMaxPages, "paging: more pages than the loop allows");
    FUZZ_CHECK(!lastStart || from > *lastStart, "paging: a page asked from where it was asked before");
    FUZZ_CHECK(count == (maxNum > 0 && maxNum < ev::TNALogKind::kPageSize ? ev::TNALogKind::kPageSize : maxNum),
               "paging: another page size");
    lastStart = from;
    if (in.Empty()) return ev::Page<data::VL2TNAEvent>{};  // the device has nothing more
    ev::Page<data::VL2TNAEvent> page;
    page.Records.resize(in.U8());
    page.RawCount = in.U8() % 2 ? count : static_cast<std::uint32_t>(page.Records.size());
    page.LastID = in.U32();
    if (in.U8() == 0xFF) return std::unexpected(util::err::Error("device went away"));
    return page;
  };
  auto got = ev::PageThrough<data::VL2TNAEvent>(start, maxNum, ev::TNALogKind::kPageSize, ev::TNALogKind::kGetMsg,
                                                 read, util::log::Entry());
  FUZZ_CHECK(calls >= 1, "paging: no read at all");
  if (!got) {
    FUZZ_CHECK(got.error().Text().starts_with(ev::TNALogKind::kGetMsg), "paging: a failure without its message");
    return;
  }
  FUZZ_CHECK(maxNum == 0 || got->size() <= maxNum, "paging: more records than asked for");
}

// ---- a pushed event and the real-time channels ----

// A channel filtering on at most one device and one code (one wider than an
// event code is refused) takes the pushed event exactly when the payload
// holds a record and the record passes both filters (the code by its main
// part); a full channel (size 0 here) takes nothing and counts as dropped
// every event that passes its filters, and nothing else.
void Pushed(Input& in) {
  const std::uint8_t filters = in.U8();
  const std::int32_t queueSize = in.U8() % 3;
  const std::uint32_t param2 = in.U32();
  const std::uint32_t device = in.U32();
  const std::uint32_t code = in.U32();
  const ByteSpan payload = in.Rest();
  std::vector<std::uint32_t> devices, codes;
  if (filters & 1) devices.push_back(device);
  if (filters & 2) codes.push_back(code);

  auto& h = ev::GetEventHandler();
  auto chan = h.MakeLogChan(devices, codes, queueSize);
  // A filter code wider than an event code is refused, not compared on its
  // low bits.
  const bool wide = (filters & 2) && code > 0xFFFF;
  FUZZ_CHECK(chan.has_value() != wide, wide ? "pushed: a code wider than an event code was taken"
                                            : "pushed: a channel was refused");
  if (wide) return;
  auto queue = h.StartRealtimeLog(*chan);
  FUZZ_CHECK(queue.has_value(), "pushed: a made channel does not start");

  proto::packet::PacketHeader hdr{};
  hdr.Param2 = param2;
  hdr.PayloadSize = static_cast<std::uint32_t>(payload.size());
  const proto::packet::SimplePacket p(hdr, proto::packet::Payload(Bytes(payload.begin(), payload.end())));
  const auto st = h.HandleNotifyEvent(p);
  FUZZ_CHECK(st.has_value() == (payload.size() >= data::VL2Event::kSize), "pushed: decoded iff a record is there");

  bool passes = false;
  std::optional<data::VL2Event> rec;
  if (st) {
    rec = *util::record::Decode<data::VL2Event>(payload);
    passes = (devices.empty() || rec->DeviceID == device) &&
             (codes.empty() || (data::Value(rec->Code) & 0xFF00) == static_cast<std::uint16_t>(code));
  }
  std::vector<ev::EventPtr> got;
  (void)(*queue)->PopFor(std::chrono::milliseconds(0), got);
  FUZZ_CHECK(got.size() == (passes && queueSize > 0 ? 1u : 0u), "pushed: the channel's filters decided otherwise");
  FUZZ_CHECK((*queue)->Dropped() == (passes && queueSize == 0 ? 1u : 0u), "pushed: a drop miscounted");
  if (!got.empty()) {
    FUZZ_CHECK(got[0]->Event == *rec, "pushed: another record than the payload's first");
    FUZZ_CHECK(got[0]->Temperature == param2, "pushed: temperature other than the header's Param2");
  }
  FUZZ_CHECK(h.DeleteLogChan(*chan).has_value(), "pushed: a started channel cannot be deleted");
}

}  // namespace

RELVANE_FUZZ_INIT()

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Input in{ByteSpan(data + 1, size - 1)};
  switch (data[0] % 8) {
    case 0: PlainLog(in); break;
    case 5: HonestEntries(in); break;
    case 6: Paging(in); break;
    case 7: Pushed(in); break;
    default: RawExtLogOf(data[0] % 8, in.Rest()); break;
  }
  return 0;
}
