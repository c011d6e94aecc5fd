/*
 * Finds attached mixers by listing a HID port's devices and keeping, in listing order, the bus and
 * address of each one that has a descriptor and the mixer vendor and product ids; the no-argument
 * form lists through the port makeLibusbHidPort returns.
 */
#include "kx/device/mixer/usb_mixer_discovery.hpp"

namespace kx::device::mixer {

std::vector<std::tuple<unsigned char, unsigned char>> CUsbMixerDiscovery::getAvailableDevices() {
  return getAvailableDevices(*makeLibusbHidPort());
}

std::vector<std::tuple<unsigned char, unsigned char>> CUsbMixerDiscovery::getAvailableDevices(IUsbHidPort& port) {
  std::vector<std::tuple<unsigned char, unsigned char>> mixers;
  for (const UsbDeviceInfo& device : port.listDevices()) {
    if (device.has_descriptor && device.vendor_id == MIXER_VENDOR_ID && device.product_id == MIXER_PRODUCT_ID) {
      mixers.emplace_back(device.bus, device.address);
    }
  }
  return mixers;
}

}  // namespace kx::device::mixer
