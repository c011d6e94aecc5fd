#pragma once

// Header-only: include it only from tests that link the paho MQTT client library (directly or
// through kxgateway).

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <mqtt/async_client.h>

#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/wait.hpp"

namespace kx::testsupport {

/// A plain MQTT client of the test: records every message on its filters (no filters for a client
/// that only publishes) with its arrival time and publishes raw payloads, independent of the
/// connections under test. It subscribes and publishes with the given QoS.
class MqttProbe {
 public:
  struct Message {
    std::string topic;
    std::string payload;
    bool retained;
    std::chrono::steady_clock::time_point arrival;
  };

  MqttProbe(const MosquittoBroker& broker, const std::vector<std::string>& filters, int qos = 2)
      : MqttProbe(broker.port(), filters, qos) {}
  /// The same against any broker on a loopback port.
  MqttProbe(std::uint16_t port, const std::vector<std::string>& filters, int qos = 2)
      : qos_level(qos),
        client("tcp://127.0.0.1:" + std::to_string(port),
               "probe_" + std::to_string(::getpid()) + "_" + std::to_string(next_number++)) {
    client.set_message_callback([this](mqtt::const_message_ptr message) {
      std::lock_guard<std::mutex> lock(mutex);
      received.push_back({message->get_topic(), message->get_payload_str(), message->is_retained(),
                          std::chrono::steady_clock::now()});
    });
    mqtt::connect_options options;
    options.set_clean_session(true);
    client.connect(options)->wait();
    for (const auto& filter : filters) {
      client.subscribe(filter, qos)->wait();
    }
  }

  ~MqttProbe() {
    try {
      client.disconnect()->wait_for(std::chrono::seconds(5));
    } catch (const mqtt::exception&) {
    }
  }
  MqttProbe(const MqttProbe&) = delete;
  MqttProbe& operator=(const MqttProbe&) = delete;

  /// Publishes raw bytes and waits for the delivery.
  void publish(const std::string& topic, const std::string& payload, bool retained = false) {
    client.publish(topic, payload.data(), payload.size(), qos_level, retained)->wait();
  }
  /// Publishes raw bytes (not retained) and waits for the delivery up to the deadline; false when
  /// it did not complete in time.
  bool publish_within(const std::string& topic, const std::string& payload, std::chrono::milliseconds deadline) {
    return client.publish(topic, payload.data(), payload.size(), qos_level, false)->wait_for(deadline);
  }

  std::vector<Message> messages() const {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
  }

  /// The messages received on the topic, in arrival order.
  std::vector<Message> on(const std::string& topic) const {
    std::vector<Message> result;
    for (auto& message : messages()) {
      if (message.topic == topic) {
        result.push_back(message);
      }
    }
    return result;
  }

  /// Waits until at least count messages arrived, on any topic.
  bool wait_for_count(std::size_t count,
                      std::chrono::milliseconds deadline = std::chrono::seconds(10)) const {
    return wait_for([&] { return messages().size() >= count; }, deadline);
  }

  /// Waits until at least count messages arrived on the topic.
  bool wait_on(const std::string& topic, std::size_t count,
               std::chrono::milliseconds deadline = std::chrono::seconds(10)) const {
    return wait_for([&] { return on(topic).size() >= count; }, deadline);
  }

  /// Waits until a message on the topic satisfies the predicate (any message when none is given).
  bool wait_for_message(const std::string& topic,
                        const std::function<bool(const Message&)>& predicate = nullptr,
                        std::chrono::milliseconds deadline = std::chrono::seconds(10)) const {
    return wait_for(
        [&] {
          for (const auto& message : on(topic)) {
            if (!predicate || predicate(message)) {
              return true;
            }
          }
          return false;
        },
        deadline);
  }

  /// Waits until a payload on the topic contains the text.
  bool wait_for_text(const std::string& topic, const std::string& text,
                     std::chrono::milliseconds deadline = std::chrono::seconds(10)) const {
    return wait_for_message(
        topic, [&](const Message& message) { return message.payload.find(text) != std::string::npos; },
        deadline);
  }

  void clear() {
    std::lock_guard<std::mutex> lock(mutex);
    received.clear();
  }

  /// Forgets the messages that arrived on the topic.
  void clear(const std::string& topic) {
    std::lock_guard<std::mutex> lock(mutex);
    received.erase(std::remove_if(received.begin(), received.end(),
                                  [&](const Message& message) { return message.topic == topic; }),
                   received.end());
  }

 private:
  static inline std::atomic<int> next_number{0};
  int qos_level;
  mqtt::async_client client;
  mutable std::mutex mutex;
  std::vector<Message> received;
};

}  // namespace kx::testsupport
