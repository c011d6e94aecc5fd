/*
 * Base for messages on non-retained topics: it holds the topic, reports not retained, and
 * publishes the derived class's to_json payload through detail::publish with the retained flag
 * false.
 */
#pragma once

#include <string>
#include <utility>

#include "kx/gateway/messages/i_message.hpp"
#include "kx/gateway/messages/message_transport.hpp"

namespace kx::gateway::messages {

/// Base of the messages on topics that are not retained.
template <typename T>
class AMessage : public IMessage<T> {
 public:
  explicit AMessage(std::string topic) : topic(std::move(topic)) {}
  ~AMessage() override = default;

  std::string get_topic() const override { return topic; }
  bool is_retained() const override { return false; }
  bool publish() const override { return detail::publish(this->get_topic(), this->to_json(), false); }

 protected:
  std::string topic;
};

}  // namespace kx::gateway::messages
