/*
 * Reads and writes the authentication masks of a capability record in the layout ExtendedMode
 * names, and works out which credentials the device takes as input. Each input question tries
 * Credential first, then the extended masks, then the legacy ones.
 */
#include "proto/command/maintenance/data/capability.h"

namespace relvane::proto::command::maintenance::data {

// The mask bytes hold one layout from their start; the decodes cannot fail
// since either fits in the 16 bytes.
std::optional<LegacyAuthMasks> VL2DeviceCapabilities::LegacyAuth() const {
  if (Auth.ExtendedMode != 0) return std::nullopt;
  return *util::record::Decode<LegacyAuthMasks>(Auth.LegacyOrExtended);
}

std::optional<ExtendedAuthMasks> VL2DeviceCapabilities::ExtendedAuth() const {
  if (Auth.ExtendedMode == 0) return std::nullopt;
  return *util::record::Decode<ExtendedAuthMasks>(Auth.LegacyOrExtended);
}

// CredentialMask stays as it was, so while it is nonzero the input answers do not follow the new
// masks.
void VL2DeviceCapabilities::SetLegacyAuth(const LegacyAuthMasks& m) {
  Auth.ExtendedMode = 0;
  SetMasks(m);
}

void VL2DeviceCapabilities::SetExtendedAuth(const ExtendedAuthMasks& m) {
  Auth.ExtendedMode = 1;
  SetMasks(m);
}

bool VL2DeviceCapabilities::CardInputSupported() const {
  if (auto c = Credential(0)) return *c;
  if (auto m = ExtendedAuth()) return m->CardAuthMask != 0;
  // ExtendedAuth was empty, so ExtendedMode is 0 and LegacyAuth has a value to dereference.
  return LegacyAuth()->CardAuthMask != 0;
}

bool VL2DeviceCapabilities::FingerprintInputSupported() const {
  if (auto c = Credential(1)) return *c;
  if (auto m = ExtendedAuth()) return m->FingerprintAuthMask != 0;
  // The legacy biometric mask does not tell finger from face, so the fingerprint capacity decides.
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
    // The constants pick the bits whose accessors name a PIN, such as 0x1C for bits 2, 3 and 4.
    return (m->FaceAuthMask & 0x1C) != 0 || (m->FingerprintAuthMask & 0x1C) != 0 || (m->CardAuthMask & 0x7AE8) != 0 ||
           (m->IdAuthMask & 0x3D74) != 0;
  }
  return (LegacyAuth()->IdAuthMask & 0x1E) != 0;
}

}  // namespace relvane::proto::command::maintenance::data
