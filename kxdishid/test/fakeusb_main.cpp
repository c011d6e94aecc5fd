// The program on a bus driven by files below $KX_ROOT/run/fakeusb; only for tests.

#include "kx/testsupport/fake_usb_bus.hpp"
#include "kx/kxdishid/discovery_service.hpp"
#include "kx/gateway/system_path.hpp"

int main() {
  return kx::gateway::run_mixer_discovery(
      std::make_unique<kx::gateway::test::FakeUsbBus>(kx::gateway::system_path("/run/fakeusb")));
}
