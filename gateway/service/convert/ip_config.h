#pragma once

#include "proto/command/config/data/records.h"
#include "service/network/network.pb.h"
#include "util/err/error.h"

// The IP settings between the API message and the two device records, and
// their validation. The network service and the IP set-up over UDP share
// them.
namespace relvane::gateway::service::convert {

using proto::command::config::data::VL2IPConfig;
using proto::command::config::data::VL2IPConfigExt;

struct VL2IPConfigs {
  VL2IPConfig IP;
  VL2IPConfigExt Ext;
};

// The API message from both records.
qnex::network::IPConfig ConvertToIPConfig(const VL2IPConfig& ip, const VL2IPConfigExt& ext);

// Two new records from the message; every byte without a source is zero. A
// port, size or address that its field cannot hold whole fails.
util::err::Result<VL2IPConfigs> ConvertToVL2IPConfig(const qnex::network::IPConfig& config);

// The checks before anything is sent, the conversion's included; the first
// failure is returned and written to the error log. `config` null: no
// configuration in the request.
util::err::Status ValidateIPConfig(const qnex::network::IPConfig* config);

// An IPv4 address in dotted-decimal form or an IPv6 address (with an IPv4
// tail allowed), without zone, prefix length or port.
bool IsIPAddress(const std::string& text);

}  // namespace relvane::gateway::service::convert
