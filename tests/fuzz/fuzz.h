#pragma once

// Shared by the fuzz targets: quiet logs and a check that stops the run with
// a message.

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "util/log/log.h"

namespace relvane::fuzz {

// Logging off: a decoder that logs every refused input would spend the run
// writing. Formatters of device values are called by the targets directly.
inline int QuietLogs() {
  util::log::SetLogLevel(0);
  return 0;
}

// A broken invariant is a finding like a crash: libFuzzer keeps the input.
#define FUZZ_CHECK(cond, what)                                                              \
  do {                                                                                      \
    if (!(cond)) {                                                                          \
      std::fprintf(stderr, "fuzz check failed: %s (%s) at %s:%d\n", what, #cond, __FILE__, \
                   __LINE__);                                                               \
      std::abort();                                                                         \
    }                                                                                       \
  } while (0)

}  // namespace relvane::fuzz

// Each target defines LLVMFuzzerTestOneInput; this sets up what they share.
#define RELVANE_FUZZ_INIT()                                            \
  extern "C" int LLVMFuzzerInitialize(int*, char***) {                 \
    return ::relvane::fuzz::QuietLogs();                               \
  }
