#pragma once

#include "proto/command/config/data/records.h"
#include "service/network/network.pb.h"
#include "util/err/error.h"

// The wireless settings between the API message and the device record.
namespace relvane::gateway::service::network::impl {

using proto::command::config::data::VL2WLANConfig;

// The key is returned: the client reads back the key it stored.
qnex::network::WLANConfig convertToWLANConfig(const VL2WLANConfig& rec);
// A mode, SSID or key that its field cannot hold whole fails; no text ever
// holds the key.
util::err::Result<VL2WLANConfig> convertToVL2WLANConfig(const qnex::network::WLANConfig& config);

// Null: no configuration in the request. The failure is written to the error
// log.
util::err::Status validateWLANConfig(const qnex::network::WLANConfig* config);

}  // namespace relvane::gateway::service::network::impl
