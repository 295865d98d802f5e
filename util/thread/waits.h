#pragma once

#include <string_view>

// What a thread may wait for. The gateway runs per-device work on shared
// pools of threads; such a thread that waits for a record lock, or for
// another task of a pool, can sit behind work that itself waits for a free
// thread, and every call that needs the pool stops for good. The pools mark
// their threads, and the places that wait for locks or for pool tasks check
// the mark: a breach is a programming error, logged always and fatal in
// builds with the checks on (the sanitizer build the tests use), so a path
// that breaks the rule fails its test instead of wedging a site.
namespace relvane::util::thread {

// Marks the calling thread as a thread of the named pool, for its lifetime.
void MarkPoolThread(const char* pool);
// The pool of the calling thread, or nullptr for any other thread.
const char* PoolOfThisThread();

// Reports a breach of a waiting rule, in words. Returns only when the
// checks are off.
void WaitRuleBroken(std::string_view text);

// Checks that the calling thread may start a wait of kind `what` that can
// depend on pool threads (a record lock, a task of a pool).
void CheckMayWait(const char* what);

// Whether a breach aborts the process (set by the build; tests may turn it
// off to watch a breach being reported).
bool StrictWaits();
void SetStrictWaits(bool on);

}  // namespace relvane::util::thread
