// Video stream settings.

#include "gateway/master/command/domains.h"

#include "gateway/service/rtsp/impl/rtsp.h"
#include "service/rtsp/rtsp.svc.pb.h"

namespace relvane::gateway::master::command::rtsp {

Domain GetDomain() { return MakeDomain<qnex::rtsp::RTSPCalls>(service::rtsp::impl::GetRtspImpl(), {kConfigRows}); }

}  // namespace relvane::gateway::master::command::rtsp
