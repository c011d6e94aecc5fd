/*
 * Turns AMessage into a retained message: is_retained answers true, publish sends the same to_json
 * payload with the retained flag set, and clear_retained hands the topic to
 * detail::clear_retained.
 */
#pragma once

#include <string>
#include <utility>

#include "kx/gateway/messages/a_message.hpp"
#include "kx/gateway/messages/i_retained_message.hpp"
#include "kx/gateway/messages/message_transport.hpp"

namespace kx::gateway::messages {

/// Base of the messages on retained topics: publish sends retained.
template <typename T>
class ARetainedMessage : public AMessage<T>, private IRetainedMessage {
 public:
  explicit ARetainedMessage(std::string topic) : AMessage<T>(std::move(topic)) {}
  ~ARetainedMessage() override = default;

  bool is_retained() const override { return true; }
  bool publish() const override { return detail::publish(this->get_topic(), this->to_json(), true); }
  // IRetainedMessage is a private base, so outside code calls this through the message class
  // rather than through an IRetainedMessage reference.
  bool clear_retained() const override { return detail::clear_retained(this->get_topic()); }
};

}  // namespace kx::gateway::messages
