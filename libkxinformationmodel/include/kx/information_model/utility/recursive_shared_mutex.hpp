#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace kx::information_model::utility {

/// The lock of one model tree: shared for readers, exclusive and recursive for one writer.
/// The writer may take further exclusive and shared holds, which only count; its last release
/// must be unlock(). A thread that holds the lock only shared must never ask for it exclusively
/// (debug builds abort with a message when it does). Writers have no preference: a writer polls
/// with yields until the shared holders have left. No operation throws; a failing inner mutex
/// ends the program.
class recursive_shared_mutex {
 public:
  recursive_shared_mutex() = default;
  recursive_shared_mutex(const recursive_shared_mutex&) = delete;
  recursive_shared_mutex& operator=(const recursive_shared_mutex&) = delete;
  ~recursive_shared_mutex();

  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  std::atomic<std::thread::id> writer{};
  std::atomic<std::int32_t> count{0};
};

}  // namespace kx::information_model::utility
