#include "tests/support/sync_counts.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <ctime>

namespace relvane::test {

namespace {

thread_local bool tCounting = false;
std::atomic<std::uint64_t> gLocks{0};
std::atomic<std::uint64_t> gSleeps{0};

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void CountLock() {
  if (tCounting) gLocks.fetch_add(1, std::memory_order_relaxed);
}
void CountSleep() {
  if (tCounting) gSleeps.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

CountSync::CountSync() { tCounting = true; }
CountSync::~CountSync() { tCounting = false; }

SyncCounts CountedSync() { return SyncCounts{gLocks.load(), gSleeps.load()}; }

void ResetSyncCounts() {
  gLocks = 0;
  gSleeps = 0;
}

}  // namespace relvane::test

// The wrappers: each counts and passes the call on to the next definition
// (the threads library's, or a sanitizer's in front of it).
extern "C" {

int pthread_mutex_lock(pthread_mutex_t* m) {
  static const auto next = relvane::test::Next<int (*)(pthread_mutex_t*)>("pthread_mutex_lock");
  relvane::test::CountLock();
  return next(m);
}

int pthread_mutex_trylock(pthread_mutex_t* m) {
  static const auto next = relvane::test::Next<int (*)(pthread_mutex_t*)>("pthread_mutex_trylock");
  const int r = next(m);
  if (r == 0) relvane::test::CountLock();
  return r;
}

int pthread_rwlock_rdlock(pthread_rwlock_t* l) {
  static const auto next = relvane::test::Next<int (*)(pthread_rwlock_t*)>("pthread_rwlock_rdlock");
  relvane::test::CountLock();
  return next(l);
}

int pthread_rwlock_wrlock(pthread_rwlock_t* l) {
  static const auto next = relvane::test::Next<int (*)(pthread_rwlock_t*)>("pthread_rwlock_wrlock");
  relvane::test::CountLock();
  return next(l);
}

int pthread_cond_wait(pthread_cond_t* c, pthread_mutex_t* m) {
  static const auto next = relvane::test::Next<int (*)(pthread_cond_t*, pthread_mutex_t*)>("pthread_cond_wait");
  relvane::test::CountSleep();
  return next(c, m);
}

int pthread_cond_timedwait(pthread_cond_t* c, pthread_mutex_t* m, const struct timespec* t) {
  static const auto next =
      relvane::test::Next<int (*)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*)>("pthread_cond_timedwait");
  relvane::test::CountSleep();
  return next(c, m, t);
}

int pthread_cond_clockwait(pthread_cond_t* c, pthread_mutex_t* m, clockid_t clock, const struct timespec* t) {
  static const auto next =
      relvane::test::Next<int (*)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*)>(
          "pthread_cond_clockwait");
  relvane::test::CountSleep();
  return next(c, m, clock, t);
}

}  // extern "C"
