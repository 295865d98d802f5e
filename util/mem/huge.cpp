/*
 * Narrows a buffer to the whole 2 MiB pages inside it and advises only those.
 */
#include "util/mem/huge.h"

#include <sys/mman.h>

#include <cstdint>

namespace relvane::util::mem {

bool AdviseHugePages(void* p, std::size_t n) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (p == nullptr || n < kHugeAdviceMin) return false;
  auto begin = reinterpret_cast<std::uintptr_t>(p);
  // The start rounds up and the end down: 4 MiB starting at address 3 MiB leaves 4 to 6 MiB.
  std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  std::uintptr_t last = (begin + n) & ~(kHuge - 1);
  if (last <= first) return false;
  return ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE) == 0;
#else
  (void)p;
  (void)n;
  return false;
#endif
}

}  // namespace relvane::util::mem
