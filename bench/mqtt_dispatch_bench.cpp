// Messages per second from one publisher through a local broker (QoS 2) to
//  - the process Connection with 1, 20 or 100 registered filters, exactly one of which matches
//    (the others are a mix of literal and wildcard filters shaped like the system's topics), and
//  - a bare client of the MQTT library with an empty callback, on the same broker in the same run.
// These cases are bound by the QoS 2 hand-shake of one publisher (four packets per message each
// way, at most 20 in flight): both sides show the same ceiling, whatever the dispatch costs.
//
// The flood cases measure the dispatch where it is the bottleneck: 4 publishers at QoS 0, the
// broker's queues unbounded, 20,000 messages to the Connection (100 filters) or to the bare
// client. They report messages received per second, the messages lost, and the CPU time the
// receiving thread (the Connection's dispatch thread, the bare client's callback thread) spent
// per message.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <mqtt/async_client.h>
#include <nlohmann/json.hpp>

#include "baseline_ratio.hpp"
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

// Flood cases.
constexpr int FLOOD_PUBLISHERS = 4;
constexpr int FLOOD_MESSAGES = 20000;
constexpr auto FLOOD_QUIET = std::chrono::milliseconds(500);

std::chrono::microseconds thread_cpu() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// Counts what arrives and the receiving thread's CPU from the first to the latest message.
struct FloodCounter {
  std::atomic<long> received{0};
  std::chrono::microseconds first_cpu{0};
  std::atomic<long> cpu_us{0};

  void arrived() {
    const auto now = thread_cpu();
    if (received.fetch_add(1) == 0) {
      first_cpu = now;
    }
    cpu_us = (now - first_cpu).count();
  }
};

std::vector<std::unique_ptr<mqtt::async_client>>& flood_publishers() {
  static std::vector<std::unique_ptr<mqtt::async_client>> clients;
  if (clients.empty()) {
    for (int i = 0; i < FLOOD_PUBLISHERS; ++i) {
      clients.push_back(std::make_unique<mqtt::async_client>(server(), "bench_flood_" + std::to_string(i)));
      mqtt::connect_options flood = options();
      flood.set_max_inflight(1000);
      clients.back()->connect(flood)->wait();
    }
  }
  return clients;
}

// Publishes FLOOD_MESSAGES at QoS 0 from the publishers at once and waits until nothing more
// arrives; the time runs to the last arrival.
void run_flood(benchmark::State& state, const std::string& topic, FloodCounter& counter) {
  auto& publishers = flood_publishers();
  long lost = 0;
  double cpu_per_message = 0;
  for (auto _ : state) {
    counter.received = 0;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (auto& publisher : publishers) {
      threads.emplace_back([&publisher, &topic] {
        for (int i = 0; i < FLOOD_MESSAGES / FLOOD_PUBLISHERS; ++i) {
          const std::string payload = R"({"n":)" + std::to_string(i) +
                                      R"(,"value":21.5,"unit":"degC","quality":"good"})" + "\n";
          // The client library holds a bounded number of messages: wait for room when it is full.
          while (true) {
            try {
              publisher->publish(topic, payload.data(), payload.size(), 0, false);
              break;
            } catch (const mqtt::exception&) {
              std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
          }
        }
      });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
    long seen = -1;
    auto last_arrival = std::chrono::steady_clock::now();
    while (counter.received.load() < FLOOD_MESSAGES) {
      const long now_seen = counter.received.load();
      if (now_seen != seen) {
        seen = now_seen;
        last_arrival = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - last_arrival > FLOOD_QUIET) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const auto end = counter.received.load() >= FLOOD_MESSAGES ? std::chrono::steady_clock::now() : last_arrival;
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    lost += FLOOD_MESSAGES - counter.received.load();
    cpu_per_message += static_cast<double>(counter.cpu_us.load()) / static_cast<double>(std::max(1L, counter.received.load()));
  }
  state.SetItemsProcessed(state.iterations() * FLOOD_MESSAGES - lost);
  state.counters["lost_per_run"] = static_cast<double>(lost) / static_cast<double>(state.iterations());
  state.counters["receiver_cpu_us_per_msg"] = cpu_per_message / static_cast<double>(state.iterations());
}

void BM_BareClientFlood(benchmark::State& state) {
  static FloodCounter counter;
  static mqtt::async_client client(server(), "bench_bare_flood");
  if (!client.is_connected()) {
    client.set_message_callback([](mqtt::const_message_ptr) { counter.arrived(); });
    client.connect(options())->wait();
    client.subscribe("bench/bareflood/data", 0)->wait();
  }
  run_flood(state, "bench/bareflood/data", counter);
}

void BM_ConnectionFlood(benchmark::State& state) {
  static FloodCounter counter;
  auto& connection = kx::gateway::Connection::get_instance("bench", broker->settings_file());
  for (int i = 1; i < 100; ++i) {
    connection.add_subscription(other_filter(i), [](const std::string&, const nlohmann::json&) {});
  }
  connection.add_subscription("bench/flood/+", [](const std::string&, const nlohmann::json&) { counter.arrived(); });
  run_flood(state, "bench/flood/data", counter);
  connection.remove_subscription("bench/flood/+");
  for (int i = 1; i < 100; ++i) {
    connection.remove_subscription(other_filter(i));
  }
}

BENCHMARK(BM_BareClient)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Connection)->Arg(1)->Arg(20)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BareClient)->Name("BM_BareClient/again")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BareClientFlood)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ConnectionFlood)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  // Queues without bounds: a QoS 0 flood is only dropped where a receiver cannot keep up.
  kx::testsupport::MosquittoBroker local_broker(30, "max_queued_messages 0\nmax_queued_bytes 0\n");
  broker = &local_broker;
  std::vector<kx::bench::BaselinePair> pairs;
  for (const char* filters : {"1", "20", "100"}) {
    pairs.push_back({std::string("BM_Connection/") + filters + "/iterations:5/manual_time",
                     "BM_BareClient/iterations:5/manual_time", ""});
  }
  pairs.push_back({"BM_ConnectionFlood/iterations:3/manual_time", "BM_BareClientFlood/iterations:3/manual_time", ""});
  return kx::bench::run_with_baseline_ratios(argc, argv, std::move(pairs));
}
