#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/program_status.hpp"
#include "kx/kxsysteminfo/system_information.hpp"

int main() {
  using namespace kx::gateway;
  try {
    // The logger first: a failure of the HTTP server (its port taken) is logged, too.
    MqttLogger::create("system_information");
    SystemInformation system_information;
    ProgramStatus::get_instance().notify_readiness();
    ProgramStatus::get_instance().wait_for_end();
  } catch (...) {
    return MqttLogger::log_main_failure();
  }
  return 0;
}
