// Video stream settings.

#include "gateway/master/command/domains.h"

#include "gateway/service/rtsp/impl/rtsp_impl.h"
#include "service/rtsp/rtsp.impl.pb.h"

namespace relvane::gateway::master::command::rtsp {

// This domain adds no rows of its own and answers no method itself; kConfigRows is its whole
// table.
Domain GetDomain() { return MakeDomain<qnex::rtsp::RTSPCalls>(service::rtsp::impl::GetRtspImpl(), {kConfigRows}); }

}  // namespace relvane::gateway::master::command::rtsp
