/*
 * Converts card serial data between device records and API messages, one at a time or as whole
 * lists. The list functions apply the single conversions in order, so entry i of the result comes
 * from entry i of the input and an empty list gives an empty one.
 */
#include "gateway/service/card/impl/convert_csn.h"

#include <algorithm>

namespace relvane::gateway::service::card::impl {

using proto::command::card::data::VL2CSNCard;

qnex::card::CSNCardData convertToCSNCardData(const VL2CSNCard& record) {
  qnex::card::CSNCardData card;
  card.set_type(static_cast<qnex::card::Type>(record.Type));
  card.set_size(record.Size);
  // Takes the whole array whatever Size holds, so the data string has the same length for every
  // record.
  card.set_data(std::string(record.Data.begin(), record.Data.end()));
  return card;
}

VL2CSNCard convertToVL2CardData(const qnex::card::CSNCardData& card) {
  VL2CSNCard record;
  record.Type = static_cast<std::uint8_t>(card.type());
  record.Size = static_cast<std::uint8_t>(card.size());
  const auto& data = card.data();
  std::copy_n(data.begin(), std::min(data.size(), record.Data.size()), record.Data.begin());
  return record;
}

std::vector<qnex::card::CSNCardData> ConvertToCardData(std::span<const VL2CSNCard> records) {
  std::vector<qnex::card::CSNCardData> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(convertToCSNCardData(r));
  return out;
}

std::vector<VL2CSNCard> ConvertToVL2CardData(const google::protobuf::RepeatedPtrField<qnex::card::CSNCardData>& cards) {
  std::vector<VL2CSNCard> out;
  out.reserve(cards.size());
  for (const auto& c : cards) out.push_back(convertToVL2CardData(c));
  return out;
}

}  // namespace relvane::gateway::service::card::impl
