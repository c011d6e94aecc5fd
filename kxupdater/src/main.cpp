#include <signal.h>

#include <memory>

#include "kx/gateway/mqtt_logger.hpp"
#include "kx/kxupdater/update_controller.hpp"

int main() {
  // A tool that ends early must give EPIPE, never end the updater.
  ::signal(SIGPIPE, SIG_IGN);
  try {
    const auto logger = kx::gateway::MqttLogger::create("updater");
    logger->info("starting update service");
    const auto controller = std::make_shared<kx::gateway::UpdateController>();
    controller->init();
    logger->flush();
  } catch (...) {
    return kx::gateway::MqttLogger::log_main_failure("unexpected error: ");
  }
  return 1;
}
