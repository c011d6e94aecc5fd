// kxdevmixer on a bus driven by files below $KX_ROOT/run/fakeusb; only for tests.
#include <chrono>
#include <cstdlib>

#include "kx/gateway/system_path.hpp"
#include "kx/kxdevmixer/mixer_device_service.hpp"
#include "kx/testsupport/fake_usb_bus.hpp"

namespace {

std::shared_ptr<kx::device::mixer::IUsbHidPort> fake_bus() {
  return std::make_shared<kx::gateway::test::FakeUsbBus>(kx::gateway::system_path("/run/fakeusb"));
}

// Shortened by the tests through KX_MIXER_EXCHANGE_TIMEOUT_MS.
std::chrono::milliseconds exchange_timeout() {
  const char* text = std::getenv("KX_MIXER_EXCHANGE_TIMEOUT_MS");
  return text != nullptr ? std::chrono::milliseconds(std::atoi(text)) : kx::gateway::default_exchange_timeout();
}

// The heartbeat interval shortened by the tests through KX_MIXER_HEARTBEAT_MS, so that a case of
// a few seconds can show a held-back heartbeat.
kx::gateway::DeviceTimings timings() {
  kx::gateway::DeviceTimings chosen = kx::gateway::STANDARD_DEVICE_TIMINGS;
  if (const char* text = std::getenv("KX_MIXER_HEARTBEAT_MS")) {
    chosen.heartbeat_interval = std::chrono::milliseconds(std::atoi(text));
  }
  return chosen;
}

}  // namespace

int main(int argc, char** argv) {
  return kx::gateway::run_mixer_device_program<fake_bus, exchange_timeout, timings>(argc, argv);
}
