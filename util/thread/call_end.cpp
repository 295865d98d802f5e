/*
 * Asks the call's state whether the call had ended by the time its work failed, and logs one info
 * line if so.
 */
#include "util/thread/call_end.h"

#include <chrono>

#include "util/log/log.h"

namespace relvane::util::thread {

CallEnd EndOfFailedCall(const CallScope& scope, std::string_view method) {
  // One clock reading serves both the verdict and after_ms, so the logged duration belongs to the
  // moment judged.
  const auto now = CallClock::now();
  const CallEnd end = scope.State()->End(now);
  if (end == CallEnd::kNone) return end;
  if (log::Enabled(log::Level::Info)) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - scope.Start()).count();
    auto entry = log::WithField("method", std::string(method)).WithField("after_ms", ms);
    if (end == CallEnd::kDeadline) {
      entry.Info("Deadline exceeded: the client's deadline passed before the call was done");
    } else {
      entry.Info("Cancelled: the client cancelled the call before it was done");
    }
  }
  return end;
}

}  // namespace relvane::util::thread
