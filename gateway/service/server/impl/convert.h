#pragma once

#include "proto/command/server/data/request.h"
#include "service/server/server.pb.h"

namespace relvane::gateway::service::server::impl {

// A device's request as the subscriber receives it. Texts are cut at their
// first zero byte and always valid UTF-8 (ill-formed bytes replaced), so a
// device cannot end the stream with a message the client cannot decode.
qnex::server::ServerRequest convertToServerRequest(const proto::command::server::data::VL2ServerRequest& req);

}  // namespace relvane::gateway::service::server::impl
