/*
 * Runs the settings manager until it stops. A FileMonitorException is logged and flushed and ends
 * with exit status 1; any other failure goes to log_main_failure.
 */
#include <exception>

#include "kx/gateway/exceptions.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/kxsettingsmanager/settings_manager.hpp"

int main() {
  using namespace kx::gateway;
  try {
    auto logger = MqttLogger::create("settings_manager");
    logger->info("starting settings manager service");
    try {
      SettingsManager manager;
      manager.run();
    } catch (const FileMonitorException& e) {
      logger->error(e.what());
      logger->flush();
      return 1;
    }
  } catch (...) {
    return MqttLogger::log_main_failure();
  }
  return 0;
}
