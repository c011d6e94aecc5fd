/*
 * Runs one spectrometer as a gateway device service. The constructor opens the instrument at the
 * address and port given in the arguments. It hands the instrument, the logger, the service clock
 * and a nickname callback to a SpectrometerMapping. The identity queries read the instrument
 * directly, and the idle task only keeps the nickname in step. pre_running_task has the mapping
 * build the whole model once. Each periodic_running_task then runs one mapping pass on the same
 * real-time data, so the build has to come before the passes.
 */
#include "kx/kxdevspectrometer/spectrometer_device_service.hpp"

#include "kx/gateway/device_model.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/utils/numbers.hpp"
#include "spectrometer_mapping.hpp"

namespace kx::gateway {

const std::string SPECTROMETER_SERVICE_NAME = "spectrometer_device";

// A lambda builds the constant so the two fields outside the brace initializer can be set first.
// SPECTROMETER_SERVICE_NAME is defined above in this file, so it is already initialized when the
// lambda runs. arguments = 2 matches the two entries the constructor reads.
const DeviceProgramTexts SPECTROMETER_PROGRAM_TEXTS = [] {
  DeviceProgramTexts texts{SPECTROMETER_SERVICE_NAME, "device_address device_port",
                           "starting spectrometer device service", "spectrometer disconnected. Exiting..."};
  texts.usage_prefix = "usage: ";
  texts.arguments = 2;
  return texts;
}();

const char* SpectrometerSerialNumberException::what() const noexcept {
  return "no proper serial number received from spectrometer";
}

// device is declared, and so initialized, before mapping, which keeps a reference to it. With
// fewer than two arguments, arguments.at throws std::out_of_range before anything is opened. The
// lambda captures this, so a nickname the mapping reports updates this service's metadata.
SpectrometerDeviceService::SpectrometerDeviceService(const std::vector<std::string>& arguments,
                                                     std::chrono::milliseconds call_timeout,
                                                     const DeviceTimings& timings)
    : DeviceService(SPECTROMETER_SERVICE_NAME, {arguments.at(0), arguments.at(1)}, timings),
      device(device::spectrometer::open_spectrometer(arguments.at(0), to_port(arguments.at(1)), call_timeout)),
      mapping(std::make_unique<SpectrometerMapping>(device, MqttLogger::get(), clock,
                                                    [this](const std::string& nickname) { update_nickname(nickname); })) {}

SpectrometerDeviceService::~SpectrometerDeviceService() = default;

DeviceService::DeviceInfo SpectrometerDeviceService::get_device_info() {
  DeviceInfo info;
  info.device_class = "spectrometer";
  info.type = device.get_device_type();
  info.name = device.get_device_name();
  info.serial_number = device.get_serial_number();
  // The check follows the type, name and serial reads and comes before the nickname read. It
  // throws the exception type that run_spectrometer_program turns into an exit.
  require_proper_serial_number<SpectrometerSerialNumberException>(info.serial_number);
  info.nickname = device.get_nickname();
  return info;
}

DeviceInformation SpectrometerDeviceService::get_device_information() {
  DeviceInformation information(device.get_serial_number());
  information.set_device_type(device.get_device_type());
  information.set_software_platform("lumivane-linux");
  information.set_device_name(device.get_nickname());
  information.set_device_model(device.get_device_name());
  information.set_software_revision(device.get_software_version());
  information.set_hardware_revision(device.get_mainboard_pcbaid());
  return information;
}

void SpectrometerDeviceService::periodic_idle_task() {
  // While idle only the nickname is refreshed. A reply of the wrong kind is warned about through
  // the mapping's writer instead of leaving this task.
  mapping->tolerate_bad_reply("nickname", [this] { update_nickname(device.get_nickname()); });
}

void SpectrometerDeviceService::pre_running_task(information_model::pattern::System& system,
                                                 information_model::event::IEventDAO& event_dao) {
  // Builds the model and runs its first pass. real_time_data is dereferenced, so it must already
  // be set when this task runs.
  mapping->build(system, event_dao, *real_time_data, persistence_activations(*this));
}

void SpectrometerDeviceService::periodic_running_task(information_model::pattern::System& system,
                                                      information_model::event::IEventDAO& event_dao) {
  mapping->pass(system, event_dao, *real_time_data);
}

}  // namespace kx::gateway
