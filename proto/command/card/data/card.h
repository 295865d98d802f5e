#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "util/record/record.h"

// The card records of a device: the serial-number card, the smart card with
// its header, credentials and access rights, and the blacklist entry.
namespace relvane::proto::command::card::data {

// The card type byte; its numbers are those of the API's card Type and are
// copied both ways without translation.
using CardType = std::uint8_t;

inline constexpr std::size_t kCardIDSize = 32;

// A card known by its data alone (serial-number, mobile and QR cards); the
// card entry of users and intrusion zones too. Size is carried as given and
// never used to cut Data.
struct VL2CSNCard {
  static constexpr std::size_t kSize = 34;
  CardType Type = 0;
  std::uint8_t Size = 0;
  std::array<std::uint8_t, kCardIDSize> Data{};
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2CSNCard;
    return FieldList{Field("Type", &R::Type), Field("Size", &R::Size), Field("Data", &R::Data)};
  }
  bool operator==(const VL2CSNCard&) const = default;
};

struct VL2SmartCardHeader {
  static constexpr std::size_t kSize = 16;
  // Marks face templates in TemplateSize.
  static constexpr std::uint16_t kFaceTemplateSize = 552;
  std::uint16_t HDRCRC = 0;
  std::uint16_t CardCRC = 0;
  std::uint8_t CardType = 0;  // a CardType
  std::uint8_t NumOfTemplate = 0;
  std::uint16_t TemplateSize = 0;
  std::uint16_t IssueCount = 0;
  std::uint8_t DuressMask = 0;
  std::uint8_t CardAuthMode = 0;
  std::uint8_t UseAlphanumericID = 0;
  std::uint8_t CardAuthModeEx = 0;
  std::uint8_t NumOfFaceTemplate = 0;
  std::uint8_t Reserved = 0;
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2SmartCardHeader;
    return FieldList{Field("HDRCRC", &R::HDRCRC),
                      Field("CardCRC", &R::CardCRC),
                      Field("CardType", &R::CardType),
                      Field("NumOfTemplate", &R::NumOfTemplate),
                      Field("TemplateSize", &R::TemplateSize),
                      Field("IssueCount", &R::IssueCount),
                      Field("DuressMask", &R::DuressMask),
                      Field("CardAuthMode", &R::CardAuthMode),
                      Field("UseAlphanumericID", &R::UseAlphanumericID),
                      Field("CardAuthModeEx", &R::CardAuthModeEx),
                      Field("NumOfFaceTemplate", &R::NumOfFaceTemplate),
                      ReservedField("Reserved", &R::Reserved)};
  }
  bool operator==(const VL2SmartCardHeader&) const = default;
};

// The PIN and the template area: template i at i x TemplateSize, four
// fingerprint templates of up to 384 bytes or two face templates of 552.
// Neither is ever printed.
struct VL2SmartCardCredentials {
  static constexpr std::size_t kSize = 1568;
  static constexpr std::size_t kPINSize = 32;
  static constexpr std::size_t kTemplateAreaSize = 1536;
  std::array<std::uint8_t, kPINSize> PIN{};
  std::array<std::uint8_t, kTemplateAreaSize> TemplateData{};
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2SmartCardCredentials;
    return FieldList{SecretField("PIN", &R::PIN), SecretField("TemplateData", &R::TemplateData)};
  }
  bool operator==(const VL2SmartCardCredentials&) const = default;
};

// Access rights kept on the card; an AccessGroupID of 0 is an unused entry.
// The times are passed through as they are.
struct VL2AccessOnCardData {
  static constexpr std::size_t kSize = 40;
  static constexpr std::size_t kMaxAccessGroups = 16;
  std::array<std::uint16_t, kMaxAccessGroups> AccessGroupID{};
  std::uint32_t StartTime = 0;
  std::uint32_t EndTime = 0;
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2AccessOnCardData;
    return FieldList{Field("AccessGroupID", &R::AccessGroupID), Field("StartTime", &R::StartTime),
                      Field("EndTime", &R::EndTime)};
  }
  bool operator==(const VL2AccessOnCardData&) const = default;
};

// The whole content of a smart card.
struct VL2SmartCardData {
  static constexpr std::size_t kSize = 1656;
  VL2SmartCardHeader Header;
  std::array<std::uint8_t, kCardIDSize> CardID{};
  VL2SmartCardCredentials Credentials;
  VL2AccessOnCardData AccessOnData;
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2SmartCardData;
    return FieldList{Field("Header", &R::Header), Field("CardID", &R::CardID), Field("Credentials", &R::Credentials),
                      Field("AccessOnData", &R::AccessOnData)};
  }
  bool operator==(const VL2SmartCardData&) const = default;
};

// Computes both checksums of a card, whatever it holds there: CardCRC over
// the record from the header's CardType to the end, then HDRCRC over the
// header from CardCRC (the new one) to its end.
void FillChecksums(VL2SmartCardData& card);

// One entry of a device's card blacklist. A shorter card id sits at the end
// of CardID (the service places it).
struct VL2Blacklist {
  static constexpr std::size_t kSize = 34;
  std::array<std::uint8_t, kCardIDSize> CardID{};
  std::uint16_t IssueCount = 0;
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2Blacklist;
    return FieldList{Field("CardID", &R::CardID), Field("IssueCount", &R::IssueCount)};
  }
  bool operator==(const VL2Blacklist&) const = default;
};

// What a scan read, as the gateway keeps it (it never goes to a device): a
// serial-number card in the first 34 bytes of Data, or a whole smart card.
struct VL2Card {
  std::uint8_t IsSmartCard = 0;
  std::array<std::uint8_t, VL2SmartCardData::kSize> Data{};

  // The serial-number card, unless this is a smart card.
  std::optional<VL2CSNCard> GetCSNCard() const;
  // The smart card, when this is one.
  std::optional<VL2SmartCardData> GetSmartCard() const;
};

// Every record of this file, for the golden table and the fuzz target.
using CardRecords = util::record::List<VL2CSNCard, VL2SmartCardHeader, VL2SmartCardCredentials, VL2AccessOnCardData,
                                       VL2SmartCardData, VL2Blacklist>;

}  // namespace relvane::proto::command::card::data
