// kxdevfreezer device_file: the device service of one freezer.
#include "kx/device/freezer/exceptions.hpp"
#include "kx/gateway/device_program.hpp"
#include "kx/kxdevfreezer/freezer_device_service.hpp"

int main(int argc, char** argv) {
  using namespace kx::gateway;
  return run_device_program<FreezerDeviceService, kx::device::freezer::DeviceConnectionClosed,
                            FreezerSerialNumberException>(
      argc, argv,
      {FREEZER_SERVICE_NAME, "device_file", "starting freezer device service", "freezer disconnected. Exiting..."});
}
