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

namespace kx::testsupport {

/// A plain MQTT client of the test (header only; link the paho client library): records every
/// message on its filter and publishes raw payloads, independent of the programs under test.
class MqttRecorder {
 public:
  struct Message {
    std::string topic;
    std::string payload;
    bool retained;
  };

  MqttRecorder(const MosquittoBroker& broker, const std::string& filter)
      : client("tcp://127.0.0.1:" + std::to_string(broker.port()),
               "recorder_" + std::to_string(::getpid()) + "_" + std::to_string(next_number++)) {
    client.set_message_callback([this](mqtt::const_message_ptr message) {
      std::lock_guard<std::mutex> lock(mutex);
      received.push_back({message->get_topic(), message->get_payload_str(), message->is_retained()});
    });
    client.connect()->wait();
    if (!filter.empty()) {
      client.subscribe(filter, 2)->wait();
    }
  }

  ~MqttRecorder() {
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

  /// The messages on exactly this topic, in order of arrival.
  std::vector<Message> on(const std::string& topic) const {
    std::vector<Message> found;
    for (const auto& m : messages()) {
      if (m.topic == topic) {
        found.push_back(m);
      }
    }
    return found;
  }

  /// Waits until at least count messages arrived on the topic.
  bool wait_on(const std::string& topic, std::size_t count,
               std::chrono::milliseconds deadline = std::chrono::seconds(10)) const {
    return wait_for([&] { return on(topic).size() >= count; }, deadline);
  }

 private:
  static inline std::atomic<int> next_number{0};
  mqtt::async_client client;
  mutable std::mutex mutex;
  std::vector<Message> received;
};

}  // namespace kx::testsupport
