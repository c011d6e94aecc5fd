// One polling pass of the centrifuge service (the time it holds the model's lock) against each
// simulator, the model built once, on a line in step and on one just opened (in doubt, each reply
// then followed by the line's quiet gap). The floor is what the line itself costs: the telegrams or
// frames the simulator counted for the pass times its bare round trip measured in the same run,
// plus the legacy protocol's fixed pause of 75 ms before every attempt.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "kx/kxdevcentrifuge/centrifuge_device_service.hpp"
#include "device_pass.hpp"
#include "legacy_simulator.hpp"
#include "usb_simulator.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace sim = kx::device::centrifuge::sim;

constexpr double LEGACY_PAUSE_MS = 75.0;
/// A line opened this long ago is in step again without a late reply (both lines' doubt bound is
/// ten read deadlines of 300 ms).
constexpr auto PAST_THE_DOUBT = std::chrono::milliseconds(3500);

/// The service with what run() would have prepared for the model.
class PolledService : public kx::gateway::CentrifugeDeviceService {
 public:
  PolledService(const std::string& port, const std::string& directory) : CentrifugeDeviceService(port) {
    real_time_data.emplace(device.getSerial());
    persistence_directory = directory;
  }
};

int open_raw(const std::string& port) {
  const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios settings{};
  ::tcgetattr(fd, &settings);
  ::cfmakeraw(&settings);
  ::cfsetispeed(&settings, B9600);
  ::cfsetospeed(&settings, B9600);
  ::tcsetattr(fd, TCSANOW, &settings);
  return fd;
}

/// Mean time of a bare request and its reply on the port, in milliseconds.
template <typename Done>
double round_trip_ms(const std::string& port, const std::vector<std::uint8_t>& request, Done done) {
  const int fd = open_raw(port);
  constexpr int ROUNDS = 20;
  const auto start = Clock::now();
  for (int i = 0; i < ROUNDS; ++i) {
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) break;
    kx::bench::read_reply(fd, done);
  }
  const double total = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  ::close(fd);
  return total / ROUNDS;
}

/// in_step: the passes begin once the line's doubt after its opening is over.
template <typename Simulator>
void run_passes(benchmark::State& state, Simulator& simulator, const std::string& port, double round_trip,
                double pause_ms, bool in_step) {
  ::setenv("KX_FAKEMODEM_ADDRESS", "41", 1);
  kx::bench::ensure_broker("centrifuge_poll_bench");
  double frames = 0.0;
  bool first = true;
  const double pass_ms = kx::bench::mean_pass_ms<PolledService>(
      state, port,
      [&] {
        if (in_step && first) std::this_thread::sleep_for(PAST_THE_DOUBT);
        first = false;
        simulator.clear_requests();
      },
      [&] { frames += static_cast<double>(simulator.requests().size()); });
  frames /= static_cast<double>(state.iterations());
  const double floor_ms = frames * (round_trip + pause_ms);
  state.counters["pass_ms"] = pass_ms;
  state.counters["frames"] = frames;
  state.counters["round_trip_ms"] = round_trip;
  state.counters["floor_ms"] = floor_ms;
  state.counters["ratio"] = floor_ms > 0.0 ? pass_ms / floor_ms : 0.0;
  state.counters["over_1s_ms"] = pass_ms - 1000.0;
}

void legacy_passes(benchmark::State& state, bool in_step) {
  sim::LegacySimulator bare("009272", "02.2");
  const double round_trip = round_trip_ms(bare.port(), {0x41, 0x01, 0x40},
                                          [](const std::vector<std::uint8_t>& reply) { return reply.size() >= 34; });
  sim::LegacySimulator simulator("009272", "02.2");
  {
    auto guard = simulator.lock();
    simulator.state().serial = "ZX0123456789";
    simulator.state().running = true;
    simulator.state().rpm = 4000;
    simulator.state().rcf = 1500;
  }
  run_passes(state, simulator, simulator.port(), round_trip, LEGACY_PAUSE_MS, in_step);
}

void direct_usb_passes(benchmark::State& state, bool in_step) {
  // A read of the 2-byte DeviceInfo variable at index 5, offset 0 (actual speed).
  sim::UsbSimulator bare;
  const double round_trip =
      round_trip_ms(bare.port(), {0x02, 0xA3, 0x08, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00},
                    [](const std::vector<std::uint8_t>& reply) {
                      return reply.size() >= 4 && reply.size() >= 6u + (reply[2] | (reply[3] << 8));
                    });
  sim::UsbSimulator simulator;
  const std::string serial = "CF0000000001";
  simulator.set(1, 24, std::vector<std::uint8_t>(serial.begin(), serial.end()));
  run_passes(state, simulator, simulator.port(), round_trip, 0.0, in_step);
}

void BM_LegacyPass(benchmark::State& state) { legacy_passes(state, true); }
void BM_DirectUsbPass(benchmark::State& state) { direct_usb_passes(state, true); }
void BM_LegacyPassJustOpened(benchmark::State& state) { legacy_passes(state, false); }
void BM_DirectUsbPassJustOpened(benchmark::State& state) { direct_usb_passes(state, false); }

BENCHMARK(BM_LegacyPass)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_DirectUsbPass)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_LegacyPassJustOpened)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_DirectUsbPassJustOpened)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
