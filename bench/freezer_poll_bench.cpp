// One polling pass of the freezer service (the time it holds the model's lock) against the Modbus
// and the telegram simulator, the model built once. The floor is what the line itself costs: the
// requests the simulator counted for the pass times the bare round trip on the same pty, measured
// in rounds between the passes, plus the fixed pauses of the Modbus link (50 ms per read, 500 ms
// per write); the telegram link has none. The passes are timed on a line in step: the doubt of
// its opening (thirty time-outs of 100 ms on the telegram line, twenty of 500 ms on the Modbus
// line) is waited out before the first.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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
constexpr std::chrono::milliseconds MODBUS_DOUBT{20 * 500};
constexpr std::chrono::milliseconds TELEGRAM_DOUBT{30 * 100};

/// The service with what run() would have prepared for the model.
class PolledService : public kx::gateway::FreezerDeviceService {
 public:
  PolledService(const std::string& port, const std::string& directory) : FreezerDeviceService(port) {
    real_time_data.emplace(device.get_serial_number());
    persistence_directory = directory;
  }
};

/// Bare requests and their whole replies on the port the service uses (its line settings, no
/// library), a few rounds before each pass so that the passes and the round trips see the machine
/// alike; each round starts on an empty line.
class BareLine {
 public:
  using Done = std::function<bool(const std::vector<std::uint8_t>&)>;
  BareLine(const std::string& port, std::vector<std::uint8_t> request_bytes, Done reply_done)
      : fd(::open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)),
        request(std::move(request_bytes)),
        done(std::move(reply_done)) {}
  ~BareLine() {
    if (fd >= 0) ::close(fd);
  }
  BareLine(const BareLine&) = delete;
  BareLine& operator=(const BareLine&) = delete;

  /// False when a round goes unanswered (there is then no floor).
  bool rounds(int count) {
    for (int i = 0; i < count; ++i) {
      if (fd < 0) return false;
      ::tcflush(fd, TCIFLUSH);
      const auto start = Clock::now();
      if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return false;
      if (!kx::bench::read_reply(fd, done)) return false;
      total_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      ++answered;
    }
    return true;
  }
  double mean_ms() const { return answered > 0 ? total_ms / answered : 0.0; }

 private:
  int fd;
  std::vector<std::uint8_t> request;
  Done done;
  double total_ms = 0.0;
  int answered = 0;
};

/// Runs the passes, each after a few bare rounds, the first once the line's doubt after its
/// opening has run out; requests() gives (reads, writes) the simulator counted so far.
template <typename Requests>
void run_passes(benchmark::State& state, const std::string& port, BareLine& bare, double read_pause_ms,
                double write_pause_ms, std::chrono::milliseconds doubt, Requests requests) {
  constexpr int BARE_ROUNDS_PER_PASS = 10;
  kx::bench::ensure_broker("freezer_poll_bench");
  double reads = 0.0;
  double writes = 0.0;
  bool answered = true;
  bool in_step = false;
  std::pair<std::size_t, std::size_t> before{0, 0};
  const double pass_ms = kx::bench::mean_pass_ms<PolledService>(
      state, port,
      [&] {
        if (!in_step) {
          std::this_thread::sleep_for(doubt);
          in_step = true;
        }
        answered = bare.rounds(BARE_ROUNDS_PER_PASS) && answered;
        before = requests();
      },
      [&] {
        const auto after = requests();
        reads += static_cast<double>(after.first - before.first);
        writes += static_cast<double>(after.second - before.second);
      });
  if (!answered) {
    state.SkipWithError("a bare request on the simulator's pty went unanswered");
    return;
  }
  const double passes = static_cast<double>(state.iterations());
  reads /= passes;
  writes /= passes;
  const double round_trip = bare.mean_ms();
  const double floor_ms = (reads + writes) * round_trip + reads * read_pause_ms + writes * write_pause_ms;
  state.counters["pass_ms"] = pass_ms;
  state.counters["requests"] = reads + writes;
  state.counters["round_trip_ms"] = round_trip;
  state.counters["floor_ms"] = floor_ms;
  state.counters["ratio"] = floor_ms > 0.0 ? pass_ms / floor_ms : 0.0;
  state.counters["margin_2s_ms"] = 2000.0 - pass_ms;
  state.counters["margin_10s_ms"] = 10000.0 - pass_ms;
}

/// The Modbus passes, the first after this wait (the doubt of the opening to wait out, or none).
void modbus_passes(benchmark::State& state, std::chrono::milliseconds doubt) {
  sim::M127Simulator simulator("FRZ1", "3.4", "FRZ000000001");
  // Read one holding register (4) of slave 1.
  BareLine bare(simulator.path(), {0x01, 0x03, 0x00, 0x04, 0x00, 0x01, 0xC5, 0xCB},
                [](const std::vector<std::uint8_t>& reply) { return reply.size() >= 7; });
  run_passes(state, simulator.path(), bare, MODBUS_READ_PAUSE_MS, MODBUS_WRITE_PAUSE_MS, doubt, [&] {
    std::pair<std::size_t, std::size_t> counted{0, 0};
    for (const auto& frame : simulator.requests()) {
      const bool write = frame.bytes.size() > 1 && frame.bytes[1] == MODBUS_WRITE_MULTIPLE;
      ++(write ? counted.second : counted.first);
    }
    return counted;
  });
}

/// The telegram passes, the first after this wait.
void telegram_passes(benchmark::State& state, std::chrono::milliseconds doubt) {
  using kx::device::freezer::PROTOCOL_TYPE;
  sim::B4874Simulator simulator(PROTOCOL_TYPE::B4874_PLAIN);
  // The temperature reading (address, command, end of telegram); the reply ends with its own CR.
  BareLine bare(simulator.path(), {0x80, 'T', '\r'},
                [](const std::vector<std::uint8_t>& reply) { return !reply.empty() && reply.back() == '\r'; });
  run_passes(state, simulator.path(), bare, 0.0, 0.0, doubt, [&] {
    return std::pair<std::size_t, std::size_t>{simulator.requests().size(), 0};
  });
}

void BM_ModbusPass(benchmark::State& state) { modbus_passes(state, MODBUS_DOUBT); }
void BM_TelegramPass(benchmark::State& state) { telegram_passes(state, TELEGRAM_DOUBT); }
// The first passes after the opening, while the line is still in doubt: few enough to end within
// the doubt.
void BM_ModbusPassInDoubt(benchmark::State& state) { modbus_passes(state, std::chrono::milliseconds(0)); }
void BM_TelegramPassInDoubt(benchmark::State& state) { telegram_passes(state, std::chrono::milliseconds(0)); }

BENCHMARK(BM_ModbusPass)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_TelegramPass)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();
BENCHMARK(BM_ModbusPassInDoubt)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_TelegramPassInDoubt)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
