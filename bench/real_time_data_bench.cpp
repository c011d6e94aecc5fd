// Telemetry and persistence of a device service against a local broker and a real directory:
//  - RealTimeData::publish with N = 1, 10 and 100 due entries (one realtimeData document per
//    call, carrying all N values) against a bare client publishing the same pre-built document at
//    QoS 2. Both sides wait for the broker's acknowledgements of every window of WINDOW
//    publications (the connections allow 20 in flight), so both count only delivered documents;
//    the bare side counts only publications its client accepted ("refused" reports the others);
//  - one persisted variable write (listener, serialise, atomic file write with sync) against a
//    bare SerializationHandler::write_file_atomically of the same document.
// Same broker, same run.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <mqtt/async_client.h>
#include <nlohmann/json.hpp>

#include "kx/gateway/connection.hpp"
#include "kx/gateway/device_service.hpp"
#include "kx/gateway/real_time_data.hpp"
#include "kx/information_model/pattern/component/devices.hpp"
#include "kx/information_model/pattern/component/location.hpp"
#include "kx/information_model/pattern/component/physical_location.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"

namespace {

namespace im = kx::information_model;
using kx::gateway::RealTimeData;
using kx::gateway::RealTimeValue;

kx::testsupport::MosquittoBroker* broker = nullptr;

// Publications between two waits for the acknowledgements.
constexpr int WINDOW = 20;

void wait_for_deliveries(mqtt::async_client& client) {
  for (const auto& token : client.get_pending_delivery_tokens()) {
    if (token) {
      token->wait_for(std::chrono::seconds(10));
    }
  }
}

mqtt::async_client& bare_client() {
  static mqtt::async_client client("tcp://127.0.0.1:" + std::to_string(broker->port()), "bench_bare_telemetry");
  if (!client.is_connected()) {
    mqtt::connect_options options;
    options.set_clean_session(true);
    options.set_max_inflight(20);
    client.connect(options)->wait();
  }
  return client;
}

std::unique_ptr<RealTimeData> make_data(int entries) {
  auto made = std::make_unique<RealTimeData>("SER000000001");
  RealTimeData& data = *made;
  data.set_tenant_id("T1");
  for (int i = 0; i < entries; ++i) {
    const std::string id = "t" + std::to_string(1000 + i);
    data.add(id, "Temperature " + std::to_string(i), kx::gateway::ValueType::FLOAT, std::string("°C"), 1);
    data.entries.at(id).value = RealTimeValue(21.5);
  }
  data.publish(true);  // the descriptions go out once
  return made;
}

void BM_RealTimeDataPublish(benchmark::State& state) {
  const std::unique_ptr<RealTimeData> made = make_data(static_cast<int>(state.range(0)));
  RealTimeData& data = *made;
  kx::gateway::Connection& connection = kx::gateway::Connection::get_instance("", "");
  connection.flush();
  // Two values of the same text length as the bare document's 21.5: the same bytes per document.
  double value = 21.5;
  int in_window = 0;
  for (auto _ : state) {
    value = value == 21.5 ? 22.5 : 21.5;
    for (auto& [id, entry] : data.entries) {
      (void)id;
      entry.value = RealTimeValue(value);
      entry.value_changed = true;
    }
    data.publish(false);
    if (++in_window == WINDOW) {
      connection.flush();
      in_window = 0;
    }
  }
  connection.flush();
  state.SetItemsProcessed(state.iterations());
}

void BM_BarePublish(benchmark::State& state) {
  const std::unique_ptr<RealTimeData> made = make_data(static_cast<int>(state.range(0)));
  RealTimeData& data = *made;
  for (auto& [id, entry] : data.entries) {
    (void)id;
    entry.value_changed = true;
  }
  const std::string payload = data.collect_values(true)->dump() + "\n";
  const std::string topic = data.values_topic();
  mqtt::async_client& client = bare_client();
  wait_for_deliveries(client);
  std::int64_t accepted = 0;
  std::int64_t refused = 0;
  int in_window = 0;
  for (auto _ : state) {
    try {
      client.publish(topic, payload.data(), payload.size(), 2, false);
      ++accepted;
    } catch (const mqtt::exception&) {
      ++refused;
    }
    if (++in_window == WINDOW) {
      wait_for_deliveries(client);
      in_window = 0;
    }
  }
  wait_for_deliveries(client);
  state.SetItemsProcessed(accepted);
  state.counters["refused"] = static_cast<double>(refused);
  state.counters["bytes"] = static_cast<double>(payload.size());
}

class BenchService : public kx::gateway::DeviceService {
 public:
  BenchService()
      : DeviceService("bench_device", {}, std::chrono::seconds(15), std::chrono::seconds(1), std::chrono::seconds(1),
                      false) {
    init(get_device_info());
    std::filesystem::create_directories(persistence_directory);
  }
  DeviceInfo get_device_info() override {
    return {"fake", "FK1", "Fake", "SER000000001", std::string("bench"), std::nullopt};
  }
  kx::gateway::DeviceInformation get_device_information() override {
    return kx::gateway::DeviceInformation("SER000000001");
  }
  std::string file() const { return (persistence_directory / "im_data.json").string(); }
  const im::serialization::SerializationHandler& document() const { return serializer; }
};

struct PersistedModel {
  PersistedModel() : system("unknown/SER000000001", "", "SER000000001", "") {
    auto devices = system.get_devices().get_or_create();
    auto device = devices.put_device(im::Name("SER000000001"),
                                     im::pattern::component::Device("SER000000001", "FK1", "SER000000001"), 1073741823);
    device.get_name().get_or_create();
    service.activate_location_persistence(system);
    room = &device.get_location().get_physical_location().get_room().get_variable();
  }
  BenchService service;
  im::pattern::System system;
  im::Variable* room = nullptr;
};

void BM_PersistedVariableWrite(benchmark::State& state) {
  PersistedModel model;
  int i = 0;
  for (auto _ : state) {
    model.room->set_value(im::Value("Room " + std::to_string(++i)), im::CALLBACK_RESTRAIN::ALL, false);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BareAtomicWrite(benchmark::State& state) {
  PersistedModel model;
  model.room->set_value(im::Value("Room 1"), im::CALLBACK_RESTRAIN::ALL, false);
  for (auto _ : state) {
    model.service.document().write_file_atomically(model.service.file());
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RealTimeDataPublish)->Arg(1)->Arg(10)->Arg(100)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BarePublish)->Arg(1)->Arg(10)->Arg(100)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PersistedVariableWrite)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BareAtomicWrite)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  // Without delayed small acknowledgements, so that the windows measure the work, not a TCP timer.
  kx::testsupport::MosquittoBroker local_broker(30, "set_tcp_nodelay true\n");
  broker = &local_broker;
  local_broker.use_as_root();
  kx::gateway::Connection::get_instance("real_time_data_bench", local_broker.settings_file());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
