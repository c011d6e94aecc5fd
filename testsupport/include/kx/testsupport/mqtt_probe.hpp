#pragma once

// Header-only: include it only from tests that link the MQTT client library (through kxgateway).

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <mqtt/async_client.h>

#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/wait.hpp"

namespace kx::testsupport {

/// A plain MQTT client of the test: records every message on its filters and publishes raw
/// payloads, independent of the process connection under test.
class MqttProbe {
 public:
  struct Message {
    std::string topic;
    std::string payload;
    bool retained;
  };

  MqttProbe(const MosquittoBroker& broker, const std::vector<std::string>& filters)
      : client("tcp://127.0.0.1:" + std::to_string(broker.port()),
               "probe_" + std::to_string(::getpid()) + "_" + std::to_string(next_number++)) {
    client.set_message_callback([this](mqtt::const_message_ptr message) {
      std::lock_guard<std::mutex> lock(mutex);
      received.push_back({message->get_topic(), message->get_payload_str(), message->is_retained()});
    });
    mqtt::connect_options options;
    options.set_clean_session(true);
    client.connect(options)->wait();
    for (const auto& filter : filters) {
      client.subscribe(filter, 2)->wait();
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

  /// Publishes raw bytes with QoS 2 and waits for the delivery.
  void publish(const std::string& topic, const std::string& payload, bool retained = false) {
    client.publish(topic, payload.data(), payload.size(), 2, retained)->wait();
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

 private:
  static inline std::atomic<int> next_number{0};
  mqtt::async_client client;
  mutable std::mutex mutex;
  std::vector<Message> received;
};

}  // namespace kx::testsupport
