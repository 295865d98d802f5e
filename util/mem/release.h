#pragma once

#include <chrono>
#include <cstddef>

// Memory that a burst of large requests leaves behind goes back to the system.
//
// glibc's allocator raises its mmap threshold each time a large block is
// freed (up to 32 MiB), so after a few requests of megabytes every later
// block below that size comes from the per-thread arenas, and an arena keeps
// what is freed inside it. Under a load of requests of every size from many
// threads, the resident size grew by hundreds of megabytes a minute while
// the live heap stayed below 100 MiB, and none of it came back when the load
// ended (bench/README.md has the figures).
namespace relvane::util::mem {

// Blocks from this size up are mapped on their own and unmapped when freed.
inline constexpr std::size_t kMmapThreshold = std::size_t{128} << 10;
// Free memory at the top of an arena beyond this is given back at once.
inline constexpr std::size_t kTrimThreshold = std::size_t{1} << 20;

// Fixes the mmap threshold at kMmapThreshold (which also ends its raising)
// and the trim threshold at kTrimThreshold. Called once at start-up, before
// the threads that serve requests exist.
void TuneAllocator();

// Every `interval`, when the allocator holds more than `slack` bytes that are
// free, hands the free pages of every arena back to the system
// (malloc_trim). Runs on a thread of its own ("mem-release") until the
// process ends; a second call does nothing.
void StartReleasing(std::chrono::milliseconds interval = std::chrono::seconds(5),
                    std::size_t slack = std::size_t{16} << 20);

// What the allocator holds and what of it is free, in bytes.
struct HeapFigures {
  std::size_t held = 0;
  std::size_t free = 0;
};
HeapFigures Heap();

// Hands the free pages back now; true when any were.
bool ReleaseFree();

}  // namespace relvane::util::mem
