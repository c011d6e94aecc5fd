#pragma once

#include <mutex>

#include "kx/gateway/device_service.hpp"

namespace kx::gateway {

/// Lets a callback reach its object only while the object lives: the destructor empties it under
/// the mutex, so it waits for a callback in progress and no callback runs afterwards.
class DeviceService::CallbackGuard {
 public:
  explicit CallbackGuard(DeviceService* owner) : service(owner) {}
  template <typename F>
  void call(F&& function) {
    std::lock_guard<std::mutex> lock(mutex);
    if (service != nullptr) {
      function(*service);
    }
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    service = nullptr;
  }

 private:
  std::mutex mutex;
  DeviceService* service;
};

}  // namespace kx::gateway
