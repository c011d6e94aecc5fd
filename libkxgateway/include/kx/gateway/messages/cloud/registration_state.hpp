#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kx/gateway/messages/a_retained_message.hpp"

namespace kx::gateway::messages::cloud {

/// Whether the gateway is registered with the cloud service:
/// retained on com/korvalune/gateway/cloud/registration_state, payload {"registered": boolean}.
class RegistrationState : public ARetainedMessage<RegistrationState> {
 public:
  explicit RegistrationState(bool registered);

  static std::string get_static_topic();
  /// The message of a payload {"registered": boolean};
  /// empty, after one error record, for anything else.
  static std::optional<RegistrationState> from_json(const nlohmann::json& payload);

  bool is_registered() const;
  void set_registered(bool registered);

  nlohmann::json to_json() const override;

 private:
  bool registered;
};

}  // namespace kx::gateway::messages::cloud
