#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace kx::information_model::utility {

/// The lock of one model tree: shared for readers, exclusive and recursive for one writer.
/// The writer may take further exclusive and shared holds, which only count; its last release
/// must be unlock(). A thread that holds the lock only shared must never ask for it exclusively
/// (debug builds abort with a message when it does). A writer waits blocked (no polling) until
/// the shared holders have left; while it waits, threads that do not hold the lock yet wait
/// behind it, and a thread that holds it shared already may take it shared again. Meets the
/// standard Lockable and SharedLockable requirements (std::unique_lock, std::shared_lock); the
/// try operations may fail spuriously. No operation throws; a failing inner mutex ends the
/// program.
class recursive_shared_mutex {
 public:
  recursive_shared_mutex() = default;
  recursive_shared_mutex(const recursive_shared_mutex&) = delete;
  recursive_shared_mutex& operator=(const recursive_shared_mutex&) = delete;
  ~recursive_shared_mutex();

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  // For the writer: counts one more hold and returns true; false for any other thread. Inline:
  // the writer's nested holds are the lock's most frequent use.
  bool recurse_if_writer() {
    if (writer.load(std::memory_order_acquire) != std::this_thread::get_id()) {
      return false;
    }
    ++writer_holds;
    return true;
  }

  // Held by the writer from its first lock() to its last unlock(); readers take it briefly.
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  // Signalled when the last shared holder leaves while writers wait, and when a writer ends.
  pthread_cond_t readers_left = PTHREAD_COND_INITIALIZER;
  // Signalled when no writer waits any more.
  pthread_cond_t writers_gone = PTHREAD_COND_INITIALIZER;
  std::atomic<std::thread::id> writer{};
  // Shared holders, or 1 while a writer holds the lock; changed only under mutex.
  std::atomic<std::int32_t> count{0};
  // The writer's holds beyond its first; touched only by the writer, which holds mutex meanwhile.
  std::int32_t writer_holds = 0;
  std::int32_t writers_waiting = 0;  // under mutex
};

}  // namespace kx::information_model::utility
