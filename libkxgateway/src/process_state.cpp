#include "kx/gateway/process_state.hpp"

#include "kx/gateway/connection.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/program_status.hpp"
#include "kx/gateway/zeroconf.hpp"

namespace kx::gateway {

void reset_process_state() {
  // The logger's sink publishes through the connection: it goes first.
  MqttLogger::close_instance();
  Connection::close_instance();
  Zeroconf::close_instance();
  ProgramStatus::get_instance().restart();
}

}  // namespace kx::gateway
