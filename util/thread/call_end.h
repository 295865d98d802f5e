#pragma once

#include <string_view>

#include "util/thread/call.h"

// What a unary call's answer says once its caller has stopped waiting.
namespace relvane::util::thread {

// The end of a call whose work has answered with a failure: kNone while the
// call is still wanted (the failure is the answer), else how it ended, its
// deadline or its caller's cancel. The answer is then that end
// (DEADLINE_EXCEEDED or CANCELLED), never the failure its devices reported
// for it (INTERNAL "0 successes, 50 failures" at a deadline the gateway saw
// before the client did). The end is logged here, once for the call, as the
// client's choice it is (at info level, naming the method), never per device
// or as an error of the gateway.
CallEnd EndOfFailedCall(const CallScope& scope, std::string_view method);

}  // namespace relvane::util::thread
