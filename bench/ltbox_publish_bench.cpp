// Log records of about 200 bytes published at QoS 1 until a subscriber has received all of them:
//  - through the lightweight client (publish_json on one MqttConnection), and
//  - through a bare asynchronous client of the MQTT C library with 100 messages in flight,
// on the same broker in the same run.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <MQTTAsync.h>
#include <benchmark/benchmark.h>

#include "kx/testsupport/mosquitto_broker.hpp"
#include "kxltbox/connection.hpp"
#include "kxltbox/connection/mqtt_connection.hpp"
#include "kxltbox/logging.hpp"

namespace {

constexpr int MESSAGES_PER_ITERATION = 5000;
constexpr int IN_FLIGHT = 100;
// This bounds how long one iteration waits for its messages to arrive before it is reported as
// lost.
constexpr auto RECEIVE_DEADLINE = std::chrono::seconds(60);
const std::string TOPIC = "com/korvalune/gateway/log/live/info/bench";

kx::testsupport::MosquittoBroker* broker = nullptr;
// Counts every message the subscriber has received, across both benchmarks. It is never reset, so
// each iteration's target is set relative to its current value.
std::atomic<long> received{0};

std::string server() { return "tcp://127.0.0.1:" + std::to_string(broker->port()); }

// A record whose JSON text is 200 bytes.
kxltbox::logging::LogRecord record() {
  kxltbox::logging::LogRecord result{"", "bench", "info", "2023-11-14 22:13:20.123"};
  const std::size_t base = nlohmann::ordered_json(result).dump().size();
  // The message length is chosen so that the whole JSON text comes to 200 bytes. If the record
  // with an empty message dumps to 120 bytes, the message gets 80 'm' characters, and each 'm'
  // adds exactly one byte. This requires the base size to stay below 200.
  result.message.assign(200 - base, 'm');
  return result;
}

int on_message(void*, char* topic, int, MQTTAsync_message* message) {
  ++received;
  MQTTAsync_freeMessage(&message);
  MQTTAsync_free(topic);
  // Returning 1 tells the MQTT library that the message has been handled, which fits with it
  // having just been freed here.
  return 1;
}

std::atomic<bool> step_done{false};
// One shared flag serves every connect and subscribe step, so only one such step may be pending at
// a time.
void on_step(void*, MQTTAsync_successData*) { step_done = true; }

void wait_step() {
  // exchange(false) both observes the flag and clears it, so the next step starts from false.
  while (!step_done.exchange(false)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

MQTTAsync make_client(const char* id, bool subscriber) {
  MQTTAsync client = nullptr;
  MQTTAsync_create(&client, server().c_str(), id, MQTTCLIENT_PERSISTENCE_NONE, nullptr);
  if (subscriber) {
    // Callbacks are set before connecting, as the library requires. Only the subscriber gets a
    // message-arrived handler.
    MQTTAsync_setCallbacks(client, nullptr, nullptr, on_message, nullptr);
  }
  MQTTAsync_connectOptions options = MQTTAsync_connectOptions_initializer;
  options.keepAliveInterval = 30;
  options.cleansession = 1;
  // Lets the library keep up to IN_FLIGHT QoS 1 publishes unacknowledged on the bare client.
  options.maxInflight = IN_FLIGHT;
  options.onSuccess = on_step;
  MQTTAsync_connect(client, &options);
  wait_step();
  return client;
}

MQTTAsync subscriber() {
  // Created and subscribed at QoS 1 once, on first use, and shared by both benchmarks, so both
  // count into the same received counter.
  static MQTTAsync client = [] {
    MQTTAsync created = make_client("bench_subscriber", true);
    MQTTAsync_responseOptions options = MQTTAsync_responseOptions_initializer;
    options.onSuccess = on_step;
    MQTTAsync_subscribe(created, TOPIC.c_str(), 1, &options);
    wait_step();
    return created;
  }();
  return client;
}

bool wait_until(long target) {
  const auto end = std::chrono::steady_clock::now() + RECEIVE_DEADLINE;
  // Polls every 200 µs. It returns false only once the deadline has passed with fewer than target
  // messages received.
  while (received.load() < target) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

void BM_LtboxPublishJson(benchmark::State& state) {
  subscriber();
  const kxltbox::connection::MqttClientHandle handle =
      kxltbox::connection::mqtt_connection::MqttConnection::create("bench_ltbox");
  const kxltbox::logging::LogRecord message = record();
  for (auto _ : state) {
    const long target = received.load() + MESSAGES_PER_ITERATION;
    for (int i = 0; i < MESSAGES_PER_ITERATION; ++i) {
      if (!kxltbox::connection::publish_json(handle, TOPIC, false, message)) {
        state.SkipWithError("publish failed");
        return;
      }
    }
    if (!wait_until(target)) {
      state.SkipWithError("messages lost");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * MESSAGES_PER_ITERATION);
}
BENCHMARK(BM_LtboxPublishJson)->Unit(benchmark::kMillisecond)->UseRealTime();

std::atomic<int> outstanding{0};
// Both delivery and failure free a slot, so the in-flight count cannot stay stuck after a failed
// send.
void on_delivered(void*, MQTTAsync_successData*) { --outstanding; }
void on_failed(void*, MQTTAsync_failureData*) { --outstanding; }

void BM_BareAsyncClientQos1(benchmark::State& state) {
  subscriber();
  static MQTTAsync client = make_client("bench_bare", false);
  const std::string payload = nlohmann::ordered_json(record()).dump();
  for (auto _ : state) {
    const long target = received.load() + MESSAGES_PER_ITERATION;
    for (int i = 0; i < MESSAGES_PER_ITERATION; ++i) {
      // Yields until a slot is free, which holds the number of unacknowledged publishes at
      // IN_FLIGHT or fewer.
      while (outstanding.load() >= IN_FLIGHT) {
        std::this_thread::yield();
      }
      // The count is raised before sending, so a callback that fires quickly cannot take it below
      // zero.
      ++outstanding;
      MQTTAsync_responseOptions options = MQTTAsync_responseOptions_initializer;
      options.onSuccess = on_delivered;
      options.onFailure = on_failed;
      MQTTAsync_message message = MQTTAsync_message_initializer;
      message.payload = const_cast<char*>(payload.data());
      message.payloadlen = static_cast<int>(payload.size());
      message.qos = 1;
      if (MQTTAsync_sendMessage(client, TOPIC.c_str(), &message, &options) != MQTTASYNC_SUCCESS) {
        state.SkipWithError("send failed");
        return;
      }
    }
    if (!wait_until(target)) {
      state.SkipWithError("messages lost");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * MESSAGES_PER_ITERATION);
}
BENCHMARK(BM_BareAsyncClientQos1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  auto fixture = std::make_unique<kx::testsupport::MosquittoBroker>();
  broker = fixture.get();
  fixture->use_as_root();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The broker stops and its directory goes; then the exit skips the statics, since the client
  // libraries' threads still run.
  fixture.reset();
  std::_Exit(0);
}
