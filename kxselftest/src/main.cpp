
/*
 * Starts the self test service: the logger's connection first, since SelfTest subscribes through
 * it, then readiness, then the blocking test loop.
 */
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/program_status.hpp"
#include "kx/kxselftest/self_test.hpp"

int main() {
  try {
    const auto logger = kx::gateway::MqttLogger::create("self_test");
    logger->info("starting selftest service");
    kx::gateway::SelfTest self_test;
    kx::gateway::ProgramStatus::get_instance().notify_readiness();
    self_test.run();
  } catch (...) {
    return kx::gateway::MqttLogger::log_main_failure();
  }
  return 0;
}
