/*
 * Carries out the system-level actions for the settings manager: setting the clock, running
 * commands, rebooting and restarting systemd units over D-Bus.
 */
#include "kx/kxsettingsmanager/settings_platform.hpp"

#include "kx/kxsettingsmanager/dbus_client.hpp"

#include <sys/time.h>
#include <unistd.h>

#include <exception>

#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/utils/process.hpp"

namespace kx::gateway {

bool SettingsPlatform::set_system_clock(std::time_t seconds) {
  const timeval value{seconds, 0};
  return ::settimeofday(&value, nullptr) == 0;
}

int SettingsPlatform::run(const std::vector<std::string>& argv) {
  try {
    return kx::utils::get_process_output(argv).first;
  } catch (const std::exception&) {
    // -1 also stands for a command that could not be started.
    return -1;
  }
}

void SettingsPlatform::reboot() {
  ::sync();
  try {
    kx::utils::get_process_output(std::vector<std::string>{"reboot"});
  } catch (const std::exception& e) {
    MqttLogger::get()->error("could not start reboot: {}", e.what());
  }
}

void SettingsPlatform::restart_units(const std::vector<std::string>& units) {
  DBusClient client;
  for (const auto& unit : units) {
    // An exception stops the remaining restarts and reaches the caller.
    client.restart_unit(unit);
  }
}

}  // namespace kx::gateway
