/*
 * Keeps a per-thread pool mark and a process-wide strict flag: a checked wait on a marked thread
 * is logged, then aborts if strict.
 */
#include "util/thread/waits.h"

#include <atomic>
#include <cstdlib>

#include <fmt/format.h>

#include "util/log/log.h"

namespace relvane::util::thread {

namespace {

// Only the pointer is kept, so the name must stay valid while its thread can still read it.
thread_local const char* tPool = nullptr;

#ifdef RELVANE_STRICT_WAITS
std::atomic<bool> gStrict{true};
#else
std::atomic<bool> gStrict{false};
#endif

}  // namespace

void MarkPoolThread(const char* pool) { tPool = pool; }

const char* PoolOfThisThread() { return tPool; }

// Relaxed order is enough: the flag publishes no other data.
bool StrictWaits() { return gStrict.load(std::memory_order_relaxed); }
void SetStrictWaits(bool on) { gStrict.store(on, std::memory_order_relaxed); }

void CheckMayWait(const char* what) {
  if (tPool == nullptr) return;
  WaitRuleBroken(fmt::format("A thread of the {} pool waits for {}: it may wait for itself", tPool, what));
}

void WaitRuleBroken(std::string_view text) {
  log::Error(text);
  if (StrictWaits()) {
    fmt::print(stderr, "{}\n", text);
    std::abort();
  }
}

}  // namespace relvane::util::thread
