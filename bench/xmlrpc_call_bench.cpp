// get_serial_number of the cycler client (the timed call with its reply bounds and type check)
// against the XML-RPC client library's own blocking execute, both on one kept-alive connection
// to the same simulated master in the same run. Compare items_per_second of the two.
#include <xmlrpcpp/XmlRpcClient.h>

#include <stdexcept>

#include <benchmark/benchmark.h>

#include "cycler_simulator.hpp"
#include "kx/device/cycler/cycler_device.hpp"

namespace {

kx::device::cycler::sim::CyclerSimulator& simulator() {
  static kx::device::cycler::sim::CyclerSimulator master;
  return master;
}

void BM_TimedCall(benchmark::State& state) {
  kx::device::cycler::CyclerDevice cycler("127.0.0.1", simulator().device().port());
  for (auto _ : state) benchmark::DoNotOptimize(cycler.get_serial_number());
  state.SetItemsProcessed(state.iterations());
}

void BM_BareExecute(benchmark::State& state) {
  XmlRpc::XmlRpcClient client("127.0.0.1", simulator().device().port());
  XmlRpc::XmlRpcValue none, result;
  for (auto _ : state) {
    if (!client.execute("getSerialNumber", none, result) || client.isFault()) throw std::runtime_error("call failed");
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_BareExecute)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_TimedCall)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_BareExecute)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_TimedCall)->MinTime(2.0)->UseRealTime();
BENCHMARK_MAIN();
