/*
 * Starts the logger, keeps an AutoStarter alive until the program status reports the end, and
 * announces readiness only after the constructor has loaded the selection and subscribed; any
 * exception becomes log_main_failure's exit code.
 */
#include "kx/kxautostarter/auto_starter.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/program_status.hpp"

int main() {
  try {
    using namespace kx::gateway;
    auto logger = MqttLogger::create("auto_starter");
    logger->info("starting auto start service");
    {
      AutoStarter auto_starter;
      ProgramStatus::get_instance().notify_readiness();
      ProgramStatus::get_instance().wait_for_end();
    }
    return 0;
  } catch (...) {
    return kx::gateway::MqttLogger::log_main_failure();
  }
}
