/*
 * Converts a device's capability record to and from its wire bytes, and answers which kinds of
 * credential the device takes. The authentication masks share one byte area with two layouts, and
 * ExtendedMode tells which is in use, so the accessors and setters go through that flag. The
 * InputSupported methods ask Credential first and turn to the masks only when it gives no value.
 */
#include "proto/command/device/data/capability.h"

namespace relvane::proto::command::device::data {

// The call order is the wire layout, and Decode must mirror it. The twelve 32-bit limits fill
// bytes 0 to 47, the eight single bytes 48 to 55, CardSupported 56 to 59; after two mode bytes and
// two zeros the mask area starts at 64.
void VL2DeviceCapabilities::EncodeTo(util::conv::ByteWriter& w) const {
  w.U32(MaxUsers)
      .U32(MaxEventLogs)
      .U32(MaxImageLogs)
      .U32(MaxBlacklists)
      .U32(MaxOperators)
      .U32(MaxCards)
      .U32(MaxFaces)
      .U32(MaxFingerprints)
      .U32(MaxUserNames)
      .U32(MaxUserImages)
      .U32(MaxUserJobs)
      .U32(MaxUserPhrases)
      .U8(MaxCardsPerUser)
      .U8(MaxFacesPerUser)
      .U8(MaxFingerprintsPerUser)
      .U8(MaxInputPorts)
      .U8(MaxOutputPorts)
      .U8(MaxRelays)
      .U8(MaxRS485Channels)
      .U8(FeatureFlag)
      .U32(CardSupported)
      .U8(Auth.ExtendedMode)
      .U8(Auth.CredentialMask)
      .Zeros(2)
      .Array(Auth.LegacyOrExtended)
      .U8(FeatureFlag2);
}

util::conv::Bytes VL2DeviceCapabilities::Encode() const {
  util::conv::ByteWriter w(kSize);
  EncodeTo(w);
  return w.Take();
}

util::err::Result<VL2DeviceCapabilities> VL2DeviceCapabilities::Decode(util::conv::ByteSpan in) {
  util::conv::ByteReader r(in);
  // Only a shortage of bytes is refused; nothing here checks for bytes left over.
  if (auto st = r.Need(kSize); !st) return std::unexpected(st.error());
  VL2DeviceCapabilities c;
  // Enough bytes are there, so none of the reads below can fail.
  c.MaxUsers = *r.U32();
  c.MaxEventLogs = *r.U32();
  c.MaxImageLogs = *r.U32();
  c.MaxBlacklists = *r.U32();
  c.MaxOperators = *r.U32();
  c.MaxCards = *r.U32();
  c.MaxFaces = *r.U32();
  c.MaxFingerprints = *r.U32();
  c.MaxUserNames = *r.U32();
  c.MaxUserImages = *r.U32();
  c.MaxUserJobs = *r.U32();
  c.MaxUserPhrases = *r.U32();
  c.MaxCardsPerUser = *r.U8();
  c.MaxFacesPerUser = *r.U8();
  c.MaxFingerprintsPerUser = *r.U8();
  c.MaxInputPorts = *r.U8();
  c.MaxOutputPorts = *r.U8();
  c.MaxRelays = *r.U8();
  c.MaxRS485Channels = *r.U8();
  c.FeatureFlag = *r.U8();
  c.CardSupported = *r.U32();
  c.Auth.ExtendedMode = *r.U8();
  c.Auth.CredentialMask = *r.U8();
  (void)r.Skip(2);
  (void)r.Array(c.Auth.LegacyOrExtended);
  c.FeatureFlag2 = *r.U8();
  return c;
}

// Exactly one of LegacyAuth and ExtendedAuth has a value for a given record. The methods below
// rely on this when they dereference LegacyAuth() unchecked after ExtendedAuth() came back empty.
std::optional<LegacyAuthMasks> VL2DeviceCapabilities::LegacyAuth() const {
  if (Auth.ExtendedMode != 0) return std::nullopt;
  return LegacyAuthMasks{Auth.LegacyOrExtended[0], Auth.LegacyOrExtended[1], Auth.LegacyOrExtended[2]};
}

std::optional<ExtendedAuthMasks> VL2DeviceCapabilities::ExtendedAuth() const {
  if (Auth.ExtendedMode == 0) return std::nullopt;
  // Four 32-bit masks in a fixed order: face at byte 0 of the area, fingerprint at 4, card at 8,
  // ID at 12.
  util::conv::ByteReader r(Auth.LegacyOrExtended);
  ExtendedAuthMasks m;
  m.FaceAuthMask = *r.U32();
  m.FingerprintAuthMask = *r.U32();
  m.CardAuthMask = *r.U32();
  m.IdAuthMask = *r.U32();
  return m;
}

void VL2DeviceCapabilities::SetLegacyAuth(const LegacyAuthMasks& m) {
  Auth.ExtendedMode = 0;
  // Legacy masks use just three bytes, so the rest is cleared lest old extended masks remain in
  // the encoded record.
  Auth.LegacyOrExtended.fill(0);
  Auth.LegacyOrExtended[0] = m.BiometricAuthMask;
  Auth.LegacyOrExtended[1] = m.CardAuthMask;
  Auth.LegacyOrExtended[2] = m.IdAuthMask;
}

void VL2DeviceCapabilities::SetExtendedAuth(const ExtendedAuthMasks& m) {
  Auth.ExtendedMode = 1;
  // Going through the writer gives the byte order that ExtendedAuth reads back. All 16 bytes are
  // overwritten, so no clearing is needed.
  util::conv::ByteWriter w(16);
  w.U32(m.FaceAuthMask).U32(m.FingerprintAuthMask).U32(m.CardAuthMask).U32(m.IdAuthMask);
  const auto& b = w.Data();
  for (std::size_t i = 0; i < 16; ++i) Auth.LegacyOrExtended[i] = b[i];
}

bool VL2DeviceCapabilities::CardInputSupported() const {
  // The test is for a value being present, so an answer of false is final too.
  if (auto c = Credential(0)) return *c;
  if (auto m = ExtendedAuth()) return m->CardAuthMask != 0;
  return LegacyAuth()->CardAuthMask != 0;
}

bool VL2DeviceCapabilities::FingerprintInputSupported() const {
  if (auto c = Credential(1)) return *c;
  if (auto m = ExtendedAuth()) return m->FingerprintAuthMask != 0;
  // Legacy mode has one biometric mask for fingerprint and face, so the storage limit decides:
  // with a mask of 1, MaxFingerprints 0 and MaxFaces 100, this gives false and FaceInputSupported
  // true.
  return LegacyAuth()->BiometricAuthMask != 0 && MaxFingerprints > 0;
}

bool VL2DeviceCapabilities::FaceInputSupported() const {
  if (auto c = Credential(2)) return *c;
  if (auto m = ExtendedAuth()) return m->FaceAuthMask != 0;
  return LegacyAuth()->BiometricAuthMask != 0 && MaxFaces > 0;
}

bool VL2DeviceCapabilities::IdInputSupported() const {
  if (auto c = Credential(3)) return *c;
  if (auto m = ExtendedAuth()) return m->IdAuthMask != 0;
  return LegacyAuth()->IdAuthMask != 0;
}

bool VL2DeviceCapabilities::PINInputSupported() const {
  if (auto c = Credential(4)) return *c;
  if (auto m = ExtendedAuth()) {
    // Any one selected bit is enough. 0x1C selects bits 2 to 4, so a face mask of 0x03 does not
    // count but 0x04 does; card and ID masks have their own bit sets.
    return (m->FaceAuthMask & 0x1C) != 0 || (m->FingerprintAuthMask & 0x1C) != 0 || (m->CardAuthMask & 0x7AE8) != 0 ||
           (m->IdAuthMask & 0x3D74) != 0;
  }
  // Bits 1 to 4 count here; an ID mask of 0x01 alone gives false.
  return (LegacyAuth()->IdAuthMask & 0x1E) != 0;
}

}  // namespace relvane::proto::command::device::data
