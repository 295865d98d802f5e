/*
 * One lock table serves the whole process, built on first use.
 */
#include "gateway/service/record_lock.h"

namespace relvane::gateway::service {

RecordLocks& GetRecordLocks() {
  static RecordLocks locks;
  return locks;
}

}  // namespace relvane::gateway::service
