#pragma once

#include <pthread.h>

#include <string>

namespace relvane::util::thread {

// Names the calling thread (the system keeps 15 characters), so that the
// figures per thread in /proc and a debugger's thread list say which part of
// the gateway each thread serves.
inline void SetName(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

}  // namespace relvane::util::thread
