/*
 * Chooses the driver for the freezer on a port. M127, B4874 with CRC and plain B4874 are tried in
 * that order, each up to twice with a pause after a failed try, and the first device whose
 * test_connection succeeds is kept.
 */
#include "kx/device/freezer/freezer_device.hpp"

#include <functional>
#include <stdexcept>
#include <utility>

#include "kx/device/freezer/b4874_device.hpp"
#include "kx/device/freezer/m127_device.hpp"

namespace kx::device::freezer {

namespace {
constexpr int tries_per_candidate = 2;
constexpr auto pause_after_failed_try = std::chrono::milliseconds(100);
const boost::posix_time::milliseconds serial_timeout(100);
}  // namespace

std::unique_ptr<IFreezer> probe_freezer(const std::string& port, std::shared_ptr<utils::Clock> clock) {
  // A null clock is replaced by the real clock, which serves both for the pauses and for the M127
  // driver.
  if (!clock) clock = utils::Clock::real();
  const std::function<std::unique_ptr<IFreezer>()> candidates[] = {
      [&] { return std::make_unique<M127::Device>(port, clock); },
      [&] { return std::make_unique<B4874::Device>(port, PROTOCOL_TYPE::B4874_CRC, serial_timeout, 0); },
      [&] { return std::make_unique<B4874::Device>(port, PROTOCOL_TYPE::B4874_PLAIN, serial_timeout, 0); },
  };
  for (const auto& make : candidates) {
    for (int attempt = 0; attempt < tries_per_candidate; ++attempt) {
      // Each attempt builds a new device; if construction itself throws, the exception leaves
      // probe_freezer instead of moving on to the next candidate.
      std::unique_ptr<IFreezer> candidate = make();
      if (candidate->test_connection()) return candidate;
      // The candidate keeps its port open through the pause.
      clock->sleep_for(pause_after_failed_try);
    }
  }
  // Reached only after all six attempts have failed.
  throw DeviceConnectionClosed("Device disconnected or couldn't be opened.");
}

FreezerDevice::FreezerDevice(std::string port, std::shared_ptr<utils::Clock> clock)
    : device(probe_freezer(port, std::move(clock))) {}

FreezerDevice::FreezerDevice(std::unique_ptr<IFreezer> device_) : device(std::move(device_)) {
  // Rejecting null here means device is never null in a constructed FreezerDevice.
  if (!device) throw std::invalid_argument("FreezerDevice needs a device");
}

}  // namespace kx::device::freezer
