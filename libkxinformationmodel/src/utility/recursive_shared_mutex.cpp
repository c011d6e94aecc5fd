#include "kx/information_model/utility/recursive_shared_mutex.hpp"

#include <sched.h>

#include <algorithm>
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

#ifdef KX_CHECK_LOCK_USE
// Shared holds of the calling thread per lock, to catch an attempted upgrade.
thread_local std::vector<std::pair<const void*, int>> shared_holds;

int& shared_count(const void* lock) {
  auto found = std::find_if(shared_holds.begin(), shared_holds.end(),
                            [lock](const auto& entry) { return entry.first == lock; });
  if (found == shared_holds.end()) {
    shared_holds.emplace_back(lock, 0);
    return shared_holds.back().second;
  }
  return found->second;
}

[[noreturn]] void fail(const char* message) {
  std::fprintf(stderr, "recursive_shared_mutex: %s\n", message);
  std::abort();
}
#endif

}  // namespace

recursive_shared_mutex::~recursive_shared_mutex() { pthread_mutex_destroy(&mutex); }

void recursive_shared_mutex::lock() {
  const auto self = std::this_thread::get_id();
  if (writer.load(std::memory_order_acquire) == self) {
    count.fetch_add(1, std::memory_order_acq_rel);
    return;
  }
#ifdef KX_CHECK_LOCK_USE
  if (shared_count(this) > 0) {
    fail("exclusive lock requested by a thread that holds it shared (upgrade is not supported)");
  }
#endif
  check(pthread_mutex_lock(&mutex));
  while (count.load(std::memory_order_acquire) != 0) {
    check(pthread_mutex_unlock(&mutex));
    sched_yield();
    check(pthread_mutex_lock(&mutex));
  }
  writer.store(self, std::memory_order_release);
  count.store(1, std::memory_order_release);
}

void recursive_shared_mutex::lock_shared() {
  if (writer.load(std::memory_order_acquire) == std::this_thread::get_id()) {
    count.fetch_add(1, std::memory_order_acq_rel);
    return;
  }
  check(pthread_mutex_lock(&mutex));
  count.fetch_add(1, std::memory_order_acq_rel);
  check(pthread_mutex_unlock(&mutex));
#ifdef KX_CHECK_LOCK_USE
  ++shared_count(this);
#endif
}

void recursive_shared_mutex::unlock() {
#ifdef KX_CHECK_LOCK_USE
  if (writer.load(std::memory_order_acquire) != std::this_thread::get_id()) {
    fail("unlock() by a thread that does not hold the lock exclusively");
  }
#endif
  if (count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    writer.store(std::thread::id(), std::memory_order_release);
    check(pthread_mutex_unlock(&mutex));
  }
}

void recursive_shared_mutex::unlock_shared() {
  if (writer.load(std::memory_order_acquire) == std::this_thread::get_id()) {
#ifdef KX_CHECK_LOCK_USE
    if (count.load(std::memory_order_acquire) == 1) {
      fail("the writer's last release must be unlock()");
    }
#endif
    count.fetch_sub(1, std::memory_order_acq_rel);
    return;
  }
  check(pthread_mutex_lock(&mutex));
  count.fetch_sub(1, std::memory_order_acq_rel);
  check(pthread_mutex_unlock(&mutex));
#ifdef KX_CHECK_LOCK_USE
  --shared_count(this);
#endif
}

}  // namespace kx::information_model::utility
