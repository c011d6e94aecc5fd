/*
 * Runs the device controller program: it creates the MQTT logger, builds the controller, reports
 * readiness, then blocks until the program status signals the end and destroys the controller
 * before returning.
 */
#include <memory>

#include "kx/kxdevicecontroller/device_controller.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/program_status.hpp"

int main() {
  using namespace kx::gateway;
  try {
    auto logger = MqttLogger::create("device_controller");
    logger->info("starting kxdevicecontroller");
    std::unique_ptr<DeviceController> controller;
    try {
      controller = std::make_unique<DeviceController>();
    } catch (...) {
      // A failure while building the controller is logged with this configuration prefix, and that
      // call's result becomes the exit status.
      return MqttLogger::log_main_failure("could not load configuration: ");
    }
    ProgramStatus::get_instance().notify_readiness();
    ProgramStatus::get_instance().wait_for_end();
    controller.reset();
  } catch (...) {
    return MqttLogger::log_main_failure();
  }
  return 0;
}
