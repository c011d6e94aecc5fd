#include <exception>
#include <memory>

#include "kx/kxcloudconnection/cloud_connection_service.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/status.hpp"

int main() {
  using namespace kx::gateway;
  auto logger = MqttLogger::create("cloud_connection");
  logger->info("starting cloud connection");
  try {
    auto service = std::make_unique<CloudConnectionService>();
    service->run();
  } catch (const std::exception& error) {
    update_status(STATUS::error);
    logger->error("unexpected failure: {}", error.what());
    return 1;
  }
  return 0;
}
