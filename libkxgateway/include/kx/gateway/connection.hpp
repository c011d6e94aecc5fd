#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kx/gateway/concurrent_queue.hpp"
#include "kx/gateway/mqtt_matcher.hpp"

namespace mqtt {
class async_client;
class delivery_token;
class message;
}  // namespace mqtt

namespace kx::gateway {

/// Longest wait for any acknowledgement of the client library.
inline constexpr std::chrono::seconds MQTT_WAIT_TIME{10};

/// The process's one MQTT connection to the local broker: publishes JSON payloads with QoS 2,
/// keeps a table of topic filters with callbacks and calls them on its own dispatch thread.
class Connection {
 public:
  /// Receives (topic, parsed payload); an empty payload arrives as null.
  using Callback = std::function<void(const std::string&, const nlohmann::json&)>;

  /// The process connection, built on the first call (which fixes id and settings file; later calls
  /// ignore their arguments). Throws ConfigurationException for an unreadable settings file and
  /// ConnectionException when the broker does not accept the connection within MQTT_WAIT_TIME.
  static Connection& get_instance(const std::string& id, const std::string& config_path);
  /// Ends the process connection (see reset_process_state); the next get_instance builds a new one.
  static void close_instance();

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::string get_id() const;

  /// Hands the payload (none: zero bytes) to the client library with QoS 2 without waiting; with
  /// the publications in flight at their limit it waits in the connection's own queue (up to 100)
  /// and goes out, in order, as earlier ones complete. False for an empty topic, a topic holding
  /// "+", "#" or NUL, a full queue, or a refused hand-over.
  bool publish(const std::string& topic, const std::optional<std::string>& payload, bool retained) const;
  bool publish(const std::string& topic) const;
  /// Sends the compact JSON text followed by "\n"; null is sent as "{}".
  bool publish(const std::string& topic, const nlohmann::json& json) const;
  /// Sends a retained message of zero bytes: clears the topic's retained message.
  bool publish_retained(const std::string& topic) const;
  bool publish_retained(const std::string& topic, const nlohmann::json& json) const;

  /// Broker (un)subscription with QoS 2, waiting up to MQTT_WAIT_TIME for the acknowledgement.
  bool subscribe(const std::string& filter) const;
  bool unsubscribe(const std::string& filter) const;

  /// Registers the callback under the filter, then subscribes the filter (on every call).
  bool add_subscription(const std::string& filter, Callback callback);
  /// Drops every callback of the filter and unsubscribes; false when the filter has none.
  bool remove_subscription(const std::string& filter);
  /// Drops the callbacks of the filter whose callable has the type of the given one.
  bool remove_subscription(const std::string& filter, const Callback& callback);

  /// The retained message of a topic: subscribes for a moment and waits up to the seconds.
  /// Throws RetainedMessageTimeoutException when nothing arrives in time.
  nlohmann::json get_retained_message(const std::string& topic, double seconds);
  std::optional<nlohmann::json> get_retained_message_option(const std::string& topic, double seconds);

  /// Waits for the queued publications and the deliveries still pending; false when one does not
  /// complete in time.
  bool flush() const;

  /// How many publications the connection has handed to the client library so far (taken by it).
  std::uint64_t handed_over() const;
  /// Waits until handed_over() exceeds since (a place in the queue is free again) or the deadline
  /// passes; true when it does. A sender whose publication was refused reads handed_over() before
  /// the attempt and waits here to try again as soon as it can succeed.
  bool wait_for_place(std::uint64_t since, std::chrono::nanoseconds deadline) const;

  /// Body of the dispatch thread.
  void process_messages();

  // Callbacks of the client library.
  void connected(const std::string& cause);
  void connection_lost(const std::string& cause);
  void message_arrived(std::shared_ptr<const mqtt::message> message);
  void delivery_complete(std::shared_ptr<mqtt::delivery_token> token);

 private:
  // Hands the client library's callbacks to the ones above.
  class ClientCallback;
  // The publications in flight and those waiting for a free place.
  class PublishWindow;

  Connection(const std::string& id, const std::string& config_path);

  struct Subscription {
    std::shared_ptr<const MqttMatcher> matcher;
    std::vector<std::shared_ptr<const Callback>> callbacks;
  };
  struct Dispatch {
    std::string filter;
    std::shared_ptr<const MqttMatcher> matcher;
    std::vector<std::shared_ptr<const Callback>> callbacks;
  };
  using DispatchTable = std::vector<Dispatch>;

  // Callers hold subscriptions_mutex.
  void rebuild_dispatch_table();
  void dispatch(const std::string& topic, const nlohmann::json& payload);
  void renew_subscriptions();

  std::string id;
  std::map<std::string, Subscription> subscriptions;
  mutable std::recursive_mutex subscriptions_mutex;
  // Copy of the table in filter order that the dispatch thread iterates; replaced on every change,
  // so callbacks that change subscriptions never invalidate the iteration.
  std::shared_ptr<const DispatchTable> dispatch_table;
  std::atomic<bool> running{true};
  // Set on every completed connection after the first; the dispatch thread then subscribes again.
  std::atomic<bool> connected_before{false};
  std::atomic<bool> renewal_pending{false};
  std::atomic<int> arrivals_in_progress{0};
  // Declared before the client: the client and its callbacks end before the queue does.
  std::unique_ptr<ConcurrentQueue<std::pair<std::string, nlohmann::json>, 0>> queue;
  std::unique_ptr<ClientCallback> client_callback;
  // Declared before the client: it listens to the client's publications.
  std::unique_ptr<PublishWindow> window;
  std::unique_ptr<mqtt::async_client> client;
  std::thread dispatcher;
};

}  // namespace kx::gateway
