#include "kx/gateway/connection.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <typeinfo>

#include <mqtt/async_client.h>
#include <nlohmann/json.hpp>

#include "kx/gateway/exceptions.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/mqtt_settings.hpp"
#include "kx/gateway/utils/json.hpp"
#include "json_text.hpp"

namespace kx::gateway {

namespace {

constexpr int QOS = 2;
// Messages in flight towards the broker. The broker discards QoS 1 and 2 messages beyond its own
// limit (20 by default) while the client counts them as accepted; the client library holds the
// rest back until acknowledgements arrive.
constexpr int MAX_INFLIGHT = 20;
// Publications waiting beyond those in flight; more are refused.
constexpr std::size_t MAX_WAITING = 100;
// Longest topic or filter an MQTT string can carry.
constexpr std::size_t MAX_TOPIC_LENGTH = 65535;
// Longest wait at destruction for callbacks of the client library still running.
constexpr auto ARRIVAL_DRAIN_TIME = std::chrono::seconds(2);

// The process connection. Constant-initialised, so it is destroyed at exit after every
// function-local static created later (the logger among them).
struct InstanceSlot {
  std::mutex mutex;
  std::unique_ptr<Connection> connection;
  bool closed = false;

  ~InstanceSlot() { take(true).reset(); }

  // The connection, to be destroyed outside the lock: callbacks still running may call
  // get_instance.
  std::unique_ptr<Connection> take(bool close) {
    std::lock_guard<std::mutex> lock(mutex);
    closed = closed || close;
    return std::move(connection);
  }
};
InstanceSlot instance_slot;

// Topic names that the broker accepts in a PUBLISH; others make it drop the whole connection.
bool valid_topic_name(const std::string& topic) {
  return !topic.empty() && topic.size() <= MAX_TOPIC_LENGTH &&
         topic.find_first_of(std::string("+#\0", 3)) == std::string::npos;
}

// Topic filters that the broker accepts in a SUBSCRIBE or UNSUBSCRIBE; a malformed one makes it
// drop the whole connection. "+" fills a whole level, "#" fills the last one.
bool valid_topic_filter(const std::string& filter) {
  if (filter.empty() || filter.size() > MAX_TOPIC_LENGTH || filter.find('\0') != std::string::npos) {
    return false;
  }
  for (std::size_t i = 0; i < filter.size(); ++i) {
    const char c = filter[i];
    if (c != '+' && c != '#') {
      continue;
    }
    const bool starts_level = i == 0 || filter[i - 1] == '/';
    const bool ends_level = i + 1 == filter.size() || filter[i + 1] == '/';
    if (!starts_level || !ends_level || (c == '#' && i + 1 != filter.size())) {
      return false;
    }
  }
  return true;
}

bool wait_for_token(const mqtt::token_ptr& token) {
  try {
    return token && token->wait_for(MQTT_WAIT_TIME);
  } catch (const mqtt::exception&) {
    return false;
  }
}

std::chrono::steady_clock::duration to_duration(double seconds) {
  // Guards the conversion against NaN and values beyond the clock's range.
  constexpr double MAX_SECONDS = 100.0 * 365 * 24 * 3600;
  if (!(seconds > 0)) {
    return std::chrono::steady_clock::duration::zero();
  }
  seconds = std::min(seconds, MAX_SECONDS);
  return std::chrono::ceil<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

}  // namespace

class Connection::ClientCallback : public virtual mqtt::callback {
 public:
  explicit ClientCallback(Connection& connection) : connection(connection) {}

  void connected(const std::string& cause) override { connection.connected(cause); }
  void connection_lost(const std::string& cause) override { connection.connection_lost(cause); }
  void message_arrived(mqtt::const_message_ptr message) override {
    connection.message_arrived(std::move(message));
  }
  void delivery_complete(mqtt::delivery_token_ptr token) override {
    connection.delivery_complete(std::move(token));
  }

 private:
  Connection& connection;
};

// The client library's send thread takes a queued publication only when a new request wakes it,
// or once a second: a burst beyond the messages in flight would go out at MAX_INFLIGHT a second.
// So publications beyond those in flight wait here, and every completed one hands the next over,
// which wakes the send thread at once. One thread hands over at a time, so the order is kept;
// the client is never called under the lock, since it calls back on threads that hold its own.
class Connection::PublishWindow : public virtual mqtt::iaction_listener {
 public:
  /// False when the queue is full or the client refused this very publication.
  bool publish(mqtt::async_client& client, mqtt::message_ptr message) {
    std::unique_lock<std::mutex> lock(mutex);
    if (waiting.size() >= MAX_WAITING) {
      return false;
    }
    waiting.push_back(message);
    if (handing) {
      return true;
    }
    return hand_over(client, lock, message.get());
  }

  /// After a reconnection: the publications in flight before it may never complete (a clean
  /// session drops them), so none keeps a place; the client's own limit still holds any surplus.
  void resume(mqtt::async_client& client) {
    std::unique_lock<std::mutex> lock(mutex);
    in_flight = 0;
    if (!handing) {
      hand_over(client, lock, nullptr);
    }
  }

  /// Waits until no publication waits here; false at the deadline.
  bool wait_empty(std::chrono::steady_clock::duration deadline) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, deadline, [&] { return waiting.empty(); });
  }

  std::uint64_t handed_count() {
    std::lock_guard<std::mutex> lock(mutex);
    return handed;
  }

  /// Waits until more than since were handed over; false at the deadline.
  bool wait_handed(std::uint64_t since, std::chrono::steady_clock::duration deadline) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, deadline, [&] { return handed > since; });
  }

  void attach(mqtt::async_client* owner) {
    std::lock_guard<std::mutex> lock(mutex);
    client = owner;
  }

 private:
  void on_success(const mqtt::token& /*token*/) override { completed(); }
  void on_failure(const mqtt::token& /*token*/) override { completed(); }

  void completed() {
    std::unique_lock<std::mutex> lock(mutex);
    in_flight = std::max(0, in_flight - 1);
    if (!handing && client != nullptr) {
      hand_over(*client, lock, nullptr);
    }
  }

  // Hands waiting publications over while places are free. A refused one stays first in line for
  // the next completion or reconnection, except own (the caller's), which the caller learns of.
  bool hand_over(mqtt::async_client& target, std::unique_lock<std::mutex>& lock, const mqtt::message* own) {
    handing = true;
    bool own_accepted = true;
    while (!waiting.empty() && in_flight < MAX_INFLIGHT) {
      mqtt::message_ptr next = std::move(waiting.front());
      waiting.pop_front();
      ++in_flight;
      lock.unlock();
      bool accepted = true;
      try {
        target.publish(next, nullptr, *this);
      } catch (const mqtt::exception&) {
        accepted = false;
      }
      lock.lock();
      if (accepted) {
        ++handed;
        continue;
      }
      --in_flight;
      if (next.get() == own) {
        own_accepted = false;
        continue;
      }
      waiting.push_front(std::move(next));
      break;
    }
    handing = false;
    changed.notify_all();
    return own_accepted;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<mqtt::message_ptr> waiting;
  int in_flight = 0;
  // Handed to the client and taken by it so far.
  std::uint64_t handed = 0;
  bool handing = false;
  mqtt::async_client* client = nullptr;
};

Connection& Connection::get_instance(const std::string& id, const std::string& config_path) {
  std::lock_guard<std::mutex> lock(instance_slot.mutex);
  if (!instance_slot.connection) {
    if (instance_slot.closed) {
      throw ConnectionException("the process connection is closed");
    }
    instance_slot.connection.reset(new Connection(id, config_path));
  }
  return *instance_slot.connection;
}

void Connection::close_instance() { instance_slot.take(false).reset(); }

Connection::Connection(const std::string& id, const std::string& config_path)
    : id(id),
      dispatch_table(std::make_shared<DispatchTable>()),
      queue(std::make_unique<ConcurrentQueue<std::pair<std::string, nlohmann::json>, 0>>()),
      client_callback(std::make_unique<ClientCallback>(*this)),
      window(std::make_unique<PublishWindow>()) {
  const MqttSettings settings = read_mqtt_settings(config_path);
  const std::string server = settings.host + ":" + std::to_string(settings.port);

  mqtt::connect_options options;
  options.set_keep_alive_interval(settings.keepalive);
  options.set_automatic_reconnect(true);
  options.set_max_inflight(MAX_INFLIGHT);

  client = std::make_unique<mqtt::async_client>("tcp://" + server,
                                                id + "_" + std::to_string(::getpid()));
  client->set_callback(*client_callback);
  window->attach(client.get());

  try {
    if (!client->connect(options)->wait_for(MQTT_WAIT_TIME)) {
      throw ConnectionException("timeout when connecting to server " + server);
    }
  } catch (const mqtt::exception&) {
    throw ConnectionException("could not connect to server " + server);
  }

  dispatcher = std::thread(MqttLogger::log_unhandled_exceptions(
      "message dispatch", [this] { process_messages(); }, true));
}

Connection::~Connection() {
  running = false;
  queue->destroy();
  if (dispatcher.joinable()) {
    if (dispatcher.get_id() == std::this_thread::get_id()) {
      dispatcher.detach();  // process exit from inside a callback
    } else {
      dispatcher.join();
    }
  }
  if (!client) {
    return;
  }
  try {
    flush();
  } catch (const std::exception&) {
  }
  // The client's callbacks must end before the members they use: wait for the disconnect, stop
  // the callbacks, and let a delivery already in progress finish.
  try {
    client->disconnect()->wait_for(MQTT_WAIT_TIME);
  } catch (const std::exception&) {
  }
  try {
    client->disable_callbacks();
  } catch (const std::exception&) {
  }
  window->attach(nullptr);
  const auto end = std::chrono::steady_clock::now() + ARRIVAL_DRAIN_TIME;
  while (arrivals_in_progress > 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  client.reset();
}

std::string Connection::get_id() const { return id; }

bool Connection::publish(const std::string& topic, const std::optional<std::string>& payload,
                         bool retained) const {
  if (!client || !valid_topic_name(topic)) {
    return false;
  }
  try {
    const std::string& text = payload ? *payload : std::string();
    return window->publish(*client, mqtt::make_message(topic, text.data(), text.size(), QOS, retained));
  } catch (const mqtt::exception&) {
    return false;
  }
}

bool Connection::publish(const std::string& topic) const {
  return publish(topic, std::nullopt, false);
}

bool Connection::publish(const std::string& topic, const nlohmann::json& json) const {
  return publish(topic, detail::json_text(json), false);
}

bool Connection::publish_retained(const std::string& topic) const {
  return publish(topic, std::nullopt, true);
}

bool Connection::publish_retained(const std::string& topic, const nlohmann::json& json) const {
  return publish(topic, detail::json_text(json), true);
}

bool Connection::subscribe(const std::string& filter) const {
  if (!client || !valid_topic_filter(filter)) {
    return false;
  }
  try {
    return wait_for_token(client->subscribe(filter, QOS));
  } catch (const mqtt::exception&) {
    return false;
  }
}

bool Connection::unsubscribe(const std::string& filter) const {
  if (!client || !valid_topic_filter(filter)) {
    return false;
  }
  try {
    return wait_for_token(client->unsubscribe(filter));
  } catch (const mqtt::exception&) {
    return false;
  }
}

bool Connection::add_subscription(const std::string& filter, Callback callback) {
  {
    std::lock_guard<std::recursive_mutex> lock(subscriptions_mutex);
    auto entry = subscriptions.find(filter);
    if (entry == subscriptions.end()) {
      entry = subscriptions.emplace(filter, Subscription{std::make_shared<MqttMatcher>(filter), {}})
                  .first;
    }
    entry->second.callbacks.push_back(std::make_shared<const Callback>(std::move(callback)));
    rebuild_dispatch_table();
  }
  return subscribe(filter);
}

bool Connection::remove_subscription(const std::string& filter) {
  {
    std::lock_guard<std::recursive_mutex> lock(subscriptions_mutex);
    const auto entry = subscriptions.find(filter);
    if (entry == subscriptions.end()) {
      return false;
    }
    subscriptions.erase(entry);
    rebuild_dispatch_table();
  }
  return unsubscribe(filter);
}

bool Connection::remove_subscription(const std::string& filter, const Callback& callback) {
  std::lock_guard<std::recursive_mutex> lock(subscriptions_mutex);
  const auto entry = subscriptions.find(filter);
  if (entry == subscriptions.end()) {
    return false;
  }
  auto& callbacks = entry->second.callbacks;
  const std::type_info& type = callback.target_type();
  callbacks.erase(std::remove_if(callbacks.begin(), callbacks.end(),
                                 [&type](const auto& stored) { return stored->target_type() == type; }),
                  callbacks.end());
  if (!callbacks.empty()) {
    rebuild_dispatch_table();
    return true;
  }
  subscriptions.erase(entry);
  rebuild_dispatch_table();
  return unsubscribe(filter);
}

nlohmann::json Connection::get_retained_message(const std::string& topic, double seconds) {
  struct Retrieval {
    nlohmann::json result;
    std::atomic<bool> received{false};
    std::mutex mutex;
    std::condition_variable arrived;
  };
  // Shared with the callback: a dispatch already under way may still hold a copy of it.
  const auto retrieval = std::make_shared<Retrieval>();
  const Callback callback = [retrieval](const std::string&, const nlohmann::json& payload) {
    std::lock_guard<std::mutex> lock(retrieval->mutex);
    retrieval->result = payload;
    retrieval->received = true;
    retrieval->arrived.notify_all();
  };

  add_subscription(topic, callback);
  const auto deadline = std::chrono::steady_clock::now() + to_duration(seconds);
  {
    std::unique_lock<std::mutex> lock(retrieval->mutex);
    retrieval->arrived.wait_until(lock, deadline, [&retrieval] { return retrieval->received.load(); });
  }
  remove_subscription(topic, callback);

  std::lock_guard<std::mutex> lock(retrieval->mutex);
  if (!retrieval->received) {
    throw RetainedMessageTimeoutException("Timeout while trying to receive retained message (" +
                                          topic + ")");
  }
  return retrieval->result;
}

std::optional<nlohmann::json> Connection::get_retained_message_option(const std::string& topic,
                                                                      double seconds) {
  try {
    return get_retained_message(topic, seconds);
  } catch (const RetainedMessageTimeoutException&) {
    return std::nullopt;
  }
}

std::uint64_t Connection::handed_over() const { return window->handed_count(); }

bool Connection::wait_for_place(std::uint64_t since, std::chrono::nanoseconds deadline) const {
  return window->wait_handed(since, deadline);
}

bool Connection::flush() const {
  if (!client) {
    return false;
  }
  if (!window->wait_empty(MQTT_WAIT_TIME)) {
    return false;
  }
  try {
    for (const auto& token : client->get_pending_delivery_tokens()) {
      if (token && !token->wait_for(MQTT_WAIT_TIME)) {
        return false;
      }
    }
    return true;
  } catch (const mqtt::exception&) {
    return false;
  }
}

void Connection::process_messages() {
  while (running) {
    std::pair<std::string, nlohmann::json> message;
    try {
      message = queue->pop();
    } catch (const QueueDestroyedException&) {
      return;
    }
    if (renewal_pending.exchange(false)) {
      renew_subscriptions();
    }
    if (!message.first.empty()) {
      dispatch(message.first, message.second);
    }
  }
}

void Connection::dispatch(const std::string& topic, const nlohmann::json& payload) {
  std::lock_guard<std::recursive_mutex> lock(subscriptions_mutex);
  const std::shared_ptr<const DispatchTable> table = dispatch_table;
  for (const Dispatch& entry : *table) {
    if (!entry.matcher->match(topic)) {
      continue;
    }
    for (const auto& callback : entry.callbacks) {
      if (!*callback) {
        continue;
      }
      try {
        (*callback)(topic, payload);
      } catch (const std::exception& e) {
        MqttLogger::get()->error("unexpected failure in callback for '{}': {}", entry.filter,
                                 e.what());
      } catch (...) {
        MqttLogger::get()->error("unexpected failure in callback for '{}': {}", entry.filter,
                                 "unknown exception");
      }
    }
  }
}

void Connection::rebuild_dispatch_table() {
  auto table = std::make_shared<DispatchTable>();
  table->reserve(subscriptions.size());
  for (const auto& [filter, subscription] : subscriptions) {
    table->push_back(Dispatch{filter, subscription.matcher, subscription.callbacks});
  }
  dispatch_table = std::move(table);
}

void Connection::renew_subscriptions() {
  std::vector<std::string> filters;
  {
    std::lock_guard<std::recursive_mutex> lock(subscriptions_mutex);
    for (const auto& entry : subscriptions) {
      if (valid_topic_filter(entry.first)) {
        filters.push_back(entry.first);
      }
    }
  }
  // Not awaited: the acknowledgements arrive while the dispatch goes on.
  for (const auto& filter : filters) {
    try {
      client->subscribe(filter, QOS);
    } catch (const mqtt::exception&) {
    }
  }
  MqttLogger::get()->warn("connection to broker restored, renewing {} subscriptions",
                          filters.size());
}

void Connection::connected(const std::string& /*cause*/) {
  // The first connection is the one made by the constructor. After an automatic reconnect the
  // broker has forgotten the subscriptions of the clean session; the dispatch thread renews them.
  if (!connected_before.exchange(true)) {
    return;
  }
  window->resume(*client);
  renewal_pending = true;
  queue->push({std::string(), nlohmann::json()});
}

void Connection::connection_lost(const std::string& /*cause*/) {}

void Connection::message_arrived(mqtt::const_message_ptr message) {
  if (!message) {
    return;
  }
  ++arrivals_in_progress;
  if (!running) {
    --arrivals_in_progress;
    return;
  }
  const std::string& topic = message->get_topic();
  const std::string& text = message->get_payload_str();
  nlohmann::json payload;
  bool parsed = true;
  if (!text.empty()) {
    try {
      payload = utils::json::parse(text);
    } catch (const utils::json::NestingTooDeep& e) {
      // Dropped before the callbacks copy it: their recursive copies would overflow the stack.
      parsed = false;
      MqttLogger::get()->warn("dropping the message on '{}': {}", topic, e.what());
    } catch (const nlohmann::json::exception& e) {
      parsed = false;
      MqttLogger::get()->debug("can not parse message: {}", e.what());
    }
  }
  if (parsed && !topic.empty()) {
    queue->push({topic, std::move(payload)});
  }
  --arrivals_in_progress;
}

void Connection::delivery_complete(mqtt::delivery_token_ptr /*token*/) {}

}  // namespace kx::gateway
