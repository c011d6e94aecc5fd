#include <signal.h>

#include <exception>
#include <memory>

#include "kx/gateway/mqtt_logger.hpp"
#include "kx/kxupdater/update_controller.hpp"

int main() {
  // A tool that ends early must give EPIPE, never end the updater.
  ::signal(SIGPIPE, SIG_IGN);
  const auto logger = kx::gateway::MqttLogger::create("updater");
  logger->info("starting update service");
  try {
    const auto controller = std::make_shared<kx::gateway::UpdateController>();
    controller->init();
  } catch (const std::exception& e) {
    logger->error("unexpected error: {}", e.what());
  }
  logger->flush();
  return 1;
}
