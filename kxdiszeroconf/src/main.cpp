#include "kx/kxdiszeroconf/discovery_service.hpp"
#include "kx/gateway/mqtt_logger.hpp"

int main() {
  try {
    using namespace kx::gateway;
    auto logger = MqttLogger::create("zeroconf_discovery");
    logger->info("starting zeroconf discovery");
    {
      DiscoveryService service;
      service.run_loop();
    }
    // Always 1: the service manager restarts the program whenever its loop ended.
    return 1;
  } catch (...) {
    return kx::gateway::MqttLogger::log_main_failure();
  }
}
