/*
 * Starts the log collector service: creates the MQTT logger, constructs the Logger, logs the start
 * line, reports readiness, then blocks until the program is told to end, returning 1 on any
 * exception.
 */
#include <cstdio>
#include <string>

#include "kx/kxlogger/logger.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/program_status.hpp"
#include "kx/gateway/utils/exception_text.hpp"

int main() {
  try {
    const auto log = kx::gateway::MqttLogger::create(std::string(kx::gateway::LOGGER_SERVICE_ID));
    // Declared after the MQTT logger, so it is destroyed first and its subscriptions are removed
    // while that logger still exists.
    kx::gateway::Logger logger;
    log->info("starting logger service");
    auto& status = kx::gateway::ProgramStatus::get_instance();
    status.notify_readiness();
    status.wait_for_end();
  } catch (...) {
    std::fprintf(stderr, "unexpected failure: %s\n", kx::utils::current_exception_text().c_str());
    return 1;
  }
  return 0;
}
