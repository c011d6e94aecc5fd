// One running pass of the spectrometer service (the time it holds the model's lock) against the
// simulated kinetic spectrometer with temperature control on, two self-tests and one calibration,
// the model built once. The floor is what the instrument's calls themselves cost: the calls the
// simulator counted for the pass times the bare call of the XML-RPC client library, as many made
// right after each pass on a kept-alive connection to the same simulator.
#include <xmlrpcpp/XmlRpcClient.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "device_pass.hpp"
#include "kx/kxdevspectrometer/spectrometer_device_service.hpp"
#include "spectrometer_simulator.hpp"

namespace {

/// The service with what run() would have prepared for the model.
class PolledService : public kx::gateway::SpectrometerDeviceService {
 public:
  PolledService(const std::string& port, const std::string& directory)
      : SpectrometerDeviceService({"127.0.0.1", port}) {
    real_time_data.emplace(device.get_serial_number());
    persistence_directory = directory;
  }
};

/// Bare getSerialNumber calls of the XML-RPC client library on one kept-alive connection.
class BareCalls {
 public:
  explicit BareCalls(unsigned short port) : client("127.0.0.1", port) {}

  /// Makes the calls; adds them and their time to the totals.
  void run(std::size_t count) {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < count; ++i) {
      if (!client.execute("getSerialNumber", none, result) || client.isFault()) {
        throw std::runtime_error("bare call failed");
      }
    }
    total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    calls += count;
  }
  double mean_ms() const { return calls > 0 ? total_ms / static_cast<double>(calls) : 0.0; }

 private:
  XmlRpc::XmlRpcClient client;
  XmlRpc::XmlRpcValue none, result;
  double total_ms = 0.0;
  std::size_t calls = 0;
};

void BM_KineticPass(benchmark::State& state) {
  kx::bench::ensure_broker("spectrometer_pass_bench");
  // Kinetic, temperature control on, self-tests "Optics" and "Lamp", calibration "Wavelength".
  kx::device::spectrometer::sim::SpectrometerSimulator simulator("3463");
  BareCalls bare(simulator.device().port());
  double calls = 0.0;
  std::size_t before = 0;
  const double pass_ms = kx::bench::mean_pass_ms<PolledService>(
      state, std::to_string(simulator.device().port()), [&] { before = simulator.device().calls().size(); },
      [&] {
        const std::size_t made = simulator.device().calls().size() - before;
        calls += static_cast<double>(made);
        // As many bare calls right after the pass, under the same load.
        bare.run(made);
      });
  calls /= static_cast<double>(state.iterations());
  const double bare_ms = bare.mean_ms();
  const double floor_ms = calls * bare_ms;
  state.counters["pass_ms"] = pass_ms;
  state.counters["calls"] = calls;
  state.counters["bare_call_ms"] = bare_ms;
  state.counters["floor_ms"] = floor_ms;
  state.counters["ratio"] = floor_ms > 0.0 ? pass_ms / floor_ms : 0.0;
}

BENCHMARK(BM_KineticPass)->Unit(benchmark::kMillisecond)->Iterations(500)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
