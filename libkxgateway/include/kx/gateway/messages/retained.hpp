#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kx/gateway/messages/message_transport.hpp"

namespace kx::gateway::messages {

/// Reads the retained message of class T from the topic, by default T's static topic, waiting at
/// most half a second. Empty when nothing arrives (logged at debug) or when the payload does not
/// fit T (logged at error by T::from_json). Must not be called on the connection's dispatch thread.
template <typename T>
std::optional<T> receive_retained(const std::optional<std::string>& topic = std::nullopt) {
  const std::string source = topic ? *topic : T::get_static_topic();
  const auto payload = detail::receive_retained_payload(source);
  if (!payload) {
    return std::nullopt;
  }
  return T::from_json(*payload);
}

/// Same as receive_retained.
template <typename T>
std::optional<T> fetch_retained(const std::optional<std::string>& topic = std::nullopt) {
  return receive_retained<T>(topic);
}

}  // namespace kx::gateway::messages
