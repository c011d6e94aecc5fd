/*
 * Serves one shaker: the constructor opens it, reads its serial number once and derives type and
 * type name, and every identity query answers from these. Each idle period sends one
 * software-version exchange. Before running, the mapping builds the model with the running task as
 * its first poll, and each running period is one mapping pass.
 */
#include "kx/kxdevshaker/shaker_device_service.hpp"

#include "kx/device/shaker/protocol.hpp"
#include "kx/gateway/device_model.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "shaker_mapping.hpp"

namespace kx::gateway {

namespace shaker = device::shaker;

const std::string SHAKER_SERVICE_NAME = "shaker_device";

const char* ShakerSerialNumberException::what() const noexcept {
  return "no proper serial number received from shaker";
}

// device is declared before serial_number, so it is opened and probed before getSerialNumber runs;
// swapping the declarations would read from an unbuilt device.
ShakerDeviceService::ShakerDeviceService(const std::string& device_file, std::chrono::milliseconds line_timeout)
    : DeviceService(SHAKER_SERVICE_NAME, {device_file}, STANDARD_DEVICE_TIMINGS),
      device(device_file, line_timeout),
      serial_number(device.getSerialNumber()) {
  // Checked before type and type name are derived from it; a failure throws out of the
  // constructor, so no mapping is built.
  require_proper_serial_number<ShakerSerialNumberException>(serial_number);
  type = shaker::typeOfSerialNumber(serial_number);
  type_name = shaker::typenameOfSerialNumber(serial_number);
  // The mapping keeps a reference to device; mapping is declared after device and so is destroyed
  // first.
  mapping = std::make_unique<ShakerMapping>(device, serial_number, type, type_name, clock, MqttLogger::get());
}

// Defined here, where ShakerMapping is a complete type, as the unique_ptr has to delete it.
ShakerDeviceService::~ShakerDeviceService() = default;

DeviceService::DeviceInfo ShakerDeviceService::get_device_info() {
  DeviceInfo info;
  info.device_class = "shaker";
  info.type = type;
  info.name = type_name;
  info.serial_number = serial_number;
  return info;
}

DeviceInformation ShakerDeviceService::get_device_information() {
  DeviceInformation information(serial_number);
  information.set_device_type(type);
  information.set_device_name(type_name);
  information.set_device_model(type_name);
  const shaker::TextPair version = device.getSoftwareVersion();
  // Both version texts, joined by one space.
  information.set_software_revision(version.first + " " + version.second);
  return information;
}

void ShakerDeviceService::periodic_idle_task() { (void)device.getSoftwareVersion(); }

void ShakerDeviceService::pre_running_task(information_model::pattern::System& system,
                                           information_model::event::IEventDAO& event_dao) {
  // The first poll is one running pass, so the model holds values before build finishes; the
  // lambda's references are used only during this call.
  mapping->build(system, event_dao, *real_time_data, persistence_activations(*this),
                 [&] { periodic_running_task(system, event_dao); });
}

void ShakerDeviceService::periodic_running_task(information_model::pattern::System& system,
                                                information_model::event::IEventDAO& event_dao) {
  mapping->pass(system, event_dao, *real_time_data);
}

}  // namespace kx::gateway
