#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/system_path.hpp"
#include "kx/kxdisnetwork/discovery_service.hpp"

int main() {
  try {
    using namespace kx::gateway;
    auto logger = MqttLogger::create(DiscoveryService::SERVICE_ID);
    logger->info("starting network discovery");
    {
      DiscoveryService service(system_path("/data"));
      service.run();
    }
    // Always 1: the service manager restarts the program whenever its cycles ended.
    return 1;
  } catch (...) {
    return kx::gateway::MqttLogger::log_main_failure();
  }
}
