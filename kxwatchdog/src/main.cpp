/*
 * Creates the MQTT logger, builds the watchdog, reports readiness and then blocks in supervise
 * until it ends; any exception becomes the logger's main-failure exit code.
 */
#include <memory>

#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/program_status.hpp"
#include "kx/kxwatchdog/watchdog.hpp"

int main() {
  try {
    using namespace kx::gateway;
    auto logger = MqttLogger::create("device_service_watchdog");
    logger->info("starting watchdog");
    auto watchdog = std::make_unique<Watchdog>();
    ProgramStatus::get_instance().notify_readiness();
    watchdog->supervise();
    watchdog.reset();
    return 0;
  } catch (...) {
    return kx::gateway::MqttLogger::log_main_failure();
  }
}
