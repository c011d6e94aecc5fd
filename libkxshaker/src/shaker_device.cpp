/*
 * Builds ShakerDevice around an IShaker, by default the serial one opened on a port, and answers a
 * few questions from its replies. The running state comes from the first measured field, and the
 * type and its name come from the serial number.
 */
#include "kx/device/shaker/shaker_device.hpp"

#include <stdexcept>

#include "kx/device/shaker/protocol.hpp"
#include "serial_shaker.hpp"

namespace kx::device::shaker {

std::unique_ptr<IShaker> openShaker(const std::string& port, std::chrono::milliseconds timeout) {
  return std::make_unique<SerialShaker>(port, timeout);
}

ShakerDevice::ShakerDevice(const std::string& port, std::chrono::milliseconds timeout)
    : device(openShaker(port, timeout)) {}

ShakerDevice::ShakerDevice(std::unique_ptr<IShaker> device_) : device(std::move(device_)) {
  if (!device) throw std::invalid_argument("ShakerDevice needs a device");
}

ShakerDevice::~ShakerDevice() = default;

// A bad speed field stays bad and keeps its raw text instead of reading as stopped. Any good
// nonzero speed counts as running.
Field<bool> ShakerDevice::isRunning() {
  const Field<std::uint32_t> speed = std::get<0>(device->getMeasuredValues());
  if (!speed.good()) return Field<bool>::bad(speed.text);
  return *speed != 0;
}

std::string ShakerDevice::getType() { return typeOfSerialNumber(device->getSerialNumber()); }

std::string ShakerDevice::getTypename() { return typenameOfSerialNumber(device->getSerialNumber()); }

}  // namespace kx::device::shaker
