#pragma once

#include "service/rtsp/rtsp.impl.pb.h"

namespace relvane::gateway::service::rtsp::impl {

// The RTSP service: one operation per call of qnex.rtsp.RTSP.
using RtspImpl = qnex::rtsp::RTSPImpl;

// The process-wide instance, wired to the process-wide device manager and
// command handlers on first use.
RtspImpl& GetRtspImpl();

}  // namespace relvane::gateway::service::rtsp::impl
