#include "util/mem/release.h"

#include <malloc.h>

#include <atomic>
#include <thread>

#include "util/log/log.h"
#include "util/thread/name.h"
#include "util/thread/start.h"

namespace relvane::util::mem {

void TuneAllocator() {
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThreshold));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimThreshold));
}

HeapFigures Heap() {
  const struct mallinfo2 info = mallinfo2();
  // arena: bytes of the heaps (main and per-thread); hblkhd: mapped blocks;
  // fordblks: free bytes inside the heaps.
  return {info.arena + info.hblkhd, info.fordblks};
}

bool ReleaseFree() { return malloc_trim(0) != 0; }

void StartReleasing(std::chrono::milliseconds interval, std::size_t slack) {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  thread::Job release = [interval, slack] {
    thread::SetName("mem-release");
    for (;;) {
      std::this_thread::sleep_for(interval);
      if (Heap().free > slack) ReleaseFree();
    }
  };
  // Without a thread for it the gateway serves all the same, keeping what
  // the allocator keeps; a later call tries again.
  if (auto st = thread::StartDetached(release); !st) {
    log::Warn(st.error().Text());
    started = false;
  }
}

}  // namespace relvane::util::mem
