#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kxltbox/result.hpp"

/// The client interface of the lightweight programs and the handle they share it through.
namespace kxltbox::connection {

/// Text of every failed client operation.
inline constexpr std::string_view REQUEST_ERROR = "Failed to send mqtt requests to eventloop";
/// Text of an operation on a handle whose mutex an earlier holder left by an exception.
inline constexpr std::string_view POISONED_ERROR = "connection mutex poisoned";

/// Identifies one registered callback: a random version-4 UUID, compared by value.
class SubscriptionId {
 public:
  /// A new id from the operating system's random source; throws std::system_error when that
  /// source fails.
  static SubscriptionId generate();

  const std::array<std::uint8_t, 16>& bytes() const { return value; }
  bool operator==(const SubscriptionId& other) const { return value == other.value; }
  bool operator!=(const SubscriptionId& other) const { return value != other.value; }

 private:
  std::array<std::uint8_t, 16> value{};
};

struct SubscriptionIdHash {
  std::size_t operator()(const SubscriptionId& id) const;
};

/// Called on the connection's callback-dispatch thread with the topic and the payload decoded as
/// UTF-8 (ill-formed bytes replaced by U+FFFD).
using MessageCallback = std::function<void(const std::string& topic, const std::string& payload)>;

/// One broker connection as the lightweight programs use it. Every operation only queues a
/// request; it fails with REQUEST_ERROR for a refused topic or filter and once the connection
/// has ended. There is no reconnection.
class MqttClient {
 public:
  virtual ~MqttClient() = default;

  /// Publishes payload at QoS 1. Refused: a topic holding "+" or "#", an empty topic, one with NUL
  /// or ill-formed UTF-8, and a packet above the size limit; nothing is queued then.
  virtual Result<void> publish(const std::string& topic, bool retain, std::string_view payload) = 0;
  /// Registers callback under filter, then subscribes the filter at QoS 1. The registration stays
  /// when the filter is malformed or the request fails.
  virtual Result<SubscriptionId> subscribe_with_callback(const std::string& filter,
                                                         MessageCallback callback) = 0;
  /// Unsubscribes filter and removes every callback registered under it. A malformed filter is
  /// not sent; its entry is removed all the same.
  virtual Result<void> unsubscribe(const std::string& filter) = 0;
  /// Removes one callback; when none is left under filter, unsubscribes it (the empty entry stays).
  virtual Result<void> unsubscribe_callback(const std::string& filter, const SubscriptionId& id) = 0;
  /// The client name given at creation.
  virtual std::string id() const = 0;
  /// Ready once the connection's event loop has ended; the connection never works again after.
  virtual std::shared_future<void> ended() const = 0;
};

/// Shared ownership of one MqttClient behind a mutex; every user locks it around each call.
/// The client is destroyed with the last handle (never on one of the client's own threads).
class MqttClientHandle {
 private:
  struct Shared {
    std::mutex mutex;
    bool poisoned = false;
    std::unique_ptr<MqttClient> client;
  };

 public:
  /// Holds the handle's mutex. Leaving its scope by an exception poisons the mutex: every later
  /// lock() fails with POISONED_ERROR.
  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&&) = delete;
    ~Guard();
    MqttClient& operator*() const { return *shared->client; }
    MqttClient* operator->() const { return shared->client.get(); }

   private:
    friend class MqttClientHandle;
    explicit Guard(Shared& shared);
    Shared* shared;
    std::unique_lock<std::mutex> lock;
    int exceptions;
  };

  explicit MqttClientHandle(std::unique_ptr<MqttClient> client);

  /// Waits for the mutex; fails with POISONED_ERROR when an earlier holder left it by an exception.
  Result<Guard> lock() const;

 private:
  std::shared_ptr<Shared> shared;
};

/// Writes value as compact JSON (members in the order its to_json(nlohmann::ordered_json&, …)
/// puts them) and publishes it under the handle's mutex.
template <typename T>
Result<void> publish_json(const MqttClientHandle& handle, const std::string& topic, bool retain,
                          const T& value) {
  auto guard = handle.lock();
  if (!guard) {
    return guard.error();
  }
  const nlohmann::ordered_json json = value;
  const std::string text =
      json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return guard.value()->publish(topic, retain, text);
}

}  // namespace kxltbox::connection
