#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kx/gateway/messages/a_retained_message.hpp"

namespace kx::gateway::messages::settings {

/// The name the user gave the box:
/// retained on com/korvalune/gateway/settings/general, payload {"device_name": text}.
class General : public ARetainedMessage<General> {
 public:
  explicit General(std::string device_name);

  static std::string get_static_topic();
  /// The message of a payload {"device_name": string};
  /// empty, after one error record, for anything else.
  static std::optional<General> from_json(const nlohmann::json& payload);

  std::string get_device_name() const;
  void set_device_name(const std::string& device_name);

  nlohmann::json to_json() const override;

 private:
  std::string device_name;
};

}  // namespace kx::gateway::messages::settings
