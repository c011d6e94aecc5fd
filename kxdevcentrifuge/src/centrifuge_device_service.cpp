#include "kx/kxdevcentrifuge/centrifuge_device_service.hpp"

#include <chrono>
#include <string>
#include <vector>

#include "kx/information_model/structure/name.hpp"

namespace kx::gateway {

CentrifugeDeviceService::CentrifugeDeviceService(const std::string& device_file)
    : DeviceService(SERVICE_NAME, std::vector<std::string>{device_file}, std::chrono::duration<double>(20.0),
                    std::chrono::duration<double>(1.0), std::chrono::duration<double>(1.0), true),
      device(device_file) {
  // The serial number names the model's device and unit, the persistence directory and the
  // cloud topics: refuse one that cannot.
  if (!information_model::Name::verify(device.getSerial())) {
    throw CentrifugeSerialNumberException();
  }
}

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
  information.set_device_model(device.getTypename());
  information.set_software_revision(device.getSwRevision());
  information.set_hardware_revision(device.getHwRevision());
  return information;
}

void CentrifugeDeviceService::periodic_idle_task() { device.getSwRevision(); }

const std::string& CentrifugeDeviceService::serial() {
  if (!kept_serial) {
    kept_serial = device.getSerial();
  }
  return *kept_serial;
}

const std::string& CentrifugeDeviceService::type_name() {
  if (!kept_type_name) {
    kept_type_name = device.getTypename();
  }
  return *kept_type_name;
}

}  // namespace kx::gateway
