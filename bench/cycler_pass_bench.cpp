// One running pass of the cycler service (the time it holds the model's lock) against the cycler
// simulator, for a master of two blocks and for two cyclers of two blocks each, the model built
// once. The floor is what the calls themselves cost: the calls the simulator counted for the pass
// times one bare blocking call (getSerialNumber) on the service's own connection, measured in the
// same run.
#include <chrono>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "cycler_simulator.hpp"
#include "device_pass.hpp"
#include "kx/kxdevcycler/cycler_device_service.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace cycler = kx::device::cycler;

constexpr int BARE_CALLS = 100;

/// The service with what run() would have prepared for the model; the last one built times its
/// bare calls.
class PolledService : public kx::gateway::CyclerDeviceService {
 public:
  PolledService(const std::string& port, const std::string& directory)
      : CyclerDeviceService({"127.0.0.1", port}) {
    real_time_data.emplace(device.get_serial_number());
    persistence_directory = directory;
    current = this;
  }
  ~PolledService() override { current = nullptr; }

  /// Mean time of one bare getSerialNumber on the service's connection, in milliseconds.
  double bare_call_ms() {
    const XmlRpc::XmlRpcValue none;
    const auto start = Clock::now();
    for (int i = 0; i < BARE_CALLS; ++i) {
      benchmark::DoNotOptimize(device.execute("getSerialNumber", XmlRpc::XmlRpcValue::TypeString, none));
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / BARE_CALLS;
  }

  static inline PolledService* current = nullptr;
};

void run_passes(benchmark::State& state, const cycler::CyclerList& cyclers) {
  kx::bench::ensure_broker("cycler_pass_bench");
  cycler::sim::CyclerSimulator simulator(cyclers);
  simulator.device().set("getUserDefinedName", XmlRpc::XmlRpcValue("Lab A"));
  std::size_t before = 0;
  double calls = 0.0;
  double bare_ms = 0.0;
  const double pass_ms = kx::bench::mean_pass_ms<PolledService>(
      state, std::to_string(simulator.device().port()), [&] { before = simulator.device().calls().size(); },
      [&] {
        calls += static_cast<double>(simulator.device().calls().size() - before);
        bare_ms += PolledService::current->bare_call_ms();
      });
  const double passes = static_cast<double>(state.iterations());
  calls /= passes;
  bare_ms /= passes;
  const double floor_ms = calls * bare_ms;
  state.counters["calls"] = calls;
  state.counters["pass_ms"] = pass_ms;
  state.counters["bare_call_ms"] = bare_ms;
  state.counters["floor_ms"] = floor_ms;
  state.counters["ratio"] = floor_ms > 0.0 ? pass_ms / floor_ms : 0.0;
  state.counters["margin_1s_ms"] = 1000.0 - pass_ms;
}

void BM_MasterOfTwoBlocks(benchmark::State& state) { run_passes(state, {{"CYC000000001", {0, 1}}}); }

void BM_TwoCyclersOfTwoBlocks(benchmark::State& state) {
  run_passes(state, {{"CYC000000001", {0, 1}}, {"CYC000000002", {0, 1}}});
}

BENCHMARK(BM_MasterOfTwoBlocks)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_TwoCyclersOfTwoBlocks)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
