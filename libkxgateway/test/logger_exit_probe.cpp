// Logs one record through the process logger, then ends through exit(). Tests run it under a
// memory checker with KX_ROOT pointing at a test broker's settings; exit status 0 when it logged.

#include <iostream>

#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/utils/exception_text.hpp"

int main() try {
  kx::gateway::MqttLogger::create("logger_exit_probe")->info("logger exit probe ends");
  return 0;
} catch (...) {
  std::cerr << "logger_exit_probe: " << kx::utils::current_exception_text() << std::endl;
  return 1;
}
