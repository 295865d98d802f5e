#pragma once

#include <string>

#include <google/protobuf/repeated_ptr_field.h>

#include "proto/command/card/card.h"
#include "proto/command/card/data/card.h"
#include "service/card/card.pb.h"
#include "util/err/error.h"

// The card service's own conversions between API messages and device
// records: smart cards, blacklist entries.
namespace relvane::gateway::service::card::impl {

// Checks smart-card data before anything reaches a device; the first
// failing check's message (also logged). Templates never appear in a message.
util::err::Status checkSmartCardData(const qnex::card::SmartCardData* card);

// The record of checked smart-card data: the card id from the start of its
// field, the templates at i x templateSize of the template area. A header
// value beyond its field (an issue count past 16 bits, an access group past
// 16 bits, ...) refuses the card: "Too large <field>: <value> > <max>".
util::err::Result<proto::command::card::data::VL2SmartCardData> convertToVL2SmartCard(const qnex::card::SmartCardData& card);
qnex::card::SmartCardData convertToSmartCard(const proto::command::card::data::VL2SmartCardData& record);

// A blacklist card id has no place beyond 32 bytes: "Too long card ID for
// <id>: <length> > 32" for the first such item (also logged).
util::err::Status checkBlacklist(const google::protobuf::RepeatedPtrField<qnex::card::BlacklistItem>& items);
// The card id sits at the end of the record's field; all 32 bytes come back.
// An issue count beyond 16 bits is refused.
util::err::Result<proto::command::card::data::VL2Blacklist> convertToVL2Blacklist(const qnex::card::BlacklistItem& item);
qnex::card::BlacklistItem convertToBlacklist(const proto::command::card::data::VL2Blacklist& record);
// The checks of checkBlacklist, then each item.
util::err::Result<proto::command::card::Blacklist> convertToVL2Blacklists(
    const google::protobuf::RepeatedPtrField<qnex::card::BlacklistItem>& items);

// A card id in messages: its bytes as decimal values in brackets, "[1 2 3]",
// whole up to the 32 bytes of the card's field, else its first 32 and its
// size (util::conv::QuoteBytes).
std::string BytesText(const std::string& bytes);

}  // namespace relvane::gateway::service::card::impl
