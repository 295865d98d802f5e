#include "gateway/startup.h"

#include "util/log/log.h"

namespace relvane::gateway {

int Start(const std::string&) {
  util::log::Error("The gateway servers are not available in this build");
  return 1;
}

}  // namespace relvane::gateway
