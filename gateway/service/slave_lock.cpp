/*
 * Makes the process's one set of locks on first use.
 */
#include "gateway/service/slave_lock.h"

namespace relvane::gateway::service {

SlaveLocks& GetSlaveLocks() {
  static SlaveLocks locks;
  return locks;
}

}  // namespace relvane::gateway::service
