// One polling pass of the freezer service (the time it holds the model's lock) against the Modbus
// and the telegram simulator, the model built once. The floor is what the line itself costs: the
// requests the simulator counted for the pass times its bare round trip measured in the same run,
// plus the fixed pauses of the Modbus link (50 ms per read, 500 ms per write); the telegram link
// has none.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "b4874_simulator.hpp"
#include "device_pass.hpp"
#include "kx/kxdevfreezer/freezer_device_service.hpp"
#include "m127_simulator.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace sim = kx::device::freezer::sim;

constexpr double MODBUS_READ_PAUSE_MS = 50.0;
constexpr double MODBUS_WRITE_PAUSE_MS = 500.0;
constexpr std::uint8_t MODBUS_WRITE_MULTIPLE = 16;

/// The service with what run() would have prepared for the model.
class PolledService : public kx::gateway::FreezerDeviceService {
 public:
  PolledService(const std::string& port, const std::string& directory) : FreezerDeviceService(port) {
    real_time_data.emplace(device.get_serial_number());
    persistence_directory = directory;
  }
};

int open_raw(const std::string& port, speed_t speed, bool two_stop_bits) {
  const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios settings{};
  ::tcgetattr(fd, &settings);
  ::cfmakeraw(&settings);
  ::cfsetispeed(&settings, speed);
  ::cfsetospeed(&settings, speed);
  if (two_stop_bits) {
    settings.c_cflag |= CSTOPB;
  }
  ::tcsetattr(fd, TCSANOW, &settings);
  return fd;
}

/// Mean time of a bare request and its reply on the port, in milliseconds.
template <typename Done>
double round_trip_ms(int fd, const std::vector<std::uint8_t>& request, Done done) {
  constexpr int ROUNDS = 20;
  const auto start = Clock::now();
  for (int i = 0; i < ROUNDS; ++i) {
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) break;
    std::vector<std::uint8_t> reply;
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    while (!done(reply) && Clock::now() < deadline) {
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, 100) > 0) {
        std::uint8_t chunk[256];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) reply.insert(reply.end(), chunk, chunk + n);
      }
    }
  }
  const double total = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  ::close(fd);
  return total / ROUNDS;
}

/// Runs the passes; requests() gives (reads, writes) the simulator counted so far.
template <typename Requests>
void run_passes(benchmark::State& state, const std::string& port, double round_trip, double read_pause_ms,
                double write_pause_ms, Requests requests) {
  kx::bench::ensure_broker("freezer_poll_bench");
  double reads = 0.0;
  double writes = 0.0;
  std::pair<std::size_t, std::size_t> before{0, 0};
  const double pass_ms = kx::bench::mean_pass_ms<PolledService>(
      state, port, [&] { before = requests(); },
      [&] {
        const auto after = requests();
        reads += static_cast<double>(after.first - before.first);
        writes += static_cast<double>(after.second - before.second);
      });
  const double passes = static_cast<double>(state.iterations());
  reads /= passes;
  writes /= passes;
  const double floor_ms = (reads + writes) * round_trip + reads * read_pause_ms + writes * write_pause_ms;
  state.counters["pass_ms"] = pass_ms;
  state.counters["requests"] = reads + writes;
  state.counters["round_trip_ms"] = round_trip;
  state.counters["floor_ms"] = floor_ms;
  state.counters["ratio"] = floor_ms > 0.0 ? pass_ms / floor_ms : 0.0;
  state.counters["margin_2s_ms"] = 2000.0 - pass_ms;
  state.counters["margin_10s_ms"] = 10000.0 - pass_ms;
}

void BM_ModbusPass(benchmark::State& state) {
  sim::M127Simulator bare("FRZ1", "3.4", "FRZ000000001");
  // Read one holding register (4) of slave 1.
  const double round_trip = round_trip_ms(open_raw(bare.path(), B38400, true),
                                          {0x01, 0x03, 0x00, 0x04, 0x00, 0x01, 0xC5, 0xCB},
                                          [](const std::vector<std::uint8_t>& reply) { return reply.size() >= 7; });
  sim::M127Simulator simulator("FRZ1", "3.4", "FRZ000000001");
  run_passes(state, simulator.path(), round_trip, MODBUS_READ_PAUSE_MS, MODBUS_WRITE_PAUSE_MS, [&] {
    std::pair<std::size_t, std::size_t> counted{0, 0};
    for (const auto& frame : simulator.requests()) {
      const bool write = frame.bytes.size() > 1 && frame.bytes[1] == MODBUS_WRITE_MULTIPLE;
      ++(write ? counted.second : counted.first);
    }
    return counted;
  });
}

void BM_TelegramPass(benchmark::State& state) {
  using kx::device::freezer::PROTOCOL_TYPE;
  sim::B4874Simulator bare(PROTOCOL_TYPE::B4874_PLAIN);
  // The temperature reading: address, command, end of telegram.
  const double round_trip =
      round_trip_ms(open_raw(bare.path(), B9600, false), {0x80, 'T', '\r'}, [](const std::vector<std::uint8_t>& reply) {
        for (const std::uint8_t byte : reply) {
          if (byte == '\r') return true;
        }
        return false;
      });
  sim::B4874Simulator simulator(PROTOCOL_TYPE::B4874_PLAIN);
  run_passes(state, simulator.path(), round_trip, 0.0, 0.0, [&] {
    return std::pair<std::size_t, std::size_t>{simulator.requests().size(), 0};
  });
}

BENCHMARK(BM_ModbusPass)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_TelegramPass)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
