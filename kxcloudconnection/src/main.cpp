/*
 * Builds and runs the cloud connection service under an MQTT logger; any exception sets the error
 * status, and log_main_failure's result becomes the exit code.
 */
#include <memory>

#include "kx/kxcloudconnection/cloud_connection_service.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/status.hpp"

int main() {
  using namespace kx::gateway;
  try {
    auto logger = MqttLogger::create("cloud_connection");
    logger->info("starting cloud connection");
    try {
      auto service = std::make_unique<CloudConnectionService>();
      service->run();
    } catch (...) {
      update_status(STATUS::error);
      throw;
    }
  } catch (...) {
    return MqttLogger::log_main_failure();
  }
  return 0;
}
