// Persistence manager throughput, all in one run against one local broker:
//  - changed retained messages per second on a persisted topic (each an atomic file write) against a
//    bare loop of write_file_atomically over the same documents;
//  - repeated payloads (no write) per second against a bare Connection callback.
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <mqtt/async_client.h>

#include "baseline_ratio.hpp"
#include "kx/gateway/connection.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/kxpersistencemanager/persistence_manager.hpp"
#include "kx/gateway/system_path.hpp"
#include "kx/gateway/topics.hpp"
#include "kx/gateway/utils/file.hpp"
#include "kx/gateway/utils/json.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"

namespace {

constexpr int QOS = 2;
constexpr int CHANGED_MESSAGES = 500;
constexpr int REPEATED_MESSAGES = 5000;
constexpr auto RECEIVE_DEADLINE = std::chrono::seconds(120);
const std::string PERSISTED = "com/korvalune/gateway/cloud/registration_state";
const std::string BARE = "bench/bare/data";

kx::testsupport::MosquittoBroker* broker = nullptr;
std::unique_ptr<kx::gateway::PersistenceManager> manager;
// Handled messages, counted by a callback after the manager's on the same filter; with the time of
// the latest one, so that the rate is that of handling, not of the client library's start and end.
struct Counter {
  std::atomic<long> count{0};
  std::atomic<std::chrono::steady_clock::rep> last{0};
  void add() {
    last = std::chrono::steady_clock::now().time_since_epoch().count();
    ++count;
  }
};
Counter persisted_received;
Counter bare_received;

std::string payload(int i) { return R"({"registered":true,"n":)" + std::to_string(i) + "}\n"; }

kx::gateway::Connection& connection() {
  return kx::gateway::Connection::get_instance("", kx::gateway::system_path(kx::gateway::MQTT_CONFIG_PATH));
}

mqtt::async_client& publisher() {
  static mqtt::async_client client("tcp://127.0.0.1:" + std::to_string(broker->port()), "bench_publisher");
  if (!client.is_connected()) {
    mqtt::connect_options options;
    options.set_max_inflight(20);
    client.connect(options)->wait();
  }
  return client;
}

void publish_burst(const std::string& topic, int count, bool changing, bool retained) {
  auto& client = publisher();
  std::deque<mqtt::delivery_token_ptr> pending;
  static int sequence = 0;
  for (int i = 0; i < count; ++i) {
    const std::string text = payload(changing ? ++sequence : 0);
    pending.push_back(client.publish(topic, text.data(), text.size(), QOS, retained));
    if (pending.size() >= 80) {
      pending.front()->wait();
      pending.pop_front();
    }
  }
  for (auto& token : pending) {
    token->wait();
  }
}

bool wait_until(const Counter& counter, long target) {
  const auto end = std::chrono::steady_clock::now() + RECEIVE_DEADLINE;
  while (counter.count.load() < target) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Times the handling of count messages from the first one handled to the last one: one message
// primes the burst and is not counted.
void run(benchmark::State& state, const std::string& topic, Counter& counter, int count, bool changing) {
  for (auto _ : state) {
    long target = counter.count.load() + 1;
    publish_burst(topic, 1, changing, true);
    if (!wait_until(counter, target)) {
      state.SkipWithError("messages lost");
      return;
    }
    const auto first = counter.last.load();
    target += count;
    publish_burst(topic, count, changing, true);
    if (!wait_until(counter, target)) {
      state.SkipWithError("messages lost");
      return;
    }
    const std::chrono::steady_clock::duration handled(counter.last.load() - first);
    state.SetIterationTime(std::chrono::duration<double>(handled).count());
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_ManagerChangedMessages(benchmark::State& state) {
  run(state, PERSISTED, persisted_received, CHANGED_MESSAGES, true);
}

void BM_BareAtomicWrites(benchmark::State& state) {
  const std::string path = broker->root() + "/data/bare.json";
  int sequence = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < CHANGED_MESSAGES; ++i) {
      const nlohmann::json document{{PERSISTED, nlohmann::json::parse(payload(++sequence))}};
      kx::utils::write_file_atomically(path, kx::utils::json::to_string(document, true), 0644);
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * CHANGED_MESSAGES);
}

// The same writes while the broker carries the same message traffic (retained publishes to a topic
// nobody persists): on a journaling file system every fsync also commits what the broker wrote.
void BM_BareAtomicWritesUnderTraffic(benchmark::State& state) {
  std::atomic<bool> stop{false};
  std::thread traffic([&] {
    while (!stop) {
      publish_burst(BARE, 20, true, true);
    }
  });
  BM_BareAtomicWrites(state);
  stop = true;
  traffic.join();
}

void BM_DirectOnMessage(benchmark::State& state) {
  int sequence = 1000000;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < CHANGED_MESSAGES; ++i) {
      manager->on_message(PERSISTED + "/direct", nlohmann::json::parse(payload(++sequence)));
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * CHANGED_MESSAGES);
}

void BM_ManagerRepeatedPayloads(benchmark::State& state) {
  run(state, PERSISTED, persisted_received, REPEATED_MESSAGES, false);
}

void BM_BareConnectionCallback(benchmark::State& state) {
  run(state, BARE, bare_received, REPEATED_MESSAGES, false);
}

BENCHMARK(BM_BareAtomicWrites)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BareAtomicWritesUnderTraffic)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ManagerChangedMessages)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DirectOnMessage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BareConnectionCallback)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ManagerRepeatedPayloads)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  kx::testsupport::MosquittoBroker local_broker;
  broker = &local_broker;
  local_broker.use_as_root();
  std::filesystem::create_directories(local_broker.root() + "/data");
  std::filesystem::create_directories(local_broker.root() + "/etc/korvalune/gateway");
  std::ofstream(local_broker.root() + "/etc/korvalune/gateway/persistence.conf")
      << R"({"persisted_topics":[")" << PERSISTED << "\"]}";
  kx::gateway::MqttLogger::create("persistence_bench");
  manager = std::make_unique<kx::gateway::PersistenceManager>(local_broker.root() + "/data");
  // Registered after the manager's callback on the same filter: counts messages it has handled.
  connection().add_subscription(PERSISTED, [](const std::string&, const nlohmann::json&) { persisted_received.add(); });
  connection().add_subscription(BARE, [](const std::string&, const nlohmann::json&) { bare_received.add(); });
  const int result = kx::bench::run_with_baseline_ratios(
      argc, argv,
      {{"BM_ManagerChangedMessages/iterations:5/manual_time", "BM_BareAtomicWritesUnderTraffic/iterations:5/manual_time", ""},
       {"BM_ManagerRepeatedPayloads/iterations:5/manual_time", "BM_BareConnectionCallback/iterations:5/manual_time", ""}});
  manager.reset();
  return result;
}
