#pragma once

#include "gateway/service/rtsp/impl/rtsp_impl.h"

namespace relvane::gateway::service::rtsp {

// Forwards every call to the implementation with the request alone.
using rtspServer = qnex::rtsp::RTSPAdapter<impl::RtspImpl>;

}  // namespace relvane::gateway::service::rtsp
