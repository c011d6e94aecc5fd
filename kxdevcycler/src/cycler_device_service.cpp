/*
 * Adapts one cycler master to the gateway device service. The constructor opens the master from
 * the address and port arguments and refuses a serial number that cannot name it. Only after that
 * does it build the mapping over the same device, logger and clock. The information getters read
 * the master directly. The idle, pre-running and running hooks and nickname writes delegate to the
 * mapping, each passing a callback that re-reads the master's nickname and reports it to the
 * framework.
 */
#include "kx/kxdevcycler/cycler_device_service.hpp"

#include "cycler_mapping.hpp"
#include "kx/device/cycler/exceptions.hpp"
#include "kx/gateway/device_model.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/utils/numbers.hpp"

namespace kx::gateway {

const std::string CYCLER_SERVICE_NAME = "cycler_device";

const DeviceTimings CYCLER_DEVICE_TIMINGS{std::chrono::duration<double>(15.0), std::chrono::duration<double>(1.0),
                                          std::chrono::duration<double>(1.0), true};

// The texts are built once at start-up; the argument count is set to two, and the usage prefix is
// lowercase.
const DeviceProgramTexts CYCLER_PROGRAM_TEXTS = [] {
  DeviceProgramTexts texts{CYCLER_SERVICE_NAME, "device_address device_port", "starting cycler device service",
                           "cycler disconnected. Exiting..."};
  texts.usage_prefix = "usage: ";
  texts.arguments = 2;
  return texts;
}();

const char* CyclerSerialNumberException::what() const noexcept {
  return "no proper serial number received from cycler";
}

// arguments.at throws std::out_of_range when fewer than two arguments are given. The open call's
// callback forwards each warning text from the cycler library to the MQTT logger.
CyclerDeviceService::CyclerDeviceService(const std::vector<std::string>& arguments,
                                         std::chrono::milliseconds call_timeout, const DeviceTimings& timings)
    : DeviceService(CYCLER_SERVICE_NAME, {arguments.at(0), arguments.at(1)}, timings),
      device(device::cycler::open_cycler(arguments.at(0), to_port(arguments.at(1)), call_timeout,
                                         [](const std::string& text) { MqttLogger::get()->warn("{}", text); })) {
  // mapping stays null until the serial check passes, so a refused serial throws before any
  // mapping is built.
  const std::string master = device.get_serial_number();
  require_proper_serial_number<CyclerSerialNumberException>(master);
  mapping = std::make_unique<CyclerMapping>(device, master, MqttLogger::get(), clock);
}

CyclerDeviceService::~CyclerDeviceService() = default;

// Type, name and serial are read from the device on every call. The nickname is looked up by the
// master serial the mapping was built with.
DeviceService::DeviceInfo CyclerDeviceService::get_device_info() {
  DeviceInfo info;
  info.device_class = "cycler";
  info.type = device.get_device_type();
  info.name = device.get_device_name();
  info.serial_number = device.get_serial_number();
  info.nickname = device.get_nickname(mapping->master_serial_number());
  info.manufacturer = "korvalune";
  return info;
}

// The device name field takes the nickname, and the model field takes the device name.
DeviceInformation CyclerDeviceService::get_device_information() {
  const std::string& master = mapping->master_serial_number();
  DeviceInformation information(device.get_serial_number());
  information.set_device_type(device.get_device_type());
  information.set_software_platform("ostrel-linux");
  information.set_device_name(device.get_nickname(master));
  information.set_device_model(device.get_device_name());
  information.set_software_revision(device.get_software_version(master));
  return information;
}

void CyclerDeviceService::refresh_nickname() { update_nickname(device.get_nickname(mapping->master_serial_number())); }

// While idle, only the nickname is refreshed, wrapped by the mapping's tolerate_bad_reply under
// the label "master nickname".
void CyclerDeviceService::periodic_idle_task() {
  mapping->tolerate_bad_reply("master nickname", [this] { refresh_nickname(); });
}

void CyclerDeviceService::pre_running_task(information_model::pattern::System& system,
                                           information_model::event::IEventDAO& event_dao) {
  // The real-time data and persistence_activations(*this) are handed to the mapping here, before
  // the first running pass.
  mapping->build(system, event_dao, *real_time_data, persistence_activations(*this), [this] { refresh_nickname(); });
}

void CyclerDeviceService::periodic_running_task(information_model::pattern::System& system,
                                                information_model::event::IEventDAO& event_dao) {
  mapping->running_pass(system, event_dao, *real_time_data, [this] { refresh_nickname(); });
}

void CyclerDeviceService::set_nickname_in_uvo(information_model::pattern::System& system,
                                              const std::string& nickname) {
  mapping->set_nickname_in_uvo(system, nickname);
}

}  // namespace kx::gateway
