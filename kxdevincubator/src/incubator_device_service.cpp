#include "kx/kxdevincubator/incubator_device_service.hpp"

#include <chrono>
#include <iostream>

#include <spdlog/spdlog.h>

#include "kx/device/incubator/exceptions.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/utils/process.hpp"
#include "kx/information_model/structure/name.hpp"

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

namespace {

// A serial number names a directory and a topic level: it has to be a model name.
bool is_proper_serial_number(const std::string& serial) {
  if (serial.empty()) {
    return false;
  }
  try {
    information_model::Name name(serial);
    (void)name;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

IncubatorDeviceService::IncubatorDeviceService(const std::vector<std::string>& arguments)
    : DeviceService(SERVICE_NAME, arguments, std::chrono::duration<double>(20.0), std::chrono::duration<double>(1.0),
                    std::chrono::duration<double>(1.0), true),
      device(arguments, std::chrono::milliseconds(100)) {
  if (!is_proper_serial_number(device.get_serial_number())) {
    throw IncubatorSerialNumberException();
  }
}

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
  information.set_device_model(device.get_typename());
  information.set_software_revision(device.get_software_version());
  information.set_software_platform(device.get_software_platform());
  return information;
}

void IncubatorDeviceService::periodic_idle_task() {
  // Every implementation asks the device, so a lost device ends the idle loop here.
  (void)device.get_software_version();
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

void IncubatorDeviceService::on_nickname_changed(const information_model::pattern::Var<std::string>& variable,
                                                 const std::string& previous) {
  const std::string current = variable.get();
  if (current == previous) {
    return;
  }
  const std::optional<std::string> reported = device.get_nickname();
  if (reported && *reported == current) {
    return;
  }
  if (!device.set_nickname(current)) {
    MqttLogger::get()->error("failed to write nickname to device");
    return;
  }
  MqttLogger::get()->debug("nickname {} successfully stored on device", current);
  update_nickname(current);
}

int incubator_main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "Usage: " << argv[0] << " device (e.g. '/dev/ttyUSB0' or '192.168.0.1 1001')" << std::endl;
    return 1;
  }
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const std::string logger_id = SERVICE_NAME + "_" + kx::utils::get_last_part(arguments.front(), "/");
  const std::shared_ptr<spdlog::logger> logger = MqttLogger::create(logger_id);
  logger->info("starting incubator device service");
  int code = 0;
  try {
    IncubatorDeviceService service(arguments);
    // Leaving this block destroys the service before the handlers run, which clears the
    // process's records.
    service.run();
  } catch (const IncubatorSerialNumberException& e) {
    logger->error(e.what());
  } catch (const device::incubator::DeviceConnectionClosed&) {
    logger->info("incubator disconnected. Exiting...");
  } catch (const std::exception& e) {
    logger->error("unexpected failure: {}", e.what());
    code = 1;
  }
  logger->flush();
  return code;
}

}  // namespace kx::gateway
