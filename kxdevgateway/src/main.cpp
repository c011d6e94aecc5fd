// kxdevgateway: the appliance itself as a device service; no arguments.
#include <exception>

#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/program_status.hpp"
#include "kx/kxdevgateway/gateway_device_service.hpp"

int main() {
  using namespace kx::gateway;
  const auto logger = MqttLogger::create(GATEWAY_SERVICE_NAME);
  logger->info("starting gateway device service");
  int code = 0;
  try {
    GatewayDeviceService service;
    ProgramStatus::get_instance().notify_readiness();
    service.run();
  } catch (const std::exception& e) {
    logger->error("unexpected failure: {}", e.what());
    code = 1;
  }
  logger->flush();
  return code;
}
