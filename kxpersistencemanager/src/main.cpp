/*
 * Runs the service: the logger comes first, then a PersistenceManager lives until the end is
 * signalled, and readiness is reported only once its constructor has republished the stored topics
 * and subscribed.
 */
#include <exception>

#include "kx/gateway/exceptions.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/kxpersistencemanager/persistence_manager.hpp"
#include "kx/gateway/program_status.hpp"
#include "kx/gateway/system_path.hpp"

int main() {
  using namespace kx::gateway;
  try {
    auto logger = MqttLogger::create("persistence_manager");
    logger->info("starting persistence service");
    try {
      PersistenceManager manager(system_path("/data"));
      ProgramStatus::get_instance().notify_readiness();
      ProgramStatus::get_instance().wait_for_end();
    } catch (const ConfigurationException& e) {
      logger->error(e.what());
      logger->flush();
      return 1;
    }
  } catch (...) {
    return MqttLogger::log_main_failure();
  }
  return 0;
}
