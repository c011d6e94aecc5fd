// The mixer command exchange over the fake bus's HID socket pair against an immediate simulator,
// with a bare baseline in the same run: the same two request reports written and two reply
// reports read over the same kind of socket pair without the link. Exchanges per second; the
// link adds two CRC passes and an acknowledgement report each way.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "kx/device/mixer/framework_helper.hpp"
#include "kx/device/mixer/mixer_command.hpp"
#include "kx/testsupport/fake_usb_bus.hpp"
#include "kx/testsupport/temp_dir.hpp"
#include "mixer_simulator.hpp"

namespace {

namespace mixer = kx::device::mixer;

struct Bus {
  Bus() {
    dir.write("devices.json",
              "[{\"bus\":1,\"address\":4,\"ports\":[1],\"vendor\":1155,\"product\":22352,\"hid\":\"mixer.sock\"},"
              "{\"bus\":1,\"address\":5,\"ports\":[2],\"vendor\":1155,\"product\":22352,\"hid\":\"bare.sock\"}]");
  }
  kx::testsupport::TempDir dir;
  std::shared_ptr<kx::gateway::test::FakeUsbBus> port = std::make_shared<kx::gateway::test::FakeUsbBus>(dir.path());
};

void BM_CommandExchangeOverLink(benchmark::State& state) {
  Bus bus;
  // One framework for both ends; the simulator uses the one that is up.
  mixer::FrameworkHelper framework;
  framework.Startup();
  mixer::test::MixerSimulator simulator(bus.dir.file("mixer.sock"), "9608XY1234", "3.5.0.0", false);
  // A healthy link is in step: a fresh one is in doubt for DOUBT_TIMEOUTS time-outs after its
  // opening, which a short time-out keeps short; the first exchange connects it.
  const std::chrono::milliseconds timeout(100);
  mixer::CMixerUSBCommunicationService service(bus.port, 1, 4, timeout);
  mixer::CMessageMixerCommand message;
  message.Create(mixer::CMD_FIRMWARE_VERSION);
  if (service.CommandExchange(message) != 0) {
    state.SkipWithError("exchange failed");
    return;
  }
  std::this_thread::sleep_for(timeout * mixer::CMixerUSBCommunicationService::DOUBT_TIMEOUTS);
  for (auto _ : state) {
    message.Create(mixer::CMD_FIRMWARE_VERSION);
    if (service.CommandExchange(message) != 0) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  state.counters["exchanges"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CommandExchangeOverLink)->UseRealTime()->MinTime(1.0);

// The peer of the baseline: answers every two reports with two input reports.
void BM_BareReportExchange(benchmark::State& state) {
  Bus bus;
  const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = bus.dir.file("bare.sock");
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 1);
  int error = 0;
  auto device = bus.port->open(1, 5, &error);
  const int peer = ::accept(listener, nullptr, nullptr);
  std::thread answer([peer] {
    unsigned char report[64] = {};
    for (;;) {
      if (::recv(peer, report, sizeof report, 0) <= 0 || ::recv(peer, report, sizeof report, 0) <= 0) {
        return;
      }
      report[0] = 0;
      ::send(peer, report, sizeof report, MSG_NOSIGNAL);
      ::send(peer, report, sizeof report, MSG_NOSIGNAL);
    }
  });
  unsigned char header[32] = {6, 16, 0x3C};
  unsigned char payload[32] = {6, 21};
  unsigned char reply[64];
  int moved = 0;
  for (auto _ : state) {
    device->interruptTransfer(mixer::HID_ENDPOINT_OUT, header, 32, &moved, 1000);
    device->interruptTransfer(mixer::HID_ENDPOINT_OUT, payload, 32, &moved, 1000);
    device->interruptTransfer(mixer::HID_ENDPOINT_IN, reply, 64, &moved, 1000);
    device->interruptTransfer(mixer::HID_ENDPOINT_IN, reply, 64, &moved, 1000);
    benchmark::DoNotOptimize(reply);
  }
  state.counters["exchanges"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  device.reset();
  answer.join();
  ::close(peer);
  ::close(listener);
}
BENCHMARK(BM_BareReportExchange)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
