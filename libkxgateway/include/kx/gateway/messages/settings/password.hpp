#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kx/gateway/messages/a_message.hpp"

namespace kx::gateway::messages::settings {

/// A new web-interface password as a broker password-file hash:
/// not retained, on com/korvalune/gateway/settings/password, payload {user name: password hash}.
class Password : public AMessage<Password> {
 public:
  /// Checks nothing: any user name and any hash text are kept.
  Password(std::string user_name, std::string password_hash);

  static std::string get_static_topic();
  /// The message of an object with one member named by an allowed broker user ("kx_user") whose
  /// value is a hash "$7$101$<salt>$<hash>" with base64 salt and hash; empty, after one error
  /// record ("Invalid message: …"), for anything else.
  static std::optional<Password> from_json(const nlohmann::json& payload);

  std::string get_user_name() const;
  std::string get_password_hash() const;

  nlohmann::json to_json() const override;

 private:
  std::string user_name;
  std::string password_hash;
};

}  // namespace kx::gateway::messages::settings
