#include <exception>

#include "kx/gateway/device_mounter.hpp"
#include "kx/gateway/mqtt_logger.hpp"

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
    try {
      Mounter mounter;
      mounter.run();
    } catch (const std::exception& e) {
      logger->error("unexpected error: {}", e.what());
    }
  } catch (const std::exception&) {
    return 1;
  }
  return 1;
}
