#pragma once

#include <cstdint>

// Counts of the synchronisation a piece of code does, for tests that bound
// its cost without timing it: the locks it takes (mutexes and reader-writer
// locks, as the threads library is asked for them) and the times it goes to
// sleep on a condition. Counted only on threads that have asked to be
// counted, from any number of them at once. Linking this file puts counting
// wrappers around the threads library's calls for the whole test program;
// on threads that count nothing they only pass the call on.
namespace relvane::test {

struct SyncCounts {
  std::uint64_t locks = 0;
  std::uint64_t sleeps = 0;
};

// While one lives, the calling thread's locks and sleeps are counted.
class CountSync {
 public:
  CountSync();
  ~CountSync();
  CountSync(const CountSync&) = delete;
  CountSync& operator=(const CountSync&) = delete;
};

// What the counting threads did since the last Reset, all of them together.
SyncCounts CountedSync();
void ResetSyncCounts();

}  // namespace relvane::test
