// One polling pass of the shaker service (the time it holds the model's lock) against the
// simulator, the model built once: with no profile, and with a running profile whose step
// changes every second pass, on a line in step; and with no profile on a line just opened, in
// doubt (each exchange then waits for a second copy of its answer). The floor is what the line
// itself costs: the command lines the simulator counted for the pass times the bare round trip
// (one raw command line, its echo and reply on a simulator's pty), measured between the passes.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "device_pass.hpp"
#include "kx/kxdevshaker/shaker_device_service.hpp"
#include "shaker_simulator.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace sim = kx::device::shaker::sim;

/// The service with what run() would have prepared for the model.
class PolledShakerService : public kx::gateway::ShakerDeviceService {
 public:
  PolledShakerService(const std::string& port, const std::string& directory) : ShakerDeviceService(port) {
    real_time_data.emplace(device.getSerialNumber());
    persistence_directory = directory;
  }
};

/// The bare line: raw "RI" command lines, their echoes and replies on a simulator's pty.
class BareShakerLine {
 public:
  explicit BareShakerLine(const std::string& port) : fd(::open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    termios settings{};
    ::tcgetattr(fd, &settings);
    ::cfmakeraw(&settings);
    ::cfsetispeed(&settings, B9600);
    ::cfsetospeed(&settings, B9600);
    settings.c_iflag |= IXON | IXOFF;
    ::tcsetattr(fd, TCSANOW, &settings);
  }
  ~BareShakerLine() { ::close(fd); }
  BareShakerLine(const BareShakerLine&) = delete;
  BareShakerLine& operator=(const BareShakerLine&) = delete;

  /// Times that many exchanges and keeps their times unless it is a warm-up.
  void measure(int count, bool keep = true) {
    for (int i = 0; i < count; ++i) {
      const auto start = Clock::now();
      exchange();
      if (keep) rounds.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }
  /// The median of the kept times in milliseconds: a loaded machine's scheduling delays stay out.
  double median_ms() {
    std::nth_element(rounds.begin(), rounds.begin() + static_cast<long>(rounds.size() / 2), rounds.end());
    return rounds[rounds.size() / 2];
  }

 private:
  void exchange() {
    static const std::string command = "RI\r";
    if (::write(fd, command.data(), command.size()) != static_cast<ssize_t>(command.size())) return;
    // The echo, then the reply ending in CR LF.
    std::string received;
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    while (received.find('\n') == std::string::npos && Clock::now() < deadline) {
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, 100) > 0) {
        char chunk[256];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) received.append(chunk, static_cast<std::size_t>(n));
      }
    }
  }

  int fd;
  std::vector<double> rounds;
};

/// A line opened this long ago is in step again without a late answer (the line's doubt bound is
/// twelve time-outs).
constexpr auto past_the_doubt = 13 * kx::gateway::SHAKER_LINE_TIMEOUT;

/// Runs the passes; between passes step_of(pass) gives the profile mode's step ("0": no profile).
/// in_step: the passes begin once the line's doubt after its opening is over.
template <typename Step>
void run_shaker_passes(benchmark::State& state, bool profile, bool in_step, Step step_of) {
  kx::bench::ensure_broker("shaker_poll_bench");
  sim::ShakerSimulator bare;
  BareShakerLine bare_line(bare.path());
  bare_line.measure(20, false);
  sim::ShakerSimulator simulator;
  simulator.set_fields("RV", {"250", "37.0", "55.0", "0.0", "1", "0"});
  for (unsigned step = 1; step <= 3; ++step) {
    simulator.set_profile_step(3, step, {"3", std::to_string(step), "37.0", "250", "50.0", step < 3 ? "1" : "0",
                                         step < 3 ? "30" : "0", "0", "0"});
  }
  simulator.set_fields("PM", profile ? std::vector<std::string>{"1", "3", "1"} : std::vector<std::string>{"0", "0", "0"});
  double exchanges = 0.0;
  std::size_t before = 0;
  long pass = 0;
  const double pass_ms = kx::bench::mean_pass_ms<PolledShakerService>(
      state, simulator.path(),
      [&] {
        if (in_step && pass == 0) std::this_thread::sleep_for(past_the_doubt);
        if (profile) simulator.set_fields("PM", {"1", "3", step_of(pass)});
        ++pass;
        before = simulator.lines().size();
      },
      [&] {
        exchanges += static_cast<double>(simulator.lines().size() - before);
        // The bare round trip right after each pass, in the same conditions.
        bare_line.measure(10);
      });
  const double round_trip = bare_line.median_ms();
  exchanges /= static_cast<double>(state.iterations());
  const double floor_ms = exchanges * round_trip;
  state.counters["pass_ms"] = pass_ms;
  state.counters["exchanges"] = exchanges;
  state.counters["round_trip_ms"] = round_trip;
  state.counters["floor_ms"] = floor_ms;
  state.counters["ratio"] = floor_ms > 0.0 ? pass_ms / floor_ms : 0.0;
  state.counters["margin_1s_ms"] = 1000.0 - pass_ms;
}

void BM_ShakerIdleProfilePass(benchmark::State& state) {
  run_shaker_passes(state, false, true, [](long) { return std::string("0"); });
}

void BM_ShakerRunningProfilePass(benchmark::State& state) {
  run_shaker_passes(state, true, true, [](long pass) { return std::to_string(pass / 2 % 2 + 1); });
}

void BM_ShakerIdleProfilePassJustOpened(benchmark::State& state) {
  run_shaker_passes(state, false, false, [](long) { return std::string("0"); });
}

BENCHMARK(BM_ShakerIdleProfilePass)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_ShakerRunningProfilePass)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_ShakerIdleProfilePassJustOpened)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
