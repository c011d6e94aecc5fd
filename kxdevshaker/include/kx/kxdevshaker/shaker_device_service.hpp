#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include "kx/device/shaker/shaker_device.hpp"
#include "kx/gateway/device_information.hpp"
#include "kx/gateway/device_service.hpp"
#include "kx/information_model/event/ievent_dao.hpp"
#include "kx/information_model/pattern/system.hpp"

namespace kx::gateway {

class ShakerMapping;

/// The service name given to the framework and the prefix of the logger id.
extern const std::string SHAKER_SERVICE_NAME;
/// The time-out of every exchange with the shaker.
inline constexpr std::chrono::milliseconds SHAKER_LINE_TIMEOUT{1000};

/// The shaker reported no serial number that can name the device.
class ShakerSerialNumberException : public std::exception {
 public:
  const char* what() const noexcept override;
};

/// The device service of one shaker: identity and idle liveness; the model, its polling and the
/// profile the shaker runs are the mapping's.
class ShakerDeviceService : public DeviceService {
 public:
  /// Opens and probes the shaker on the device file and reads its serial number once: the
  /// identity of the whole process. Throws ShakerSerialNumberException for one that is no model
  /// name; the front's exceptions pass. line_timeout bounds every exchange with the shaker.
  explicit ShakerDeviceService(const std::string& device_file,
                               std::chrono::milliseconds line_timeout = SHAKER_LINE_TIMEOUT);
  ~ShakerDeviceService() override;

  DeviceInfo get_device_info() override;
  DeviceInformation get_device_information() override;
  /// One software-version exchange: a lost or silent shaker ends the service while it waits.
  void periodic_idle_task() override;
  void pre_running_task(information_model::pattern::System& system,
                        information_model::event::IEventDAO& event_dao) override;
  void periodic_running_task(information_model::pattern::System& system,
                             information_model::event::IEventDAO& event_dao) override;

 protected:
  device::shaker::ShakerDevice device;

 private:
  std::string serial_number;
  std::string type;
  std::string type_name;
  std::unique_ptr<ShakerMapping> mapping;
};

}  // namespace kx::gateway
