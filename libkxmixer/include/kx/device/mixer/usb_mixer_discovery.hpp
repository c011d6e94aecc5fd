#pragma once

#include <memory>
#include <tuple>
#include <vector>

#include "kx/device/mixer/usb_port.hpp"

namespace kx::device::mixer {

class CUsbMixerDiscovery {
public:
  // (bus, address) of every attached mixer in list order; empty when the bus cannot be read.
  static std::vector<std::tuple<unsigned char, unsigned char>> getAvailableDevices();
  // The same through the given USB access.
  static std::vector<std::tuple<unsigned char, unsigned char>> getAvailableDevices(IUsbHidPort& port);
};

}  // namespace kx::device::mixer
