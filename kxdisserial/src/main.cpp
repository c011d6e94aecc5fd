
/*
 * Runs the serial discovery; an escaping exception becomes the logger's failure exit code.
 */
#include "kx/kxdisserial/serial_discovery.hpp"
#include "kx/gateway/mqtt_logger.hpp"

int main() {
  try {
    return kx::gateway::run_serial_discovery();
  } catch (...) {
    return kx::gateway::MqttLogger::log_main_failure();
  }
}
