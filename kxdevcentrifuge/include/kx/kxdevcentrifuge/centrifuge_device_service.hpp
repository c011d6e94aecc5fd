#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "kx/device/centrifuge/centrifuge_device.hpp"
#include "kx/gateway/device_service.hpp"

namespace kx::gateway {

class CentrifugeMapping;

/// The centrifuge reported no serial number that can name its model, files and topics.
class CentrifugeSerialNumberException : public std::runtime_error {
 public:
  CentrifugeSerialNumberException() : std::runtime_error("no proper serial number received from centrifuge") {}
};

/// The device service of one centrifuge: identifies it and idles with one exchange per pass; the
/// model and its polling are the mapping's. It only reads the centrifuge.
class CentrifugeDeviceService : public DeviceService {
 public:
  static constexpr const char* SERVICE_NAME = "centrifuge_device";

  /// Opens and identifies the centrifuge; the front's exceptions pass through unchanged.
  /// CentrifugeSerialNumberException when its serial number is empty or no model name.
  explicit CentrifugeDeviceService(const std::string& device_file);
  ~CentrifugeDeviceService() override;

  DeviceInfo get_device_info() override;
  DeviceInformation get_device_information() override;
  /// One exchange with the centrifuge, so that its loss ends the idle loop.
  void periodic_idle_task() override;
  void pre_running_task(information_model::pattern::System& system,
                        information_model::event::IEventDAO& events) override;
  void periodic_running_task(information_model::pattern::System& system,
                             information_model::event::IEventDAO& events) override;

 protected:
  device::centrifuge::CentrifugeDevice device;

 private:
  std::unique_ptr<CentrifugeMapping> mapping;
};

}  // namespace kx::gateway
