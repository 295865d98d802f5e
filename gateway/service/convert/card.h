#pragma once

#include <span>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "proto/command/card/data/card.h"
#include "service/card/card.pb.h"
#include "util/err/error.h"

// The serial-number card between its device record and the API message, for
// every service that carries such cards (cards, users, intrusion zones). The
// card data goes from the start of the record's 32-byte field, a shorter one
// followed by zeros; a longer one, or a type or size beyond its byte, is
// refused (another card than the client named would be written). All 32
// bytes come back, whatever the record's Size says.
namespace relvane::gateway::service::convert {

qnex::card::CSNCardData convertToCSNCardData(const proto::command::card::data::VL2CSNCard& record);
util::err::Result<proto::command::card::data::VL2CSNCard> convertToVL2CardData(const qnex::card::CSNCardData& card);

// The same over lists, in order.
std::vector<qnex::card::CSNCardData> ConvertToCardData(
    std::span<const proto::command::card::data::VL2CSNCard> records);
util::err::Result<std::vector<proto::command::card::data::VL2CSNCard>> ConvertToVL2CardData(
    const google::protobuf::RepeatedPtrField<qnex::card::CSNCardData>& cards);

}  // namespace relvane::gateway::service::convert
