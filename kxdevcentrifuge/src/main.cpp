// kxdevcentrifuge device_file: the device service of one centrifuge.
#include "kx/device/centrifuge/exceptions.hpp"
#include "kx/kxdevcentrifuge/centrifuge_device_service.hpp"
#include "kx/gateway/device_program.hpp"

int main(int argc, char** argv) {
  using kx::gateway::CentrifugeDeviceService;
  // The shared device program runs the service, given the connection-closed and serial-number
  // exception types. The strings are the service name, the device-file argument's name and the
  // texts for starting and for a disconnected centrifuge.
  return kx::gateway::run_device_program<CentrifugeDeviceService, kx::device::centrifuge::DeviceConnectionClosed,
                                         kx::gateway::CentrifugeSerialNumberException>(
      argc, argv,
      {CentrifugeDeviceService::SERVICE_NAME, "device_file", "starting centrifuge device service",
       "centrifuge disconnected. Exiting..."});
}
