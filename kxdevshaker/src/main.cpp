// kxdevshaker device_file: the device service of one shaker.
#include "kx/device/shaker/exceptions.hpp"
#include "kx/gateway/device_program.hpp"
#include "kx/kxdevshaker/shaker_device_service.hpp"

int main(int argc, char** argv) {
  using namespace kx::gateway;
  // ShakerDeviceService is the service run; the two exception types and the four strings (service
  // name, argument name, start and disconnection messages) go to the shared program runner.
  return run_device_program<ShakerDeviceService, kx::device::shaker::DeviceConnectionClosed,
                            ShakerSerialNumberException>(
      argc, argv,
      {SHAKER_SERVICE_NAME, "device_file", "starting shaker device service", "shaker disconnected. Exiting..."});
}
