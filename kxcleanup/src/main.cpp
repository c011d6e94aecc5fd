/*
 * Creates the logger, builds CleanUp, and reports readiness only after construction, then blocks
 * in run(). Any exception becomes log_main_failure's exit status.
 */
#include "kx/kxcleanup/clean_up.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/program_status.hpp"

int main() {
  try {
    using namespace kx::gateway;
    auto logger = MqttLogger::create("clean_up");
    logger->info("starting clean up service");
    CleanUp clean_up;
    ProgramStatus::get_instance().notify_readiness();
    clean_up.run();
    return 0;
  } catch (...) {
    return kx::gateway::MqttLogger::log_main_failure();
  }
}
