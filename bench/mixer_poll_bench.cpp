// One polling pass of the mixer service (the time it holds the model's lock) against the mixer
// simulator on the fake bus's HID socket, model 9608 with block and lid on and a programme
// running, the model built once: on a link in step, and on one just opened, in doubt (every reply
// then waits the link's window for a second one of its command). The floor is what the link
// itself costs: the command exchanges the simulator counted for the pass times the bare exchange
// of the library (command 1 alone) on the same link, in the same state, measured between passes.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "device_pass.hpp"
#include "kx/device/mixer/mixer_command.hpp"
#include "kx/kxdevmixer/mixer_device_service.hpp"
#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/fake_usb_bus.hpp"
#include "kx/testsupport/temp_dir.hpp"
#include "kx/testsupport/wait.hpp"

namespace {

using Clock = std::chrono::steady_clock;

/// The link is in doubt for this long after its opening (its bound of time-outs at the service's
/// exchange time-out), unless a late reply was seen, which the simulator never sends.
constexpr auto DOUBT = kx::device::mixer::CMixerUSBCommunicationService::DOUBT_TIMEOUTS *
                       kx::device::mixer::CMixerDevice::DEFAULT_EXCHANGE_TIMEOUT;
/// Opened this long ago, the link is in step again.
constexpr auto PAST_THE_DOUBT = DOUBT + std::chrono::seconds(1);

/// The service with what run() would have prepared for the model; bus_dir holds the fake bus.
class PolledMixerService : public kx::gateway::MixerDeviceService {
 public:
  PolledMixerService(const std::string& bus_dir, const std::string& directory)
      : MixerDeviceService({"1", "5"}, std::make_shared<kx::gateway::test::FakeUsbBus>(bus_dir)) {
    real_time_data.emplace(mixer.getSerial());
    persistence_directory = directory;
  }
  /// Times that many of the library's exchanges of command 1 on the service's link.
  void measure_bare(int count) {
    for (int i = 0; i < count; ++i) {
      const auto start = Clock::now();
      (void)mixer.getVersion();
      bare_rounds.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }
  /// The median of the timed exchanges in milliseconds: a loaded machine's scheduling delays stay
  /// out.
  double bare_exchange_ms() {
    if (bare_rounds.empty()) return 0.0;
    std::nth_element(bare_rounds.begin(), bare_rounds.begin() + static_cast<long>(bare_rounds.size() / 2),
                     bare_rounds.end());
    return bare_rounds[bare_rounds.size() / 2];
  }

 private:
  std::vector<double> bare_rounds;
};

/// Command messages in the simulator's wire log, once it has written what it received.
std::size_t exchanges_in(const std::string& wire) {
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  std::size_t count = 0;
  std::istringstream lines(kx::testsupport::read_file(wire));
  for (std::string line; std::getline(lines, line);) {
    count += line.rfind("exchange ", 0) == 0 ? 1 : 0;
  }
  return count;
}

/// in_step: the passes begin once the link's doubt after its opening is over; otherwise they all
/// end within it.
void run_passes(benchmark::State& state, bool in_step) {
  kx::bench::ensure_broker("mixer_poll_bench");
  kx::testsupport::TempDir files;
  files.write("devices.json", R"([{"bus":1,"address":5,"ports":[1],"vendor":1155,"product":22352,"hid":"mixer.sock"}])");
  const std::string control = files.file("control");
  const std::string wire = files.file("wire");
  ::mkfifo(control.c_str(), 0600);
  kx::testsupport::ChildProcess simulator({KXSIM_MIXER, "--socket", files.file("mixer.sock"), "--control", control,
                                           "--wire", wire, "--serial", "9608XY1234", "--fw", "3.5.0.0"});
  if (!kx::testsupport::wait_for([&] { return simulator.output().find("READY") != std::string::npos; })) {
    state.SkipWithError("simulator not ready");
    return;
  }
  // Block, lid and a running programme of three steps whose parameters are all shown.
  const std::vector<std::string> lines = {
      "set 59 u16@4 3000", "set 151 u16@4 1", "set name block B1", "set 152 u16@4 1", "set name lid L7",
      "set 322 u8@4 1", "set 128 u16@4 1", "set 122 f32@4 37.0", "set 58 f32@4 4.0", "set 57 f32@4 99.0",
      "set 35 u16@4 2", "set 317 u32@5 180000", "set name programme Mix1", "set 13 u16@4 1", "set 314 u16@4 3",
      "set 24 u16@4 1", "set 359 u8@8 1", "set 359 u8@9 1", "set 359 u8@11 1"};
  {
    std::ofstream fifo(control);
    for (const auto& line : lines) {
      fifo << line << '\n';
    }
  }
  if (!kx::testsupport::wait_for([&] {
        return kx::testsupport::read_file(wire).find("control " + lines.back() + "\n") != std::string::npos;
      })) {
    state.SkipWithError("simulator did not take the settings");
    return;
  }

  double counted = 0.0;
  std::size_t before = 0;
  bool first = true;
  double bare_ms = 0.0;
  // Not later than the link's opening.
  const auto opened = Clock::now();
  const double pass_ms = kx::bench::mean_pass_ms<PolledMixerService>(
      state, files.path(),
      [&] {
        if (in_step && first) std::this_thread::sleep_for(PAST_THE_DOUBT);
        first = false;
        before = exchanges_in(wire);
      },
      [&](PolledMixerService& service) {
        counted += static_cast<double>(exchanges_in(wire) - before);
        // The bare exchange right after each pass, on the same link in the same state.
        service.measure_bare(10);
        bare_ms = service.bare_exchange_ms();
      });
  if (!in_step && Clock::now() - opened >= DOUBT) {
    state.SkipWithError("the passes outlasted the link's doubt");
    return;
  }
  const double exchanges = counted / static_cast<double>(state.iterations());
  const double floor_ms = exchanges * bare_ms;
  state.counters["pass_ms"] = pass_ms;
  state.counters["exchanges"] = exchanges;
  state.counters["bare_exchange_ms"] = bare_ms;
  state.counters["floor_ms"] = floor_ms;
  state.counters["ratio"] = floor_ms > 0.0 ? pass_ms / floor_ms : 0.0;
  state.counters["margin_1s_ms"] = 1000.0 - pass_ms;
}

void BM_MixerPass(benchmark::State& state) { run_passes(state, true); }
void BM_MixerPassJustOpened(benchmark::State& state) { run_passes(state, false); }

BENCHMARK(BM_MixerPass)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
// Few enough passes to end within the doubt.
BENCHMARK(BM_MixerPassJustOpened)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
