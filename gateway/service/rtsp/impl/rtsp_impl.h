#pragma once

#include "service/rtsp/rtsp.svc.pb.h"

namespace relvane::gateway::service::rtsp::impl {

// The RTSP service: one operation per call of qnex.rtsp.RTSP.
using RtspImpl = qnex::rtsp::RTSPImpl;

}  // namespace relvane::gateway::service::rtsp::impl
