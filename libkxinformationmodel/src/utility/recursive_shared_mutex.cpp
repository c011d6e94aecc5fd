/*
 * A reader-writer lock built on a pthread mutex and two condition variables. The writer may lock
 * again in either mode, and waiting writers hold back new readers. count holds the number of
 * shared holders, or 1 while a writer holds the lock; writer names the exclusive owner, and
 * writer_holds counts its nested acquisitions, which unlock and unlock_shared count down. A writer
 * keeps the inner mutex locked until its final unlock, so other threads block on that mutex. Any
 * pthread error terminates the process.
 */
#include "kx/information_model/utility/recursive_shared_mutex.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>
#include <vector>

#if !defined(NDEBUG) || defined(KX_LOCK_CHECKS)
#define KX_CHECK_LOCK_USE 1
#endif

namespace kx::information_model::utility {

namespace {

void check(int result) {
  if (result != 0) {
    std::terminate();
  }
}

// Shared holds of the calling thread per lock: a holder may take the lock shared again while a
// writer waits (it would wait for itself otherwise), and debug builds catch an attempted upgrade.
thread_local std::vector<std::pair<const void*, int>> shared_holds;

int shared_count(const void* lock) {
  for (const auto& [held, holds] : shared_holds) {
    if (held == lock) {
      return holds;
    }
  }
  return 0;
}

void add_shared(const void* lock, int delta) {
  auto found = std::find_if(shared_holds.begin(), shared_holds.end(),
                            [lock](const auto& entry) { return entry.first == lock; });
  if (found == shared_holds.end()) {
    shared_holds.emplace_back(lock, delta);
    return;
  }
  found->second += delta;
  // The entry is removed at zero, so the table lists only the locks this thread still holds
  // shared.
  if (found->second == 0) {
    shared_holds.erase(found);
  }
}

// The inner mutex if it is free at once; false when it is held.
bool try_mutex(pthread_mutex_t& mutex) {
  // Any result other than EBUSY or 0 terminates through check.
  const int result = pthread_mutex_trylock(&mutex);
  if (result == EBUSY) {
    return false;
  }
  check(result);
  return true;
}

#ifdef KX_CHECK_LOCK_USE
[[noreturn]] void fail(const char* message) {
  std::fprintf(stderr, "recursive_shared_mutex: %s\n", message);
  std::abort();
}
#endif

}  // namespace

recursive_shared_mutex::~recursive_shared_mutex() {
  pthread_cond_destroy(&writers_gone);
  pthread_cond_destroy(&readers_left);
  pthread_mutex_destroy(&mutex);
}

void recursive_shared_mutex::lock() {
  if (recurse_if_writer()) {
    return;
  }
#ifdef KX_CHECK_LOCK_USE
  if (shared_count(this) > 0) {
    fail("exclusive lock requested by a thread that holds it shared (upgrade is not supported)");
  }
#endif
  check(pthread_mutex_lock(&mutex));
  // lock_shared reads writers_waiting under the mutex; while it is above zero, new readers wait,
  // so a stream of readers cannot keep a writer out forever.
  ++writers_waiting;
  // The wait releases the mutex so that readers can leave; the loop re-checks after spurious
  // wakeups.
  while (count.load(std::memory_order_acquire) != 0) {
    check(pthread_cond_wait(&readers_left, &mutex));
  }
  --writers_waiting;
  // The mutex stays locked on return and is released only by the final unlock.
  writer.store(std::this_thread::get_id(), std::memory_order_release);
  count.store(1, std::memory_order_release);
}

bool recursive_shared_mutex::try_lock() {
  if (recurse_if_writer()) {
    return true;
  }
  // Unlike lock, this does not wait for readers: a nonzero count fails at once.
  if (!try_mutex(mutex)) {
    return false;
  }
  if (count.load(std::memory_order_acquire) != 0) {
    check(pthread_mutex_unlock(&mutex));
    return false;
  }
  writer.store(std::this_thread::get_id(), std::memory_order_release);
  count.store(1, std::memory_order_release);
  return true;
}

void recursive_shared_mutex::lock_shared() {
  if (recurse_if_writer()) {
    return;
  }
  // Read before taking the mutex. A thread that already holds the lock shared skips the wait;
  // otherwise it would wait for a writer that is itself waiting for this thread to leave.
  const bool holding = shared_count(this) > 0;
  check(pthread_mutex_lock(&mutex));
  while (writers_waiting > 0 && !holding) {
    check(pthread_cond_wait(&writers_gone, &mutex));
  }
  count.fetch_add(1, std::memory_order_acq_rel);
  check(pthread_mutex_unlock(&mutex));
  add_shared(this, 1);
}

bool recursive_shared_mutex::try_lock_shared() {
  if (recurse_if_writer()) {
    return true;
  }
  if (!try_mutex(mutex)) {
    return false;
  }
  const bool entered = writers_waiting == 0 || shared_count(this) > 0;
  if (entered) {
    count.fetch_add(1, std::memory_order_acq_rel);
  }
  check(pthread_mutex_unlock(&mutex));
  if (entered) {
    add_shared(this, 1);
  }
  return entered;
}

void recursive_shared_mutex::unlock() {
#ifdef KX_CHECK_LOCK_USE
  if (writer.load(std::memory_order_acquire) != std::this_thread::get_id()) {
    fail("unlock() by a thread that does not hold the lock exclusively");
  }
#endif
  if (writer_holds > 0) {
    --writer_holds;
    return;
  }
  // count and writer are cleared before the mutex is released, so the next thread to take the
  // mutex finds the lock free.
  count.store(0, std::memory_order_release);
  writer.store(std::thread::id(), std::memory_order_release);
  // This is read before the unlock, because writers_waiting is only accessed under the mutex.
  const bool writers = writers_waiting > 0;
  check(pthread_mutex_unlock(&mutex));
  // A writer that waited while this one held the lock finds it free now; without one, the
  // readers held back by a waiting writer may go on.
  check(pthread_cond_broadcast(writers ? &readers_left : &writers_gone));
}

void recursive_shared_mutex::unlock_shared() {
  // The writer's unlock_shared undoes one nested lock_shared and leaves count at 1.
  if (writer.load(std::memory_order_acquire) == std::this_thread::get_id()) {
#ifdef KX_CHECK_LOCK_USE
    if (writer_holds == 0) {
      fail("the writer's last release must be unlock()");
    }
#endif
    --writer_holds;
    return;
  }
  check(pthread_mutex_lock(&mutex));
  const bool last = count.fetch_sub(1, std::memory_order_acq_rel) == 1;
  const bool writers = writers_waiting > 0;
  check(pthread_mutex_unlock(&mutex));
  add_shared(this, -1);
  // Only the last reader out wakes writers, and only when a writer is waiting.
  if (last && writers) {
    check(pthread_cond_broadcast(&readers_left));
  }
}

}  // namespace kx::information_model::utility
