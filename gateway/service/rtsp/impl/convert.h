#pragma once

#include "proto/command/config/data/records.h"
#include "service/rtsp/rtsp.pb.h"
#include "util/err/error.h"

// The RTSP settings between the API message and the device record.
namespace relvane::gateway::service::rtsp::impl {

using proto::command::config::data::VL2RtspConfig;

// The password is returned as the device holds it.
qnex::rtsp::RTSPConfig convertToRtspConfig(const VL2RtspConfig& rec);
// The record, or the first value that its field cannot hold whole: the port,
// the address, the login and the password are refused rather than cut.
util::err::Result<VL2RtspConfig> convertToVL2RtspConfig(const qnex::rtsp::RTSPConfig& config);

// Null: no configuration in the request. The failure is written to the error log.
util::err::Status validateRtspConfig(const qnex::rtsp::RTSPConfig* config);

}  // namespace relvane::gateway::service::rtsp::impl
