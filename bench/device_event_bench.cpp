// Events per second through the device's event store to the cloud topic, against a local broker:
//  - MqttEventDAO::add_event of a registered device (number, queue, publish at QoS 2), and
//  - EventDAO::add_event plus a bare client's publish of the same document at QoS 2,
// each sustained (a refused event is retried until the store takes it) and as a burst from an
// empty queue up to the first refusal. Same broker, same run.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <mqtt/async_client.h>
#include <nlohmann/json.hpp>

#include "kx/gateway/connection.hpp"
#include "kx/gateway/device_events.hpp"
#include "kx/gateway/device_information.hpp"
#include "kx/gateway/mqtt_event_dao.hpp"
#include "kx/information_model/event/event_dao.hpp"
#include "kx/information_model/pattern/pattern_type.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"

namespace {

namespace im = kx::information_model;
using kx::gateway::DeviceEvents;

kx::testsupport::MosquittoBroker* broker = nullptr;

std::shared_ptr<kx::gateway::DeviceInformation> registered_information() {
  auto information = std::make_shared<kx::gateway::DeviceInformation>("SER000000001");
  information->set_tenant_id("T1");
  information->set_registered(true);
  return information;
}

im::event::Event sample_event() {
  const im::AbsolutePath source(im::Identity("SER000000001"), im::pattern_type::SYSTEM, im::Path("Devices/SER000000001"));
  return DeviceEvents::create_event(nullptr, DeviceEvents::EventType::CONNECTED, source);
}

mqtt::async_client& bare_client() {
  // The client library's defaults and the process connection's in-flight limit, as Connection has.
  static mqtt::async_client client("tcp://127.0.0.1:" + std::to_string(broker->port()), "bench_bare_events");
  if (!client.is_connected()) {
    mqtt::connect_options options;
    options.set_clean_session(true);
    options.set_max_inflight(20);
    client.connect(options)->wait();
  }
  return client;
}

// Counts the documents that reach the broker's subscribers.
std::atomic<std::int64_t> arrived{0};

mqtt::async_client& counting_subscriber() {
  static mqtt::async_client client("tcp://127.0.0.1:" + std::to_string(broker->port()), "bench_event_counter");
  if (!client.is_connected()) {
    client.set_message_callback([](mqtt::const_message_ptr) { ++arrived; });
    mqtt::connect_options options;
    options.set_clean_session(true);
    client.connect(options)->wait();
    client.subscribe("korvalune/events/#", 2)->wait();
  }
  return client;
}

// The share of the added events whose document arrived, waiting up to 10 s for stragglers.
double delivered_share(std::int64_t before, std::int64_t added) {
  std::int64_t seen = -1;
  for (int i = 0; i < 100 && arrived.load() - before < added; ++i) {
    if (arrived.load() == seen && i > 10) {
      break;
    }
    seen = arrived.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return added == 0 ? 0.0 : static_cast<double>(arrived.load() - before) / static_cast<double>(added);
}

// The reference path: the plain store, then the document published by a bare client.
class RawStore : public im::event::EventDAO {
 public:
  RawStore() : EventDAO(std::nullopt, std::nullopt, std::nullopt, std::nullopt) {}
  bool add(const im::event::Event& event) {
    const std::optional<std::int64_t> id = queue_event(event);
    const std::string payload =
        kx::gateway::MqttEventDAO::to_device_event(event, id.value_or(0), "T1").dump() + "\n";
    try {
      bare_client().publish("korvalune/events/SER000000001/deviceEvent", payload.data(), payload.size(), 2, false);
    } catch (const mqtt::exception&) {
    }
    return id.has_value();
  }
};

template <typename Add>
void sustained(benchmark::State& state, Add&& add) {
  const im::event::Event event = sample_event();
  std::int64_t refused = 0;
  const std::int64_t before = arrived.load();
  for (auto _ : state) {
    while (!add(event)) {
      ++refused;
      std::this_thread::yield();
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["refusals"] = static_cast<double>(refused);
  state.counters["delivered"] = delivered_share(before, static_cast<std::int64_t>(state.iterations()));
}

template <typename Add>
void burst(benchmark::State& state, Add&& add) {
  const im::event::Event event = sample_event();
  std::int64_t accepted = 0;
  const std::int64_t before = arrived.load();
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the queue drains
    state.ResumeTiming();
    while (add(event)) {
      ++accepted;
    }
  }
  state.SetItemsProcessed(accepted);
  // Refused events are published too: one per burst.
  state.counters["delivered"] = delivered_share(before, accepted + static_cast<std::int64_t>(state.iterations()));
  state.counters["accepted_per_burst"] = static_cast<double>(accepted) / static_cast<double>(state.iterations());
}

void BM_MqttEventDAO_Sustained(benchmark::State& state) {
  kx::gateway::MqttEventDAO store(std::nullopt, std::nullopt, std::nullopt, std::nullopt, registered_information());
  sustained(state, [&](const im::event::Event& event) { return store.add_event(event); });
}

void BM_RawStoreAndPublish_Sustained(benchmark::State& state) {
  RawStore store;
  sustained(state, [&](const im::event::Event& event) { return store.add(event); });
}

void BM_MqttEventDAO_Burst(benchmark::State& state) {
  kx::gateway::MqttEventDAO store(std::nullopt, std::nullopt, std::nullopt, std::nullopt, registered_information());
  burst(state, [&](const im::event::Event& event) { return store.add_event(event); });
}

void BM_RawStoreAndPublish_Burst(benchmark::State& state) {
  RawStore store;
  burst(state, [&](const im::event::Event& event) { return store.add(event); });
}

BENCHMARK(BM_MqttEventDAO_Sustained)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RawStoreAndPublish_Sustained)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_MqttEventDAO_Burst)->UseRealTime()->Iterations(20);
BENCHMARK(BM_RawStoreAndPublish_Burst)->UseRealTime()->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  kx::testsupport::MosquittoBroker local_broker;
  broker = &local_broker;
  local_broker.use_as_root();
  kx::gateway::Connection::get_instance("device_event_bench", local_broker.settings_file());
  counting_subscriber();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
