#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <mqtt/async_client.h>

#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/wait.hpp"

namespace kx::gateway::test {

/// A plain MQTT client of the test itself: records every message on its filter and publishes raw
/// payloads, independent of the connection under test.
class MqttListener {
 public:
  struct Message {
    std::string topic;
    std::string payload;
    bool retained;
  };

  MqttListener(const kx::testsupport::MosquittoBroker& broker, const std::string& filter)
      : client("tcp://127.0.0.1:" + std::to_string(broker.port()),
               "listener_" + std::to_string(::getpid()) + "_" + std::to_string(next_number++)) {
    client.set_message_callback([this](mqtt::const_message_ptr message) {
      std::lock_guard<std::mutex> lock(mutex);
      received.push_back({message->get_topic(), message->get_payload_str(), message->is_retained()});
    });
    client.connect()->wait();
    if (!filter.empty()) {
      client.subscribe(filter, 2)->wait();
    }
  }

  ~MqttListener() {
    try {
      client.disconnect()->wait_for(std::chrono::seconds(5));
    } catch (const mqtt::exception&) {
    }
  }

  /// Publishes raw bytes with QoS 2 and waits for the delivery.
  void publish(const std::string& topic, const std::string& payload, bool retained = false) {
    client.publish(topic, payload.data(), payload.size(), 2, retained)->wait();
  }

  std::vector<Message> messages() const {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
  }

  /// Waits until at least count messages arrived.
  bool wait_for_count(std::size_t count,
                      std::chrono::milliseconds deadline = std::chrono::seconds(10)) const {
    return kx::testsupport::wait_for([&] { return messages().size() >= count; }, deadline);
  }

 private:
  static inline std::atomic<int> next_number{0};
  mqtt::async_client client;
  mutable std::mutex mutex;
  std::vector<Message> received;
};

}  // namespace kx::gateway::test
