#pragma once

#include <mutex>

namespace kx::gateway {

/// Lets a callback reach its object only while the object lives: the object's destructor calls
/// release(), which waits for a callback in progress, and no callback runs afterwards.
template <typename T>
class ObjectGuard {
 public:
  explicit ObjectGuard(T* owner) : object(owner) {}
  template <typename F>
  void call(F&& function) {
    std::lock_guard<std::mutex> lock(mutex);
    if (object != nullptr) {
      function(*object);
    }
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    object = nullptr;
  }

 private:
  std::mutex mutex;
  T* object;
};

}  // namespace kx::gateway
