#pragma once

namespace kx::gateway::messages {

/// A message whose topic keeps its last value at the broker.
class IRetainedMessage {
 public:
  virtual ~IRetainedMessage() = default;

  /// Removes the broker's retained value of the message's topic; false when the connection
  /// refuses the empty payload.
  virtual bool clear_retained() const = 0;
};

}  // namespace kx::gateway::messages
