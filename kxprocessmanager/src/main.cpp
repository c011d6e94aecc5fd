/*
 * Runs the process manager as a program: builds the manager, and exits with 1 when the
 * configuration cannot be loaded. Otherwise it reports readiness and blocks until the program
 * ends; any other failure is logged and returned.
 */
#include <memory>

#include "kx/gateway/exceptions.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/kxprocessmanager/process_manager.hpp"
#include "kx/gateway/program_status.hpp"

int main() {
  using namespace kx::gateway;
  try {
    auto logger = MqttLogger::create("process_manager");
    logger->info("starting processmanager");
    std::unique_ptr<ProcessManager> manager;
    try {
      manager = std::make_unique<ProcessManager>();
    } catch (const ConfigurationException& e) {
      logger->error("could not load configuration: {}", e.what());
      return 1;
    }
    ProgramStatus::get_instance().notify_readiness();
    ProgramStatus::get_instance().wait_for_end();
  } catch (...) {
    return MqttLogger::log_main_failure("unexpected error: ");
  }
  return 0;
}
