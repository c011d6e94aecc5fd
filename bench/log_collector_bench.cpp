// Records per second through Logger::handle_log_record (record check, line forming, the rotating
// file sink with one write per record, rotation every 102400 bytes) against fwrite plus fflush of
// the same lines into one plain file, in the same run. Both write into a fresh temporary root.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "kx/kxlogger/log_line.hpp"
#include "kx/kxlogger/logger.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/temp_dir.hpp"

namespace {

constexpr int RECORDS = 1000;

kx::gateway::Logger* collector = nullptr;
kx::testsupport::TempDir* plain_dir = nullptr;

// Records of about 150 bytes as the services send them.
const std::vector<nlohmann::json>& records() {
  static const std::vector<nlohmann::json> all = [] {
    std::vector<nlohmann::json> result;
    for (int n = 0; n < RECORDS; ++n) {
      result.push_back({{"message", "measured value " + std::to_string(n) +
                                        " of device centrifuge_192.0.2.10 within limits, state idle"},
                        {"origin", "centrifuge_192.0.2.10"},
                        {"severity", n % 10 == 0 ? "warning" : "info"},
                        {"timestamp", "2024-01-01 00:00:00.000"}});
    }
    return result;
  }();
  return all;
}

const std::vector<std::string>& lines() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> result;
    for (const auto& record : records()) {
      result.push_back(kx::gateway::check_log_record(record).line + "\n");
    }
    return result;
  }();
  return all;
}

void BM_HandleLogRecord(benchmark::State& state) {
  const std::string topic = "com/korvalune/gateway/log/live/info/centrifuge_192.0.2.10";
  for (auto _ : state) {
    for (const auto& record : records()) {
      collector->handle_log_record(topic, record);
    }
  }
  state.SetItemsProcessed(state.iterations() * RECORDS);
}

void BM_FwriteFflush(benchmark::State& state) {
  FILE* file = std::fopen(plain_dir->file("plain.log").c_str(), "a");
  for (auto _ : state) {
    for (const auto& line : lines()) {
      std::fwrite(line.data(), 1, line.size(), file);
      std::fflush(file);
    }
  }
  std::fclose(file);
  state.SetItemsProcessed(state.iterations() * RECORDS);
}

BENCHMARK(BM_FwriteFflush)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HandleLogRecord)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FwriteFflush)->Name("BM_FwriteFflush/again")->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  kx::testsupport::MosquittoBroker broker;
  broker.use_as_root();
  kx::testsupport::TempDir plain;
  plain_dir = &plain;
  kx::gateway::MqttLogger::create(std::string(kx::gateway::LOGGER_SERVICE_ID));
  {
    kx::gateway::Logger logger;
    collector = &logger;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  return 0;
}
