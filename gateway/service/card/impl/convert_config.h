#pragma once

#include <optional>
#include <utility>

#include "proto/command/config/data/credential.h"
#include "service/card/card.pb.h"
#include "util/err/error.h"

// The card, 1x and QR configurations between their records and the API.
// Keys come back at their record length; on the way out a key shorter than
// its field is followed by zeros, and a key, number or list that its field
// cannot hold whole refuses the configuration.
namespace relvane::gateway::service::card::impl {

namespace data = proto::command::config::data;

// The card record and, when the device returned one, the SEOS record.
qnex::card::CardConfig convertToCardConfig(const data::VL2CardConfig& card, const data::VL2CardConfigEx* seos);
// The card record, and a SEOS record only when the message has SEOSConfig.
using CardConfigs = std::pair<data::VL2CardConfig, std::optional<data::VL2CardConfigEx>>;
util::err::Result<CardConfigs> convertToVL2CardConfig(
    const qnex::card::CardConfig& config);

qnex::card::Card1XConfig convertToCard1xConfig(const data::VL1CardConfig& record);
// For a checked message: MagicNO set, the start block of every template.
util::err::Result<data::VL1CardConfig> convertToVL1CardConfig(const qnex::card::Card1XConfig& config);
// The checks of a 1x configuration, in order; the first failure (also logged).
util::err::Status validate1xConfig(const qnex::card::Card1XConfig* config);

qnex::card::QRConfig convertToQRConfig(const data::VL2BarcodeConfig& record);
util::err::Result<data::VL2BarcodeConfig> convertToVL2BarcodeConfig(const qnex::card::QRConfig& config);

}  // namespace relvane::gateway::service::card::impl
