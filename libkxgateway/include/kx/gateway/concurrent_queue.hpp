#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "kx/gateway/exceptions.hpp"

namespace kx::gateway {

/// Blocking first-in-first-out queue between threads. N is the capacity; 0 means no limit.
/// Producers never block. Consumers block until an element arrives, a time-out passes or the
/// queue is destroyed (then QueueDestroyedException, the order to stop).
template <typename T, std::size_t N = 0>
class ConcurrentQueue {
 public:
  using Timeout = std::optional<std::chrono::steady_clock::duration>;

  ConcurrentQueue() = default;
  ConcurrentQueue(const ConcurrentQueue&) = delete;
  ConcurrentQueue& operator=(const ConcurrentQueue&) = delete;
  virtual ~ConcurrentQueue() { destroy(); }

  /// Appends the element; false (element dropped) when destroyed or when N elements are queued.
  bool push(T element) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!running) {
        return false;
      }
      if (N > 0 && items.size() >= N) {
        return false;
      }
      items.push_back(std::move(element));
    }
    not_empty.notify_one();
    return true;
  }

  /// Removes and returns the oldest element, waiting for one without limit or up to the time-out.
  /// Throws QueueTimeoutException when the time-out passes, QueueDestroyedException once destroyed.
  T pop(Timeout timeout = std::nullopt) {
    std::unique_lock<std::mutex> lock(mutex);
    wait_for_element(lock, timeout);
    T element = std::move(items.front());
    items.pop_front();
    const bool now_empty = items.empty();
    lock.unlock();
    if (now_empty) {
      emptied.notify_all();
    }
    return element;
  }

  /// Waits like pop, then returns a copy of the oldest element and leaves it queued.
  T front(Timeout timeout = std::nullopt) {
    std::unique_lock<std::mutex> lock(mutex);
    wait_for_element(lock, timeout);
    return items.front();
  }

  /// Waits like front, then returns copies of every queued element, oldest first, and leaves
  /// them queued (a consumer that takes them in one batch removes them with pop_front).
  std::vector<T> front_all(Timeout timeout = std::nullopt) {
    std::unique_lock<std::mutex> lock(mutex);
    wait_for_element(lock, timeout);
    return std::vector<T>(items.begin(), items.end());
  }

  /// Removes the count oldest elements (fewer when fewer are queued) without waiting. Throws
  /// QueueDestroyedException once destroyed.
  void pop_front(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!running) {
      throw QueueDestroyedException();
    }
    items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(std::min(count, items.size())));
    const bool now_empty = items.empty();
    lock.unlock();
    if (now_empty) {
      emptied.notify_all();
    }
  }

  /// Blocks until consumers have taken every element. Throws QueueDestroyedException when the
  /// queue is destroyed before or during the wait: the elements were discarded, not consumed.
  void wait_until_empty() {
    std::unique_lock<std::mutex> lock(mutex);
    emptied.wait(lock, [this] { return items.empty() || !running; });
    if (!running) {
      throw QueueDestroyedException();
    }
  }

  /// Number of queued elements at this moment.
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex);
    return items.size();
  }

  bool empty() const { return size() == 0; }

  /// Ends the queue: queued elements are discarded, waiting consumers are woken and throw.
  void destroy() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      running = false;
      items.clear();
    }
    not_empty.notify_all();
    emptied.notify_all();
  }

 private:
  void wait_for_element(std::unique_lock<std::mutex>& lock, const Timeout& timeout) {
    while (items.empty()) {
      if (!running) {
        throw QueueDestroyedException();
      }
      if (!timeout) {
        not_empty.wait(lock);
      } else {
        const auto deadline = std::chrono::steady_clock::now() + *timeout;
        if (not_empty.wait_until(lock, deadline) == std::cv_status::timeout ||
            std::chrono::steady_clock::now() >= deadline) {
          throw QueueTimeoutException();
        }
      }
    }
    if (!running) {
      throw QueueDestroyedException();
    }
  }

  std::atomic<bool> running{true};
  std::deque<T> items;
  mutable std::mutex mutex;
  std::condition_variable not_empty;
  std::condition_variable emptied;
};

}  // namespace kx::gateway
