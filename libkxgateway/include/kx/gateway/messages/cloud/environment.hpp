#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kx/gateway/messages/a_retained_message.hpp"

namespace kx::gateway::messages::cloud {

/// Name of the cloud environment the gateway is set to:
/// retained on com/korvalune/gateway/cloud/environment, payload {"environment": text}; any text is accepted.
class Environment : public ARetainedMessage<Environment> {
 public:
  explicit Environment(std::string environment);

  static std::string get_static_topic();
  /// The message of a payload {"environment": string};
  /// empty, after one error record, for anything else.
  static std::optional<Environment> from_json(const nlohmann::json& payload);

  std::string get_environment() const;
  void set_environment(const std::string& environment);

  nlohmann::json to_json() const override;

 private:
  std::string environment;
};

}  // namespace kx::gateway::messages::cloud
