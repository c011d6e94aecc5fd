// Events per second through the device's event store to the cloud topic, counted where a
// subscriber receives them, against a local broker that drops nothing:
//  - MqttEventDAO::add_event of a registered device (number, queue, publish at QoS 2, documents the
//    client refuses kept and sent again), and
//  - EventDAO::add_event plus a bare client's publish of the same document at QoS 2, retried
//    while the client refuses it, and
//  - the same with a fair bare sender: at most 20 in flight, the next document published as
//    soon as one completes (what the client library and the broker allow),
// as delivered events per second over batches of 100 and 200. Same broker, same run.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

#include "baseline_ratio.hpp"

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

// Waits until the subscriber has seen the count of documents since before, or nothing more
// arrives for 5 s; the number seen.
std::int64_t wait_for_arrivals(std::int64_t before, std::int64_t count) {
  std::int64_t seen = arrived.load();
  auto last_change = std::chrono::steady_clock::now();
  while (seen - before < count && std::chrono::steady_clock::now() - last_change < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::int64_t now_seen = arrived.load();
    if (now_seen != seen) {
      seen = now_seen;
      last_change = std::chrono::steady_clock::now();
    }
  }
  return seen - before;
}

// The reference path: the plain store, then the document published by a bare client, retried
// while the client refuses it.
class RawStore : public im::event::EventDAO {
 public:
  RawStore() : EventDAO(std::nullopt, std::nullopt, std::nullopt, std::nullopt) {}
  bool add(const im::event::Event& event) {
    const std::optional<std::int64_t> id = queue_event(event);
    if (!id) {
      return false;
    }
    const std::string payload = kx::gateway::MqttEventDAO::to_device_event(event, *id, "T1").dump() + "\n";
    for (;;) {
      try {
        bare_client().publish("korvalune/events/SER000000001/deviceEvent", payload.data(), payload.size(), 2, false);
        return true;
      } catch (const mqtt::exception&) {
        std::this_thread::yield();
      }
    }
  }
};

// The plain store, then the document published by a bare client that keeps at most 20 in flight
// and publishes the next as soon as one completes; each publish wakes the library's send thread.
class FairStore : public im::event::EventDAO, public virtual mqtt::iaction_listener {
 public:
  static constexpr int IN_FLIGHT = 20;

  FairStore() : EventDAO(std::nullopt, std::nullopt, std::nullopt, std::nullopt) {}
  ~FairStore() override {
    std::unique_lock<std::mutex> lock(mutex);
    completed.wait_for(lock, std::chrono::seconds(10), [this] { return in_flight == 0; });
  }
  bool add(const im::event::Event& event) {
    const std::optional<std::int64_t> id = queue_event(event);
    if (!id) {
      return false;
    }
    const std::string payload = kx::gateway::MqttEventDAO::to_device_event(event, *id, "T1").dump() + "\n";
    {
      std::unique_lock<std::mutex> lock(mutex);
      completed.wait(lock, [this] { return in_flight < IN_FLIGHT; });
      ++in_flight;
    }
    bare_client().publish(mqtt::make_message("korvalune/events/SER000000001/deviceEvent", payload, 2, false), nullptr,
                          *this);
    return true;
  }

 private:
  void on_success(const mqtt::token&) override { done(); }
  void on_failure(const mqtt::token&) override { done(); }
  void done() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      --in_flight;
    }
    completed.notify_all();
  }

  std::mutex mutex;
  std::condition_variable completed;
  int in_flight = 0;
};

// Each iteration adds a batch (a refused event is retried until the store takes it) and waits
// until the subscriber has received it: items per second are delivered events per second.
template <typename Add>
void delivered(benchmark::State& state, Add&& add) {
  const std::int64_t batch = state.range(0);
  const im::event::Event event = sample_event();
  std::int64_t refused = 0;
  std::int64_t received = 0;
  std::int64_t lost = 0;
  for (auto _ : state) {
    const std::int64_t before = arrived.load();
    for (std::int64_t i = 0; i < batch; ++i) {
      while (!add(event)) {
        ++refused;
        std::this_thread::yield();
      }
    }
    const std::int64_t seen = wait_for_arrivals(before, batch);
    received += seen;
    lost += batch - seen;
  }
  state.SetItemsProcessed(received);
  state.counters["store_refusals"] = static_cast<double>(refused);
  state.counters["lost"] = static_cast<double>(lost);
}

void BM_MqttEventDAO_Delivered(benchmark::State& state) {
  kx::gateway::MqttEventDAO store(std::nullopt, std::nullopt, std::nullopt, std::nullopt, registered_information());
  delivered(state, [&](const im::event::Event& event) { return store.add_event(event); });
}

void BM_RawStoreAndPublish_Delivered(benchmark::State& state) {
  RawStore store;
  delivered(state, [&](const im::event::Event& event) { return store.add(event); });
}

void BM_RawStoreAndFairPublish_Delivered(benchmark::State& state) {
  FairStore store;
  delivered(state, [&](const im::event::Event& event) { return store.add(event); });
}

BENCHMARK(BM_MqttEventDAO_Delivered)->UseRealTime()->Iterations(5)->Arg(100)->Arg(200);
BENCHMARK(BM_RawStoreAndPublish_Delivered)->UseRealTime()->Iterations(5)->Arg(100)->Arg(200);
BENCHMARK(BM_RawStoreAndFairPublish_Delivered)->UseRealTime()->Iterations(5)->Arg(100)->Arg(200);

}  // namespace

int main(int argc, char** argv) {
  // Queue limits lifted: the broker drops nothing, so the subscriber sees every delivered event.
  kx::testsupport::MosquittoBroker local_broker(30, "max_queued_messages 0\nmax_queued_bytes 0\nmax_inflight_messages 0\n");
  broker = &local_broker;
  local_broker.use_as_root();
  kx::gateway::Connection::get_instance("device_event_bench", local_broker.settings_file());
  counting_subscriber();
  std::vector<kx::bench::BaselinePair> pairs;
  for (const std::string batch : {"100", "200"}) {
    pairs.push_back({"BM_MqttEventDAO_Delivered/" + batch + "/iterations:5/real_time",
                     "BM_RawStoreAndFairPublish_Delivered/" + batch + "/iterations:5/real_time", "items_per_second"});
  }
  return kx::bench::run_with_baseline_ratios(argc, argv, std::move(pairs));
}
