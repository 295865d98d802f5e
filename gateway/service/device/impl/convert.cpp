/*
 * Turns a device's capability record into two API messages. convertToCapability carries limits and
 * flags over one to one, while convertToCapabilityInfo gives a shorter summary in which some
 * answers are read from flags, some derived from limits, some decided by the device type and some
 * fixed. Both depend on their arguments alone, keep no state and have no way to report a failure,
 * so the caller must pass a record that is already filled in.
 */
#include "gateway/service/device/impl/convert.h"

namespace relvane::gateway::service::device::impl {

namespace {

using proto::command::maintenance::data::VL2DeviceCapabilities;

// Device type numbers for the features that convertToCapabilityInfo decides by type and not from
// the record: VoIP, the RS-485 extension and QR. A new device type with one of these features has
// to be added here and to the matching comparison below, or the feature is reported as off.
constexpr std::uint32_t kQuentaB = 9;
constexpr std::uint32_t kDravinA = 10;
constexpr std::uint32_t kNerraA = 14;
constexpr std::uint32_t kKendaAQR = 31;
constexpr std::uint32_t kKendaA = 32;
constexpr std::uint32_t kQuentaD = 35;

}  // namespace

// Each setter is paired by hand with its source. A capability left out here raises no error: the
// message field keeps its default and reads as 0 or false, as if the device lacked the feature.
qnex::device::DeviceCapability convertToCapability(const VL2DeviceCapabilities& r) {
  qnex::device::DeviceCapability c;
  c.set_maxusers(r.MaxUsers);
  c.set_maxeventlogs(r.MaxEventLogs);
  c.set_maximagelogs(r.MaxImageLogs);
  c.set_maxblacklists(r.MaxBlacklists);
  c.set_maxoperators(r.MaxOperators);
  c.set_maxcards(r.MaxCards);
  c.set_maxfaces(r.MaxFaces);
  c.set_maxfingerprints(r.MaxFingerprints);
  c.set_maxusernames(r.MaxUserNames);
  c.set_maxuserimages(r.MaxUserImages);
  c.set_maxuserjobs(r.MaxUserJobs);
  c.set_maxuserphrases(r.MaxUserPhrases);
  c.set_maxcardsperuser(r.MaxCardsPerUser);
  c.set_maxfacesperuser(r.MaxFacesPerUser);
  c.set_maxfingerprintsperuser(r.MaxFingerprintsPerUser);
  c.set_maxinputports(r.MaxInputPorts);
  c.set_maxoutputports(r.MaxOutputPorts);
  c.set_maxrelays(r.MaxRelays);
  c.set_maxrs485channels(r.MaxRS485Channels);

  // From here on the values come from accessor methods of the record and not from plain fields
  // like the limits above.
  c.set_camerasupported(r.CameraSupported());
  c.set_tampersupported(r.TamperSupported());
  c.set_wlansupported(r.WlanSupported());
  c.set_displaysupported(r.DisplaySupported());
  c.set_thermalsupported(r.ThermalSupported());
  c.set_masksupported(r.MaskSupported());
  c.set_faceexsupported(r.FaceExSupported());

  c.set_emcardsupported(r.EMCardSupported());
  c.set_hidproxcardsupported(r.HIDProxCardSupported());
  c.set_mifarefelicacardsupported(r.MifareFelicaCardSupported());
  c.set_iclasscardsupported(r.IClassCardSupported());
  c.set_classicpluscardsupported(r.ClassicPlusCardSupported());
  c.set_desfireev1cardsupported(r.DesFireEV1CardSupported());
  c.set_srsecardsupported(r.SRSECardSupported());
  c.set_seoscardsupported(r.SEOSCardSupported());
  c.set_nfcsupported(r.NFCSupported());
  c.set_blesupported(r.BLESupported());
  c.set_usecardoperation(r.UseCardOperation());
  c.set_extendedauthsupported(r.ExtendedAuthSupported());

  c.set_cardinputsupported(r.CardInputSupported());
  c.set_fingerprintinputsupported(r.FingerprintInputSupported());
  c.set_faceinputsupported(r.FaceInputSupported());
  c.set_idinputsupported(r.IdInputSupported());
  c.set_pininputsupported(r.PINInputSupported());

  // The message names in this group do not say so, but they take the Legacy accessors. The
  // Extended groups below are separate flags with similar names, so a setter here must not be
  // given an Extended source.
  c.set_biometriconlysupported(r.LegacyBiometricOnlySupported());
  c.set_biometricpinsupported(r.LegacyBiometricPINSupported());
  c.set_cardonlysupported(r.LegacyCardOnlySupported());
  c.set_cardbiometricsupported(r.LegacyCardBiometricSupported());
  c.set_cardpinsupported(r.LegacyCardPINSupported());
  c.set_cardbiometricorpinsupported(r.LegacyCardBiometricOrPINSupported());
  c.set_cardbiometricpinsupported(r.LegacyCardBiometricPINSupported());
  c.set_idbiometricsupported(r.LegacyIdBiometricSupported());
  c.set_idpinsupported(r.LegacyIdPINSupported());
  c.set_idbiometricorpinsupported(r.LegacyIdBiometricOrPINSupported());
  c.set_idbiometricpinsupported(r.LegacyIdBiometricPINSupported());

  // Many names in the extended groups differ by a single "Or" or by word order, and each is a flag
  // of its own: FaceFingerprintOrPIN is not FaceFingerprintPIN, and FaceFingerprint here is not
  // FingerprintFace in the next group. A swapped pair would still compile, since all of them are
  // set the same way.
  c.set_extendedfaceonlysupported(r.ExtendedFaceOnlySupported());
  c.set_extendedfacefingerprintsupported(r.ExtendedFaceFingerprintSupported());
  c.set_extendedfacepinsupported(r.ExtendedFacePINSupported());
  c.set_extendedfacefingerprintorpinsupported(r.ExtendedFaceFingerprintOrPINSupported());
  c.set_extendedfacefingerprintpinsupported(r.ExtendedFaceFingerprintPINSupported());

  c.set_extendedfingerprintonlysupported(r.ExtendedFingerprintOnlySupported());
  c.set_extendedfingerprintfacesupported(r.ExtendedFingerprintFaceSupported());
  c.set_extendedfingerprintpinsupported(r.ExtendedFingerprintPINSupported());
  c.set_extendedfingerprintfaceorpinsupported(r.ExtendedFingerprintFaceOrPINSupported());
  c.set_extendedfingerprintfacepinsupported(r.ExtendedFingerprintFacePINSupported());

  c.set_extendedcardonlysupported(r.ExtendedCardOnlySupported());
  c.set_extendedcardfacesupported(r.ExtendedCardFaceSupported());
  c.set_extendedcardfingerprintsupported(r.ExtendedCardFingerprintSupported());
  c.set_extendedcardpinsupported(r.ExtendedCardPINSupported());
  c.set_extendedcardfaceorfingerprintsupported(r.ExtendedCardFaceOrFingerprintSupported());
  c.set_extendedcardfaceorpinsupported(r.ExtendedCardFaceOrPINSupported());
  c.set_extendedcardfingerprintorpinsupported(r.ExtendedCardFingerprintOrPINSupported());
  c.set_extendedcardfaceorfingerprintorpinsupported(r.ExtendedCardFaceOrFingerprintOrPINSupported());
  c.set_extendedcardfacefingerprintsupported(r.ExtendedCardFaceFingerprintSupported());
  c.set_extendedcardfacepinsupported(r.ExtendedCardFacePINSupported());
  c.set_extendedcardfingerprintfacesupported(r.ExtendedCardFingerprintFaceSupported());
  c.set_extendedcardfingerprintpinsupported(r.ExtendedCardFingerprintPINSupported());
  c.set_extendedcardfaceorfingerprintpinsupported(r.ExtendedCardFaceOrFingerprintPINSupported());
  c.set_extendedcardfacefingerprintorpinsupported(r.ExtendedCardFaceFingerprintOrPINSupported());
  c.set_extendedcardfingerprintfaceorpinsupported(r.ExtendedCardFingerprintFaceOrPINSupported());

  // The ID group repeats the combinations of the card group in the same order, except that it has
  // no counterpart to CardOnly: 14 flags here against 15 there.
  c.set_extendedidfacesupported(r.ExtendedIdFaceSupported());
  c.set_extendedidfingerprintsupported(r.ExtendedIdFingerprintSupported());
  c.set_extendedidpinsupported(r.ExtendedIdPINSupported());
  c.set_extendedidfaceorfingerprintsupported(r.ExtendedIdFaceOrFingerprintSupported());
  c.set_extendedidfaceorpinsupported(r.ExtendedIdFaceOrPINSupported());
  c.set_extendedidfingerprintorpinsupported(r.ExtendedIdFingerprintOrPINSupported());
  c.set_extendedidfaceorfingerprintorpinsupported(r.ExtendedIdFaceOrFingerprintOrPINSupported());
  c.set_extendedidfacefingerprintsupported(r.ExtendedIdFaceFingerprintSupported());
  c.set_extendedidfacepinsupported(r.ExtendedIdFacePINSupported());
  c.set_extendedidfingerprintfacesupported(r.ExtendedIdFingerprintFaceSupported());
  c.set_extendedidfingerprintpinsupported(r.ExtendedIdFingerprintPINSupported());
  c.set_extendedidfaceorfingerprintpinsupported(r.ExtendedIdFaceOrFingerprintPINSupported());
  c.set_extendedidfacefingerprintorpinsupported(r.ExtendedIdFaceFingerprintOrPINSupported());
  c.set_extendedidfingerprintfaceorpinsupported(r.ExtendedIdFingerprintFaceOrPINSupported());

  c.set_intelligentpdsupported(r.IntelligentPDSupported());
  c.set_updateusersupported(r.UpdateUserSupported());
  c.set_simulatedunlocksupported(r.SimulatedUnlockSupported());
  c.set_smartcardbyteordersupported(r.SmartCardByteOrderSupported());
  c.set_qrascsnsupported(r.QrAsCSNSupported());
  return c;
}

// The type and the alphanumeric-ID answer are passed in by the caller, as neither is read from the
// record here.
qnex::device::CapabilityInfo convertToCapabilityInfo(const VL2DeviceCapabilities& r, std::uint32_t type,
                                                     bool alphanumericID) {
  qnex::device::CapabilityInfo c;
  // The number is cast without a check against the types that the enum names.
  c.set_type(static_cast<qnex::device::Type>(type));
  c.set_maxnumofuser(r.MaxUsers);
  c.set_pinsupported(r.PINInputSupported());
  c.set_cardsupported(r.CardInputSupported());
  // This and the other fields set to plain true do not depend on the record or the type: even a
  // record with every limit 0 and every flag off reports them as supported.
  c.set_card1xsupported(true);
  c.set_seossupported(r.SEOSCardSupported());
  c.set_fingersupported(r.FingerprintInputSupported());
  c.set_facesupported(r.FaceInputSupported());
  // Where the summary wants yes or no and the record holds a limit, any limit above 0 counts as
  // support: 0 user names gives false, 1 gives true. Photos, phrases, image logs and job codes
  // follow the same rule.
  c.set_usernamesupported(r.MaxUserNames > 0);
  c.set_userphotosupported(r.MaxUserImages > 0);
  c.set_userphrasesupported(r.MaxUserPhrases > 0);
  c.set_alphanumericidsupported(alphanumericID);
  c.set_wlansupported(r.WlanSupported());
  c.set_imagelogsupported(r.MaxImageLogs > 0);
  // The type tests here and below are independent of each other: type 31 reports VoIP and QR, type
  // 9 VoIP alone, and type 14 just the RS-485 extension. A type outside these lists reports none
  // of the three.
  c.set_voipsupported(type == kQuentaB || type == kDravinA || type == kKendaAQR || type == kKendaA ||
                      type == kQuentaD);
  c.set_tnasupported(true);
  c.set_jobcodesupported(r.MaxUserJobs > 0);
  c.set_wiegandsupported(true);
  c.set_wiegandmultisupported(true);
  c.set_triggeractionsupported(true);
  c.set_dstsupported(true);
  c.set_dnssupported(true);
  c.set_osdpkeysupported(true);
  c.set_rs485extsupported(type == kNerraA);
  c.set_qrsupported(type == kKendaAQR || type == kQuentaD);
  return c;
}

}  // namespace relvane::gateway::service::device::impl
