#pragma once

#include <functional>
#include <string_view>
#include <thread>

#include "util/err/error.h"

// Starting a thread can fail: the system's limit of tasks for the user, or
// memory for a stack. A thread started for some work must not take the work
// down with it when that happens: the function is handed to the new thread
// only once the thread exists, and otherwise stays with the caller, whole,
// for the next thread that comes free or for the caller itself to run.
namespace relvane::util::thread {

using Job = std::move_only_function<void()>;

// Starts `fn` on a new thread, which the caller joins or detaches. On
// success `fn` is empty (moved to the thread); on failure it is left as it
// was and the error says why ("Cannot start a thread: ...").
err::Result<std::thread> Start(Job& fn);
// The same for a thread nobody joins.
err::Status StartDetached(Job& fn);

// For a thread the gateway cannot serve without, started once at start-up
// (an I/O thread, the publisher of status changes): starts `fn`, or logs
// "Cannot start the <what> thread: <error>" and ends the process with exit
// status 1, as a start-up that fails does.
std::thread StartOrExit(Job fn, std::string_view what);

// Tests: while `fail` returns true, every start fails as the system's would
// (null: starts fail only when the system's do). `fail` is asked once per
// start, on the starting thread. A test that runs the gateway as a process
// names a file in the environment variable RELVANE_FAIL_THREAD_STARTS
// instead: while that file exists, every start fails.
void SetStartFailure(std::function<bool()> fail);

}  // namespace relvane::util::thread
