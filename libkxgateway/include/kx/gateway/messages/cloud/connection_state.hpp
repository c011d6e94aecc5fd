#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kx/gateway/messages/a_retained_message.hpp"

namespace kx::gateway::messages::cloud {

/// Whether the gateway's connection to the cloud service is up:
/// retained on com/korvalune/gateway/cloud/connection_state, payload {"connected": boolean}.
class ConnectionState : public ARetainedMessage<ConnectionState> {
 public:
  explicit ConnectionState(bool connected);

  static std::string get_static_topic();
  /// The message of a payload {"connected": boolean};
  /// empty, after one error record, for anything else.
  static std::optional<ConnectionState> from_json(const nlohmann::json& payload);

  bool is_connected() const;
  void set_connected(bool connected);

  nlohmann::json to_json() const override;

 private:
  bool connected;
};

}  // namespace kx::gateway::messages::cloud
