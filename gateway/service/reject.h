#pragma once

#include <string>
#include <utility>

#include "util/err/error.h"
#include "util/log/log.h"

namespace relvane::gateway::service {

// Refuses a request value the device could not take as it is, and logs why:
// the client gets the message, the log keeps it beside the device's traffic.
inline util::err::Status Reject(std::string message) {
  util::log::Error(message);
  return util::err::Fail(std::move(message));
}

} // namespace relvane::gateway::service
