#include "proto/command/card/data/card.h"

#include "util/crc/crc.h"

namespace relvane::proto::command::card::data {

void FillChecksums(VL2SmartCardData& card) {
  // The card checksum starts after the two checksums, at CardType.
  constexpr std::size_t kCardCRCFrom = 4;
  // The header checksum covers everything but itself.
  constexpr std::size_t kHeaderCRCFrom = 2;
  const auto whole = util::record::Encode(card);
  card.Header.CardCRC = util::crc::ComputeCRC16CCITT(util::conv::ByteSpan(whole).subspan(kCardCRCFrom));
  const auto header = util::record::Encode(card.Header);
  card.Header.HDRCRC = util::crc::ComputeCRC16CCITT(util::conv::ByteSpan(header).subspan(kHeaderCRCFrom));
}

std::optional<VL2CSNCard> VL2Card::GetCSNCard() const {
  if (IsSmartCard == 1) return std::nullopt;
  return util::record::Load<VL2CSNCard>(Data.data());
}

std::optional<VL2SmartCardData> VL2Card::GetSmartCard() const {
  if (IsSmartCard != 1) return std::nullopt;
  return util::record::Load<VL2SmartCardData>(Data.data());
}

}  // namespace relvane::proto::command::card::data
