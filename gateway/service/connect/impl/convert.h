#pragma once

#include "proto/command/connectionless/connectionless.h"
#include "service/connect/connect.pb.h"

namespace relvane::gateway::service::connect::impl {

// One search reply as the API reports it: the address field up to its first
// zero byte, SSL from bit 1 of the flags, the address the device is
// connected to in dotted form.
qnex::connect::SearchDeviceInfo convertSearchInfo(const proto::command::connectionless::VL2UdpDeviceInfo& info);

}  // namespace relvane::gateway::service::connect::impl
