
/*
 * Sets up the process's logger and connection, runs the mounter until it stops, then flushes the
 * connection. A test build can substitute another file-system type for the read-only mounts.
 */
#include "kx/gateway/connection.hpp"
#include "kx/kxdevicemounter/device_mounter.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/system_path.hpp"
#include "kx/gateway/topics.hpp"

namespace {

#ifdef KX_STICK_FILE_SYSTEM
// Test build: mounts sticks of another file-system type.
class Mounter : public kx::gateway::DeviceMounter {
 public:
  Mounter() : DeviceMounter(Options{KX_STICK_FILE_SYSTEM, "udev"}) {}
};
#else
using Mounter = kx::gateway::DeviceMounter;
#endif

}  // namespace

int main() {
  try {
    const auto logger = kx::gateway::MqttLogger::create("device_mounter");
    logger->info("starting usb device service");
    {
      // The inner scope destroys the mounter, removing its subscriptions and stopping the monitor,
      // before the connection is flushed.
      Mounter mounter;
      mounter.run();
    }
    kx::gateway::Connection::get_instance("", kx::gateway::system_path(kx::gateway::MQTT_CONFIG_PATH))
        .flush();
  } catch (...) {
    return kx::gateway::MqttLogger::log_main_failure("unexpected error: ");
  }
  return 1;
}
