#pragma once

#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "kxltbox/connection.hpp"

namespace kxltbox::connection::mqtt_connection {

/// One MQTT 3.1.1 connection to the broker of the settings file: an event-loop thread drives the
/// socket, a callback-dispatch thread calls the callbacks. Requests reach the event loop through
/// a queue of 10 (a caller waits while it is full); at most 100 publishes wait for their PUBACK.
/// The first error of any kind ends the event loop for good: there is no reconnection.
class MqttConnection final : public MqttClient {
 public:
  /// Reads the broker settings and starts both threads; returns before anything is exchanged with
  /// the broker (a failed connection shows later as failing operations and as ended()).
  /// Throws std::runtime_error("failed to spawn thread") when a thread cannot be started.
  static MqttClientHandle create(const std::string& name);

  /// Queues DISCONNECT, waits for both threads and closes. Never throws; its failures go to
  /// standard error. Must not run on the connection's own threads.
  ~MqttConnection() override;

  MqttConnection(const MqttConnection&) = delete;
  MqttConnection& operator=(const MqttConnection&) = delete;

  Result<void> publish(const std::string& topic, bool retain, std::string_view payload) override;
  Result<SubscriptionId> subscribe_with_callback(const std::string& filter,
                                                 MessageCallback callback) override;
  Result<void> unsubscribe(const std::string& filter) override;
  Result<void> unsubscribe_callback(const std::string& filter, const SubscriptionId& id) override;
  std::string id() const override;
  std::shared_future<void> ended() const override;

  struct State;

 private:
  explicit MqttConnection(std::string name);

  std::string name;
  std::unique_ptr<State> state;
};

}  // namespace kxltbox::connection::mqtt_connection
