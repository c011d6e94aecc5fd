/*
 * Runs discovery on the libusb bus; escaping exceptions go to log_main_failure, whose result is
 * the exit code.
 */
#include "kx/kxdishid/discovery_service.hpp"
#include "kx/gateway/mqtt_logger.hpp"

int main() {
  try {
    return kx::gateway::run_mixer_discovery(kx::gateway::make_libusb_bus());
  } catch (...) {
    return kx::gateway::MqttLogger::log_main_failure();
  }
}
