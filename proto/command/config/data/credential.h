/*
 * Defines the fixed-size records that carry card, barcode, fingerprint and face settings. Each
 * struct states its byte size in kSize and lists its members in Fields(), a compile-time list that
 * pairs a name with a member pointer and marks keys as secret and filler as reserved. The card
 * records nest: three card-type blocks sit inside the main card record, and the SEOS block sits
 * inside its own. Members, Fields() and kSize describe one layout three times, so a change to one
 * has to be carried through the others. The type list at the end gathers the records for
 * table-driven use.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "util/record/record.h"

// The configuration records of the credential readers: cards (with SEOS in a
// record of its own), 1x cards, QR codes, fingerprints and faces. Flags are
// written 1 or 0; keys travel but never print.
namespace relvane::proto::command::config::data {

// The key block for one card type, embedded in VL2CardConfig. It is not a configuration of its own
// and has no mask.
struct VL2MifareCard {
  // Sum of the member sizes: 6 + 2 + 6 + 2 + 2 + 6 = 24. The two filler bytes after each 6-byte
  // key keep the 16-bit index at an even offset, 16.
  static constexpr std::size_t kSize = 24;
  std::array<std::uint8_t, 6> PrimaryKey{};
  std::array<std::uint8_t, 2> Reserved1{};
  std::array<std::uint8_t, 6> SecondaryKey{};
  std::array<std::uint8_t, 2> Reserved2{};
  std::uint16_t StartBlockIndex = 0;
  std::array<std::uint8_t, 6> Reserved{};
  // Lists the members in declaration order. SecretField marks the keys so that they stay out of
  // printed output; changing one to Field would lose that mark.
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2MifareCard;
    return FieldList{SecretField("PrimaryKey", &R::PrimaryKey),     ReservedField("Reserved1", &R::Reserved1),
                      SecretField("SecondaryKey", &R::SecondaryKey), ReservedField("Reserved2", &R::Reserved2),
                      Field("StartBlockIndex", &R::StartBlockIndex), ReservedField("Reserved", &R::Reserved)};
  }
  // Compares all members, reserved bytes and keys included, so two records that differ only in
  // filler are unequal. The same holds for the other defaulted comparisons below.
  bool operator==(const VL2MifareCard&) const = default;
};

// Same total size as the Mifare block but a different split: 8-byte keys with no filler between
// them, so the two cannot be swapped for each other.
struct VL2IClassCard {
  // 8 + 8 + 2 + 6 = 24.
  static constexpr std::size_t kSize = 24;
  std::array<std::uint8_t, 8> PrimaryKey{};
  std::array<std::uint8_t, 8> SecondaryKey{};
  std::uint16_t StartBlockIndex = 0;
  std::array<std::uint8_t, 6> Reserved{};
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2IClassCard;
    return FieldList{SecretField("PrimaryKey", &R::PrimaryKey), SecretField("SecondaryKey", &R::SecondaryKey),
                      Field("StartBlockIndex", &R::StartBlockIndex), ReservedField("Reserved", &R::Reserved)};
  }
  bool operator==(const VL2IClassCard&) const = default;
};

// Carries 16-byte keys and, instead of a start block, an application and file id with two mode
// bytes.
struct VL2DESFireCard {
  // 16 + 16 + 3 + 1 + 1 + 1 + 2 = 40.
  static constexpr std::size_t kSize = 40;
  std::array<std::uint8_t, 16> PrimaryKey{};
  std::array<std::uint8_t, 16> SecondaryKey{};
  // Three separate bytes rather than an integer, so no byte order is applied to them here; the
  // caller supplies them in the order the device expects.
  std::array<std::uint8_t, 3> AppID{};
  std::uint8_t FileID = 0;
  std::uint8_t EncryptionType = 0;  // 0 DES/3DES, 1 AES
  std::uint8_t OperationMode = 0;   // 0 legacy, 1 application-level key
  std::array<std::uint8_t, 2> Reserved{};
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2DESFireCard;
    return FieldList{SecretField("PrimaryKey", &R::PrimaryKey),       SecretField("SecondaryKey", &R::SecondaryKey),
                      Field("AppID", &R::AppID),                       Field("FileID", &R::FileID),
                      Field("EncryptionType", &R::EncryptionType),     Field("OperationMode", &R::OperationMode),
                      ReservedField("Reserved", &R::Reserved)};
  }
  bool operator==(const VL2DESFireCard&) const = default;
};

// The card configuration (mask 0x40).
struct VL2CardConfig {
  // 4 flag bytes, then blocks of 24, 24 and 40, bring the offset to 92; FormatID takes it to 96,
  // and the last two bytes plus 22 reserved give 120. Growing a nested block shifts everything
  // after it.
  static constexpr std::size_t kSize = 120;
  std::uint8_t ByteOrder = 0;  // 0 most significant byte first, 1 least
  std::uint8_t UseWiegandFormat = 0;
  std::uint8_t DataType = 0;  // 0 binary, 1 ASCII, 2 UTF-16, 3 BCD
  // One flag for the whole record, while each of the three card blocks has its own SecondaryKey.
  std::uint8_t UseSecondaryKey = 0;
  VL2MifareCard Mifare;
  VL2IClassCard IClass;
  VL2DESFireCard DESFire;
  std::uint32_t FormatID = 0;
  std::uint8_t Cipher = 0;
  std::uint8_t SmartCardByteOrder = 0;
  std::array<std::uint8_t, 22> Reserved{};
  // The card blocks are listed as plain Field entries; the secret marks on their keys sit in each
  // block's own Fields(), so they must be kept there.
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2CardConfig;
    return FieldList{Field("ByteOrder", &R::ByteOrder),
                      Field("UseWiegandFormat", &R::UseWiegandFormat),
                      Field("DataType", &R::DataType),
                      Field("UseSecondaryKey", &R::UseSecondaryKey),
                      Field("Mifare", &R::Mifare),
                      Field("IClass", &R::IClass),
                      Field("DESFire", &R::DESFire),
                      Field("FormatID", &R::FormatID),
                      Field("Cipher", &R::Cipher),
                      Field("SmartCardByteOrder", &R::SmartCardByteOrder),
                      ReservedField("Reserved", &R::Reserved)};
  }
  bool operator==(const VL2CardConfig&) const = default;
};

// The only content of VL2CardConfigEx apart from filler, kept outside VL2CardConfig.
struct VL2SeosCard {
  // 13 + 1 + 2 + 8 + 16 + 16 + 16 + 24 = 96, where the first 16 is the eight 2-byte entries of
  // SizeDataObject.
  static constexpr std::size_t kSize = 96;
  // Sizes both data-object arrays, which take 8 and 16 bytes. Raising it by one would add 3 bytes,
  // so kSize or the reserved tail would have to change with it.
  static constexpr std::size_t kDataObjects = 8;
  std::array<std::uint8_t, 13> OIDADF{};
  std::uint8_t SizeADF = 0;
  std::array<std::uint8_t, 2> Reserved1{};
  std::array<std::uint8_t, kDataObjects> OIDDataObjectID{};
  std::array<std::uint16_t, kDataObjects> SizeDataObject{};
  std::array<std::uint8_t, 16> PrimaryKeyAuth{};
  std::array<std::uint8_t, 16> SecondaryKeyAuth{};
  std::array<std::uint8_t, 24> Reserved2{};
  // Only the two authentication keys are marked secret; the identifiers and sizes are ordinary
  // fields and may be printed.
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2SeosCard;
    return FieldList{Field("OIDADF", &R::OIDADF),
                      Field("SizeADF", &R::SizeADF),
                      ReservedField("Reserved1", &R::Reserved1),
                      Field("OIDDataObjectID", &R::OIDDataObjectID),
                      Field("SizeDataObject", &R::SizeDataObject),
                      SecretField("PrimaryKeyAuth", &R::PrimaryKeyAuth),
                      SecretField("SecondaryKeyAuth", &R::SecondaryKeyAuth),
                      ReservedField("Reserved2", &R::Reserved2)};
  }
  bool operator==(const VL2SeosCard&) const = default;
};

// The SEOS card configuration (mask 0x20000000).
struct VL2CardConfigEx {
  // The 96-byte block plus 24 reserved bytes, 120 in all. The base card record has the same size,
  // so length alone does not tell the two apart.
  static constexpr std::size_t kSize = 120;
  VL2SeosCard SEOS;
  std::array<std::uint8_t, 24> Reserved{};
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2CardConfigEx;
    return FieldList{Field("SEOS", &R::SEOS), ReservedField("Reserved", &R::Reserved)};
  }
  bool operator==(const VL2CardConfigEx&) const = default;
};

// The 1x card configuration (mask 0x1000000). The flags are 32 bits wide.
struct VL1CardConfig {
  // Five 32-bit words and 4 reserved bytes make 24, the padded keys bring it to 40, three more
  // words to 52, the four start blocks to 68, and 60 reserved bytes to 128.
  static constexpr std::size_t kSize = 128;
  // Default construction leaves MagicNO at 0, not at this value; nothing in the struct assigns it.
  static constexpr std::uint32_t kMagicNO = 0x1F1F1F1F;
  // Fixes the length of TemplateStartBlock. NumOfTemplate is a free 32-bit value that the type
  // does not bound, so check it against 4 before using it to index the array.
  static constexpr std::size_t kMaxTemplates = 4;
  std::uint32_t MagicNO = 0;
  // 32 bits wide, unlike the one-byte flags of the VL2 records, so the two card records cannot
  // share a flag layout.
  std::uint32_t Disabled = 0;
  std::uint32_t UseCSNOnly = 0;
  std::uint32_t ArvenCompatible = 0;
  std::uint32_t UseSecondaryKey = 0;
  std::array<std::uint8_t, 4> Reserved1{};
  std::array<std::uint8_t, 6> PrimaryKey{};
  std::array<std::uint8_t, 2> Reserved2{};
  std::array<std::uint8_t, 6> SecondaryKey{};
  std::array<std::uint8_t, 2> Reserved3{};
  std::uint32_t CISIndex = 0;
  std::uint32_t NumOfTemplate = 0;
  std::uint32_t TemplateSize = 0;
  std::array<std::uint32_t, kMaxTemplates> TemplateStartBlock{};
  std::array<std::uint8_t, 60> Reserved4{};
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL1CardConfig;
    return FieldList{Field("MagicNO", &R::MagicNO),
                      Field("Disabled", &R::Disabled),
                      Field("UseCSNOnly", &R::UseCSNOnly),
                      Field("ArvenCompatible", &R::ArvenCompatible),
                      Field("UseSecondaryKey", &R::UseSecondaryKey),
                      ReservedField("Reserved1", &R::Reserved1),
                      SecretField("PrimaryKey", &R::PrimaryKey),
                      ReservedField("Reserved2", &R::Reserved2),
                      SecretField("SecondaryKey", &R::SecondaryKey),
                      ReservedField("Reserved3", &R::Reserved3),
                      Field("CISIndex", &R::CISIndex),
                      Field("NumOfTemplate", &R::NumOfTemplate),
                      Field("TemplateSize", &R::TemplateSize),
                      Field("TemplateStartBlock", &R::TemplateStartBlock),
                      ReservedField("Reserved4", &R::Reserved4)};
  }
  bool operator==(const VL1CardConfig&) const = default;
};

// The QR configuration (mask 0x10 of the extended space).
struct VL2BarcodeConfig {
  // Four one-byte settings plus 12 reserved bytes.
  static constexpr std::size_t kSize = 16;
  std::uint8_t UseBarcode = 0;
  // One byte, so at most 255, whereas the fingerprint record's ScanTimeout has 16 bits; a value
  // copied from there can be cut.
  std::uint8_t ScanTimeout = 0;
  std::uint8_t BypassData = 0;
  std::uint8_t TreatAsCSN = 0;
  std::array<std::uint8_t, 12> Reserved{};
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2BarcodeConfig;
    return FieldList{Field("UseBarcode", &R::UseBarcode), Field("ScanTimeout", &R::ScanTimeout),
                      Field("BypassData", &R::BypassData), Field("TreatAsCSN", &R::TreatAsCSN),
                      ReservedField("Reserved", &R::Reserved)};
  }
  bool operator==(const VL2BarcodeConfig&) const = default;
};

// The fingerprint configuration (mask 0x80).
struct VL2FingerprintConfig {
  // Six single bytes, a 16-bit timeout at offset 6, five more bytes to 13, then 31 reserved, 44 in
  // all.
  static constexpr std::size_t kSize = 44;
  std::uint8_t SecurityLevel = 0;
  std::uint8_t FastMode = 0;
  std::uint8_t Sensitivity = 0;
  std::uint8_t SensorMode = 0;
  std::uint8_t TemplateFormat = 0;
  // This filler byte puts ScanTimeout on an even offset. Both it and Reserved2 stay in Fields(),
  // since dropping either would leave the list short of kSize.
  std::uint8_t Reserved = 0;
  std::uint16_t ScanTimeout = 0;
  std::uint8_t SuccessiveScan = 0;
  std::uint8_t AdvancedEnrollment = 0;
  std::uint8_t ShowImage = 0;
  std::uint8_t LFDLevel = 0;
  std::uint8_t CheckDuplicate = 0;
  std::array<std::uint8_t, 31> Reserved2{};
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2FingerprintConfig;
    return FieldList{Field("SecurityLevel", &R::SecurityLevel),
                      Field("FastMode", &R::FastMode),
                      Field("Sensitivity", &R::Sensitivity),
                      Field("SensorMode", &R::SensorMode),
                      Field("TemplateFormat", &R::TemplateFormat),
                      ReservedField("Reserved", &R::Reserved),
                      Field("ScanTimeout", &R::ScanTimeout),
                      Field("SuccessiveScan", &R::SuccessiveScan),
                      Field("AdvancedEnrollment", &R::AdvancedEnrollment),
                      Field("ShowImage", &R::ShowImage),
                      Field("LFDLevel", &R::LFDLevel),
                      Field("CheckDuplicate", &R::CheckDuplicate),
                      ReservedField("Reserved2", &R::Reserved2)};
  }
  bool operator==(const VL2FingerprintConfig&) const = default;
};

// The face configuration (mask 0x100).
struct VL2FaceConfig {
  // The first 12 bytes end with MaxRotation, four 16-bit values reach 20, four single bytes reach
  // 24, and 14 reserved bytes give 38.
  static constexpr std::size_t kSize = 38;
  std::uint8_t SecurityLevel = 0;
  std::uint8_t LightCondition = 0;
  std::uint8_t EnrollThreshold = 0;
  std::uint8_t DetectSensitivity = 0;
  std::uint16_t EnrollTimeout = 0;
  std::uint8_t LFDLevel = 0;
  std::uint8_t QuickEnrollment = 0;
  std::uint8_t PreviewOption = 0;
  std::uint8_t CheckDuplicate = 0;
  std::uint8_t OperationMode = 0;
  std::uint8_t MaxRotation = 0;
  // The width limits are two independent values: the record does not enforce that the minimum is
  // at or below the maximum, and the same goes for the distance limits.
  std::uint16_t FaceWidthMin = 0;
  std::uint16_t FaceWidthMax = 0;
  std::uint16_t SearchRangeX = 0;
  std::uint16_t SearchRangeWidth = 0;
  std::uint8_t DetectDistanceMin = 0;
  std::uint8_t DetectDistanceMax = 0;
  std::uint8_t WideSearch = 0;
  // Listed as reserved despite its different name, so it still takes its byte at offset 23.
  std::uint8_t Unused = 0;
  std::array<std::uint8_t, 14> Reserved{};
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2FaceConfig;
    return FieldList{Field("SecurityLevel", &R::SecurityLevel),
                      Field("LightCondition", &R::LightCondition),
                      Field("EnrollThreshold", &R::EnrollThreshold),
                      Field("DetectSensitivity", &R::DetectSensitivity),
                      Field("EnrollTimeout", &R::EnrollTimeout),
                      Field("LFDLevel", &R::LFDLevel),
                      Field("QuickEnrollment", &R::QuickEnrollment),
                      Field("PreviewOption", &R::PreviewOption),
                      Field("CheckDuplicate", &R::CheckDuplicate),
                      Field("OperationMode", &R::OperationMode),
                      Field("MaxRotation", &R::MaxRotation),
                      Field("FaceWidthMin", &R::FaceWidthMin),
                      Field("FaceWidthMax", &R::FaceWidthMax),
                      Field("SearchRangeX", &R::SearchRangeX),
                      Field("SearchRangeWidth", &R::SearchRangeWidth),
                      Field("DetectDistanceMin", &R::DetectDistanceMin),
                      Field("DetectDistanceMax", &R::DetectDistanceMax),
                      Field("WideSearch", &R::WideSearch),
                      ReservedField("Unused", &R::Unused),
                      ReservedField("Reserved", &R::Reserved)};
  }
  bool operator==(const VL2FaceConfig&) const = default;
};

// Every record of this file, for the golden table and the fuzz target.
using CredentialConfigRecords =
    util::record::List<VL2MifareCard, VL2IClassCard, VL2DESFireCard, VL2CardConfig, VL2SeosCard, VL2CardConfigEx,
                       VL1CardConfig, VL2BarcodeConfig, VL2FingerprintConfig, VL2FaceConfig>;

}  // namespace relvane::proto::command::config::data
