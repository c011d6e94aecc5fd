// kxdevcycler device_address device_port: the device service of one master cycler.
#include "kx/device/cycler/exceptions.hpp"
#include "kx/kxdevcycler/cycler_device_service.hpp"
#include "kx/gateway/device_program.hpp"

int main(int argc, char** argv) {
  using namespace kx::gateway;
  DeviceProgramTexts texts{CYCLER_SERVICE_NAME, "device_address device_port", "starting cycler device service",
                           "cycler disconnected. Exiting..."};
  texts.usage_prefix = "usage: ";
  texts.arguments = 2;
  return run_device_program<CyclerDeviceService, kx::device::cycler::CyclerConnectionException,
                            CyclerSerialNumberException>(argc, argv, texts);
}
