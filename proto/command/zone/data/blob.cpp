/*
 * Writes intrusion alarm and interlock zones as a fixed head followed by their lists, and reads
 * them back. The sections have no markers, so the writer and reader of a kind must keep the same
 * section order, and the head's counts alone tell the reader where each section ends.
 */
#include "proto/command/zone/data/blob.h"

#include <algorithm>

namespace relvane::proto::command::zone::data {

namespace {

using util::conv::ByteReader;
using util::conv::ByteWriter;
using util::err::Status;

// `n` entries one after the other: a section that ends exactly after a
// whole entry fails with "EOF", one that ends inside an entry with
// "unexpected EOF", each under the section's text.
template <util::record::Record E>
Status ReadEntries(ByteReader& r, std::size_t n, std::vector<E>& out, const char* what) {
  // The count comes from the data, so the reservation is capped by what the remaining bytes can
  // hold: 200 members of 8 bytes with 40 bytes left reserve 5, and the sixth decode fails.
  out.reserve(std::min(n, r.Remaining() / util::record::FixedSize<E>()));
  for (std::size_t i = 0; i < n; ++i) {
    E e{};
    if (auto st = util::record::DecodeFrom(r, e); !st) return util::err::Fail(util::err::Wrap(what, st.error()));
    out.push_back(e);
  }
  return {};
}

// `n` identifiers in one piece.
Status ReadIds(ByteReader& r, std::size_t n, std::vector<std::uint32_t>& out, const char* what) {
  if (n == 0) return {};
  // One check covers all the ids, 12 bytes for three, which is what lets the loop dereference each
  // U32 without testing it.
  if (auto st = r.Need(4 * n); !st) return util::err::Fail(util::err::Wrap(what, st.error()));
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(*r.U32());
  return {};
}

template <typename E>
void WriteEntries(ByteWriter& w, const std::vector<E>& items) {
  util::record::EncodeItems<E>(w, items);
}

void WriteIds(ByteWriter& w, const std::vector<std::uint32_t>& ids) {
  for (auto id : ids) w.Put(id);
}

}  // namespace

void marshallIntrusionBlob(const VL2IntrusionAlarmZoneBlob& b, ByteWriter& w) {
  // The head is written with its counts as they stand, and the lists are written whole. With
  // NumInputs 1 and two inputs, a reader would take the second input's 12 bytes for the start of
  // the outputs.
  util::record::EncodeTo(w, b.IntrusionAlarmZone);
  WriteEntries(w, b.Members);
  WriteEntries(w, b.Inputs);
  WriteEntries(w, b.Outputs);
  WriteEntries(w, b.Cards);
  WriteIds(w, b.DoorIDs);
  WriteIds(w, b.GroupIDs);
}

util::err::Result<VL2IntrusionAlarmZoneBlob> unmarshallIntrusionBlob(ByteReader& r) {
  VL2IntrusionAlarmZoneBlob b;
  auto& h = b.IntrusionAlarmZone;
  if (auto st = util::record::DecodeFrom(r, h); !st)
    return util::err::Fail(util::err::Wrap("Invalid intrusion alarm zone data", st.error()));
  // Each later section is read only while `st` holds, so the first failure keeps its own text and
  // nothing is read from a wrong position.
  Status st = ReadEntries(r, h.NumReaders, b.Members, "Invalid member data");
  if (st) st = ReadEntries(r, h.NumInputs, b.Inputs, "Invalid input data");
  if (st) st = ReadEntries(r, h.NumOuts, b.Outputs, "Invalid output data");
  if (st) st = ReadEntries(r, h.NumCards, b.Cards, "Invalid card data");
  if (st) st = ReadIds(r, h.NumDoors, b.DoorIDs, "Invalid door ID data");
  if (st) st = ReadIds(r, h.NumGroups, b.GroupIDs, "Invalid group ID data");
  if (!st) return std::unexpected(st.error());
  return b;
}

void marshallInterlockBlob(const VL2InterlockZoneBlob& b, ByteWriter& w) {
  util::record::EncodeTo(w, b.InterlockZone);
  WriteEntries(w, b.Inputs);
  WriteEntries(w, b.Outputs);
  WriteIds(w, b.DoorIDs);
}

util::err::Result<VL2InterlockZoneBlob> unmarshallInterlockBlob(ByteReader& r) {
  VL2InterlockZoneBlob b;
  auto& h = b.InterlockZone;
  if (auto st = util::record::DecodeFrom(r, h); !st)
    return util::err::Fail(util::err::Wrap("Invalid interlock zone data", st.error()));
  // The counts come from the head decoded just above. On success the reader stands right after the
  // last door id, where a following zone would begin.
  Status st = ReadEntries(r, h.NumInputs, b.Inputs, "Invalid input data");
  if (st) st = ReadEntries(r, h.NumOutputs, b.Outputs, "Invalid output data");
  if (st) st = ReadIds(r, h.NumDoors, b.DoorIDs, "Invalid door ID data");
  if (!st) return std::unexpected(st.error());
  return b;
}

}  // namespace relvane::proto::command::zone::data
