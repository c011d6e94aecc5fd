// kxdevspectrometer device_address device_port: the device service of one spectrometer.
#include "kx/device/spectrometer/exceptions.hpp"
#include "kx/gateway/device_program.hpp"
#include "kx/kxdevspectrometer/spectrometer_device_service.hpp"

int main(int argc, char** argv) {
  using namespace kx::gateway;
  DeviceProgramTexts texts{SPECTROMETER_SERVICE_NAME, "device_address device_port",
                           "starting spectrometer device service", "spectrometer disconnected. Exiting..."};
  texts.usage_prefix = "usage: ";
  texts.arguments = 2;
  return run_device_program<SpectrometerDeviceService, kx::device::spectrometer::SpectrometerConnectionException,
                            SpectrometerSerialNumberException>(argc, argv, texts);
}
