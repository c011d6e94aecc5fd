/*
 * Ties one centrifuge to the gateway's device-service cycle. The constructor opens the device
 * named by device_file, rejects an improper serial and hands the device to a CentrifugeMapping.
 * Identity queries read the device directly, and the idle pass does one exchange. The running
 * passes go to the mapping: build once before running, then pass each period, both with the
 * service's real-time data.
 */
#include "kx/kxdevcentrifuge/centrifuge_device_service.hpp"

#include <string>
#include <vector>

#include "centrifuge_mapping.hpp"
#include "kx/gateway/device_model.hpp"
#include "kx/gateway/mqtt_logger.hpp"

namespace kx::gateway {

CentrifugeDeviceService::CentrifugeDeviceService(const std::string& device_file)
    : DeviceService(SERVICE_NAME, std::vector<std::string>{device_file}, STANDARD_DEVICE_TIMINGS),
      device(device_file) {
  // The serial number names the model's device and unit, the persistence directory and the
  // cloud topics: refuse one that cannot.
  require_proper_serial_number<CentrifugeSerialNumberException>(device.getSerial());
  mapping = std::make_unique<CentrifugeMapping>(device, MqttLogger::get());
}

// Defaulted here, where CentrifugeMapping is complete, because unique_ptr must delete it.
CentrifugeDeviceService::~CentrifugeDeviceService() = default;

DeviceService::DeviceInfo CentrifugeDeviceService::get_device_info() {
  DeviceInfo info;
  info.device_class = "centrifuge";
  info.type = device.getType();
  info.name = device.getTypename();
  info.serial_number = device.getSerial();
  return info;
}

DeviceInformation CentrifugeDeviceService::get_device_information() {
  DeviceInformation information(device.getSerial());
  information.set_device_type(device.getType());
  information.set_device_name(device.getTypename());
  // Model and name both take the type name.
  information.set_device_model(device.getTypename());
  information.set_software_revision(device.getSwRevision());
  information.set_hardware_revision(device.getHwRevision());
  return information;
}

// The revision is discarded; only the exchange matters.
void CentrifugeDeviceService::periodic_idle_task() { device.getSwRevision(); }

void CentrifugeDeviceService::pre_running_task(information_model::pattern::System& system,
                                               information_model::event::IEventDAO& events) {
  mapping->build(system, events, *real_time_data, persistence_activations(*this));
}

void CentrifugeDeviceService::periodic_running_task(information_model::pattern::System& system,
                                                    information_model::event::IEventDAO& events) {
  mapping->pass(system, events, *real_time_data);
}

}  // namespace kx::gateway
