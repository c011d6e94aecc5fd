// kxdevincubator device...: the device service of one incubator.
#include "kx/device/incubator/exceptions.hpp"
#include "kx/gateway/device_program.hpp"
#include "kx/kxdevincubator/incubator_device_service.hpp"

int main(int argc, char** argv) {
  using namespace kx::gateway;
  // The service type and its connection-closed and serial-number exception types go to the program
  // runner as template arguments; the braced strings give the service name, the help text for the
  // device argument, the start message and the message on disconnect.
  return run_device_program<IncubatorDeviceService, kx::device::incubator::DeviceConnectionClosed,
                            IncubatorSerialNumberException>(
      argc, argv,
      {SERVICE_NAME, "device (e.g. '/dev/ttyUSB0' or '192.168.0.1 1001')", "starting incubator device service",
       "incubator disconnected. Exiting..."});
}
