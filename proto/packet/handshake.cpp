/*
 * Converts the handshake record to and from its fixed 68-byte wire form, field by field through
 * the byte writer and reader.
 */
#include "proto/packet/handshake.h"

namespace relvane::proto::packet {

// The call order is the wire layout, 4 + 32 + 6 + 26 = 68 bytes, and Decode has to read in the
// same order.
void VL2Handshake::EncodeTo(util::conv::ByteWriter& w) const {
  w.U32(MaxPacketSize)
      .Array(Key)
      .U8(DualIDSupported)
      .U8(UseAlphanumericID)
      .U8(CredentialKeySupported)
      .U8(CredentialKeyRequired)
      .U8(DiscoverySession)
      .U8(GDPRSupport)
      .Array(Reserved);
}

util::conv::Bytes VL2Handshake::Encode() const {
  util::conv::ByteWriter w(kSize);
  EncodeTo(w);
  return w.Take();
}

util::err::Result<VL2Handshake> VL2Handshake::Decode(util::conv::ByteReader& r) {
  // One length check for the whole record, so the reads below need none of their own.
  if (auto st = r.Need(kSize); !st) return std::unexpected(st.error());
  VL2Handshake h;
  h.MaxPacketSize = *r.U32();
  (void)r.Array(h.Key);
  h.DualIDSupported = *r.U8();
  h.UseAlphanumericID = *r.U8();
  h.CredentialKeySupported = *r.U8();
  h.CredentialKeyRequired = *r.U8();
  h.DiscoverySession = *r.U8();
  h.GDPRSupport = *r.U8();
  (void)r.Array(h.Reserved);
  return h;
}

util::err::Result<VL2Handshake> VL2Handshake::Decode(util::conv::ByteSpan in) {
  util::conv::ByteReader r(in);
  return Decode(r);
}

}  // namespace relvane::proto::packet
