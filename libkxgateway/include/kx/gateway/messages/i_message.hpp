#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace kx::gateway::messages {

/// A typed message whose concrete class is T: it knows its topic, whether that topic is retained,
/// its JSON payload, and sends itself through the process connection.
template <typename T>
class IMessage {
 public:
  virtual ~IMessage() = default;

  virtual std::string get_topic() const = 0;
  virtual bool is_retained() const = 0;
  /// The payload as a JSON value; the connection writes it as compact text when publishing.
  virtual nlohmann::json to_json() const = 0;
  /// Hands the message to the process connection without waiting for the broker; false when the
  /// connection refuses it.
  virtual bool publish() const = 0;
};

/// Two messages are equal when their payloads are equal and both are retained or both are not.
template <typename T>
bool operator==(const IMessage<T>& lhs, const IMessage<T>& rhs) {
  return lhs.is_retained() == rhs.is_retained() && lhs.to_json() == rhs.to_json();
}

template <typename T>
bool operator!=(const IMessage<T>& lhs, const IMessage<T>& rhs) {
  return !(lhs == rhs);
}

}  // namespace kx::gateway::messages
