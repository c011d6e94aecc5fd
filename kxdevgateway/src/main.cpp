// kxdevgateway: the appliance itself as a device service; no arguments.

#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/program_status.hpp"
#include "kx/kxdevgateway/gateway_device_service.hpp"

// Logs the start, builds the gateway device service, signals readiness and runs it until it
// returns, then flushes the log; any exception returns the exit status from
// MqttLogger::log_main_failure.
int main() {
  using namespace kx::gateway;
  try {
    const auto logger = MqttLogger::create(GATEWAY_SERVICE_NAME);
    logger->info("starting gateway device service");
    {
      GatewayDeviceService service;
      ProgramStatus::get_instance().notify_readiness();
      service.run();
    }
    logger->flush();
  } catch (...) {
    return MqttLogger::log_main_failure();
  }
  return 0;
}
