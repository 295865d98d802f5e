/*
 * Lays out the 81-byte capability record of a device and answers yes-or-no questions about what
 * the device supports. Each record names its members in Fields, which util::record uses to encode
 * and decode it. The 16 mask bytes in Auth are kept raw and read as legacy or extended masks
 * according to Auth.ExtendedMode, so the mask accessors go through LegacyAuth or ExtendedAuth, and
 * the setters write mode and bytes together. The input questions consult CredentialMask first and
 * the masks only when it is zero. Nothing is cached: an answer comes from the fields as they are
 * at the call.
 */
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "util/record/record.h"

namespace relvane::proto::command::maintenance::data {

// The legacy authentication masks (8 bits each), at the start of the 16
// mask bytes.
struct LegacyAuthMasks {
  // Three masks of one byte each, so this layout takes bytes 0 to 2 of the 16 and SetMasks leaves
  // the other 13 zero.
  static constexpr std::size_t kSize = 3;
  // One mask covers finger and face alike, so FingerprintInputSupported and FaceInputSupported
  // also look at MaxFingerprints and MaxFaces in legacy mode.
  std::uint8_t BiometricAuthMask = 0;
  std::uint8_t CardAuthMask = 0;
  std::uint8_t IdAuthMask = 0;
  static constexpr auto Fields() {
    using namespace util::record;
    using R = LegacyAuthMasks;
    return FieldList{Field("BiometricAuthMask", &R::BiometricAuthMask), Field("CardAuthMask", &R::CardAuthMask),
                      Field("IdAuthMask", &R::IdAuthMask)};
  }
  bool operator==(const LegacyAuthMasks&) const = default;
};

// The extended authentication masks (32 bits each), filling the 16 mask
// bytes.
struct ExtendedAuthMasks {
  // Four masks of 4 bytes fill the 16 exactly; a larger kSize would stop the build at the
  // static_assert in SetMasks.
  static constexpr std::size_t kSize = 16;
  // A bit position has a meaning only within its own mask: bit 2 is read by
  // ExtendedFacePINSupported here, but by ExtendedCardFingerprintSupported in CardAuthMask.
  std::uint32_t FaceAuthMask = 0;
  std::uint32_t FingerprintAuthMask = 0;
  std::uint32_t CardAuthMask = 0;
  std::uint32_t IdAuthMask = 0;
  static constexpr auto Fields() {
    using namespace util::record;
    using R = ExtendedAuthMasks;
    return FieldList{Field("FaceAuthMask", &R::FaceAuthMask), Field("FingerprintAuthMask", &R::FingerprintAuthMask),
                      Field("CardAuthMask", &R::CardAuthMask), Field("IdAuthMask", &R::IdAuthMask)};
  }
  bool operator==(const ExtendedAuthMasks&) const = default;
};

// Which authentication a device supports: the 16 mask bytes hold either the
// legacy or the extended masks, as ExtendedMode says. Two unused bytes
// follow CredentialMask.
struct AuthSupported {
  // 1 mode byte + 1 credential byte + 2 unused bytes + 16 mask bytes = 20.
  static constexpr std::size_t kSize = 20;
  // Zero means legacy and any other value extended; the setters write 0 or 1.
  std::uint8_t ExtendedMode = 0;
  std::uint8_t CredentialMask = 0;  // bit 0 card, 1 fingerprint, 2 face, 3 ID, 4 PIN; 0 = not given
  // Meaningful only together with ExtendedMode: read in the wrong layout, the three legacy bytes
  // would turn into part of FaceAuthMask.
  std::array<std::uint8_t, 16> LegacyOrExtended{};
  static constexpr auto Fields() {
    using namespace util::record;
    using R = AuthSupported;
    // Pad<2> puts the masks at byte 4 instead of byte 2. No member stands behind it, so those two
    // bytes play no part in operator==.
    return FieldList{Field("ExtendedMode", &R::ExtendedMode), Field("CredentialMask", &R::CredentialMask), Pad<2>{},
                      Field("LegacyOrExtended", &R::LegacyOrExtended)};
  }
  // Compares the raw mask bytes, including the 13 that the legacy layout does not use.
  bool operator==(const AuthSupported&) const = default;
};

// The capability record a device returns on request. The first 81 bytes of
// the reply are the record; further bytes are ignored.
struct VL2DeviceCapabilities {
  // 12 counts of 4 bytes (48) + 8 single bytes (56) + CardSupported (60) + Auth (80) +
  // FeatureFlag2 = 81. A changed field has to change this sum too.
  static constexpr std::size_t kSize = 81;

  std::uint32_t MaxUsers = 0;
  std::uint32_t MaxEventLogs = 0;
  std::uint32_t MaxImageLogs = 0;
  std::uint32_t MaxBlacklists = 0;
  std::uint32_t MaxOperators = 0;
  std::uint32_t MaxCards = 0;
  std::uint32_t MaxFaces = 0;
  std::uint32_t MaxFingerprints = 0;
  std::uint32_t MaxUserNames = 0;
  std::uint32_t MaxUserImages = 0;
  std::uint32_t MaxUserJobs = 0;
  std::uint32_t MaxUserPhrases = 0;
  std::uint8_t MaxCardsPerUser = 0;
  std::uint8_t MaxFacesPerUser = 0;
  std::uint8_t MaxFingerprintsPerUser = 0;
  std::uint8_t MaxInputPorts = 0;
  std::uint8_t MaxOutputPorts = 0;
  std::uint8_t MaxRelays = 0;
  std::uint8_t MaxRS485Channels = 0;
  // Each of the eight bits has an accessor below; further flags are in FeatureFlag2.
  std::uint8_t FeatureFlag = 0;
  // Bits 0 to 9 and bit 31 have accessors; the bits between can be seen only in the field itself.
  std::uint32_t CardSupported = 0;
  // Takes bytes 60 to 79 of the record.
  AuthSupported Auth;
  // The last byte of the record, at offset 80; bits 0 to 5 have accessors.
  std::uint8_t FeatureFlag2 = 0;

  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2DeviceCapabilities;
    // The list has to name every member in record order: operator== compares the members whether
    // or not they are listed here, so one left out would be compared without being part of the
    // encoded record.
    return FieldList{Field("MaxUsers", &R::MaxUsers),
                      Field("MaxEventLogs", &R::MaxEventLogs),
                      Field("MaxImageLogs", &R::MaxImageLogs),
                      Field("MaxBlacklists", &R::MaxBlacklists),
                      Field("MaxOperators", &R::MaxOperators),
                      Field("MaxCards", &R::MaxCards),
                      Field("MaxFaces", &R::MaxFaces),
                      Field("MaxFingerprints", &R::MaxFingerprints),
                      Field("MaxUserNames", &R::MaxUserNames),
                      Field("MaxUserImages", &R::MaxUserImages),
                      Field("MaxUserJobs", &R::MaxUserJobs),
                      Field("MaxUserPhrases", &R::MaxUserPhrases),
                      Field("MaxCardsPerUser", &R::MaxCardsPerUser),
                      Field("MaxFacesPerUser", &R::MaxFacesPerUser),
                      Field("MaxFingerprintsPerUser", &R::MaxFingerprintsPerUser),
                      Field("MaxInputPorts", &R::MaxInputPorts),
                      Field("MaxOutputPorts", &R::MaxOutputPorts),
                      Field("MaxRelays", &R::MaxRelays),
                      Field("MaxRS485Channels", &R::MaxRS485Channels),
                      Field("FeatureFlag", &R::FeatureFlag),
                      Field("CardSupported", &R::CardSupported),
                      Field("Auth", &R::Auth),
                      Field("FeatureFlag2", &R::FeatureFlag2)};
  }

  // The masks, or nothing when the record holds the other layout.
  std::optional<LegacyAuthMasks> LegacyAuth() const;
  // For a given record exactly one of LegacyAuth and ExtendedAuth has a value, so a caller that
  // finds one empty may dereference the other. The result is a copy: a change to it reaches the
  // record only through the matching setter.
  std::optional<ExtendedAuthMasks> ExtendedAuth() const;
  // Fill the mask bytes (and ExtendedMode) with one layout.
  void SetLegacyAuth(const LegacyAuthMasks& m);
  // Replaces whatever layout was there, so the old masks are gone and the accessors of the other
  // layout turn false.
  void SetExtendedAuth(const ExtendedAuthMasks& m);

  // FeatureFlag
  bool CameraSupported() const { return FeatureBit(0); }
  bool TamperSupported() const { return FeatureBit(1); }
  bool WlanSupported() const { return FeatureBit(2); }
  bool DisplaySupported() const { return FeatureBit(3); }
  bool ThermalSupported() const { return FeatureBit(4); }
  bool MaskSupported() const { return FeatureBit(5); }
  bool FaceExSupported() const { return FeatureBit(6); }
  bool VoipExSupported() const { return FeatureBit(7); }

  // CardSupported
  bool EMCardSupported() const { return CardBit(0); }
  bool HIDProxCardSupported() const { return CardBit(1); }
  bool MifareFelicaCardSupported() const { return CardBit(2); }
  bool IClassCardSupported() const { return CardBit(3); }
  bool ClassicPlusCardSupported() const { return CardBit(4); }
  bool DesFireEV1CardSupported() const { return CardBit(5); }
  bool SRSECardSupported() const { return CardBit(6); }
  bool SEOSCardSupported() const { return CardBit(7); }
  bool NFCSupported() const { return CardBit(8); }
  bool BLESupported() const { return CardBit(9); }
  // Bit 31 is the top bit of the field; CardSupported is unsigned, so the shift brings in no sign
  // bits.
  bool UseCardOperation() const { return CardBit(31); }

  // FeatureFlag2
  bool IntelligentPDSupported() const { return Feature2Bit(0); }
  bool UpdateUserSupported() const { return Feature2Bit(1); }
  bool SimulatedUnlockSupported() const { return Feature2Bit(2); }
  bool SmartCardByteOrderSupported() const { return Feature2Bit(3); }
  bool QrAsCSNSupported() const { return Feature2Bit(4); }
  bool RtspSupported() const { return Feature2Bit(5); }

  bool ExtendedAuthSupported() const { return Auth.ExtendedMode != 0; }

  // Legacy masks (false in extended mode)
  bool LegacyBiometricOnlySupported() const { return Legacy(&LegacyAuthMasks::BiometricAuthMask, 0); }
  // Each bit stands alone: a BiometricAuthMask of 0x02 makes this true and
  // LegacyBiometricOnlySupported false.
  bool LegacyBiometricPINSupported() const { return Legacy(&LegacyAuthMasks::BiometricAuthMask, 1); }
  bool LegacyCardOnlySupported() const { return Legacy(&LegacyAuthMasks::CardAuthMask, 0); }
  bool LegacyCardBiometricSupported() const { return Legacy(&LegacyAuthMasks::CardAuthMask, 1); }
  bool LegacyCardPINSupported() const { return Legacy(&LegacyAuthMasks::CardAuthMask, 2); }
  bool LegacyCardBiometricOrPINSupported() const { return Legacy(&LegacyAuthMasks::CardAuthMask, 3); }
  bool LegacyCardBiometricPINSupported() const { return Legacy(&LegacyAuthMasks::CardAuthMask, 4); }
  bool LegacyIdBiometricSupported() const { return Legacy(&LegacyAuthMasks::IdAuthMask, 0); }
  bool LegacyIdPINSupported() const { return Legacy(&LegacyAuthMasks::IdAuthMask, 1); }
  bool LegacyIdBiometricOrPINSupported() const { return Legacy(&LegacyAuthMasks::IdAuthMask, 2); }
  bool LegacyIdBiometricPINSupported() const { return Legacy(&LegacyAuthMasks::IdAuthMask, 3); }

  // Extended masks (false in legacy mode)
  bool ExtendedFaceOnlySupported() const { return Extended(&ExtendedAuthMasks::FaceAuthMask, 0); }
  bool ExtendedFaceFingerprintSupported() const { return Extended(&ExtendedAuthMasks::FaceAuthMask, 1); }
  // The PIN bits of this mask are 2, 3 and 4, together the 0x1C that PINInputSupported tests;
  // FingerprintAuthMask has its PIN bits at the same places.
  bool ExtendedFacePINSupported() const { return Extended(&ExtendedAuthMasks::FaceAuthMask, 2); }
  bool ExtendedFaceFingerprintOrPINSupported() const { return Extended(&ExtendedAuthMasks::FaceAuthMask, 3); }
  bool ExtendedFaceFingerprintPINSupported() const { return Extended(&ExtendedAuthMasks::FaceAuthMask, 4); }

  bool ExtendedFingerprintOnlySupported() const { return Extended(&ExtendedAuthMasks::FingerprintAuthMask, 0); }
  bool ExtendedFingerprintFaceSupported() const { return Extended(&ExtendedAuthMasks::FingerprintAuthMask, 1); }
  bool ExtendedFingerprintPINSupported() const { return Extended(&ExtendedAuthMasks::FingerprintAuthMask, 2); }
  bool ExtendedFingerprintFaceOrPINSupported() const { return Extended(&ExtendedAuthMasks::FingerprintAuthMask, 3); }
  bool ExtendedFingerprintFacePINSupported() const { return Extended(&ExtendedAuthMasks::FingerprintAuthMask, 4); }

  bool ExtendedCardOnlySupported() const { return Extended(&ExtendedAuthMasks::CardAuthMask, 0); }
  bool ExtendedCardFaceSupported() const { return Extended(&ExtendedAuthMasks::CardAuthMask, 1); }
  bool ExtendedCardFingerprintSupported() const { return Extended(&ExtendedAuthMasks::CardAuthMask, 2); }
  // The PIN bits of the card mask are 3, 5, 6, 7, 9 and 11 to 14, together 0x7AE8.
  // PINInputSupported tests that constant, so a PIN bit added here has to be added there as well.
  bool ExtendedCardPINSupported() const { return Extended(&ExtendedAuthMasks::CardAuthMask, 3); }
  bool ExtendedCardFaceOrFingerprintSupported() const { return Extended(&ExtendedAuthMasks::CardAuthMask, 4); }
  bool ExtendedCardFaceOrPINSupported() const { return Extended(&ExtendedAuthMasks::CardAuthMask, 5); }
  bool ExtendedCardFingerprintOrPINSupported() const { return Extended(&ExtendedAuthMasks::CardAuthMask, 6); }
  bool ExtendedCardFaceOrFingerprintOrPINSupported() const { return Extended(&ExtendedAuthMasks::CardAuthMask, 7); }
  bool ExtendedCardFaceFingerprintSupported() const { return Extended(&ExtendedAuthMasks::CardAuthMask, 8); }
  bool ExtendedCardFacePINSupported() const { return Extended(&ExtendedAuthMasks::CardAuthMask, 9); }
  // Bit 10 is separate from bit 8, which ExtendedCardFaceFingerprintSupported reads; one may be
  // set without the other.
  bool ExtendedCardFingerprintFaceSupported() const { return Extended(&ExtendedAuthMasks::CardAuthMask, 10); }
  bool ExtendedCardFingerprintPINSupported() const { return Extended(&ExtendedAuthMasks::CardAuthMask, 11); }
  bool ExtendedCardFaceOrFingerprintPINSupported() const { return Extended(&ExtendedAuthMasks::CardAuthMask, 12); }
  bool ExtendedCardFaceFingerprintOrPINSupported() const { return Extended(&ExtendedAuthMasks::CardAuthMask, 13); }
  bool ExtendedCardFingerprintFaceOrPINSupported() const { return Extended(&ExtendedAuthMasks::CardAuthMask, 14); }

  // This mask has no accessor for ID alone, so its bits sit one lower than those of the matching
  // card accessors: face with PIN is bit 8 here and bit 9 in CardAuthMask.
  bool ExtendedIdFaceSupported() const { return Extended(&ExtendedAuthMasks::IdAuthMask, 0); }
  bool ExtendedIdFingerprintSupported() const { return Extended(&ExtendedAuthMasks::IdAuthMask, 1); }
  // The PIN bits here are 2, 4, 5, 6, 8 and 10 to 13, together the 0x3D74 in PINInputSupported.
  bool ExtendedIdPINSupported() const { return Extended(&ExtendedAuthMasks::IdAuthMask, 2); }
  bool ExtendedIdFaceOrFingerprintSupported() const { return Extended(&ExtendedAuthMasks::IdAuthMask, 3); }
  bool ExtendedIdFaceOrPINSupported() const { return Extended(&ExtendedAuthMasks::IdAuthMask, 4); }
  bool ExtendedIdFingerprintOrPINSupported() const { return Extended(&ExtendedAuthMasks::IdAuthMask, 5); }
  bool ExtendedIdFaceOrFingerprintOrPINSupported() const { return Extended(&ExtendedAuthMasks::IdAuthMask, 6); }
  bool ExtendedIdFaceFingerprintSupported() const { return Extended(&ExtendedAuthMasks::IdAuthMask, 7); }
  bool ExtendedIdFacePINSupported() const { return Extended(&ExtendedAuthMasks::IdAuthMask, 8); }
  bool ExtendedIdFingerprintFaceSupported() const { return Extended(&ExtendedAuthMasks::IdAuthMask, 9); }
  bool ExtendedIdFingerprintPINSupported() const { return Extended(&ExtendedAuthMasks::IdAuthMask, 10); }
  bool ExtendedIdFaceOrFingerprintPINSupported() const { return Extended(&ExtendedAuthMasks::IdAuthMask, 11); }
  bool ExtendedIdFaceFingerprintOrPINSupported() const { return Extended(&ExtendedAuthMasks::IdAuthMask, 12); }
  bool ExtendedIdFingerprintFaceOrPINSupported() const { return Extended(&ExtendedAuthMasks::IdAuthMask, 13); }

  // Credentials the device can take as input: CredentialMask when it is
  // given, else derived from the masks.
  bool CardInputSupported() const;
  // In legacy mode this needs both a nonzero biometric mask and a nonzero MaxFingerprints; in
  // extended mode the fingerprint mask alone decides.
  bool FingerprintInputSupported() const;
  bool FaceInputSupported() const;
  bool IdInputSupported() const;
  bool PINInputSupported() const;

  bool operator==(const VL2DeviceCapabilities&) const = default;

 private:
  // Takes b from 0 to 7; the byte is widened to int before the shift, so a higher bit would simply
  // read as false.
  bool FeatureBit(int b) const { return (FeatureFlag >> b) & 1; }
  // Takes b from 0 to 31, since shifting a 32-bit value by 32 or more is undefined.
  bool CardBit(int b) const { return (CardSupported >> b) & 1; }
  bool Feature2Bit(int b) const { return (FeatureFlag2 >> b) & 1; }
  // The member pointer picks the mask, so one helper serves all three. The masks are decoded anew
  // on each call.
  bool Legacy(std::uint8_t LegacyAuthMasks::*mask, int b) const {
    auto m = LegacyAuth();
    // m is tested first, so an extended record gives false and the empty optional is never
    // dereferenced.
    return m && (((*m).*mask >> b) & 1);
  }
  // The counterpart of Legacy for the 32-bit masks, with b from 0 to 31; a legacy record gives
  // false.
  bool Extended(std::uint32_t ExtendedAuthMasks::*mask, int b) const {
    auto m = ExtendedAuth();
    return m && (((*m).*mask >> b) & 1);
  }
  // The mask bytes: the layout's record, zero after it.
  template <typename Masks>
  void SetMasks(const Masks& m) {
    // Guards the copy below, which has no bounds check of its own.
    static_assert(Masks::kSize <= sizeof(Auth.LegacyOrExtended));
    // Clearing first matters when legacy masks follow extended ones: only 3 bytes are copied, and
    // the old bytes 3 to 15 would otherwise remain and make records with equal masks compare
    // unequal.
    Auth.LegacyOrExtended.fill(0);
    auto b = util::record::Encode(m);
    std::copy(b.begin(), b.end(), Auth.LegacyOrExtended.begin());
  }
  // The answer of CredentialMask bit b, when the mask is given.
  std::optional<bool> Credential(int b) const {
    // An empty result means that the device gave no answer and the caller must turn to the masks,
    // which is different from an answer of false.
    if (Auth.CredentialMask == 0) return std::nullopt;
    // With a CredentialMask of 0x05, bits 0 and 2 give true for card and face, while bit 1 gives a
    // definite false for fingerprint, whatever the masks hold.
    return ((Auth.CredentialMask >> b) & 1) != 0;
  }
};

// Every record of this file, for the golden table and the fuzz target.
using CapabilityRecords = util::record::List<LegacyAuthMasks, ExtendedAuthMasks, AuthSupported, VL2DeviceCapabilities>;

}  // namespace relvane::proto::command::maintenance::data
