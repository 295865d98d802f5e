/*
 * Converts serial-number cards between device records and API messages, one at a time or as lists.
 * Reading from a device cannot fail, while writing to one collects range failures in a Checked and
 * returns either a whole record or an error. The list forms call the single-card forms for each
 * element.
 */
#include "gateway/service/convert/card.h"

#include <algorithm>

#include "gateway/service/checked.h"

namespace relvane::gateway::service::convert {

using proto::command::card::data::VL2CSNCard;

qnex::card::CSNCardData convertToCSNCardData(const VL2CSNCard& record) {
  qnex::card::CSNCardData card;
  card.set_type(static_cast<qnex::card::Type>(record.Type));
  card.set_size(record.Size);
  // Built from the iterator range, so zero bytes inside or after the card number are kept instead
  // of ending the string.
  card.set_data(std::string(record.Data.begin(), record.Data.end()));
  return card;
}

util::err::Result<VL2CSNCard> convertToVL2CardData(const qnex::card::CSNCardData& card) {
  VL2CSNCard record;
  Checked in;
  in.Set(record.Type, "card type", card.type());
  in.Set(record.Size, "card size", card.size());
  in.SetBytes(record.Data, "Card data", card.data());
  return std::move(in).Finish(record);
}

std::vector<qnex::card::CSNCardData> ConvertToCardData(std::span<const VL2CSNCard> records) {
  std::vector<qnex::card::CSNCardData> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(convertToCSNCardData(r));
  return out;
}

util::err::Result<std::vector<VL2CSNCard>> ConvertToVL2CardData(
    const google::protobuf::RepeatedPtrField<qnex::card::CSNCardData>& cards) {
  std::vector<VL2CSNCard> out;
  out.reserve(static_cast<std::size_t>(cards.size()));
  for (const auto& c : cards) {
    auto record = convertToVL2CardData(c);
    // One refused card fails the whole list; the records converted before it are dropped, so a
    // caller never gets a partial list.
    if (!record) return util::err::Fail(record.error());
    out.push_back(*record);
  }
  return out;
}

}  // namespace relvane::gateway::service::convert
