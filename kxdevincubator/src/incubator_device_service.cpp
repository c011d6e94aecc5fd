/*
 * Implements the incubator's device service. The constructor opens the device front with a 100 ms
 * setting, rejects an improper serial number and then creates the IncubatorMapping that owns the
 * information model. The running tasks only hand the system, the event store and the real-time
 * data to that mapping: build once before running, then one pass per period. Idle ticks probe the
 * device and copy its nickname into the framework when the device keeps one.
 */
#include "kx/kxdevincubator/incubator_device_service.hpp"

#include <chrono>

#include "incubator_mapping.hpp"
#include "kx/device/incubator/exceptions.hpp"
#include "kx/gateway/device_model.hpp"
#include "kx/gateway/mqtt_logger.hpp"

namespace kx::gateway {

const std::string SERVICE_NAME = "incubator_device";

const std::map<std::int32_t, std::pair<std::string, std::string>> QUALIFICATION_NAMES = {
    {0, {"TemperatureVerification", "Temperature Verification"}},
    {1, {"CO2Verification", "CO2 Verification"}},
    {2, {"RHVerification", "RH Verification"}},
    {3, {"HTD", "High Temperature Decontamination"}},
    {4, {"Selftest", "Selftest"}},
};

const std::array<std::pair<std::string, std::string>, 8> REAL_TIME_DATA_NAMES = {{
    {"temperature", "Temperature"},
    {"co2", "CO2 Concentration"},
    {"o2", "O2 Concentration"},
    {"rh", "Relative Humidity"},
    {"agitation", "Agitation"},
    {"timer", "Timer"},
    {"door", "Door"},
    {"water_level", "Water Level"},
}};

const char* IncubatorSerialNumberException::what() const noexcept {
  return "no proper serial number received from incubator";
}

IncubatorDeviceService::IncubatorDeviceService(const std::vector<std::string>& arguments)
    : DeviceService(SERVICE_NAME, arguments, STANDARD_DEVICE_TIMINGS),
      device(arguments, std::chrono::milliseconds(100)) {
  // Checked before the mapping exists, so a device without a usable serial number fails
  // construction before any model work starts.
  require_proper_serial_number<IncubatorSerialNumberException>(device.get_serial_number());
  // The lambda captures this. The mapping is a member of this object, so it cannot call back into
  // a destroyed service.
  mapping = std::make_unique<IncubatorMapping>(
      device, [this](const std::string& nickname) { update_nickname(nickname); }, MqttLogger::get());
}

// Defined here, where IncubatorMapping is complete, because a unique_ptr to a type that is only
// forward-declared in the header cannot be destroyed there.
IncubatorDeviceService::~IncubatorDeviceService() = default;

DeviceService::DeviceInfo IncubatorDeviceService::get_device_info() {
  DeviceInfo info;
  info.device_class = "incubator";
  info.type = device.get_type();
  info.name = device.get_typename();
  info.serial_number = device.get_serial_number();
  info.nickname = device.get_nickname();
  return info;
}

DeviceInformation IncubatorDeviceService::get_device_information() {
  DeviceInformation information(device.get_serial_number());
  information.set_device_type(device.get_type());
  information.set_device_name(device.get_typename());
  // The type name serves as both device name and device model.
  information.set_device_model(device.get_typename());
  information.set_software_revision(device.get_software_version());
  information.set_software_platform(device.get_software_platform());
  return information;
}

void IncubatorDeviceService::periodic_idle_task() {
  // Every implementation asks the device, so a lost device ends the idle loop here.
  (void)device.get_software_version();
  // Decided on the first idle tick and kept afterwards. A device that reports no nickname then
  // never has one copied on later ticks, even if it gains one.
  if (!device_keeps_nickname) {
    device_keeps_nickname = device.get_nickname().has_value();
  }
  if (*device_keeps_nickname) {
    const std::optional<std::string> nickname = device.get_nickname();
    if (nickname) {
      update_nickname(*nickname);
    }
  }
}

void IncubatorDeviceService::pre_running_task(information_model::pattern::System& system,
                                              information_model::event::IEventDAO& event_dao) {
  // Builds the model once before running. This also runs the first polling pass.
  mapping->build(system, event_dao, *real_time_data, persistence_activations(*this));
}

void IncubatorDeviceService::periodic_running_task(information_model::pattern::System& system,
                                                   information_model::event::IEventDAO& event_dao) {
  // One polling pass per period. It relies on build having run and having stored the
  // installed-feature flags.
  mapping->pass(system, event_dao, *real_time_data);
}

}  // namespace kx::gateway
