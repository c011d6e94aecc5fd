#include <exception>
#include <memory>

#include "kx/gateway/connection.hpp"
#include "kx/kxdevicecontroller/device_controller.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/program_status.hpp"
#include "kx/gateway/system_path.hpp"
#include "kx/gateway/topics.hpp"

int main() {
  using namespace kx::gateway;
  auto logger = MqttLogger::create("device_controller");
  logger->info("starting kxdevicecontroller");
  std::unique_ptr<DeviceController> controller;
  try {
    controller = std::make_unique<DeviceController>();
  } catch (const std::exception& e) {
    logger->error("could not load configuration: {}", e.what());
    logger->flush();
    Connection::get_instance("", system_path(MQTT_CONFIG_PATH)).flush();
    return 1;
  }
  ProgramStatus::get_instance().notify_readiness();
  ProgramStatus::get_instance().wait_for_end();
  controller.reset();
  return 0;
}
