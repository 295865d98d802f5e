#pragma once

#include <cstddef>

namespace relvane::util::mem {

// Buffers from this size up are worth backing with huge pages.
inline constexpr std::size_t kHugeAdviceMin = std::size_t{4} << 20;

// Asks the kernel to back the whole 2 MiB pages inside [p, p + n) with
// transparent huge pages when they are first touched. On this kind of host a
// first touch of a 4 KiB page is expensive, so filling a fresh buffer of tens
// of MiB costs far more in page faults than in copying; one fault per 2 MiB
// removes nearly all of it. Meant for memory not yet written; bytes already
// there are kept either way. Does nothing below kHugeAdviceMin bytes or where
// the kernel has no huge pages. Returns whether any range was advised.
bool AdviseHugePages(void* p, std::size_t n);

}  // namespace relvane::util::mem
