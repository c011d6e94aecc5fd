// Messages per second from one publisher through a local broker (QoS 2) to
//  - the process Connection with 1, 20 or 100 registered filters, exactly one of which matches
//    (the others are a mix of literal and wildcard filters shaped like the system's topics), and
//  - a bare client of the MQTT library with an empty callback, on the same broker in the same run.
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <mqtt/async_client.h>
#include <nlohmann/json.hpp>

#include "kx/gateway/connection.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"

namespace {

constexpr int QOS = 2;
constexpr int MESSAGES_PER_ITERATION = 5000;
constexpr auto RECEIVE_DEADLINE = std::chrono::seconds(60);

kx::testsupport::MosquittoBroker* broker = nullptr;

std::string server() { return "tcp://127.0.0.1:" + std::to_string(broker->port()); }

mqtt::connect_options options() {
  mqtt::connect_options result;
  result.set_keep_alive_interval(30);
  result.set_max_inflight(20);  // the broker's own limit for QoS 2 messages in flight
  return result;
}

// Publishes count messages on topic, keeping the client library's buffer below its limit.
void publish_burst(mqtt::async_client& publisher, const std::string& topic, int count) {
  std::deque<mqtt::delivery_token_ptr> pending;
  for (int i = 0; i < count; ++i) {
    const std::string payload = R"({"n":)" + std::to_string(i) +
                                R"(,"value":21.5,"unit":"degC","quality":"good"})" + "\n";
    pending.push_back(publisher.publish(topic, payload.data(), payload.size(), QOS, false));
    if (pending.size() >= 80) {
      pending.front()->wait();
      pending.pop_front();
    }
  }
  for (auto& token : pending) {
    token->wait();
  }
}

mqtt::async_client& publisher() {
  static mqtt::async_client client(server(), "bench_publisher");
  if (!client.is_connected()) {
    client.connect(options())->wait();
  }
  return client;
}

bool wait_until(const std::atomic<long>& counter, long target) {
  const auto end = std::chrono::steady_clock::now() + RECEIVE_DEADLINE;
  while (counter.load() < target) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

void run_iterations(benchmark::State& state, const std::string& topic, std::atomic<long>& received) {
  auto& source = publisher();
  for (auto _ : state) {
    const long target = received.load() + MESSAGES_PER_ITERATION;
    const auto start = std::chrono::steady_clock::now();
    publish_burst(source, topic, MESSAGES_PER_ITERATION);
    if (!wait_until(received, target)) {
      state.SkipWithError("messages lost");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * MESSAGES_PER_ITERATION);
}

void BM_BareClient(benchmark::State& state) {
  static std::atomic<long> received{0};
  static mqtt::async_client client(server(), "bench_bare");
  if (!client.is_connected()) {
    client.set_message_callback([](mqtt::const_message_ptr) { ++received; });
    client.connect(options())->wait();
    client.subscribe("bench/bare/data", QOS)->wait();
  }
  run_iterations(state, "bench/bare/data", received);
}

// Filters that do not match "bench/conn/data", shaped like the topic tree of the system.
std::string other_filter(int i) {
  switch (i % 5) {
    case 0:
      return "com/korvalune/gateway/devices/dev" + std::to_string(i) + "/cmd";
    case 1:
      return "com/korvalune/gateway/proc/+/status" + std::to_string(i);
    case 2:
      return "com/korvalune/gateway/log/live/+/service" + std::to_string(i);
    case 3:
      return "bench/other" + std::to_string(i) + "/#";
    default:
      return "bench/conn/data" + std::to_string(i) + "/+";
  }
}

void BM_Connection(benchmark::State& state) {
  static std::atomic<long> received{0};
  auto& connection = kx::gateway::Connection::get_instance("bench", broker->settings_file());
  const int filters = static_cast<int>(state.range(0));
  for (int i = 1; i < filters; ++i) {
    connection.add_subscription(other_filter(i), [](const std::string&, const nlohmann::json&) {});
  }
  connection.add_subscription("bench/conn/+",
                              [](const std::string&, const nlohmann::json&) { ++received; });
  run_iterations(state, "bench/conn/data", received);
  connection.remove_subscription("bench/conn/+");
  for (int i = 1; i < filters; ++i) {
    connection.remove_subscription(other_filter(i));
  }
}

BENCHMARK(BM_BareClient)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Connection)->Arg(1)->Arg(20)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BareClient)->Name("BM_BareClient/again")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  kx::testsupport::MosquittoBroker local_broker;
  broker = &local_broker;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
