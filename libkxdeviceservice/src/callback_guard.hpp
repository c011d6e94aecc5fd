/*
 * Makes DeviceService::CallbackGuard an ObjectGuard<DeviceService> and inherits its constructors
 * unchanged.
 */
#pragma once

#include "kx/gateway/device_service.hpp"
#include "kx/gateway/object_guard.hpp"

namespace kx::gateway {

class DeviceService::CallbackGuard : public ObjectGuard<DeviceService> {
 public:
  using ObjectGuard<DeviceService>::ObjectGuard;
};

}  // namespace kx::gateway
